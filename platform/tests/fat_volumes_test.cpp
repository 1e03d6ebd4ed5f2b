// Which volume of an image a drive is, run as a user runs the programs:
// partition tables made by sfdisk and fdisk, volumes by mkfs.fat and
// mformat, files put in and read back by mtools, every volume judged by
// fsck.fat -n. A drive is the volume the user named or no drive at all:
// when that volume cannot be used, nothing is written anywhere, not to
// another volume, another drive or the host's working directory.
#include <gtest/gtest.h>

#include <algorithm>

#include "fat_images.h"

using fattest::Image;
namespace fs = std::filesystem;

namespace {

void put32(std::string& bytes, uint64_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
}

// Where bytes of two versions of an image differ: the first and one past
// the last; {0, 0} when none does.
std::pair<uint64_t, uint64_t> changedRange(const std::string& before, const std::string& after) {
  uint64_t first = 0, last = 0;
  bool any = false;
  for (uint64_t i = 0; i < std::min(before.size(), after.size()); ++i) {
    if (before[i] == after[i]) continue;
    if (!any) first = i;
    any = true;
    last = i + 1;
  }
  return {first, last};
}

class VolumesOfImages : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fattest::haveTools()) GTEST_SKIP() << "dosfstools or mtools not installed";
    host.write("HOSTFILE.TXT", "the host's own");
  }

  // Runs a program with C: the image (its options in `options`), D: a
  // directory drive that holds the working directory, and the start on C:\.
  dostest::RunResult run(const fs::path& image, const std::string& options, const std::string& program,
                         const std::vector<std::string>& args, const std::string& input = "") {
    dostest::RunOptions how;
    how.env = {"DOS_DRIVE_C=" + image.string(), host.mapping('D'), "DOS_CURRENT=C:\\",
               "COMSPEC=" + dostest::binPath("doscmd"), "DOS_CONSOLE=stdio"};
    if (!options.empty()) how.env.push_back("DOS_DRIVE_C_OPTIONS=" + options);
    how.input = input;
    how.workingDirectory = host.root();
    return dostest::run(dostest::binPath(program), args, how);
  }

  // The three system files TALVOR copies, small enough for any floppy.
  void putSystem(const Image& image, size_t size = 6000) {
    const char* names[] = {"IO.SYS", "MSDOS.SYS", "COMMAND.COM"};
    for (int i = 0; i < 3; ++i) image.put(names[i], fattest::pattern(size + i, i + 1), scratch.root());
    image.attrib({"+r", "+h", "+s"}, "IO.SYS");
    image.attrib({"+r", "+h", "+s"}, "MSDOS.SYS");
  }

  // A run that reads and runs that write, on a drive that is no volume:
  // the drive's own error, nothing changed anywhere.
  void expectNothingWritten(const fs::path& image, const std::string& options, const std::string& warning) {
    const std::string before = fattest::readFile(image);
    struct Try {
      const char* program;
      std::vector<std::string> args;
      const char* input;
    } tries[] = {
        {"doscmd", {"/C", "DIR"}, ""},
        {"bombscan", {"COMMAND.COM"}, "F"},
        {"doscmd", {"/C", "DIR", ">", "LIST.TXT"}, ""},
        {"talvor", {"I"}, ""},
        {"fverify", {"COMMAND.COM", "/i"}, ""},
        {"sentrax", {"c"}, ""},
    };
    for (const auto& t : tries) {
      SCOPED_TRACE(std::string(t.program) + " " + t.args.front());
      auto r = run(image, options, t.program, t.args, t.input);
      EXPECT_FALSE(r.timedOut);
      EXPECT_NE(r.err.find(warning), std::string::npos) << r.err;
      EXPECT_EQ(r.out.find("HOSTFILE"), std::string::npos) << r.out;
      if (std::string(t.program) == "doscmd") {
        EXPECT_NE(r.exitCode, 0) << r.out;
        EXPECT_NE(r.out.find("error"), std::string::npos) << r.out;
      }
      EXPECT_TRUE(fattest::readFile(image) == before) << "the image changed";
      EXPECT_EQ(host.files(), std::vector<std::string>{"HOSTFILE.TXT"}) << "written beside it";
    }
  }

  dostest::TempDrive scratch;
  dostest::TempDrive host;
};

