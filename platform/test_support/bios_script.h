// The BIOS stand-in under a test's control, in the test's own process: pick
// the machine, script the colour adapter's status port, count the stores
// into screen memory. After useMachine() the console has no terminal, so a
// test that stores cells never draws on the terminal it was started from.
//
//   dostest::useMachine("cga");
//   dostest::scriptStatusPort({0x00, 0x01, 0x08});
//   drawHelpPage();
//   EXPECT_EQ(bios::peekByte(0xB800, 0), 'T');
//   EXPECT_EQ(dostest::portReadsAtStores()[0], 3u);
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace dostest {

// From now on the BIOS answers as that machine (mda, cga, ega, pcjr, vga),
// as DOS_MACHINE makes it at start: data area, ROM model byte, services,
// screen memory blank in attribute 07h.
void useMachine(std::string_view name);
// The next reads of port 3DAh (3BAh on mda) give these values in order;
// after them the machine's own toggling goes on.
void scriptStatusPort(std::vector<uint8_t> values);
// Reads of the status port so far.
size_t statusPortReads();
// Stores into screen memory so far (a pokeWord counts as one), and for each
// of them the number of status port reads made before it.
size_t screenStores();
std::vector<size_t> portReadsAtStores();

}  // namespace dostest
