// The disk served by qemu-nbd for the run: the bytes of a qcow2 read and
// written as on its raw disk, read-only, a disk another program holds,
// letting go for a child and taking it back, and a server that never
// outlives its program, however the program ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include "disk_formats.h"
#include "fat/nbd_disk.h"

using dos::internal::NbdDisk;
namespace fs = std::filesystem;

namespace {

class NbdDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fattest::haveTools() || !fattest::haveQemu()) GTEST_SKIP() << "dosfstools, mtools or qemu-utils not installed";
    raw = scratch.path("f.img");
    fattest::floppy(raw, 1440).put("F.TXT", "floppy", scratch.root());
    disk = scratch.path("f.qcow2");
    fattest::convert(raw, {"qcow2", "qcow2", {}}, disk);
  }

  std::unique_ptr<NbdDisk> open(bool writable) {
    auto opened = NbdDisk::open(disk.string(), "qcow2", writable);
    EXPECT_TRUE(opened.disk) << opened.why;
    return std::move(opened.disk);
  }
  // What QEMU reads at `at` in the disk.
  std::string qemuRead(uint64_t at, size_t count) {
    fattest::toRaw(disk, "qcow2", scratch.path("back.img"));
    return fattest::readFile(scratch.path("back.img")).substr(at, count);
  }

  dostest::TempDrive scratch;
  fs::path raw, disk;
};

TEST_F(NbdDiskTest, ReadsAndWritesTheDiskInsideTheFormat) {
  auto d = open(true);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->size(), fs::file_size(raw));
  EXPECT_FALSE(d->readOnly());
  std::string whole(d->size(), '\0');
  ASSERT_EQ(d->read(0, whole.data(), whole.size()), 0);
  EXPECT_TRUE(whole == fattest::readFile(raw));
  // A write that spans QEMU's clusters, and one at the very end.
  std::string data = fattest::pattern(200000, 3);
  ASSERT_EQ(d->write(60000, data.data(), data.size()), 0);
  ASSERT_EQ(d->write(d->size() - 4, "tail", 4), 0);
  ASSERT_EQ(d->flush(), 0);
  std::string back(data.size(), '\0');
  ASSERT_EQ(d->read(60000, back.data(), back.size()), 0);
  EXPECT_TRUE(back == data);
  // Past the end: an error, never a short read taken for data.
  char beyond[8];
  EXPECT_NE(d->read(d->size() - 4, beyond, sizeof beyond), 0);
  // While the disk is served QEMU will not write it.
  auto refused = dostest::run(fattest::tool("qemu-io"), {"-f", "qcow2", "-c", "write 0 512", disk.string()});
  EXPECT_NE(refused.exitCode, 0);
  EXPECT_NE((refused.out + refused.err).find("lock"), std::string::npos) << refused.out << refused.err;
  d.reset();
  EXPECT_EQ(fattest::qemuCheck(disk, "qcow2"), "");
  EXPECT_TRUE(qemuRead(60000, data.size()) == data);
  EXPECT_EQ(qemuRead(fs::file_size(raw) - 4, 4), "tail");
}

TEST_F(NbdDiskTest, AFileReadStraightOnIsReadAheadAndNeverStale) {
  // A 12 MiB disk read as the FAT drive reads a long file: windows that
  // grow to 1 MiB, in a row, past the stretches read ahead; writes into
  // what was read ahead are seen by the next read.
  fs::path big = scratch.path("big.img");
  std::string bytes = fattest::pattern(12 << 20, 5);
  fattest::writeFile(big, bytes);
  fs::path bigDisk = scratch.path("big.qcow2");
  fattest::convert(big, {"qcow2", "qcow2", {}}, bigDisk);
  auto opened = NbdDisk::open(bigDisk.string(), "qcow2", true);
  ASSERT_TRUE(opened.disk) << opened.why;
  NbdDisk& d = *opened.disk;
  uint64_t at = 4096;
  size_t window = 64 << 10;
  int round = 0;
  while (at < bytes.size()) {
    size_t n = std::min<uint64_t>(window, bytes.size() - at);
    std::string got(n, '\0');
    ASSERT_EQ(d.read(at, got.data(), n), 0) << at;
    ASSERT_TRUE(got == bytes.substr(at, n)) << "at " << at;
    // Now and then a write just ahead of the reader, into what it read ahead.
    if (++round % 3 == 0 && at + n + 100 < bytes.size()) {
      std::string mark = "written after the read-ahead " + std::to_string(round);
      ASSERT_EQ(d.write(at + n + 100, mark.data(), mark.size()), 0);
      bytes.replace(at + n + 100, mark.size(), mark);
    }
    at += n;
    window = std::min<size_t>(window * 2, 1 << 20);
  }
  // A read elsewhere, then straight on again from the start.
  std::string head(1 << 20, '\0');
  ASSERT_EQ(d.read(0, head.data(), head.size()), 0);
  EXPECT_TRUE(head == bytes.substr(0, head.size()));
  opened.disk.reset();
  fattest::toRaw(bigDisk, "qcow2", scratch.path("big-back.img"));
  EXPECT_TRUE(fattest::readFile(scratch.path("big-back.img")) == bytes);
}

