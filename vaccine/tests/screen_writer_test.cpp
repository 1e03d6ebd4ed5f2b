// The direct screen writer against the BIOS stand-in of each machine, with
// the colour adapter's status port scripted to show the retrace waits.
#include "screen_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bios_script.h"
#include "platform/bios.h"

using namespace talvor;

namespace {

// One row per machine: the name handed to useMachine, the segment detection must report, and
// whether a write must poll the status port.
struct MachineCase {
  const char* machine;
  uint16_t segment;
  bool snow;
};

class DetectDisplay : public ::testing::TestWithParam<MachineCase> {};

TEST_P(DetectDisplay, FindsTheScreenAndWhetherItSnows) {
  const MachineCase& c = GetParam();
  dostest::useMachine(c.machine);
  DisplayState display;
  detectDisplay(display);
  EXPECT_EQ(display.screenSegment, c.segment);
  EXPECT_EQ(display.snowAvoidance, c.snow);

  // A second run gives the same answer.
  DisplayState again;
  detectDisplay(again);
  EXPECT_EQ(again.screenSegment, display.screenSegment);
  EXPECT_EQ(again.snowAvoidance, display.snowAvoidance);
  EXPECT_EQ(again.modelByte, display.modelByte);

  // The writes land in that segment; only the snowing adapter is asked
  // for its retrace.
  size_t readsBefore = dostest::statusPortReads();
  writeAt(display, 1, 1, 0x1F, "T");
  EXPECT_EQ(bios::peekByte(c.segment, 0), 'T');
  EXPECT_EQ(bios::peekByte(c.segment, 1), 0x1F);
  // Comparing with the flag checks both directions: the count must rise on the cga and must stay
  // put on the other four machines.
  EXPECT_EQ(dostest::statusPortReads() > readsBefore, c.snow);
}

// The machine string becomes the test name's suffix, so each must be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Machines, DetectDisplay,
                         ::testing::Values(MachineCase{"mda", kMonochromeSegment, false},
                                           MachineCase{"cga", kColourSegment, true},
                                           MachineCase{"ega", kColourSegment, false},
                                           MachineCase{"pcjr", kColourSegment, false},
                                           MachineCase{"vga", kColourSegment, false}),
                         [](const auto& info) { return std::string(info.param.machine); });

// The PCjr row above expects the same segment and snow flag as ega and vga, so only the model byte
// sets it apart.
TEST(DetectDisplay, PCjrIsKnownByItsModelByte) {
  dostest::useMachine("pcjr");
  DisplayState display;
  detectDisplay(display);
  EXPECT_EQ(display.modelByte, 0xFD);
}

// Reports with EXPECT_TRUE because gtest's ASSERT macros need a void function. Callers take their
// base count after this call, which keeps port reads made during detection out of their
// differences.
DisplayState snowingDisplay() {
  dostest::useMachine("cga");
  DisplayState display;
  detectDisplay(display);
  EXPECT_TRUE(display.snowAvoidance);
  return display;
}

TEST(RetraceWait, EachCellWaitsForTheNextHorizontalRetrace) {
  DisplayState display = snowingDisplay();
  size_t base = dostest::statusPortReads();
  // Still in a retrace (too late), then the displayed part, then the next
  // retrace: the first cell is stored after the fifth read. The second
  // cell meets the displayed part at once and waits for one more read.
  dostest::scriptStatusPort({0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x01});
  writeAt(display, 1, 1, 0x1F, "AB");
  std::vector<size_t> reads = dostest::portReadsAtStores();
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[0] - base, 5u);
  EXPECT_EQ(reads[1] - base, 7u);
  // The character is the low byte and the attribute the high one: 0x1F with 'A' (0x41) reads back
  // as 0x1F41.
  EXPECT_EQ(bios::peekWord(kColourSegment, 0), 0x1F41);
  EXPECT_EQ(bios::peekWord(kColourSegment, 2), 0x1F42);
}

TEST(RetraceWait, AVerticalRetraceWhileWaitingLetsTheCellGo) {
  DisplayState display = snowingDisplay();
  size_t base = dostest::statusPortReads();
  // The first read falls in a horizontal retrace already under way, which alone would not release
  // the cell. The second adds the vertical bit, 0x08, and the cell goes without the displayed part
  // having been seen.
  dostest::scriptStatusPort({0x01, 0x09});
  writeAt(display, 1, 1, 0x1F, "A");
  ASSERT_EQ(dostest::portReadsAtStores().size(), 1u);
  EXPECT_EQ(dostest::portReadsAtStores()[0] - base, 2u);
}

