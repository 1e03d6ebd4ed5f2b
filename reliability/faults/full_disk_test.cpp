// A full disk at each write: drive C: with N bytes free (free=N) at every
// write of SENTRAX's data file and of TALVOR's install, and standard output
// on a full disk (/dev/full) for every program. A write cut short is never
// reported as success, and the data already on the disk stays whole.
#include <gtest/gtest.h>

#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "fat_images.h"
#include "fixtures.h"
#include "harness.h"
#include "traced_run.h"

namespace {

using dostest::TempDrive;
using faults::contentOf;

faults::Run withFree(size_t bytes, const std::string& keys = "") {
  faults::Run how;
  how.env = {"DOS_DRIVE_C_OPTIONS=free=" + std::to_string(bytes)};
  how.input = keys;
  return how;
}

const std::regex kShortWrite("Runtime error 101 at [0-9A-F]{4}:[0-9A-F]{4}\\.\r\n$");

// SENTRAX.OFI is made under a temporary name and put in place whole: 50
// bytes need 50 free (and creating one asks for more than 60).
TEST(FullDisk, SentraxDataFileIsWrittenWholeOrNotAtAll) {
  const std::string old = faults::firstDataFile();
  std::string fresh;
  for (size_t free = 0; free <= 62; ++free) {
    SCOPED_TRACE("free=" + std::to_string(free));
    TempDrive update;
    faults::putSentraxTargets(update);
    update.write("SENTRAX.OFI", old);
    faults::changeAutoexec(update);
    faults::Outcome run = faults::runOn(update, "sentrax", {"C"}, withFree(free, "Y"));
    std::string left = update.read("SENTRAX.OFI");
    if (free < 50) {
      EXPECT_EQ(run.exitCode, 101);
      EXPECT_TRUE(std::regex_search(run.out, kShortWrite)) << run.out;
      EXPECT_EQ(left, old);
    } else {
      EXPECT_EQ(run.exitCode, 0);
      EXPECT_NE(run.out.find("UPDATED"), std::string::npos);
      EXPECT_EQ(left.size(), 50u);
      if (fresh.empty()) fresh = left;
      EXPECT_EQ(left, fresh);
      EXPECT_NE(left, old);
    }
    EXPECT_EQ(faults::strays(update), std::vector<std::string>{});

    if (free < 58) continue;
    TempDrive create;
    faults::putSentraxTargets(create);
    faults::Outcome made = faults::runOn(create, "sentrax", {"C"}, withFree(free));
    EXPECT_EQ(made.exitCode, 0);
    EXPECT_EQ(contentOf(create, "SENTRAX.OFI"), free > 60 ? old : "(absent)");
    EXPECT_EQ(made.out.find("NOT ENOUGH SPACE") != std::string::npos, free <= 60);
  }
}

// TALVOR writes the new status file beside the old one (four records of
// 43 bytes), copies the three system files in blocks of 4096, and only then
// puts the status file in place. With free space just below and at each
// place where one write ends, a first install and one over an earlier
// install: a cut write ends the run with 101, the status file stays the
// earlier one (or none) and nothing the run made is left, so a check still
// finds the files unchanged.
TEST(FullDisk, TalvorInstallStopsWith101AndKeepsTheEarlierInstall) {
  // The places where a write ends: the four records, then each block of
  // each copy.
  std::vector<size_t> ends = {0, 43, 86, 129, 172};
  size_t at = 172;
  for (size_t size : {3000, 5000, 9000}) {
    for (size_t left = size; left > 0;) {
      size_t block = std::min<size_t>(4096, left);
      at += block;
      left -= block;
      ends.push_back(at);
    }
  }
  ASSERT_EQ(ends.back(), 172 + faults::kTalvorFileBytes);

  bool warned = false;
  for (bool earlier : {false, true}) {
    for (size_t end : ends) {
      for (size_t free : {end == 0 ? end : end - 1, end}) {
        SCOPED_TRACE((earlier ? "second install, free=" : "first install, free=") + std::to_string(free));
        TempDrive drive;
        faults::putTalvorFiles(drive);
        if (earlier) {
          ASSERT_EQ(faults::runOn(drive, "talvor", {"I"}).exitCode, 0);
        }
        const std::string old = contentOf(drive, "TALVOR");
        const std::vector<std::string> before = faults::directories(drive);
        faults::Outcome run = faults::runOn(drive, "talvor", {"I"}, withFree(free));
        std::string status = contentOf(drive, "TALVOR");
        if (free >= ends.back()) {
          EXPECT_EQ(run.exitCode, 0) << run.out;
          EXPECT_TRUE(faults::wholeStatusFile(drive, status));
          EXPECT_EQ(faults::directories(drive).size(), before.size() + 1);
        } else {
          EXPECT_EQ(run.exitCode, 101) << run.out;
          EXPECT_TRUE(std::regex_search(run.out, kShortWrite)) << run.out;
          EXPECT_EQ(status, old);
          EXPECT_EQ(faults::directories(drive), before);
        }
        EXPECT_EQ(faults::strays(drive), std::vector<std::string>{});
        // Without a status file the check warns, with a tone of a second:
        // heard once here.
        if (status != "(absent)") {
          EXPECT_TRUE(faults::cleanCheck(faults::runOn(drive, "talvor", {"C"})));
        } else if (!warned) {
          warned = true;
          EXPECT_EQ(faults::runOn(drive, "talvor", {"C"}).exitCode, 1);
        }
      }
    }
  }
}

// A 360 KB floppy with an earlier install that a file of the user's fills
// until only N clusters are free, for every N from none to what a second
// install takes: stopped by the full disk, the install leaves a clean
// volume that fsck.fat -n has nothing to say of, the earlier status file and
// directory, and a check that finds nothing wrong.
TEST(FullDisk, TalvorSecondInstallOnAFullFloppyLeavesItClean) {
  if (!fattest::haveTools()) GTEST_SKIP() << "dosfstools or mtools not installed";
  TempDrive scratch;
  fattest::Image image = fattest::floppy(scratch.path("pristine.img"), 360);
  image.put("MSDOS.SYS", fattest::pattern(3000, 1), scratch.root());
  image.put("IO.SYS", fattest::pattern(5000, 2), scratch.root());
  image.put("COMMAND.COM", fattest::pattern(9000, 3), scratch.root());
  auto talvor = [&](const fattest::Image& on, const std::string& mode) {
    faults::Run how;
    how.args = {mode};
    how.env = {"DOS_DRIVE_C=" + on.path.string(), "DOS_CURRENT=C:\\"};
    how.workingDirectory = scratch.root();
    return faults::run("talvor", how);
  };
  ASSERT_EQ(talvor(image, "I").exitCode, 0);
  const std::string old = image.get("TALVOR", scratch.root());
  const auto [used, total] = image.clusterCount(scratch.root());
  ASSERT_GT(total, used);

  const std::regex kReport("Runtime error (005|101) at [0-9A-F]{4}:[0-9A-F]{4}\\.\r\n$");
  bool done = false;
  for (uint64_t free = 0; free <= 40 && !done; ++free) {
    SCOPED_TRACE("clusters free: " + std::to_string(free));
    fattest::Image full = image;
    full.path = scratch.path("full.img");
    fattest::copyImage(image.path, full.path);
    full.put("FILLER.DAT", std::string((total - used - free) * image.clusterBytes(), 'x'), scratch.root());
    faults::Outcome run = talvor(full, "I");
    done = run.exitCode == 0;
    if (!done) {
      // No room for the directory (DOS's error 5), or a write cut short.
      EXPECT_TRUE(std::regex_search(run.out, kReport)) << run.out;
      EXPECT_EQ(full.get("TALVOR", scratch.root()), old);
      EXPECT_EQ(faults::directoryCount(full.dir("/")), 1u);
    }
    EXPECT_EQ(full.fsck(scratch.root()), "");
    EXPECT_TRUE(faults::cleanCheck(talvor(full, "C")));
  }
  EXPECT_TRUE(done);
}

// Standard output on a full disk: every program that writes there ends
// with a failure status, and what it keeps on the disk is whole.
struct OutputCase {
  const char* name;
  const char* program;
  std::vector<std::string> args;
  const char* keys;
  int exitCode;
};
// Test names and failures show a case by its name.
void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.name; }

