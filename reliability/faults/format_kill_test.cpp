// SIGKILL at moments spread over the whole run of TALVOR's install and of
// SENTRAX's update on a qcow2 disk, every 250 microseconds (its writes go
// through qemu-nbd, so the moments are times, not the program's calls). After each kill
// qemu-img check finds no error (leaked clusters are debris), the volume
// converted back to raw holds nothing but debris by fsck.fat, the data
// file is the old one or the new one, and the next run goes on from there.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>

#include "disk_formats.h"

namespace {

namespace fs = std::filesystem;
using fattest::Image;

struct Case {
  const char* name;
  int volume;           // 0: a 1.44 MB floppy, 32: a FAT32 hard disk
  const char* program;  // talvor, sentrax-update
  bool compressed;      // the qcow2's clusters compressed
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
    for (int i = 0; i < 5; ++i)
      image.put(names[i], fattest::pattern(sizes[i], static_cast<unsigned>(i + 1)), scratch.root());
    image.put("A long name that stays.txt", "kept", scratch.root());
    if (!talvor()) {
      int exitCode = -1;
      run(path, 0, &exitCode);
      EXPECT_EQ(exitCode, 0);
      image.put("AUTOEXEC.BAT", "ECHO changed\r\n", scratch.root());
    }
    return image;
  }

  // The program on the disk, SIGKILLed after `killAfterUs` microseconds
  // (0: not at all); whether the kill ended it, and `exitCode` otherwise.
  bool run(const fs::path& disk, long killAfterUs, int* exitCode = nullptr) {
    // A kill in the microseconds while the server's socket has a name
    // leaves that name behind: in the test's own directory.
    std::vector<std::string> env = {"PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
                                    "TZ=UTC",
                                    "LC_ALL=C",
                                    "DOS_DRIVE_C=" + disk.string(),
                                    "DOS_CURRENT=C:\\",
                                    "DOS_CONSOLE=stdio",
                                    "TMPDIR=" + scratch.root().string()};
    std::string program = dostest::binPath(talvor() ? "talvor" : "sentrax");
    std::vector<std::string> args = {program, talvor() ? "I" : "C"};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int in[2];
    if (::pipe(in) != 0) return false;
    pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(in[0], 0);
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::close(in[1]);
      if (::chdir(scratch.root().c_str()) != 0) _exit(126);
      ::execve(program.c_str(), argv.data(), envp.data());
      _exit(127);
    }
    ::close(in[0]);
    (void)!::write(in[1], "Y", talvor() ? 0 : 1);
    ::close(in[1]);
    if (killAfterUs > 0) {
      timespec pause{killAfterUs / 1000000, (killAfterUs % 1000000) * 1000};
      ::nanosleep(&pause, nullptr);
      ::kill(pid, SIGKILL);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (exitCode) *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

  // The volume inside the qcow2, converted to raw.
  Image inside(const fs::path& disk, const Image& like) {
    Image image = like;
    image.path = scratch.path("inside.img");
    fattest::toRaw(disk, "qcow2", image.path);
    return image;
  }

  std::string dataFile(const Image& image) {
    return image.tryGet(talvor() ? "TALVOR" : "SENTRAX.OFI", scratch.root()).value_or("(absent)");
  }

  dostest::TempDrive scratch;
};

TEST_P(KillOnQcow2, LeavesDebrisOnlyAndTheOldDataFileOrTheNew) {
  Image raw = prepare(scratch.path("raw.img"));
  fs::path pristine = scratch.path("pristine.qcow2");
  fattest::convert(
      raw.path, {"qcow2", "qcow2", GetParam().compressed ? std::vector<std::string>{"-c"} : std::vector<std::string>{}},
      pristine);
  std::string old = dataFile(raw);

  // A whole run, and how long it takes (the quicker of two, as a busy
  // machine can stretch one).
  fs::path disk = scratch.path("disk.qcow2");
  long took = 0;
  for (int i = 0; i < 2; ++i) {
    fs::copy_file(pristine, disk, fs::copy_options::overwrite_existing);
    auto start = std::chrono::steady_clock::now();
    int exitCode = -1;
    run(disk, 0, &exitCode);
    long us = static_cast<long>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
    took = i == 0 ? us : std::min(took, us);
    ASSERT_EQ(exitCode, 0);
  }
  std::string fresh = dataFile(inside(disk, raw));
  ASSERT_NE(fresh, old);

  // Kills every 250 microseconds through the run, and a few at random
  // moments.
  std::vector<long> moments;
  for (long us = 250; us <= took + 500; us += 250) moments.push_back(us);
  std::mt19937 random(static_cast<unsigned>(took));
  for (int i = 0; i < 5; ++i) moments.push_back(1 + static_cast<long>(random() % static_cast<unsigned>(took + 1)));
  int killed = 0;
  for (long us : moments) {
    SCOPED_TRACE("killed after " + std::to_string(us) + " us of " + std::to_string(took));
    fs::copy_file(pristine, disk, fs::copy_options::overwrite_existing);
    killed += run(disk, us);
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
  int exitCode = -1;
  run(disk, 0, &exitCode);
  EXPECT_EQ(exitCode, 0);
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
