// SIGKILL at every call that can change the disk, one run per call, during
// SENTRAX's create and update of SENTRAX.OFI and TALVOR's install: the drive
// then holds the old data file or the new one, never a torn one, and the
// next run goes on from there.
#include <gtest/gtest.h>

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

class KillTalvor : public ::testing::TestWithParam<bool> {};

// With an earlier install (or none): the status file is the old one, or a
// whole new one, or (the first time) none yet; a new install then works.
TEST_P(KillTalvor, InstallLeavesTheOldStatusFileOrAWholeNewOne) {
  bool earlier = GetParam();
  std::string old = "(absent)";
  int calls = 0;
  {
    TempDrive whole;
    faults::putTalvorFiles(whole);
    if (earlier) {
      ASSERT_EQ(talvor(whole, "I").exitCode, 0);
      old = whole.read("TALVOR");
    }
    faults::Outcome run = talvor(whole, "I", faults::kJustCount);
    ASSERT_EQ(run.exitCode, 0) << run.out;
    calls = run.calls;
  }
  ASSERT_GT(calls, 10);

  for (int n = 1; n <= calls; ++n) {
    SCOPED_TRACE("killed at call " + std::to_string(n) + " of " + std::to_string(calls));
    TempDrive drive;
    faults::putTalvorFiles(drive);
    if (earlier) drive.write("TALVOR", old);
    ASSERT_TRUE(talvor(drive, "I", n).killed);
    std::string left = contentOf(drive, "TALVOR");
    EXPECT_TRUE(left == old || faults::wholeStatusFile(drive, left)) << left.size() << " bytes";

    // A check ends with its verdicts or with a missing copy, never worse.
    // (Without a status file it would only sound its alarm for a second.)
    if (left != "(absent)") {
      faults::Outcome check = talvor(drive, "C");
      EXPECT_TRUE(check.exitCode == 0 || check.exitCode == 1) << check.out;
    }
    ASSERT_EQ(talvor(drive, "I").exitCode, 0);
    faults::Outcome again = talvor(drive, "C");
    EXPECT_EQ(again.exitCode, 0) << again.out;
    EXPECT_EQ(again.out.find("Problem"), std::string::npos) << again.out;
  }
}

INSTANTIATE_TEST_SUITE_P(Installs, KillTalvor, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "OverAnEarlierOne" : "First"; });

}  // namespace