TEST_F(NbdDiskTest, SmallReadsSeeEveryWrite) {
  // The FAT's pages and directory sectors are small reads, kept in blocks;
  // a write of any size over them, before or after, is what they read.
  auto d = open(true);
  ASSERT_TRUE(d);
  auto readBack = [&](uint64_t at, size_t n) {
    std::string got(n, '\0');
    EXPECT_EQ(d->read(at, got.data(), n), 0);
    return got;
  };
  std::string original = fattest::readFile(raw);
  EXPECT_EQ(readBack(70000, 512), original.substr(70000, 512));
  ASSERT_EQ(d->write(70100, "small", 5), 0);
  EXPECT_EQ(readBack(70000, 512).substr(100, 5), "small");
  std::string big = fattest::pattern(300000, 9);  // over several blocks kept
  EXPECT_EQ(readBack(200000, 4096), original.substr(200000, 4096));
  ASSERT_EQ(d->write(65536, big.data(), big.size()), 0);
  EXPECT_TRUE(readBack(70000, 512) == big.substr(70000 - 65536, 512));
  EXPECT_TRUE(readBack(200000, 4096) == big.substr(200000 - 65536, 4096));
  // Across two blocks, and at the disk's very end.
  EXPECT_TRUE(readBack(131072 - 100, 200) == big.substr(131072 - 100 - 65536, 200));
  EXPECT_EQ(readBack(d->size() - 512, 512), original.substr(original.size() - 512));
}

TEST_F(NbdDiskTest, AFormatOfWholeSectorsTakesAnyBytes) {
  // VHDX takes whole sectors only; a directory entry is 32 bytes.
  fs::path vhdx = scratch.path("f.vhdx");
  fattest::convert(raw, {"vhdx", "vhdx", {}}, vhdx);
  auto opened = NbdDisk::open(vhdx.string(), "vhdx", true);
  ASSERT_TRUE(opened.disk) << opened.why;
  auto& d = *opened.disk;
  ASSERT_EQ(d.write(510, "abcd", 4), 0);         // across a sector's end
  ASSERT_EQ(d.write(4096 + 32, "entry", 5), 0);  // inside one
  std::string big = fattest::pattern(3000, 7);
  ASSERT_EQ(d.write(7000, big.data(), big.size()), 0);  // both edges
  char around[8];
  ASSERT_EQ(d.read(508, around, 8), 0);
  std::string original = fattest::readFile(raw);
  EXPECT_EQ(std::string(around, 8), original.substr(508, 2) + "abcd" + original.substr(514, 2));
  opened.disk.reset();
  fattest::toRaw(vhdx, "vhdx", scratch.path("back.img"));
  std::string expected = original;
  expected.replace(510, 4, "abcd");
  expected.replace(4096 + 32, 5, "entry");
  expected.replace(7000, big.size(), big);
  EXPECT_TRUE(fattest::readFile(scratch.path("back.img")) == expected);
}

TEST_F(NbdDiskTest, ReadOnlyRefusesWritesAndLeavesTheFileAsItWas) {
  std::string before = fattest::readFile(disk);
  auto d = open(false);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->readOnly());
  EXPECT_FALSE(d->heldElsewhere());
  EXPECT_EQ(d->write(0, "x", 1), EROFS);
  char first[3];
  EXPECT_EQ(d->read(0, first, 3), 0);
  // Another reader and QEMU reading it meanwhile are fine.
  auto second = NbdDisk::open(disk.string(), "qcow2", false);
  EXPECT_TRUE(second.disk) << second.why;
  auto info = dostest::run(fattest::tool("qemu-img"), {"info", disk.string()});
  EXPECT_EQ(info.exitCode, 0) << info.err;
  d.reset();
  EXPECT_TRUE(fattest::readFile(disk) == before);
}