TEST(RetraceWait, VerticalRetraceStoresUpTo144CellsAtOnce) {
  DisplayState display = snowingDisplay();
  size_t base = dostest::statusPortReads();
  dostest::scriptStatusPort(std::vector<uint8_t>(10, 0x08));
  // 144 cells fill row 1 and 64 cells of row 2, so a burst of text is not cut at the row's end.
  writeAt(display, 1, 1, 0x1F, std::string(144, 'x'));
  std::vector<size_t> reads = dostest::portReadsAtStores();
  ASSERT_EQ(reads.size(), 144u);
  for (size_t read : reads) EXPECT_EQ(read - base, 1u);

  // 150 cells: one per read until 144 remain, then all of them.
  DisplayState again = snowingDisplay();
  base = dostest::statusPortReads();
  dostest::scriptStatusPort(std::vector<uint8_t>(10, 0x08));
  writeAt(again, 1, 1, 0x1F, std::string(150, 'y'));
  reads = dostest::portReadsAtStores();
  ASSERT_EQ(reads.size(), 150u);
  // Read 1 finds 150 cells left and stores one; read 6 finds 145 and still stores one; read 7
  // finds 144 and stores them all.
  for (size_t k = 0; k < 6; ++k) EXPECT_EQ(reads[k] - base, k + 1);
  for (size_t k = 6; k < 150; ++k) EXPECT_EQ(reads[k] - base, 7u);
}

TEST(RetraceWait, FillAreaStoresTheRestOfTheRowInAVerticalRetrace) {
  DisplayState display = snowingDisplay();
  size_t base = dostest::statusPortReads();
  // Read 1 releases the three cells of row 2 but none of row 3, so a burst ends with its row. Row
  // 3 then sees the displayed part (read 2), stores one cell at the horizontal retrace (read 3)
  // and its last two at the vertical one (read 4).
  dostest::scriptStatusPort({0x08, 0x00, 0x01, 0x08});
  fillArea(display, 2, 5, 2, 3, 0x1F, '#');
  std::vector<size_t> reads = dostest::portReadsAtStores();
  ASSERT_EQ(reads.size(), 6u);
  EXPECT_EQ(std::vector<size_t>(reads.begin(), reads.end()),
            (std::vector<size_t>{base + 1, base + 1, base + 1, base + 3, base + 4, base + 4}));
  // Rows and columns count from 1 and a cell takes two bytes: row 2, column 5 is at (80 + 4) * 2 =
  // 168.
  for (unsigned row = 2; row <= 3; ++row)
    for (unsigned column = 5; column <= 7; ++column)
      EXPECT_EQ(bios::peekWord(kColourSegment, static_cast<uint16_t>(((row - 1) * 80 + column - 1) * 2)), 0x1F23);
}

TEST(ScreenWriter, FillCoversTheWholeScreenAndEmptyCallsStoreNothing) {
  dostest::useMachine("vga");
  DisplayState display;
  detectDisplay(display);
  fillArea(display, 1, 1, 0, 80, 0x1F, ' ');
  fillArea(display, 1, 1, 25, 0, 0x1F, ' ');
  writeAt(display, 1, 1, 0x1F, "");
  // The count is absolute, so this has to come before the full fill below.
  EXPECT_EQ(dostest::screenStores(), 0u);

  fillArea(display, 1, 1, 25, 80, 0x1F, ' ');
  EXPECT_EQ(dostest::screenStores(), 2000u);
  for (uint16_t cell = 0; cell < 2000; ++cell) ASSERT_EQ(bios::peekWord(kColourSegment, cell * 2), 0x1F20);
}

TEST(ScreenWriter, TextRunsOnIntoTheNextRowAndTheCursorMovesOnlyWhenPlaced) {
  dostest::useMachine("vga");
  DisplayState display;
  detectDisplay(display);
  // Column 79 is cell 78, so 'B' takes the row's last cell and 'C' lands in cell 80, the first of
  // row 2.
  writeAt(display, 1, 79, 0x1E, "ABC");
  EXPECT_EQ(bios::peekWord(kColourSegment, 78 * 2), 0x1E41);
  EXPECT_EQ(bios::peekWord(kColourSegment, 79 * 2), 0x1E42);
  EXPECT_EQ(bios::peekWord(kColourSegment, 80 * 2), 0x1E43);

  bios::Registers r;
  // AH=03h asks the BIOS for the cursor, returned in DX with the zero-based row in DH and column
  // in DL.
  r.ax = 0x0300;
  bios::int10(r);
  EXPECT_EQ(r.dx, 0u);
  placeCursor(23, 1);
  // Cleared so that a DX left from the first call cannot pass for the new answer.
  r = {};
  r.ax = 0x0300;
  bios::int10(r);
  // placeCursor counts from 1 and the BIOS from 0, so 23, 1 comes back as 22, 0.
  EXPECT_EQ(r.dx, bios::word(22, 0));
}

}  // namespace
