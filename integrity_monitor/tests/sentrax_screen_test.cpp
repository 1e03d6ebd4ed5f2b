// SENTRAX on a terminal: the screens as they stand after clearing, key
// waits, Ctrl-Break at a key wait and output redirected away from the screen.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>
#include <string>

#include "harness.h"
#include "pty_screen.h"

using dostest::PtyOptions;
using dostest::PtyScreen;
using dostest::TempDrive;

namespace {

std::string repeat(const std::string& glyph, int count) {
  std::string text;
  for (int n = 0; n < count; ++n) text += glyph;
  return text;
}
const std::string kSmallTop = "     ╒" + repeat("═", 67) + "╕";
const std::string kSmallBanner = "     │       ◄ ◄ ◄ ◄        S e n t r a x G u a r d       ► ► ► ►        │";
const std::string kSmallDivider = "     ╞" + repeat("═", 67) + "╡";
const std::string kSmallBottom = "     ╘" + repeat("═", 67) + "╛";

void putTargets(const TempDrive& drive) {
  for (const char* name : {"IO.SYS", "MSDOS.SYS", "COMMAND.COM", "CONFIG.SYS", "AUTOEXEC.BAT"}) drive.write(name, name);
}

PtyOptions options(const TempDrive& drive) {
  PtyOptions options;
  options.env = {drive.mapping('C')};
  return options;
}

// A drive whose SENTRAX.OFI no longer matches CONFIG.SYS.
void putChangedDrive(const TempDrive& drive) {
  putTargets(drive);
  drive.setMtime("CONFIG.SYS", 832340730);
  dostest::RunOptions batch;
  batch.env = {drive.mapping('C')};
  ASSERT_EQ(dostest::run("sentrax", {"C"}, batch).exitCode, 0);
  drive.write("CONFIG.SYS", "FILES=30\r\nBUFFERS=9\r\n");
  drive.setMtime("CONFIG.SYS", 832340730);
}

}  // namespace

TEST(SentraxScreen, DisketteBoxWaitsForAKeyThenTheNextScreenStandsOnAClearedScreen) {
  PtyScreen tty("sentrax", {"a"});
  ASSERT_TRUE(tty.waitForText("and press any key to continue."));
  // The key goes in once the program waits for it; what it wrote before
  // is on the screen then.
  ASSERT_TRUE(tty.waitForKeyWait());
  tty.settle();
  EXPECT_EQ(tty.row(0), kSmallTop);
  EXPECT_EQ(tty.row(1), kSmallBanner);
  EXPECT_EQ(tty.row(2), kSmallDivider);
  EXPECT_EQ(tty.row(3), "     │ Please insert diskette in DRIVE A: and press any key to continue. │");
  EXPECT_EQ(tty.row(4), kSmallBottom);
  // The beep follows the line end of the box: the cursor stands below it.
  EXPECT_EQ(tty.cursor(), (dostest::CursorPosition{5, 0}));

  tty.type("x");
  ASSERT_TRUE(tty.waitForExit());
  EXPECT_EQ(tty.exitCode(), 0);
  // No disk: the screen was cleared after the key, then cleared again for
  // the abort screen, which starts with an empty line.
  EXPECT_EQ(tty.row(0), "");
  EXPECT_EQ(tty.row(1), " ╒" + repeat("═", 76) + "╕");
  EXPECT_EQ(tty.row(2), " │                        P R O G R A M  A B O R T E D                        │");
  EXPECT_EQ(tty.row(4), " │            WRITE PROTECTED DISK OR NO DISK PRESENT IN DRIVE A:             │");
  EXPECT_EQ(tty.row(5), " ╘" + repeat("═", 76) + "╛");
  EXPECT_EQ(tty.row(6), "");
  // The host note stands below the screen, on the row the run ended on.
  EXPECT_EQ(tty.row(7).rfind("sentrax: no DOS_DRIVE_A is set", 0), 0u) << tty.row(7);
  EXPECT_NE(tty.output().find('\a'), std::string::npos);
  EXPECT_TRUE(tty.modesRestored());
}