TEST_F(NbdDiskTest, ADiskHeldElsewhereIsServedReadOnlySharingIt) {
  fattest::OtherServer other(disk, "qcow2", scratch.root());
  auto d = open(true);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->readOnly());
  EXPECT_TRUE(d->heldElsewhere());
  std::string boot(512, '\0');
  EXPECT_EQ(d->read(0, boot.data(), boot.size()), 0);
  EXPECT_TRUE(boot == fattest::readFile(raw).substr(0, 512));
  EXPECT_EQ(d->write(0, "x", 1), EROFS);
}

TEST_F(NbdDiskTest, LetsGoForAnotherProgramAndTakesItBack) {
  auto d = open(true);
  ASSERT_TRUE(d);
  ASSERT_EQ(d->write(0, "ours", 4), 0);
  d->letGo();
  EXPECT_FALSE(d->connected());
  EXPECT_NE(d->read(0, nullptr, 0) + d->write(0, "x", 1), 0);
  // The child's turn: QEMU writes the disk, and sees what this one wrote.
  auto child = dostest::run(fattest::tool("qemu-io"),
                            {"-f", "qcow2", "-c", "read -P 0x6f 0 1", "-c", "write -P 0x41 512 512", disk.string()});
  EXPECT_EQ(child.exitCode, 0) << child.out << child.err;
  EXPECT_EQ(child.out.find("Pattern verification failed"), std::string::npos) << child.out;
  std::string why;
  ASSERT_TRUE(d->takeBack(why)) << why;
  EXPECT_FALSE(d->readOnly());
  std::string sector(512, '\0');
  ASSERT_EQ(d->read(512, sector.data(), sector.size()), 0);
  EXPECT_EQ(sector, std::string(512, 'A'));
  // Taken back while another holds it: read-only, and said so.
  d->letGo();
  {
    fattest::OtherServer other(disk, "qcow2", scratch.root());
    ASSERT_TRUE(d->takeBack(why)) << why;
    EXPECT_TRUE(d->heldElsewhere());
    d->letGo();
  }
  ASSERT_TRUE(d->takeBack(why)) << why;
  EXPECT_FALSE(d->heldElsewhere());
}

TEST_F(NbdDiskTest, TheServerEndsWithItsProgramAndLeavesNoSocket) {
  fs::path tmp = scratch.path("tmp");
  fs::create_directory(tmp);
  // A program that holds the disk and is killed; one that just ends.
  for (bool killed : {true, false}) {
    SCOPED_TRACE(killed ? "killed" : "ended");
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv("TMPDIR", tmp.c_str(), 1);
      ::unsetenv("XDG_RUNTIME_DIR");
      auto opened = NbdDisk::open(disk.string(), "qcow2", true);
      char c = opened.disk && opened.disk->write(0, "k", 1) == 0 ? 'y' : 'n';
      (void)!::write(ready[1], &c, 1);
      if (killed) ::pause();
      std::exit(0);  // no destructor of a local runs: the server ends by its socket alone
    }
    ::close(ready[1]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(c, 'y');
    EXPECT_TRUE(fs::is_empty(tmp)) << "a socket left in TMPDIR";
    if (killed) ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    EXPECT_TRUE(fattest::comesFree(disk, "qcow2"));
    EXPECT_EQ(fattest::qemuCheck(disk, "qcow2"), "");
  }
  EXPECT_EQ(qemuRead(0, 1), "k");
}

TEST_F(NbdDiskTest, WithoutQemuNbdThePackageIsNamed) {
  const char* saved = std::getenv("PATH");
  std::string path = saved ? saved : "";
  ::setenv("PATH", scratch.root().c_str(), 1);
  auto opened = NbdDisk::open(disk.string(), "qcow2", true);
  ::setenv("PATH", path.c_str(), 1);
  EXPECT_FALSE(opened.disk);
  EXPECT_NE(opened.why.find("qemu-nbd"), std::string::npos) << opened.why;
  EXPECT_NE(opened.why.find("qemu-utils"), std::string::npos) << opened.why;
  // And what qemu-nbd says of a file it cannot serve.
  auto wrong = NbdDisk::open(raw.string(), "qcow2", true);
  EXPECT_FALSE(wrong.disk);
  EXPECT_NE(wrong.why.find("qcow2"), std::string::npos) << wrong.why;
}

}  // namespace
