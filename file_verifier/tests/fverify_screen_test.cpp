// FVERIFY on a terminal: where its lines land on the 80 x 25 screen, and the
// alarm's keys.
#include <gtest/gtest.h>

#include <signal.h>

#include "harness.h"
#include "pty_screen.h"

namespace {

constexpr int64_t k6May1988 = 578932200;  // 1988-05-06 14:30 UTC
const std::string kTestLine = "TEST.COM  length: 1234  date: 5-06-88";

class FverifyScreen : public ::testing::Test {
 protected:
  void SetUp() override {
    drive.write("TEST.COM", std::string(1234, 'T'));
    drive.setMtime("TEST.COM", k6May1988);
    options.env = {drive.mapping('C'), "COMSPEC=" + dostest::binPath("doscmd")};
    options.workingDirectory = drive.root();
  }

  // The shell writes `lines` numbered lines first, then FVERIFY starts
  // where they left the cursor.
  std::unique_ptr<dostest::PtyScreen> start(int lines, const std::string& args) {
    std::string script = "i=0; while [ $i -lt " + std::to_string(lines) +
                         " ]; do printf 'L%d\\r\\n' $i; i=$((i+1)); done; exec '" + dostest::binPath("fverify") + "' " +
                         args;
    return std::make_unique<dostest::PtyScreen>("/bin/sh", std::vector<std::string>{"-c", script}, options);
  }

