// SIGKILL at moments spread over the whole run of TALVOR's install and of
// SENTRAX's update on a qcow2 disk (its writes go through qemu-nbd, so the
// moments are times, not the program's calls). After each kill
// qemu-img check finds no error (leaked clusters are debris), the volume
// converted back to raw holds nothing but debris by fsck.fat, the data
// file is the old one or the new one, and the next run goes on from there.
#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include "disk_formats.h"

namespace {

namespace fs = std::filesystem;
using fattest::Image;

struct Case {
  const char* name;
  int volume;          // 0: a 1.44 MB floppy, 32: a FAT32 hard disk
  const char* program;  // talvor, sentrax-update
  bool compressed;     // the qcow2's clusters compressed
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class KillOnQcow2 : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    if (!fattest::haveTools() || !fattest::haveQemu()) GTEST_SKIP() << "dosfstools, mtools or qemu-utils not installed";
  }

  bool talvor() const { return std::string(GetParam().program) == "talvor"; }

  // The raw volume with the files the program works on, and for an update
  // an earlier SENTRAX.OFI that AUTOEXEC.BAT no longer matches.
  Image prepare(const fs::path& path) {
    Image image = GetParam().volume == 0 ? fattest::floppy(path, 1440) : fattest::hardDisk(path, 64, 2048, "c", 32);
    const char* names[] = {"IO.SYS", "MSDOS.SYS", "COMMAND.COM", "CONFIG.SYS", "AUTOEXEC.BAT"};
    const size_t sizes[] = {40000, 30000, 60000, 20, 120};
    for (int i = 0; i < 5; ++i) image.put(names[i], fattest::pattern(sizes[i], static_cast<unsigned>(i + 1)), scratch.root());
    image.put("A long name that stays.txt", "kept", scratch.root());
    if (!talvor()) {
      EXPECT_EQ(run(path, 0).exitCode, 0);
      image.put("AUTOEXEC.BAT", "ECHO changed\r\n", scratch.root());
    }
    return image;
  }

  // The program on the disk, killed after `killAfterMs` (0: not at all).
  dostest::RunResult run(const fs::path& disk, int killAfterMs) {
    dostest::RunOptions options;
    // A kill in the microseconds while the server's socket has a name
    // leaves that name behind: in the test's own directory.
    options.env = {"DOS_DRIVE_C=" + disk.string(), "DOS_CURRENT=C:\\", "DOS_CONSOLE=stdio", "TMPDIR=" + scratch.root().string()};
    options.workingDirectory = scratch.root();
    if (killAfterMs > 0) {
      options.timeoutMs = killAfterMs;
      options.runsUntilKilled = true;
    }
    if (talvor()) return dostest::run(dostest::binPath("talvor"), {"I"}, options);
    options.input = "Y";
    return dostest::run(dostest::binPath("sentrax"), {"C"}, options);
  }

  // The volume inside the qcow2, converted to raw.
  Image inside(const fs::path& disk, const Image& like) {
    Image image = like;
    image.path = scratch.path("inside.img");
    fattest::toRaw(disk, "qcow2", image.path);
    return image;
  }

  std::string dataFile(const Image& image) { return image.tryGet(talvor() ? "TALVOR" : "SENTRAX.OFI", scratch.root()).value_or("(absent)"); }

  dostest::TempDrive scratch;
};

TEST_P(KillOnQcow2, LeavesDebrisOnlyAndTheOldDataFileOrTheNew) {
  Image raw = prepare(scratch.path("raw.img"));
  fs::path pristine = scratch.path("pristine.qcow2");
  fattest::convert(raw.path, {"qcow2", "qcow2", GetParam().compressed ? std::vector<std::string>{"-c"} : std::vector<std::string>{}}, pristine);
  std::string old = dataFile(raw);

  // A whole run, and how long it takes (the quicker of two, as a busy
  // machine can stretch one).
  fs::path disk = scratch.path("disk.qcow2");
  int took = 0;
  for (int i = 0; i < 2; ++i) {
    fs::copy_file(pristine, disk, fs::copy_options::overwrite_existing);
    auto start = std::chrono::steady_clock::now();
    auto whole = run(disk, 0);
    int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    took = i == 0 ? ms : std::min(took, ms);
    ASSERT_EQ(whole.exitCode, 0) << whole.out << whole.err;
  }
  std::string fresh = dataFile(inside(disk, raw));
  ASSERT_NE(fresh, old);

  // Kills at each millisecond of the run, and a few at random moments.
  std::vector<int> moments;
  for (int ms = 1; ms <= took + 1; ++ms) moments.push_back(ms);
  std::mt19937 random(static_cast<unsigned>(took));
  for (int i = 0; i < 5; ++i) moments.push_back(1 + static_cast<int>(random() % static_cast<unsigned>(took + 1)));
  int killed = 0;
  for (int ms : moments) {
    SCOPED_TRACE("killed after " + std::to_string(ms) + " ms of " + std::to_string(took));
    fs::copy_file(pristine, disk, fs::copy_options::overwrite_existing);
    auto r = run(disk, ms);
    killed += r.signal == SIGKILL;
    // The server outlives its program by the moment it takes to close the
    // disk tidily.
    ASSERT_TRUE(fattest::comesFree(disk, "qcow2"));
    EXPECT_EQ(fattest::qemuCheck(disk, "qcow2", true), "");
    Image left = inside(disk, raw);
    EXPECT_EQ(fattest::beyondDebris(left.fsck(scratch.root())), "");
    std::string data = dataFile(left);
    if (talvor()) {
      EXPECT_TRUE(data == old || data.size() == 172u) << data.size() << " bytes";
    } else {
      EXPECT_TRUE(data == old || data == fresh) << data.size() << " bytes";
    }
    EXPECT_NE(left.dir("/").find("A long name that stays.txt"), std::string::npos);
  }
  EXPECT_GE(killed, 3) << "moments within the run";

  // After the last kill, the repaired volume and the next run.
  Image left = inside(disk, raw);
  left.repair(scratch.root());
  fattest::convert(left.path, {"qcow2", "qcow2", {}}, disk);
  auto next = run(disk, 0);
  EXPECT_EQ(next.exitCode, 0) << next.out;
  Image after = inside(disk, raw);
  EXPECT_EQ(after.fsck(scratch.root()), "");
  if (!talvor()) {
    EXPECT_EQ(dataFile(after), fresh);
  }
}

INSTANTIATE_TEST_SUITE_P(Runs, KillOnQcow2,
                         ::testing::Values(Case{"TalvorInstallOnAFloppy", 0, "talvor", false},
                                           Case{"TalvorInstallOnCompressedClusters", 0, "talvor", true},
                                           Case{"SentraxUpdateOnAFloppy", 0, "sentrax-update", false},
                                           Case{"TalvorInstallOnFat32", 32, "talvor", false},
                                           Case{"SentraxUpdateOnFat32", 32, "sentrax-update", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