// A logical drive whose extent covers the next extended boot record and
// the drive after it: both drives are unknown media and nothing is
// written; the primary partition beside them works as before.
TEST_F(VolumesOfImages, OverlappingLogicalDrivesAreNoDrive) {
  fs::path path = scratch.path("disk.img");
  fattest::writeFile(path, "");
  fs::resize_file(path, 48 << 20);
  fattest::runTool("sfdisk", {"-q", path.string()},
                   "label: dos\nstart=2048, size=16384, type=6\nstart=20480, type=5\n"
                   "start=22528, size=16384, type=6\nstart=40960, size=16384, type=6\n");
  Image primary{path, 2048 * 512, 16384 * 512}, five{path, 22528 * 512, 16384 * 512},
      six{path, 40960 * 512, 16384 * 512};
  for (const Image* v : {&primary, &five, &six}) {
    uint64_t sector = v->offset / 512;
    fattest::runTool("mkfs.fat",
                     {"--offset=" + std::to_string(sector), "-h", std::to_string(sector), path.string(), "8192"});
    putSystem(*v);
  }
  // Drive 5's EBR at 20480 now gives it 40000 sectors, over EBR 2 (38912)
  // and all of drive 6.
  std::string bytes = fattest::readFile(path);
  put32(bytes, 20480 * 512 + 446 + 12, 40000);
  fattest::writeFile(path, bytes);

  expectNothingWritten(path, "partition=5",
                       "no FAT volume: partition 5 overlaps the extended boot record at sector 38912 (unknown media)");
  expectNothingWritten(path, "partition=6", "no FAT volume: partition 6 overlaps partition 5 (unknown media)");

  // The default volume, the first FAT partition, is written inside its
  // extent only.
  auto install = run(path, "", "talvor", {"I"});
  EXPECT_EQ(install.exitCode, 0) << install.out << install.err;
  EXPECT_EQ(install.err, "");
  auto check = run(path, "", "talvor", {"C"});
  EXPECT_NE(check.out.find("No problems with COMMAND.COM"), std::string::npos) << check.out;
  std::string after = fattest::readFile(path);
  ASSERT_EQ(after.size(), bytes.size());
  auto [first, last] = changedRange(bytes, after);
  EXPECT_GE(first, primary.offset);
  EXPECT_LE(last, primary.offset + primary.bytes);
  EXPECT_EQ(primary.fsck(scratch.root()), "");
  EXPECT_EQ(primary.get("TALVOR", scratch.root()).size(), 172u);
}