  dostest::TempDrive drive;
  dostest::PtyOptions options;
};

TEST_F(FverifyScreen, InformationClearsTheScreenFirst) {
  auto tty = start(5, "TEST.COM /i");
  ASSERT_TRUE(tty->waitForExit());
  EXPECT_EQ(tty->exitCode(), 0);
  EXPECT_EQ(tty->text(), kTestLine + "\n");
  EXPECT_EQ(tty->cursor(), (dostest::CursorPosition{2, 0}));
  EXPECT_EQ(tty->cell(0, 0).attribute(), 0x07);
}

TEST_F(FverifyScreen, ItemsThatDoNotFitStartANewLine) {
  // "  length:" still fits behind a 70-character name, the number does not.
  std::string name(70, 'N');
  auto tty = start(0, name + " /i");
  ASSERT_TRUE(tty->waitForExit());
  EXPECT_EQ(tty->text(), name + "  length:\n 0  date:\n");

  // An item longer than the line: a line end first, then it runs on over
  // the right edge.
  name.assign(85, 'M');
  tty = start(0, name + " /i");
  ASSERT_TRUE(tty->waitForExit());
  EXPECT_EQ(tty->text(), "\n" + name.substr(0, 80) + "\n" + name.substr(80) + "  length: 0  date:\n");
}

TEST_F(FverifyScreen, OutputStartedOnTheBottomLineScrollsAboveIt) {
  auto tty = start(24, "TEST.COM 1234 5-06-88");
  ASSERT_TRUE(tty->waitForExit());
  EXPECT_EQ(tty->exitCode(), 0);
  // The first line stays on line 25; the rest scroll on lines 1 to 24. At
  // the end the terminal's cursor goes to a line of its own below them all.
  EXPECT_EQ(tty->row(23), kTestLine);
  EXPECT_EQ(tty->row(21), "File verified!");
  EXPECT_EQ(tty->row(22), "");
  EXPECT_EQ(tty->row(0), "L3");
  EXPECT_EQ(tty->row(20), "L23");
  EXPECT_EQ(tty->row(24), "");
  EXPECT_EQ(tty->cursor(), (dostest::CursorPosition{24, 0}));

  // A line that fills the bottom line to its last cell: the screen as a
  // whole does not scroll, the rest goes on on line 24.
  std::string name(71, 'N');
  drive.write(name, "12345");
  drive.setMtime(name, k6May1988);
  tty = start(24, name + " 5 5-06-88");
  ASSERT_TRUE(tty->waitForExit());
  EXPECT_EQ(tty->row(23), name + "  length:");
  EXPECT_EQ(tty->row(20), " 5  date: 5-06-88");
  EXPECT_EQ(tty->row(21), "File verified!");
  EXPECT_EQ(tty->row(19), "L23");
}

TEST_F(FverifyScreen, AlarmEndsOnEnterOrCtrlBreak) {
  auto tty = start(0, "TEST.COM 1 5-06-88");
  ASSERT_TRUE(tty->waitForKeyMode());
  EXPECT_EQ(tty->row(1), "WARNING!!!!! File TEST.COM appears to be CORRUPTED!!!!!");
  EXPECT_EQ(tty->row(2), "Press ENTER to continue.....");
  // Whichever look of the wait sees them first, x is dropped and ENTER ends it.
  tty->type("x\r");
  ASSERT_TRUE(tty->waitForExit(3000));
  EXPECT_EQ(tty->exitCode(), 0);
  EXPECT_EQ(tty->cursor(), (dostest::CursorPosition{3, 0}));

  tty = start(0, "TEST.COM 1 5-06-88");
  ASSERT_TRUE(tty->waitForKeyMode());
  tty->sendSignal(SIGINT);
  ASSERT_TRUE(tty->waitForExit(3000));
  EXPECT_EQ(tty->exitCode(), 0);
  EXPECT_TRUE(tty->modesRestored());
}

// ---- DOS_CONSOLE=stdio: a script's run from a terminal --------------------

TEST_F(FverifyScreen, StdioConsoleWritesLinesToStandardOutputAndReadsKeysFromStandardInput) {
  options.env.push_back("DOS_CONSOLE=stdio");
  options.stdoutFile = drive.path("out.txt");
  {
    dostest::PtyScreen tty("fverify", {"TEST.COM", "1234", "5-06-88"}, options);
    ASSERT_TRUE(tty.waitForExit());
    EXPECT_EQ(tty.exitCode(), 0);
    // Nothing for the terminal: no clearing, no cursor, no text.
    EXPECT_EQ(tty.output(), "");
  }
  EXPECT_EQ(drive.read("out.txt"), kTestLine + "\r\nFile verified!\r\n");

  // The alarm takes its keys from standard input, not from the terminal:
  // x is dropped, y rings once more, the line feed is ENTER.
  drive.write("keys.txt", "xy\n");
  options.stdinFile = drive.path("keys.txt");
  dostest::PtyScreen tty("fverify", {"TEST.COM", "1", "5-06-88"}, options);
  ASSERT_TRUE(tty.waitForExit(5000));
  EXPECT_EQ(tty.exitCode(), 0);
  EXPECT_EQ(tty.output(), "");
  EXPECT_EQ(drive.read("out.txt"), kTestLine +
                                       "\r\nWARNING!!!!! File TEST.COM appears to be CORRUPTED!!!!!\r\n"
                                       "Press ENTER to continue.....\r\n\a");
}

TEST_F(FverifyScreen, StdioConsoleOnTheTerminalItselfIsPlainLinesAndTypedLines) {
  // Standard input and output both the terminal, as `DOS_CONSOLE=stdio
  // fverify ...` typed at a shell: the lines come as text, Enter is the
  // line the terminal hands over.
  options.env.push_back("DOS_CONSOLE=stdio");
  dostest::PtyScreen tty("fverify", {"TEST.COM", "1", "5-06-88"}, options);
  ASSERT_TRUE(tty.waitForText("Press ENTER to continue....."));
  // After the first bell: a key typed before that may be dropped unread.
  ASSERT_TRUE(tty.waitForOutput("\a"));
  tty.type("\r");
  ASSERT_TRUE(tty.waitForExit(3000));
  EXPECT_EQ(tty.exitCode(), 0);
  EXPECT_EQ(tty.output().find("\x1b"), std::string::npos);
  EXPECT_EQ(tty.row(0), kTestLine);
}

}  // namespace
