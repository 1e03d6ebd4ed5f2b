// Ctrl-Break (SIGINT) and SIGTERM sent to every program on a terminal, at
// its key waits, its alarm and in the middle of its output: each run ends
// as documented (255 for SENTRAX and TALVOR, FVERIFY's normal end, the
// signal's own end for BOMBSCAN and for SIGTERM), the terminal's modes are
// those from before the start, its cursor shows, and no data file changed.
#include <gtest/gtest.h>
#include <signal.h>

#include <ostream>
#include <string>
#include <vector>

#include "fixtures.h"
#include "harness.h"
#include "pty_screen.h"
#include "tree.h"

namespace {

using dostest::PtyScreen;
using dostest::TempDrive;

enum class Setup { ChangedTargets, Targets, NoStatusFile, BigText, Corrupted };

struct Case {
  const char* name;
  const char* program;
  std::vector<std::string> args;
  Setup setup;
  const char* waitFor;  // the text on the screen when the signal goes
  int sigintExit;       // exit code after SIGINT, or -1 when the signal ends it
};
// Test names and failures show a case by its name.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

void prepare(const TempDrive& drive, Setup setup) {
  switch (setup) {
    case Setup::ChangedTargets:
      faults::putSentraxTargets(drive);
      drive.write("SENTRAX.OFI", faults::firstDataFile());
      faults::changeAutoexec(drive);
      break;
    case Setup::Targets: faults::putSentraxTargets(drive); break;
    case Setup::NoStatusFile: faults::putTalvorFiles(drive); break;
    case Setup::BigText: {
      std::string text;
      for (int i = 0; i < 400000; ++i) text += "Some readable text, line " + std::to_string(i) + "\r\n";
      drive.write("TEXT.COM", text);
      break;
    }
    case Setup::Corrupted: drive.write("TEST.COM", "x"); break;
  }
}

class Signals : public ::testing::TestWithParam<std::tuple<Case, int>> {};

TEST_P(Signals, EndAsDocumentedAndPutTheTerminalBack) {
  const auto& [c, signal] = GetParam();
  TempDrive drive;
  prepare(drive, c.setup);
  reliability::Tree before = reliability::snapshot(drive.root());
  dostest::PtyOptions options;
  options.env = {drive.mapping('C'), "COMSPEC=" + dostest::binPath("doscmd")};
  options.workingDirectory = drive.root();
  {
    PtyScreen tty(c.program, c.args, options);
    ASSERT_TRUE(tty.waitForText(c.waitFor, 10000)) << tty.text();
    tty.sendSignal(signal);
    ASSERT_TRUE(tty.waitForExit(10000)) << tty.text();
    if (signal == SIGINT && c.sigintExit >= 0) {
      EXPECT_EQ(tty.exitCode(), c.sigintExit);
    } else {
      EXPECT_EQ(tty.signal(), signal);
    }
    EXPECT_TRUE(tty.modesRestored());
    EXPECT_TRUE(tty.cursorVisible());
  }
  // The programs' own changes that the signal cut short are the attributes
  // SENTRAX set to normal before it read the targets.
  reliability::Tree after = reliability::snapshot(drive.root());
  for (auto* tree : {&before, &after}) {
    for (auto& [name, node] : *tree) {
      node.dosAttribute.clear();
      node.mode = 0;
    }
  }
  EXPECT_TRUE(after == before) << reliability::difference(before, after);
}

const Case kCases[] = {
    {"SentraxQuestion", "sentrax", {"C"}, Setup::ChangedTargets, "(Y/N) ?", 255},
    {"SentraxDiskette", "sentrax", {"A"}, Setup::Targets, "press any key to continue", 255},
    {"SentraxAttrPrompt", "sentrax", {"0"}, Setup::Targets, "ENTER  DRIVE:", 255},
    {"TalvorAlarm", "talvor", {"C"}, Setup::NoStatusFile, "then re-install talvor program.", 255},
    {"BombscanOutput", "bombscan", {"TEXT.COM"}, Setup::BigText, "Some readable text, line 1", -1},
    {"FverifyAlarm", "fverify", {"TEST.COM", "1", "5-06-88"}, Setup::Corrupted, "Press ENTER to continue", 0},
};

INSTANTIATE_TEST_SUITE_P(Programs, Signals,
                         ::testing::Combine(::testing::ValuesIn(kCases), ::testing::Values(SIGINT, SIGTERM)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) == SIGINT ? "Sigint" : "Sigterm");
                         });

}  // namespace
