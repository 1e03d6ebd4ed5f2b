// SIGKILL before every call that can change a disk image, one run per
// call, during SENTRAX's create and update of SENTRAX.OFI, TALVOR's
// install (and Ctrl-Break during one over an earlier install) and doscmd's
// listing file, on a floppy, a FAT16 and a FAT32 volume. After each kill
// fsck.fat -n finds nothing but debris (lost clusters, FAT copies that
// differ, a chain longer than its file, an unknown free count), the data
// file read back by mtools is the old one or the new one, and the next run
// goes on from there.
#include <gtest/gtest.h>
#include <signal.h>

#include "fat_images.h"
#include "fixtures.h"
#include "harness.h"
#include "traced_run.h"

namespace {

namespace fs = std::filesystem;
using fattest::Image;

struct Case {
  const char* name;
  const char* volume;    // floppy, fat16, fat32
  const char* program;   // sentrax-create, sentrax-update, talvor, talvor-again (over an earlier install), doscmd
  int signal = SIGKILL;  // sent at the call: SIGINT is a Ctrl-Break
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class KillOnImage : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    if (!fattest::haveTools()) GTEST_SKIP() << "dosfstools or mtools not installed";
  }

  Image makeVolume(const fs::path& path) {
    std::string kind = GetParam().volume;
    if (kind == "floppy") return fattest::floppy(path, 1440);
    if (kind == "fat16") return fattest::hardDisk(path, 32, 63, "4", 16);
    return fattest::hardDisk(path, 64, 2048, "c", 32);
  }

  // The volume with the files the program works on, and for an update an
  // earlier SENTRAX.OFI that AUTOEXEC.BAT no longer matches.
  Image prepare(const fs::path& path) {
    Image image = makeVolume(path);
    const char* names[] = {"IO.SYS", "MSDOS.SYS", "COMMAND.COM", "CONFIG.SYS", "AUTOEXEC.BAT"};
    const size_t sizes[] = {5000, 300, 9000, 20, 120};
    for (int i = 0; i < 5; ++i)
      image.put(names[i], fattest::pattern(sizes[i], static_cast<unsigned>(i + 1)), scratch.root());
    image.put("A long name that stays.txt", "kept", scratch.root());
    if (std::string(GetParam().program) == "sentrax-update") {
      EXPECT_EQ(run(image, 0).exitCode, 0);
      image.put("AUTOEXEC.BAT", "ECHO changed\r\n", scratch.root());
    }
    if (std::string(GetParam().program) == "talvor-again") {
      EXPECT_EQ(run(image, 0).exitCode, 0);
    }
    return image;
  }

  faults::Outcome run(const Image& image, int killAtCall, std::string program = GetParam().program) {
    faults::Run how;
    how.env = {"DOS_DRIVE_C=" + image.path.string(), "DOS_CURRENT=C:\\"};
    if (image.offset != 0) how.env.push_back("DOS_DRIVE_C_OPTIONS=offset=" + std::to_string(image.offset));
    how.workingDirectory = scratch.root();
    how.watched = image.path;
    how.killAtCall = killAtCall;
    how.signalAtCall = GetParam().signal;
    if (program.starts_with("talvor")) {
      how.args = {"I"};
      return faults::run("talvor", how);
    }
    if (program == "check") {
      how.args = {"C"};
      return faults::run("talvor", how);
    }
    if (program == "doscmd") {
      how.args = {"/C", "DIR", ">", "DIR~.$$$"};
      return faults::run("doscmd", how);
    }
    how.args = {"C"};
    how.input = "Y";
    return faults::run("sentrax", how);
  }

  // The file the program puts in place: SENTRAX.OFI or TALVOR's status file.
  std::string dataFile(const Image& image) {
    std::string program = GetParam().program;
    std::string name = program.starts_with("talvor") ? "TALVOR" : program == "doscmd" ? "DIR~.$$$" : "SENTRAX.OFI";
    return image.tryGet(name, scratch.root()).value_or("(absent)");
  }

  dostest::TempDrive scratch;
};