// Option values that cannot place a volume make the drive unknown media
// with a warning that names the value; the volume the image holds by
// default is never written instead.
TEST_F(VolumesOfImages, OptionValuesThatCannotBeUsedWriteNothing) {
  auto disk = fattest::hardDisk(scratch.path("disk.img"), 32, 2048, "6", 16);
  putSystem(disk);
  struct Case {
    const char* options;
    const char* warning;
  } cases[] = {
      {"partition=0", "DOS_DRIVE_C_OPTIONS: partition=0: partitions are numbered from 1 (drive C: is unknown media)"},
      {"partition=256", "no FAT volume: no partition 256 (the partition table has 1) (unknown media)"},
      {"partition=300", "no partition 300 (the partition table has 1)"},
      {"partition=99999999999", "partition=99999999999: there is no partition 99999999999 (drive C: is unknown media)"},
      {"partition=one", "DOS_DRIVE_C_OPTIONS: partition=one is not a whole number (drive C: is unknown media)"},
      {"offset=1000",
       "DOS_DRIVE_C_OPTIONS: offset=1000 is not a multiple of the sector size (512) (drive C: is unknown media)"},
      {"offset=", "offset= is not a whole number"},
      {"partition=1,offset=1048576",
       "DOS_DRIVE_C_OPTIONS: partition= and offset= both given (drive C: is unknown media)"},
      {"partition=1, partition=2", "DOS_DRIVE_C_OPTIONS: partition= given twice (drive C: is unknown media)"},
      {"ro,offset=1024", "no FAT volume: no boot sector (no jump at its start) (unknown media)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    expectNothingWritten(disk.path, c.options, c.warning);
  }
  // The same values that name the volume do reach it.
  for (const char* options : {"partition=1", "offset=1048576", "partition=1,partition=1"}) {
    auto listed = run(disk.path, options, "doscmd", {"/C", "DIR"});
    EXPECT_EQ(listed.exitCode, 0) << options << listed.err;
    EXPECT_NE(listed.out.find("COMMAND  COM"), std::string::npos) << options << listed.out;
  }
}

// DOS_CURRENT names a drive whose image holds no usable volume: that drive
// is current and every call on it fails with its critical error; no run
// falls back to the working directory's drive (D:) or the host directory.
TEST_F(VolumesOfImages, ANamedDriveWithoutAVolumeStaysTheCurrentDrive) {
  auto disk = fattest::hardDisk(scratch.path("cut.img"), 32, 2048, "6", 16);
  putSystem(disk);
  fs::resize_file(disk.path, 20 << 20);
  expectNothingWritten(
      disk.path, "partition=1",
      "no FAT volume: partition 1 runs past the end of the image (it ends at sector 65536, the image has 40960)");
  // Without the option the same partition is chosen and refused alike.
  expectNothingWritten(disk.path, "", "partition 1 runs past the end of the image");
  fattest::writeFile(scratch.path("junk.img"), fattest::pattern(100000));
  expectNothingWritten(scratch.path("junk.img"), "",
                       "no FAT volume: no boot sector (no jump at its start) (unknown media)");
}

// DOS 1.x floppies hold no BPB; the media byte at the FAT's start gives
// their geometry. Read and written here, judged with their BPB put back.
TEST_F(VolumesOfImages, DosOneFloppiesAreReadAndWritten) {
  for (int kilobytes : {160, 180, 320, 360}) {
    SCOPED_TRACE(kilobytes);
    fs::path path = scratch.path("old.img");
    fs::remove(path);
    fattest::runTool("mformat", {"-C", "-f", std::to_string(kilobytes), "-i", path.string(), "::"});
    Image image{path, 0, 0};
    putSystem(image, 3000);
    image.put("README.TXT", "an old disk", scratch.root());
    std::string bytes = fattest::readFile(path);
    const std::string bpb = bytes.substr(0, 512);
    // DOS 1's boot sector: a jump and code, no BPB, no signature.
    std::string code = fattest::pattern(509, 7);
    bytes.replace(3, 509, code);
    bytes[11] = bytes[12] = 0;
    bytes[510] = bytes[511] = 0;
    fattest::writeFile(path, bytes);

    auto scanned = run(path, "", "bombscan", {"README.TXT"});
    EXPECT_NE(scanned.out.find("11 Bytes in file were read."), std::string::npos) << scanned.out << scanned.err;
    EXPECT_EQ(scanned.err, "");
    auto listed = run(path, "", "doscmd", {"/C", "DIR", ">", "LIST.TXT"});
    EXPECT_EQ(listed.exitCode, 0) << listed.err;
    auto install = run(path, "", "talvor", {"I"});
    EXPECT_EQ(install.exitCode, 0) << install.out << install.err;
    auto check = run(path, "", "talvor", {"C"});
    EXPECT_NE(check.out.find("No problems with COMMAND.COM"), std::string::npos) << check.out;
    EXPECT_EQ(host.files(), std::vector<std::string>{"HOSTFILE.TXT"});

    std::string after = fattest::readFile(path);
    ASSERT_EQ(after.size(), bytes.size());
    EXPECT_TRUE(after.substr(0, 512) == bytes.substr(0, 512)) << "the boot sector changed";
    // With the BPB back, mtools and fsck.fat judge what was written.
    fs::path judged = scratch.path("judged.img");
    fattest::writeFile(judged, bpb + after.substr(512));
    Image back{judged, 0, 0};
    EXPECT_EQ(back.fsck(scratch.root()), "");
    EXPECT_NE(back.get("LIST.TXT", scratch.root()).find("README   TXT"), std::string::npos);
    EXPECT_EQ(back.get("TALVOR", scratch.root()).size(), 172u);
  }
}

// A disk of 4096-byte sectors keeps its table in those sectors: the
// primary partition and the logical drive are found without offset=.
TEST_F(VolumesOfImages, DisksOfFourKilobyteSectors) {
  fs::path path = scratch.path("big.img");
  fattest::writeFile(path, "");
  fs::resize_file(path, uint64_t{4096} * 16384);
  fattest::runTool("fdisk", {"-b", "4096", path.string()},
                   "o\nn\np\n1\n256\n4351\nt\ne\nn\ne\n2\n4608\n12799\nn\nl\n4864\n8959\nt\n5\n6\nw\n");
  Image one{path, 256 * 4096, 4096 * 4096}, five{path, 4864 * 4096, 4096 * 4096};
  for (const char* at : {"256", "4864"}) {
    fattest::runTool("mkfs.fat", {"-S", "4096", "--offset=" + std::string(at), "-h", at, path.string(), "16384"});
  }
  putSystem(one);
  putSystem(five);
  struct Case {
    const char* options;
    const Image* volume;
  } cases[] = {{"", &one}, {"partition=5", &five}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    const std::string before = fattest::readFile(path);
    auto listed = run(path, c.options, "doscmd", {"/C", "DIR"});
    EXPECT_EQ(listed.exitCode, 0) << listed.err;
    EXPECT_NE(listed.out.find("COMMAND  COM     6002"), std::string::npos) << listed.out;
    auto install = run(path, c.options, "talvor", {"I"});
    EXPECT_EQ(install.exitCode, 0) << install.out << install.err;
    auto check = run(path, c.options, "talvor", {"C"});
    EXPECT_NE(check.out.find("No problems with COMMAND.COM"), std::string::npos) << check.out;
    std::string after = fattest::readFile(path);
    ASSERT_EQ(after.size(), before.size());
    auto [first, last] = changedRange(before, after);
    EXPECT_GE(first, c.volume->offset);
    EXPECT_LE(last, c.volume->offset + c.volume->bytes);
    EXPECT_EQ(c.volume->fsck(scratch.root()), "");
    EXPECT_EQ(c.volume->get("TALVOR", scratch.root()).size(), 172u);
  }
  EXPECT_EQ(host.files(), std::vector<std::string>{"HOSTFILE.TXT"});
}

// Damage that the volume's first sectors show is named as what it is.
TEST_F(VolumesOfImages, WarningsNameWhatIsWrong) {
  // A FAT12 boot sector with no FAT size.
  auto floppy = fattest::floppy(scratch.path("nofat.img"), 1440);
  std::string bytes = fattest::readFile(floppy.path);
  bytes[22] = bytes[23] = 0;
  fattest::writeFile(floppy.path, bytes);
  expectNothingWritten(floppy.path, "", "no FAT volume: a FAT size of 0 sectors (unknown media)");

  // A FAT32 root whose chain is broken in both FATs: read as far as it
  // goes, never written.
  struct Damage {
    std::vector<std::pair<uint32_t, uint32_t>> links;  // FAT entries set
    const char* named;
  } damages[] = {
      {{{2, 0}}, "its first cluster 2 is free in the FAT"},
      {{{2, 3}, {3, 2}}, "its chain of clusters goes from 3 to 2, one it already holds"},
      {{{2, 0x0FFFFFF7}}, "its chain of clusters goes from 2 to no cluster of the volume"},
  };
  for (const auto& d : damages) {
    SCOPED_TRACE(d.named);
    auto disk = fattest::hardDisk(scratch.path("root.img"), 40, 2048, "c", 32);
    putSystem(disk);
    bytes = fattest::readFile(disk.path);
    const uint8_t* boot = reinterpret_cast<const uint8_t*>(bytes.data()) + disk.offset;
    uint64_t reserved = boot[14] | boot[15] << 8;
    uint64_t fatBytes = (uint64_t{boot[36]} | uint64_t{boot[37]} << 8 | uint64_t{boot[38]} << 16) * 512;
    for (uint64_t copy = 0; copy < 2; ++copy) {
      for (auto [cluster, next] : d.links)
        put32(bytes, disk.offset + reserved * 512 + copy * fatBytes + cluster * 4, next);
    }
    fattest::writeFile(disk.path, bytes);
    const std::string warning = "the root directory is damaged (" + std::string(d.named) +
                                "): write-protected for this run; check the volume with fsck.fat";
    auto listed = run(disk.path, "", "doscmd", {"/C", "DIR"});
    EXPECT_NE(listed.err.find(warning), std::string::npos) << listed.err;
    EXPECT_NE(listed.exitCode, 0);
    for (const char* program : {"sentrax", "talvor"}) {
      auto r = run(disk.path, "", program, {program == std::string("sentrax") ? "c" : "I"});
      EXPECT_NE(r.err.find(warning), std::string::npos) << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    EXPECT_TRUE(fattest::readFile(disk.path) == bytes) << "the damaged image changed";
    EXPECT_EQ(host.files(), std::vector<std::string>{"HOSTFILE.TXT"});
  }
}

}  // namespace
