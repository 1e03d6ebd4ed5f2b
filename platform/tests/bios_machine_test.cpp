// The BIOS stand-in answers as the machine DOS_MACHINE names.
#include <gtest/gtest.h>

#include <set>

#include "bios_script.h"
#include "platform/bios.h"
#include "platform/console.h"

namespace {

using bios::hi;
using bios::lo;

// Makes one INT 10h call, with the service in the high byte of ax, and returns the registers as
// the call left them.
bios::Registers call10(uint16_t ax, uint16_t bx = 0, uint16_t cx = 0, uint16_t dx = 0) {
  bios::Registers r;
  r.ax = ax;
  r.bx = bx;
  r.cx = cx;
  r.dx = dx;
  bios::int10(r);
  return r;
}

// Runs the same questions against each row of the table. The "nonsense" row pins down that an
// unknown name gets the answers of "vga".
TEST(BiosMachine, EachMachineAnswersItsOwnWay) {
  struct Machine {
    const char* name;
    uint8_t model;
    uint8_t mode;
    bool config;
    bool displayCombination;  // 1Ah answers
    bool egaInfo;             // 12h BL=10h answers
  };
  const Machine machines[] = {
      {"mda", 0xFF, 7, false, false, false}, {"cga", 0xFF, 3, false, false, false},
      {"ega", 0xFC, 3, false, false, true},  {"pcjr", 0xFD, 3, false, false, false},
      {"vga", 0xFC, 3, true, true, true},    {"nonsense", 0xFC, 3, true, true, true},
  };
  for (const auto& m : machines) {
    SCOPED_TRACE(m.name);
    dostest::useMachine(m.name);
    EXPECT_EQ(bios::peekByte(0xF000, 0xFFFE), m.model);
    // The BIOS data area at segment 40h: 49h holds the mode, 4Ah the columns, 62h the active page.
    EXPECT_EQ(bios::peekByte(0x40, 0x49), m.mode);
    EXPECT_EQ(bios::peekWord(0x40, 0x4A), 80);
    EXPECT_EQ(bios::peekByte(0x40, 0x62), 0);

    bios::Registers config;
    config.ax = 0xC000;
    bios::int15(config);
    // A set carry flag means the service is not there.
    EXPECT_EQ(config.carry, !m.config);
    if (m.config) {
      // ES:BX points at the configuration table, whose model byte follows a two-byte length.
      EXPECT_EQ(bios::peekByte(config.es, static_cast<uint16_t>(config.bx + 2)), m.model);
    }

    auto combination = call10(0x1A00);
    EXPECT_EQ(lo(combination.ax), m.displayCombination ? 0x1A : 0x00);
    if (m.displayCombination) {
      EXPECT_EQ(lo(combination.bx), 0x08);
    }

    // A machine without the service leaves BL at the 10h it was called with.
    EXPECT_EQ(lo(call10(0x1200, 0x0010).bx) != 0x10, m.egaInfo);

    auto driver = call10(0x3000);
    EXPECT_EQ(driver.cx, 0);
    EXPECT_EQ(driver.dx, 0);

    auto mode = call10(0x0F00);
    EXPECT_EQ(lo(mode.ax), m.mode);
    EXPECT_EQ(hi(mode.ax), 80);

    // Screen memory lies at B000h in mode 7, at B800h otherwise.
    uint16_t screen = m.mode == 7 ? 0xB000 : 0xB800, other = m.mode == 7 ? 0xB800 : 0xB000;
    // The stores use different offsets, so the blank still at offset 4 proves that the second one
    // did not reach the screen. It is not counted as a screen store either.
    bios::pokeWord(screen, 2, 0x1F41);
    bios::pokeWord(other, 4, 0x1F42);
    EXPECT_EQ(bios::peekWord(screen, 2), 0x1F41);
    EXPECT_EQ(bios::peekWord(screen, 4), 0x0720);
    EXPECT_EQ(dostest::screenStores(), 1u);
  }
}

// Each set collects the values one bit took, so size 2 means it was seen both clear and set. The
// read count must start again with each useMachine().
TEST(BiosMachine, StatusPortTogglesBothRetraceBits) {
  for (const char* name : {"cga", "vga", "pcjr"}) {
    dostest::useMachine(name);
    std::set<int> bit0, bit3;
    for (int i = 0; i < 300; ++i) {
      uint8_t status = bios::inPort(0x3DA);
      bit0.insert(status & 1);
      bit3.insert(status & 8);
    }
    EXPECT_EQ(bit0.size(), 2u) << name;
    EXPECT_EQ(bit3.size(), 2u) << name;
    EXPECT_EQ(dostest::statusPortReads(), 300u);
  }
}

TEST(BiosMachine, ScriptedStatusComesFirstAndStoresAreLogged) {
  dostest::useMachine("cga");
  dostest::scriptStatusPort({0x08, 0x00, 0x01});
  EXPECT_EQ(bios::inPort(0x3DA), 0x08);
  bios::pokeByte(0xB800, 0, 'x');
  EXPECT_EQ(bios::inPort(0x3DA), 0x00);
  EXPECT_EQ(bios::inPort(0x3DA), 0x01);
  bios::pokeWord(0xB800, 2, 0x0779);
  // Each entry is the number of port reads made before that store: one before the first, three
  // before the second.
  EXPECT_EQ(dostest::portReadsAtStores(), (std::vector<size_t>{1, 3}));
}

TEST(BiosMachine, VideoServicesMoveTheCursorScrollAndSetTheMode) {
  dostest::useMachine("vga");
  // DX holds the row in its high byte and the column in its low byte; the data area and
  // con::cursor() must show the same place.
  call10(0x0200, 0x0000, 0, 0x160A);  // row 22, column 10
  auto where = call10(0x0300);
  EXPECT_EQ(where.dx, 0x160A);
  EXPECT_EQ(bios::peekByte(0x40, 0x51), 0x16);
  EXPECT_EQ(bios::peekByte(0x40, 0x50), 0x0A);
  EXPECT_EQ(con::cursor().row, 22);

  // Rows 1 and 2 of columns 0-9 hold 'a' and 'b'; one line up in 1Eh.
  for (uint16_t c = 0; c < 10; ++c) {
    // A cell's offset is (row * 80 + column) * 2, character in the low byte and attribute in the
    // high one.
    bios::pokeWord(0xB800, static_cast<uint16_t>((80 + c) * 2), 0x0761);
    bios::pokeWord(0xB800, static_cast<uint16_t>((160 + c) * 2), 0x0762);
  }
  // AL is the line count, BH the fill attribute, CX and DX the corners: row 1, column 0 to row 2,
  // column 9. Row 2 moves onto row 1 and is refilled with 1E20h.
  call10(0x0601, 0x1E00, 0x0100, 0x0209);
  EXPECT_EQ(bios::peekWord(0xB800, 80 * 2), 0x0762);
  EXPECT_EQ(bios::peekWord(0xB800, 160 * 2), 0x1E20);
  EXPECT_EQ(bios::peekWord(0xB800, (80 + 10) * 2), 0x0720);  // outside the window

  call10(0x0013);  // a graphics mode
  EXPECT_EQ(bios::peekByte(0x40, 0x49), 0x13);
  con::ensureTextMode();
  EXPECT_EQ(bios::peekByte(0x40, 0x49), 3);
  // This cell held 0762h after the scroll, so the blank shows that the screen was really cleared.
  EXPECT_EQ(bios::peekWord(0xB800, 80 * 2), 0x0720);  // a mode change clears the screen
}

}  // namespace
