// Seams of the BIOS stand-in for tests that run in their own process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace bios::internal {
// From now on the BIOS answers as the machine that DOS_MACHINE would name
// (data area, ROM, services and screen memory as at start). The console
// then works without a terminal, so screen memory stays in memory.
void useMachine(std::string_view name);
// The next reads of the status port give these values, in order.
void scriptStatusPort(std::vector<uint8_t> values);
size_t statusPortReads();
// Stores into screen memory since useMachine (a pokeWord is one; normal
// runs keep no count), and the number of status port reads made before
// each of them.
size_t screenStores();
const std::vector<size_t>& portReadsAtStores();
}  // namespace bios::internal
