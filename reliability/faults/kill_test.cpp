// SIGKILL at every call that can change the disk, one run per call, during
// SENTRAX's create and update of SENTRAX.OFI and TALVOR's install (and
// Ctrl-Break and SIGTERM there too): the drive then holds the old data file
// or the new one, never a torn one, and the next run goes on from there.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <ostream>
#include <string>

#include "fixtures.h"
#include "harness.h"
#include "traced_run.h"

namespace {

using dostest::TempDrive;
using faults::contentOf;

const std::string kDataFile = "SENTRAX.OFI";

faults::Outcome sentrax(const TempDrive& drive, const std::string& keys, int killAtCall = 0) {
  faults::Run how;
  how.input = keys;
  how.killAtCall = killAtCall;
  return faults::runOn(drive, "sentrax", {"C"}, how);
}

faults::Outcome talvor(const TempDrive& drive, const std::string& mode, int killAtCall = 0) {
  faults::Run how;
  how.killAtCall = killAtCall;
  return faults::runOn(drive, "talvor", {mode}, how);
}

// A drive whose SENTRAX.OFI (when `old` is given) no longer matches
// AUTOEXEC.BAT.
void prepareSentrax(const TempDrive& drive, const std::string* old) {
  faults::putSentraxTargets(drive);
  if (!old) return;
  drive.write(kDataFile, *old);
  faults::changeAutoexec(drive);
}

struct SentraxCase {
  const char* name;
  bool update;  // an old data file is there and the answer is Y
};
// Test names and failures show a case by its name.
void PrintTo(const SentraxCase& c, std::ostream* os) { *os << c.name; }

class KillSentrax : public ::testing::TestWithParam<SentraxCase> {};

TEST_P(KillSentrax, LeavesTheOldDataFileOrTheNew) {
  std::string old = faults::firstDataFile();
  ASSERT_EQ(old.size(), 50u);
  const std::string* before = GetParam().update ? &old : nullptr;
  std::string fresh;
  int calls = 0;
  {
    TempDrive whole;
    prepareSentrax(whole, before);
    faults::Outcome run = sentrax(whole, "Y", faults::kJustCount);
    ASSERT_EQ(run.exitCode, 0) << run.out;
    fresh = whole.read(kDataFile);
    ASSERT_EQ(fresh.size(), 50u);
    calls = run.calls;
  }
  ASSERT_GT(calls, 5);

  for (int n = 1; n <= calls; ++n) {
    SCOPED_TRACE("killed at call " + std::to_string(n) + " of " + std::to_string(calls));
    TempDrive drive;
    prepareSentrax(drive, before);
    ASSERT_TRUE(sentrax(drive, "Y", n).killed);
    std::string left = contentOf(drive, kDataFile);
    EXPECT_TRUE(left == fresh || left == (before ? old : "(absent)")) << left.size() << " bytes";

    // The next run finds a data file it can use, or none.
    faults::Outcome next = sentrax(drive, "Y");
    EXPECT_EQ(next.exitCode, 0) << next.out;
    EXPECT_EQ(contentOf(drive, kDataFile), fresh);
  }
}

INSTANTIATE_TEST_SUITE_P(Runs, KillSentrax,
                         ::testing::Values(SentraxCase{"Create", false}, SentraxCase{"Update", true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct TalvorCase {
  const char* name;
  bool earlier;  // a whole earlier install is on the drive
  int signal;    // sent at the call
};
void PrintTo(const TalvorCase& c, std::ostream* os) { *os << c.name; }

class StopTalvor : public ::testing::TestWithParam<TalvorCase> {};

// An install stopped at any call that changes the drive leaves the earlier
// install in force: the status file is the earlier one (or none, the first
// time) until the new one is whole with all its copies, and a check then
// finds nothing wrong. After a Ctrl-Break or SIGTERM nothing of the stopped
// install is left; a kill may leave its directory and its new status file
// beside the old one, and the next install does not mind them.
TEST_P(StopTalvor, KeepsTheEarlierInstallInForce) {
  const TalvorCase& c = GetParam();
  int calls = 0;
  {
    TempDrive whole;
    faults::putTalvorFiles(whole);
    if (c.earlier) {
      ASSERT_EQ(talvor(whole, "I").exitCode, 0);
    }
    faults::Outcome run = talvor(whole, "I", faults::kJustCount);
    ASSERT_EQ(run.exitCode, 0) << run.out;
    calls = run.calls;
  }
  ASSERT_GT(calls, 10);

  bool warned = false;
  for (int n = 1; n <= calls; ++n) {
    SCOPED_TRACE("stopped at call " + std::to_string(n) + " of " + std::to_string(calls));
    TempDrive drive;
    faults::putTalvorFiles(drive);
    if (c.earlier) {
      ASSERT_EQ(talvor(drive, "I").exitCode, 0);
    }
    const std::string old = contentOf(drive, "TALVOR");
    const std::vector<std::string> before = faults::directories(drive);

    faults::Run how;
    how.killAtCall = n;
    how.signalAtCall = c.signal;
    faults::Outcome stopped = faults::runOn(drive, "talvor", {"I"}, how);
    ASSERT_TRUE(stopped.killed);
    if (c.signal == SIGINT) {
      EXPECT_EQ(stopped.exitCode, 255) << stopped.out;
    } else {
      EXPECT_EQ(stopped.signal, c.signal) << stopped.out;
    }

    std::string left = contentOf(drive, "TALVOR");
    bool replaced = left != old;
    EXPECT_TRUE(!replaced || faults::wholeStatusFile(drive, left)) << left.size() << " bytes";
    std::vector<std::string> expected = before;
    if (replaced) {
      expected.push_back(faults::statusDirectory(left));
      std::sort(expected.begin(), expected.end());
    }
    std::vector<std::string> after = faults::directories(drive);
    if (c.signal == SIGKILL) {
      for (const std::string& kept : expected) {
        EXPECT_TRUE(std::find(after.begin(), after.end(), kept) != after.end()) << kept;
      }
    } else {
      EXPECT_EQ(after, expected);
      EXPECT_EQ(faults::strays(drive), std::vector<std::string>{});
    }

    // The check finds the files as they are, or (the first time, stopped
    // before the end) warns of the missing status file; that warning ends
    // with a tone of a second, heard once here.
    if (left != "(absent)") {
      EXPECT_TRUE(faults::cleanCheck(talvor(drive, "C")));
    } else if (!warned) {
      warned = true;
      faults::Outcome check = talvor(drive, "C");
      EXPECT_EQ(check.exitCode, 1) << check.out;
      EXPECT_NE(check.out.find("Warning! Status file missing"), std::string::npos) << check.out;
    }
    ASSERT_EQ(talvor(drive, "I").exitCode, 0);
    EXPECT_TRUE(faults::cleanCheck(talvor(drive, "C")));
  }
}

INSTANTIATE_TEST_SUITE_P(Installs, StopTalvor,
                         ::testing::Values(TalvorCase{"FirstKilled", false, SIGKILL},
                                           TalvorCase{"SecondKilled", true, SIGKILL},
                                           TalvorCase{"FirstCtrlBreak", false, SIGINT},
                                           TalvorCase{"SecondCtrlBreak", true, SIGINT},
                                           TalvorCase{"SecondSigterm", true, SIGTERM}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
