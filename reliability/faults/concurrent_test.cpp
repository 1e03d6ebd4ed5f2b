// Runs at the same time on one drive, as scripts start them: several
// SENTRAX check runs, several TALVOR installs, and a TALVOR install beside
// SENTRAX checks, started together, round after round. No run fails because
// of another, each says what it left, and after every round SENTRAX.OFI is
// whole and the status file names a directory whose copies equal the
// system files.
#include <gtest/gtest.h>

#include <cstring>
#include <latch>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "harness.h"
#include "status_record.h"

namespace {

using dostest::RunResult;
using dostest::TempDrive;

constexpr int kRounds = 25;

const std::string kCreated = "SENTRAX.OFI  data  file  CREATED !";
const std::string kUnchanged = "Existing files are unchanged since the last time SENTRAX ran.";
const std::string kUpdated = "UPDATED";

struct Start {
  const char* program;
  std::string mode;
  std::string keys;
};

// Starts every run at the same moment, from the drive's root, and gives
// what each one did, in the order given.
std::vector<RunResult> together(const TempDrive& drive, const std::vector<Start>& starts) {
  std::vector<RunResult> results(starts.size());
  std::latch ready(static_cast<std::ptrdiff_t>(starts.size()));
  std::vector<std::thread> threads;
  for (size_t i = 0; i < starts.size(); ++i) {
    threads.emplace_back([&, i] {
      dostest::RunOptions options;
      options.env = {drive.mapping('C')};
      options.input = starts[i].keys;
      options.workingDirectory = drive.root();
      ready.arrive_and_wait();
      results[i] = dostest::run(starts[i].program, {starts[i].mode}, options);
    });
  }
  for (auto& thread : threads) thread.join();
  return results;
}

std::vector<Start> times(int count, const Start& start) {
  return std::vector<Start>(static_cast<size_t>(count), start);
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The comparison directory the status file names, and whether the copies
// in it hold exactly what the system files hold.
std::string namedDirectory(const std::string& status) {
  talvor::StatusRecord record;
  std::memcpy(&record, status.data() + 3 * talvor::kStatusRecordSize, sizeof record);
  talvor::LengthPrefixedName name = record.name;
  talvor::xorName(name, talvor::kNameScramble);
  return talvor::nameText(name);
}
void expectCopiesEqualTheSystemFiles(const TempDrive& drive) {
  std::string status = faults::contentOf(drive, "TALVOR");
  ASSERT_TRUE(faults::wholeStatusFile(drive, status));
  std::string directory = namedDirectory(status);
  const char* systemFiles[] = {"MSDOS.SYS", "IO.SYS", "COMMAND.COM"};
  for (size_t i = 0; i < 3; ++i) {
    talvor::StatusRecord record;
    std::memcpy(&record, status.data() + i * talvor::kStatusRecordSize, sizeof record);
    std::string copy = directory + "/" + talvor::nameText(record.name);
    EXPECT_EQ(faults::contentOf(drive, copy), drive.read(systemFiles[i])) << copy;
  }
}

// What one SENTRAX run says: one of its boxes, no failure. Where the runs
// create SENTRAX.OFI or store new values, a run may also find what another
// has just written, and say that nothing changed.
void expectSentraxSays(const RunResult& run, const std::string& box) {
  EXPECT_EQ(run.exitCode, 0) << run.out;
  EXPECT_TRUE(has(run.out, box) || has(run.out, kUnchanged)) << run.out;
  EXPECT_FALSE(has(run.out, "Runtime error")) << run.out;
  EXPECT_FALSE(has(run.out, "P R O G R A M")) << run.out;
}

// What one TALVOR install says: its directory, and a copy of each file.
std::string expectInstalled(const RunResult& run) {
  EXPECT_EQ(run.exitCode, 0) << run.out;
  std::smatch match;
  static const std::regex kInstalled(
      "^Creating subdirectory ([A-Y]{7})\r\nTALVOR Version 1\\.2\r\n(Setting up comparison data\\.+\r\n){3}$");
  if (!std::regex_match(run.out, match, kInstalled)) {
    ADD_FAILURE() << run.out;
    return "";
  }
  return match[1];
}

void expectSentraxDataFileWhole(const TempDrive& drive, const std::string& expected) {
  EXPECT_EQ(faults::contentOf(drive, "SENTRAX.OFI"), expected);
  EXPECT_EQ(faults::strays(drive), std::vector<std::string>{});
  const char* targets[] = {"IO.SYS", "MSDOS.SYS", "COMMAND.COM", "CONFIG.SYS", "AUTOEXEC.BAT"};
  const int restored[] = {7, 7, 1, 0, 0};
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(drive.attribute(targets[i]), restored[i]) << targets[i];
}

TEST(RunsAtOnce, SentraxChecksOnOneDrive) {
  const std::string first = faults::firstDataFile();
  ASSERT_EQ(first.size(), 50u);
  TempDrive drive;
  faults::putSentraxTargets(drive);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    bool creating = !drive.exists("SENTRAX.OFI");
    for (const RunResult& run : together(drive, times(4, {"sentrax", "C", ""}))) {
      expectSentraxSays(run, creating ? kCreated : kUnchanged);
    }
    expectSentraxDataFileWhole(drive, first);
    if (HasFailure()) return;
  }

  // All four see the change and store the new values.
  faults::changeAutoexec(drive);
  for (const RunResult& run : together(drive, times(4, {"sentrax", "C", "Y"}))) expectSentraxSays(run, kUpdated);
  std::string updated = faults::contentOf(drive, "SENTRAX.OFI");
  EXPECT_EQ(updated.size(), 50u);
  EXPECT_NE(updated, first);
  expectSentraxDataFileWhole(drive, updated);
}

TEST(RunsAtOnce, TalvorInstallsOnOneDrive) {
  TempDrive drive;
  faults::putTalvorFiles(drive);
  std::set<std::string> directories;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    for (const RunResult& run : together(drive, times(3, {"talvor", "I", ""}))) {
      // Every install makes a directory of its own.
      EXPECT_TRUE(directories.insert(expectInstalled(run)).second) << run.out;
    }
    expectCopiesEqualTheSystemFiles(drive);
    EXPECT_EQ(faults::strays(drive), std::vector<std::string>{});
    RunResult check = together(drive, {{"talvor", "C", ""}})[0];
    EXPECT_EQ(check.exitCode, 0) << check.out;
    EXPECT_FALSE(has(check.out, "Problem")) << check.out;
    EXPECT_FALSE(has(check.out, "Unable")) << check.out;
    if (HasFailure()) return;
  }
}

TEST(RunsAtOnce, TalvorInstallBesideSentraxChecks) {
  const std::string first = faults::firstDataFile();
  TempDrive drive;
  // SENTRAX's five targets; TALVOR copies three of them.
  faults::putSentraxTargets(drive);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    bool creating = !drive.exists("SENTRAX.OFI");
    std::vector<RunResult> runs = together(drive, {{"talvor", "I", ""}, {"sentrax", "C", ""}, {"sentrax", "C", ""}});
    expectInstalled(runs[0]);
    expectSentraxSays(runs[1], creating ? kCreated : kUnchanged);
    expectSentraxSays(runs[2], creating ? kCreated : kUnchanged);
    expectSentraxDataFileWhole(drive, first);
    expectCopiesEqualTheSystemFiles(drive);
    if (HasFailure()) return;
  }
}

}  // namespace