TEST_P(KillOnImage, LeavesDebrisOnlyAndTheOldDataFileOrTheNew) {
  bool talvor = std::string(GetParam().program).starts_with("talvor");
  bool again = std::string(GetParam().program) == "talvor-again";
  bool listing = std::string(GetParam().program) == "doscmd";
  bool killing = GetParam().signal == SIGKILL;
  fs::path pristine = scratch.path("pristine.img");
  Image image = prepare(pristine);
  std::string old = dataFile(image);
  size_t directories = faults::directoryCount(image.dir("/"));
  std::string fresh;
  int calls = 0;
  {
    fs::path whole = scratch.path("whole.img");
    fattest::copyImage(pristine, whole);
    Image done = image;
    done.path = whole;
    faults::Outcome all = run(done, faults::kJustCount);
    ASSERT_EQ(all.exitCode, 0) << all.out;
    fresh = dataFile(done);
    calls = all.calls;
    EXPECT_EQ(done.fsck(scratch.root()), "");
    fs::remove(whole);
  }
  ASSERT_GT(calls, 3);

  fs::path killed = scratch.path("killed.img");
  for (int n = 1; n <= calls; ++n) {
    SCOPED_TRACE("stopped at call " + std::to_string(n) + " of " + std::to_string(calls));
    fattest::copyImage(pristine, killed);
    Image left = image;
    left.path = killed;
    ASSERT_TRUE(run(left, n).killed);
    // A Ctrl-Break lets TALVOR take away what it made: the volume is clean.
    if (killing) {
      EXPECT_EQ(fattest::beyondDebris(left.fsck(scratch.root())), "");
    } else {
      EXPECT_EQ(left.fsck(scratch.root()), "");
    }
    std::string data = dataFile(left);
    if (listing) {
      // A plain file written and closed: absent, empty, or the whole
      // listing (written at the close, in one piece).
      std::string end = " bytes free\r\n";
      bool whole = data.size() > end.size() && data.compare(data.size() - end.size(), end.size(), end) == 0;
      EXPECT_TRUE(data == "(absent)" || data.empty() || whole) << data.size() << " bytes";
    } else if (talvor) {
      EXPECT_TRUE(data == old || data.size() == 172u) << data.size() << " bytes";
      // The earlier install stays in force until the new one is whole.
      if (again) {
        faults::Outcome check = run(left, 0, "check");
        EXPECT_TRUE(faults::cleanCheck(check)) << check.out;
      }
      if (!killing) {
        EXPECT_EQ(faults::directoryCount(left.dir("/")), directories + (data == old ? 0 : 1));
      }
    } else {
      EXPECT_TRUE(data == old || data == fresh) << data.size() << " bytes";
    }
    EXPECT_NE(left.dir("/").find("A long name that stays.txt"), std::string::npos);

    // fsck.fat repairs the debris; the next run then leaves a clean volume.
    left.repair(scratch.root());
    faults::Outcome next = run(left, 0);
    EXPECT_EQ(next.exitCode, 0) << next.out;
    if (!talvor && !listing) {
      EXPECT_EQ(dataFile(left), fresh);
    }
    EXPECT_EQ(left.fsck(scratch.root()), "");
  }
}

INSTANTIATE_TEST_SUITE_P(Runs, KillOnImage,
                         ::testing::Values(Case{"SentraxCreateOnAFloppy", "floppy", "sentrax-create"},
                                           Case{"SentraxUpdateOnAFloppy", "floppy", "sentrax-update"},
                                           Case{"TalvorInstallOnAFloppy", "floppy", "talvor"},
                                           Case{"TalvorSecondInstallOnAFloppy", "floppy", "talvor-again"},
                                           Case{"TalvorCtrlBreakOnAFloppy", "floppy", "talvor-again", SIGINT},
                                           Case{"SentraxCreateOnFat16", "fat16", "sentrax-create"},
                                           Case{"SentraxUpdateOnFat16", "fat16", "sentrax-update"},
                                           Case{"TalvorInstallOnFat16", "fat16", "talvor"},
                                           Case{"SentraxCreateOnFat32", "fat32", "sentrax-create"},
                                           Case{"SentraxUpdateOnFat32", "fat32", "sentrax-update"},
                                           Case{"TalvorInstallOnFat32", "fat32", "talvor"},
                                           Case{"DoscmdListingOnAFloppy", "floppy", "doscmd"},
                                           Case{"DoscmdListingOnFat32", "fat32", "doscmd"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
