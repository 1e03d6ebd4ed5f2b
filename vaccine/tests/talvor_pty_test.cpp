// TALVOR's help page on a real terminal: drawn straight into screen memory
// on a pseudo-terminal, read back cell by cell.
#include <gtest/gtest.h>

#include <string>

#include "harness.h"
#include "pty_screen.h"

namespace {

// Runs the program without arguments on a pseudo-terminal, once per machine type, and compares the
// finished 25-row screen, the cursor and the terminal modes with what the help page is expected to
// leave. The screen is read only after the program has exited, so the wait comes first and stops
// the test if it fails.
const char* const kHelpLines[] = {
    "This program will give you some protection against the",
    "recent crop of so-called \"virus\" programs. The program",
    "has only two modes of operation INSTALL and CHECK. To",
    "install the program, copy it to the root directory of",
    "your hard disk.  Run it by typing TALVOR I.  It will",
    "record certain information that it needs to check for",
    "viruses. From now on just type TALVOR C to verify that",
    "operating system files are OK.  You should add the line",
    "TALVOR C to your AUTOEXEC.BAT file.",
};

class HelpPage : public ::testing::TestWithParam<const char*> {};

TEST_P(HelpPage, NineLinesOnABlueScreenCursorOnRow23) {
  dostest::TempDrive drive;
  dostest::PtyOptions options;
  options.env = {drive.mapping('C'), std::string("DOS_MACHINE=") + GetParam()};
  options.workingDirectory = drive.root();
  dostest::PtyScreen tty("talvor", {}, options);
  ASSERT_TRUE(tty.waitForExit());
  EXPECT_EQ(tty.exitCode(), 0);

  for (int row = 0; row < 25; ++row) {
    SCOPED_TRACE(row);
    // Rows count from 0: the nine lines fill rows 2 to 10, so row 2 takes kHelpLines[0].
    if (row >= 2 && row <= 10)
      EXPECT_EQ(tty.row(row), std::string(9, ' ') + kHelpLines[row - 2]);
    else
      EXPECT_EQ(tty.row(row), "");
  }
  // 0x1F is bright white on blue; a monochrome adapter has no colours, so mda skips these cells.
  if (std::string(GetParam()) != "mda") {
    for (int row : {0, 2, 10, 24})
      for (int column : {0, 9, 40, 79}) EXPECT_EQ(tty.cell(row, column).attribute(), 0x1F) << row << "," << column;
  }
  // Also counted from 0, so 22 is the 23rd row.
  EXPECT_EQ(tty.cursor(), (dostest::CursorPosition{22, 0}));
  EXPECT_TRUE(tty.modesRestored());
}

INSTANTIATE_TEST_SUITE_P(Machines, HelpPage, ::testing::Values("vga", "cga", "mda"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