TEST(SentraxScreen, UpdatedBoxStandsAtTheTopOfAnEmptyScreen) {
  TempDrive drive;
  putChangedDrive(drive);
  PtyScreen tty("sentrax", {"c"}, options(drive));
  ASSERT_TRUE(tty.waitForText("DO YOU WANT TO SAVE THE NEW VALUES (Y/N) ?"));
  EXPECT_EQ(tty.row(0), "WARNING: «CHECKSUM» «SIZE» error in file C:\\CONFIG.SYS");
  EXPECT_EQ(tty.row(1), "");
  EXPECT_EQ(tty.row(2), "╒" + repeat("═", 77) + "╕");
  ASSERT_TRUE(tty.waitForKeyWait());
  tty.type("y");
  ASSERT_TRUE(tty.waitForExit());
  EXPECT_EQ(tty.exitCode(), 0);
  EXPECT_EQ(tty.text(), kSmallTop + "\n" + kSmallBanner + "\n" + kSmallDivider + "\n" +
                            "     │                 SENTRAX.OFI  data  file  UPDATED !                │\n" +
                            kSmallBottom + "\n");
  EXPECT_TRUE(tty.modesRestored());
}

TEST(SentraxScreen, CtrlBreakAtTheQuestionEndsWith255CtrlCIsAKey) {
  TempDrive drive;
  putChangedDrive(drive);
  std::string stored = drive.read("SENTRAX.OFI");
  {
    PtyScreen tty("sentrax", {"c"}, options(drive));
    ASSERT_TRUE(tty.waitForText("(Y/N) ?"));
    // At the key wait itself: a busy machine may hold the run back for a
    // while in the middle of the box.
    ASSERT_TRUE(tty.waitForKeyWait());
    tty.sendSignal(SIGINT);
    ASSERT_TRUE(tty.waitForExit());
    EXPECT_EQ(tty.exitCode(), 255);
    // ^C on its own line below the box.
    EXPECT_NE(tty.text().find("╛\n^C\n"), std::string::npos) << tty.text();
    EXPECT_TRUE(tty.modesRestored());
  }
  {
    PtyScreen tty("sentrax", {"c"}, options(drive));
    ASSERT_TRUE(tty.waitForText("(Y/N) ?"));
    // Typed before the key wait, the terminal itself would make it a signal.
    ASSERT_TRUE(tty.waitForKeyWait());
    tty.type("\x03");
    ASSERT_TRUE(tty.waitForExit());
    EXPECT_EQ(tty.exitCode(), 0);
    EXPECT_EQ(tty.text(), "");  // cleared after the key, nothing more
    EXPECT_TRUE(tty.modesRestored());
  }
  EXPECT_EQ(drive.read("SENTRAX.OFI"), stored);
}

TEST(SentraxScreen, RedirectedOutputStillClearsAndReadsKeysOnTheTerminal) {
  TempDrive drive;
  putTargets(drive);
  std::filesystem::remove(drive.path("CONFIG.SYS"));
  auto file = drive.path("OUT.TXT");
  PtyOptions redirected = options(drive);
  redirected.stdoutFile = file;
  PtyScreen tty("sentrax", {"c"}, redirected);
  // Nothing comes on the screen: the program is found waiting for the key
  // of the missing-file warning.
  ASSERT_TRUE(tty.waitForKeyWait());
  tty.type(" ");
  ASSERT_TRUE(tty.waitForExit());
  EXPECT_EQ(tty.exitCode(), 0);
  EXPECT_EQ(tty.text(), "");
  std::ifstream in(file, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  EXPECT_NE(content.str().find("W A R N I N G : CANNOT OPEN file C:\\CONFIG.SYS. FILE DOES NOT EXIST !\r\n\a\r\n"),
            std::string::npos);
  EXPECT_NE(content.str().find("SENTRAX.OFI  data  file  CREATED !"), std::string::npos);
  EXPECT_TRUE(drive.exists("SENTRAX.OFI"));
}
