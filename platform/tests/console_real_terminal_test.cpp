// What a user at a terminal in use meets: the bytes a screen costs wherever
// the run starts, warnings that stay in sight, every bell heard, a late
// cursor answer that never shows, and Ctrl-Z with fg at a key wait.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "harness.h"
#include "pty_screen.h"

namespace {

using dostest::PtyOptions;
using dostest::PtyScreen;

constexpr int64_t k6May1988 = 578932200;  // 1988-05-06 14:30 UTC

// Lines that put the terminal's cursor on its last row.
std::string fullTerminal(int rows) {
  std::string text;
  for (int i = 0; i < rows + 5; ++i) text += "earlier output " + std::to_string(i) + "\r\n";
  return text;
}

std::vector<std::string> mapped(const dostest::TempDrive& drive) {
  return {drive.mapping('C'), "COMSPEC=" + dostest::binPath("doscmd")};
}

void putSystemFiles(const dostest::TempDrive& drive) {
  drive.write("IO.SYS", std::string(300, 'I'));
  drive.write("MSDOS.SYS", std::string(300, 'M'));
  drive.write("COMMAND.COM", std::string(400, 'C'));
  for (const char* name : {"IO.SYS", "MSDOS.SYS", "COMMAND.COM"}) drive.setMtime(name, k6May1988);
}

// The bytes a run sends the terminal, from the top of 80 x 25 and from the
// last row of 120 x 40.
struct Bytes {
  size_t top = 0, bottom = 0;
};

TEST(ConsoleRealTerminal, ScreensCostTheSameWhereverTheRunStarts) {
  dostest::TempDrive drive;
  putSystemFiles(drive);
  dostest::RunOptions batch;
  batch.env = mapped(drive);
  batch.workingDirectory = drive.root();
  ASSERT_EQ(dostest::run("talvor", {"I"}, batch).exitCode, 0);
  drive.write("COMMAND.COM", std::string(99, 'C') + "X" + std::string(300, 'C'));
  drive.setMtime("COMMAND.COM", k6May1988);
  drive.write("TEST.COM", std::string(1234, 'T'));
  drive.setMtime("TEST.COM", k6May1988);

  auto bytes = [&](const std::string& program, const std::vector<std::string>& args, bool alarm) {
    Bytes sent;
    for (bool fromBottom : {false, true}) {
      PtyOptions options;
      options.env = mapped(drive);
      options.workingDirectory = drive.root();
      if (fromBottom) {
        options.rows = 40;
        options.columns = 120;
        options.before = fullTerminal(40);
      }
      PtyScreen tty(program, args, options);
      if (alarm) {
        EXPECT_TRUE(tty.waitForText("Press ENTER"));
        EXPECT_TRUE(tty.waitForKeyMode());
        tty.type("x\r");  // the first key goes unread
      }
      EXPECT_TRUE(tty.waitForExit(10000));
      (fromBottom ? sent.bottom : sent.top) = tty.output().size();
    }
    return sent;
  };
  Bytes check = bytes("talvor", {"C"}, false);
  EXPECT_LE(check.bottom, 2 * check.top) << check.top << " from the top";
  Bytes alarm = bytes("fverify", {"TEST.COM", "1", "5-06-88"}, true);
  EXPECT_LE(alarm.bottom, 2 * alarm.top) << alarm.top << " from the top";
}

TEST(ConsoleRealTerminal, StartUpWarningsStandBelowTheFullScreen) {
  // A warning written as the run starts would be cleared by the first
  // screen: it comes after the program's last output instead, in sight.
  struct Case {
    std::string program;
    std::vector<std::string> args, env;
    std::string warning, screenText;
  };
  dostest::TempDrive drive;
  putSystemFiles(drive);
  drive.write("TEST.COM", std::string(1234, 'T'));
  drive.setMtime("TEST.COM", k6May1988);
  const std::vector<Case> cases = {
      {"sentrax",
       {"c"},
       {"DOS_DRIVE_C=/no/such/drive"},
       "sentrax: DOS_DRIVE_C: /no/such/drive: no such directory",
       "WRITE PROTECTED DISK OR NO DISK PRESENT IN DRIVE C:"},
      {"talvor", {}, {"DOS_MACHINE=xt"}, "talvor: DOS_MACHINE: unknown machine 'xt' ignored", "TALVOR C to your"},
      // The command interpreter that FVERIFY runs warns too: its lines are
      // kept with FVERIFY's own.
      {"fverify",
       {"TEST.COM", "/i"},
       {"DOS_DRIVE_D=/no/such/drive"},
       "doscmd: DOS_DRIVE_D: /no/such/drive",
       "TEST.COM  length: 1234"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    PtyOptions options;
    options.env = mapped(drive);
    for (const auto& entry : c.env) dostest::setEnvironmentEntry(options.env, entry);
    options.workingDirectory = drive.root();
    options.before = fullTerminal(25);
    options.stdinFile = "/dev/null";
    PtyScreen tty(c.program, c.args, options);
    ASSERT_TRUE(tty.waitForExit(10000));
    std::string screen = tty.text();
    size_t shown = screen.find(c.screenText), warned = screen.find(c.warning);
    EXPECT_NE(shown, std::string::npos) << screen;
    EXPECT_NE(warned, std::string::npos) << screen;
    EXPECT_LT(shown, warned) << screen;
    // On a line of its own.
    EXPECT_TRUE(warned == 0 || screen[warned - 1] == '\n') << screen;
  }
}

TEST(ConsoleRealTerminal, AResizeCountsFromTheNextWrite) {
  // Made smaller at a key wait: what comes next is laid out for the new
  // size, the cursor's rows in sight, and the note names that size.
  PtyOptions options;
  options.before = fullTerminal(25);
  PtyScreen tty("consoletest", {"at:first line\\r\\n", "key", "at:" + std::string(70, 'w') + "\\r\\nlast line\\r\\n"},
                options);
  ASSERT_TRUE(tty.waitForKeyWait());
  tty.resize(20, 60);
  tty.settle(200);
  tty.type("k");
  ASSERT_TRUE(tty.waitForExit());
  std::string screen = tty.text();
  EXPECT_NE(screen.find("first line"), std::string::npos) << screen;
  // The key's report, then the row cut at the new width.
  EXPECT_NE(screen.find("\n[6B]" + std::string(56, 'w') + "\n"), std::string::npos) << screen;
  EXPECT_NE(screen.find("last line"), std::string::npos) << screen;
  EXPECT_NE(screen.find("consoletest: the terminal is 60x20"), std::string::npos) << screen;
  EXPECT_GT(screen.find("consoletest: the terminal is"), screen.find("last line")) << screen;
}

TEST(ConsoleRealTerminal, ARunEndedBySignalLeavesItsScreenAbove) {
  // The cursor stands on the screen's top row when the signal comes: the
  // break echo and the shell's prompt go below the screen's text, not over it.
  for (int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    PtyScreen tty("consoletest", {"policy:end", "at:first\\r\\nsecond\\r\\n", "move:0:0", "key"});
    ASSERT_TRUE(tty.waitForKeyWait());
    tty.sendSignal(signal);
    ASSERT_TRUE(tty.waitForExit());
    EXPECT_EQ(tty.row(0), "first");
    EXPECT_EQ(tty.row(1), "second");
    EXPECT_EQ(tty.row(2), signal == SIGINT ? "^C" : "");
    EXPECT_EQ(tty.cursor(), (dostest::CursorPosition{signal == SIGINT ? 3 : 2, 0}));
    EXPECT_TRUE(tty.modesRestored());
  }
}

TEST(ConsoleRealTerminal, EveryBellIsHeardOnItsOwn) {
  // Terminals drop a bell that comes within 200 ms of the one before: each
  // waits out 250 ms from the last, at the screen (teletype, standard
  // output) as from the bell call.
  PtyScreen tty("consoletest", {"at:\\x07\\x07", "out:\\x07", "bell", "bell"});
  ASSERT_TRUE(tty.waitForExit(10000));
  const std::vector<double>& times = tty.bellTimes();
  ASSERT_EQ(times.size(), 5u) << tty.output();
  // Times are taken as the test reads them, a little late at a busy moment.
  for (size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], 150) << i;
  EXPECT_GE(times.back() - times.front(), 4 * 250 - 30);

  // Without a terminal the bytes go out at once.
  auto start = std::chrono::steady_clock::now();
  dostest::RunResult batch = dostest::run("consoletest", {"at:\\x07\\x07", "out:\\x07", "bell", "bell"});
  auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(batch.out, "\a\a\a\a\a");
  EXPECT_LT(took, 200);
}

TEST(ConsoleRealTerminal, ALateCursorAnswerIsNeverShown) {
  // The answer comes after the run stopped waiting for it: it is read and
  // dropped, neither echoed nor taken as keys, and the run goes on.
  PtyOptions late;
  late.answerDelayMs = 800;
  late.before = "$ consoletest\r\n";
  PtyScreen tty("consoletest", {"cursor", "at:text at the cursor\\r\\n", "key"}, late);
  ASSERT_TRUE(tty.waitForKeyWait(3000));
  tty.settle(600);
  tty.type("k");
  ASSERT_TRUE(tty.waitForExit(3000));
  std::string screen = tty.text();
  EXPECT_NE(screen.find("text at the cursor"), std::string::npos) << screen;
  EXPECT_NE(screen.find("[6B]"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("R"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("^["), std::string::npos) << screen;
  EXPECT_TRUE(tty.modesRestored());

  // Answered only after the run has ended its work: the end waits for it.
  PtyScreen quick("consoletest", {"cursor", "at:done\\r\\n"}, late);
  ASSERT_TRUE(quick.waitForExit(3000));
  quick.settle(400);
  EXPECT_EQ(quick.text().find("R"), std::string::npos) << quick.text();
  EXPECT_TRUE(quick.modesRestored());
}

// A shell with job control on the terminal, its prompt "$ ".
class JobControl : public ::testing::Test {
 protected:
  void SetUp() override {
    drive.write("TEST.COM", std::string(1234, 'T'));
    drive.setMtime("TEST.COM", k6May1988);
    putSystemFiles(drive);
    options.env = mapped(drive);
    options.env.push_back("PS1=$ ");
    options.env.push_back("HOME=" + drive.root().string());
    options.workingDirectory = drive.root();
    options.before = fullTerminal(25);
  }
  std::unique_ptr<PtyScreen> shell() {
    if (access("/bin/bash", X_OK) != 0) return nullptr;
    auto tty =
        std::make_unique<PtyScreen>("/bin/bash", std::vector<std::string>{"--norc", "--noprofile", "-i"}, options);
    EXPECT_TRUE(tty->waitForOutput("$ "));
    return tty;
  }
  // Ctrl-Z at the program's key wait, then fg: the shell's lines stay, the
  // run goes on below them, and its prompt after the run lands below all.
  void stopAndGoOn(PtyScreen& tty, const std::string& command, bool keyLook) {
    tty.type(command + "\r");
    ASSERT_TRUE(keyLook ? tty.waitForKeyMode(5000) : tty.waitForKeyWait(5000));
    tty.settle(300);
    tty.type("\x1a");
    ASSERT_TRUE(tty.waitForText("Stopped"));
    tty.settle(200);
    tty.type("fg\r");
    ASSERT_TRUE(keyLook ? tty.waitForKeyMode(5000) : tty.waitForKeyWait(5000));
    tty.settle(300);
    std::string screen = tty.text();
    size_t stopped = screen.find("Stopped");
    EXPECT_NE(stopped, std::string::npos) << screen;
    EXPECT_NE(screen.find("fg", stopped), std::string::npos) << screen;
  }
  dostest::TempDrive drive;
  PtyOptions options;
};

TEST_F(JobControl, CtrlZAndFgAtFverifysAlarm) {
  auto tty = shell();
  if (!tty) GTEST_SKIP() << "no /bin/bash for job control";
  stopAndGoOn(*tty, dostest::binPath("fverify") + " TEST.COM 1 5-06-88", true);
  tty->type("\r");
  ASSERT_TRUE(tty->waitForText("$ \n") || tty->waitForOutput("$ "));
  tty->settle(300);
  std::vector<std::string> all = tty->history();
  // In order: the warning, the shell's Stopped line, then its fg, and the
  // prompt last, each on its own line.
  auto find = [&](const std::string& text, size_t from) {
    for (size_t i = from; i < all.size(); ++i)
      if (all[i].find(text) != std::string::npos) return i;
    return all.size();
  };
  size_t warning = find("appears to be CORRUPTED", 0);
  size_t stopped = find("Stopped", warning);
  size_t fg = find("fg", stopped);
  ASSERT_LT(fg, all.size()) << tty->text();
  std::string screen = tty->text();
  int promptRow = tty->cursor().row;
  EXPECT_EQ(tty->row(promptRow), "$") << screen;
  EXPECT_EQ(screen.find("Stopped"), screen.rfind("Stopped")) << screen;
  EXPECT_EQ(tty->row(promptRow - 1).find("Stopped"), std::string::npos) << screen;
  tty->type("exit\r");
}

TEST_F(JobControl, CtrlZAndFgAtSentraxsQuestion) {
  dostest::TempDrive& c = drive;
  c.write("CONFIG.SYS", "FILES=20\r\n");
  c.write("AUTOEXEC.BAT", "@ECHO OFF\r\n");
  dostest::RunOptions batch;
  batch.env = mapped(c);
  ASSERT_EQ(dostest::run("sentrax", {"C"}, batch).exitCode, 0);
  c.write("CONFIG.SYS", "FILES=30\r\n");
  auto tty = shell();
  if (!tty) GTEST_SKIP() << "no /bin/bash for job control";
  stopAndGoOn(*tty, dostest::binPath("sentrax") + " C", false);
  // The question is answered after fg, and the run ends as usual.
  tty->type("n");
  ASSERT_TRUE(tty->waitForOutput("$ ", 5000));
  tty->settle(300);
  int promptRow = tty->cursor().row;
  EXPECT_EQ(tty->row(promptRow), "$") << tty->text();
  // The screen state was kept: the answer cleared the report as it does.
  EXPECT_EQ(tty->text().find("DO YOU WANT TO SAVE"), std::string::npos) << tty->text();
  tty->type("exit\r");
}

}  // namespace