class FullOutput : public ::testing::TestWithParam<OutputCase> {};

TEST_P(FullOutput, EndsWithAFailureStatus) {
  const OutputCase& c = GetParam();
  TempDrive drive;
  faults::putSentraxTargets(drive);
  bool reports = std::string(c.keys) == "Y";
  if (reports) {
    drive.write("SENTRAX.OFI", faults::firstDataFile());
    faults::changeAutoexec(drive);
  }
  if (std::string(c.program) == "talvor") faults::putTalvorFiles(drive);
  faults::Run how;
  how.input = c.keys;
  how.output = faults::Run::Output::FullDisk;
  faults::Outcome run = faults::runOn(drive, c.program, c.args, how);
  EXPECT_EQ(run.exitCode, c.exitCode);
  EXPECT_EQ(run.signal, 0);
  if (std::string(c.program) == "sentrax") {
    // The report never reached the user, so nothing was stored for it.
    std::string left = drive.read("SENTRAX.OFI");
    EXPECT_EQ(left.size(), 50u);
    if (reports) {
      EXPECT_EQ(left, faults::firstDataFile());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Programs, FullOutput,
                         ::testing::Values(OutputCase{"SentraxCreates", "sentrax", {"C"}, "", 101},
                                           OutputCase{"SentraxReports", "sentrax", {"C"}, "Y", 101},
                                           OutputCase{"TalvorInstalls", "talvor", {"I"}, "", 101},
                                           OutputCase{"Bombscan", "bombscan", {"IO.SYS"}, "", 1},
                                           OutputCase{"Doscmd", "doscmd", {"/C", "DIR"}, "", 1}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
