// The pure functions over FAT structures: boot sectors as mkfs.fat writes
// them, partition tables as sfdisk writes them, FAT entries, chains, names.
#include <gtest/gtest.h>

#include <cstring>

#include "fat/layout.h"
#include "fat_images.h"

using namespace dos::fat;
namespace fs = std::filesystem;

namespace {

// Reads the whole image for each call and returns up to `size` bytes from `at`. Near the end the
// result is shorter, and `substr` throws when `at` lies past the end.
std::string sectorOf(const fs::path& image, uint64_t at, size_t size = 512) {
  std::string all = fattest::readFile(image);
  return all.substr(at, size);
}

// The pointer borrows the string's storage, so the string has to outlive it and must not be
// resized while it is in use.
const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

}  // namespace

TEST(FatBootSector, ReadsWhatMkfsWrites) {
  if (!fattest::haveTools()) GTEST_SKIP() << "mkfs.fat not installed";
  dostest::TempDrive scratch;
  // A 0 in `clusters` or `rootEntries` means that value is not compared. For the large volumes the
  // cluster count is checked only against fsck.fat, further down.
  struct Case {
    int kilobytes;
    std::vector<std::string> options;
    int bits;
    uint32_t clusters, bytesPerSector, rootEntries;
  } cases[] = {
      {360, {}, 12, 354, 512, 112},
      {720, {}, 12, 713, 512, 112},
      {1440, {}, 12, 2847, 512, 224},
      {32768, {}, 16, 0, 512, 512},
      {65536, {"-S", "4096"}, 16, 0, 4096, 0},
      {300000, {"-F", "32"}, 32, 0, 512, 0},
  };
  for (const auto& c : cases) {
    auto image = fattest::floppy(scratch.path("x.img"), c.kilobytes, c.options);
    std::string boot = sectorOf(image.path, 0);
    std::string why;
    auto v = parseBootSector(bytes(boot), fs::file_size(image.path), &why);
    ASSERT_TRUE(v) << c.kilobytes << ": " << why;
    EXPECT_EQ(v->bits, c.bits) << c.kilobytes;
    if (c.clusters) {
      EXPECT_EQ(v->clusters, c.clusters) << c.kilobytes;
    }
    EXPECT_EQ(v->bytesPerSector, c.bytesPerSector);
    if (c.rootEntries) {
      EXPECT_EQ(v->rootEntries, c.rootEntries);
    }
    EXPECT_LE(v->volumeBytes(), fs::file_size(image.path));
    // The volume may end short of the file, but by less than 64 KiB. Together with the line
    // before, this pins its size from both sides.
    EXPECT_GT(v->volumeBytes() + 64 * 1024, fs::file_size(image.path));
    // The summary line of fsck.fat gives the cluster count too.
    auto fsck = dostest::run(fattest::tool("fsck.fat"), {"-n", image.path.string()});
    // The slash anchors the number at its first digit: searching for "847 clusters" alone would
    // also match "2847 clusters".
    EXPECT_NE(fsck.out.find("/" + std::to_string(v->clusters) + " clusters"), std::string::npos) << fsck.out;
    // An image cut short no longer holds the volume.
    EXPECT_FALSE(parseBootSector(bytes(boot), v->volumeBytes() - 1));
  }
}

TEST(FatBootSector, RefusesWhatIsNoVolume) {
  // A hand-made 1440K boot sector. With 1 reserved sector, 2 FATs of 9 and 224 root entries of 32
  // bytes (14 sectors), 33 of the 2880 sectors are overhead, leaving the 2847 clusters expected
  // above. Every byte not set below stays zero, including the last two of the sector.
  uint8_t good[512] = {0xEB, 0x3C, 0x90};
  // Stores 16 bits with the low byte first: 512 becomes 00 02.
  auto set16 = [&](uint8_t* b, int at, int v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
  };
  set16(good, 11, 512);
  good[13] = 1;
  set16(good, 14, 1);
  good[16] = 2;
  set16(good, 17, 224);
  set16(good, 19, 2880);
  good[21] = 0xF0;
  set16(good, 22, 9);
  // The unchanged sector has to parse first. Otherwise each refusal below could come from some
  // other field than the one being broken.
  ASSERT_TRUE(parseBootSector(good, 2880 * 512));
  // Each case breaks one field of the good sector. `wide` selects a two-byte write. Some values
  // sit just over a limit: 10 root entries fill 320 bytes, which is no whole sector, and 2881
  // sectors are one more than the image size passed in.
  struct Case {
    int at;
    int value;
    bool wide;
  } breaks[] = {
      {0, 0x00, false},   // no jump
      {11, 256, true},    // sector smaller than 512
      {11, 8192, true},   // larger than 4096
      {11, 1000, true},   // not a power of two
      {13, 0, false},     // no sectors per cluster
      {13, 3, false},     // not a power of two
      {14, 0, true},      // no reserved sector
      {16, 0, false},     // no FAT
      {16, 3, false},     // three FATs
      {21, 0x12, false},  // media
      {22, 0, true},      // no FAT size, a fixed root
      {17, 10, true},     // root not whole sectors
      {19, 0, true},      // no sector count
      {19, 2881, true},   // larger than the image
  };
  for (const auto& b : breaks) {
    // A fresh copy for each case keeps the breaks from adding up.
    uint8_t bad[512];
    std::memcpy(bad, good, sizeof bad);
    if (b.wide) {
      set16(bad, b.at, b.value);
    } else {
      bad[b.at] = static_cast<uint8_t>(b.value);
    }
    std::string why;
    EXPECT_FALSE(parseBootSector(bad, 2880 * 512, &why)) << "byte " << b.at << " = " << b.value;
    EXPECT_FALSE(why.empty());
    if (b.at == 22) {
      EXPECT_EQ(why, "a FAT size of 0 sectors");
    }
  }
}

// A reader over the bytes of an image held in memory.
ImageReader readerOf(const std::string& image) {
  // The lambda captures the string by reference: the string must outlive the reader, and later
  // changes to it are seen by the reader.
  return [&image](uint64_t at, uint8_t* into, size_t count) {
    // Checking `at` first keeps the subtraction from wrapping below zero, and subtracting avoids a
    // sum `at + count` that could overflow. With 512 bytes, a read of 4 at 510 is refused because
    // only 2 remain.
    if (at > image.size() || count > image.size() - at) return false;
    std::memcpy(into, image.data() + at, count);
    return true;
  };
}

void put32(std::string& image, uint64_t at, uint32_t value) {
  // Low byte first, as on disk: 63488 (0xF800) is written as 00 F8 00 00.
  for (int i = 0; i < 4; ++i) image[at + i] = static_cast<char>(value >> (8 * i));
}

// The entry `index` of the table in the sector at byte `sector`: its start
// and size.
void setEntry(std::string& image, uint64_t sector, int index, uint32_t start, uint32_t sectors) {
  // The table starts at byte 446 with 16 bytes per entry, so entry 2 has its start at 486 and its
  // size at 490. Status and type bytes stay as they were. `sector` is a byte offset, while `start`
  // and `sectors` count sectors.
  put32(image, sector + 446 + 16 * index + 8, start);
  put32(image, sector + 446 + 16 * index + 12, sectors);
}

// Partition N's problem, "gone" when the table has no partition N.
std::string problemOf(const std::optional<std::vector<Partition>>& table, int number) {
  if (!table) return "no table";
  for (const auto& p : *table) {
    if (p.number == number) return p.problem;
  }
  return "gone";
}

TEST(FatPartitions, ReadsPrimaryAndLogicalDrivesAsSfdiskWritesThem) {
  if (!fattest::haveTools()) GTEST_SKIP() << "sfdisk not installed";
  dostest::TempDrive scratch;
  fs::path image = scratch.path("disk.img");
  fattest::writeFile(image, "");
  fs::resize_file(image, 64 << 20);
  fattest::runTool("sfdisk", {"-q", image.string()},
                   "label: dos\nstart=63, size=20000, type=83\nstart=20480, size=40000, type=6, bootable\n"
                   "start=61440, type=5\nstart=63488, size=8192, type=c\nstart=73728, size=8192, type=e\n");
  std::string all = fattest::readFile(image);
  auto reader = readerOf(all);
  auto table = readPartitions(bytes(all), all.size(), 512, reader);
  ASSERT_TRUE(table);
  // Three primaries and two logical drives. The unused fourth slot of the table yields no element,
  // yet logical numbering starts at 5, so index 3 holds partition 5.
  ASSERT_EQ(table->size(), 5u);
  EXPECT_EQ((*table)[0].start, 63u);
  EXPECT_EQ((*table)[1].number, 2);
  EXPECT_TRUE((*table)[1].active);
  EXPECT_EQ((*table)[2].type, 0x05);
  EXPECT_EQ((*table)[3].number, 5);
  // Starts are reported from the beginning of the disk, although the entry in an extended boot
  // record counts from that record: 61440 + 2048 = 63488.
  EXPECT_EQ((*table)[3].start, 63488u);
  EXPECT_EQ((*table)[3].sectors, 8192u);
  EXPECT_EQ((*table)[4].number, 6);
  EXPECT_EQ((*table)[4].type, 0x0E);
  EXPECT_EQ((*table)[4].start, 73728u);
  for (const auto& p : *table) EXPECT_EQ(p.problem, "") << p.number;
  EXPECT_EQ(chooseFatPartition(*table)->number, 2);

  // Without an active one, the first FAT partition in table order.
  std::string inactive = all;
  // Byte 462 is the status of the second entry; clearing it leaves no active partition. Partition
  // 2 is still chosen, because partition 1 has type 0x83, which is not FAT.
  inactive[446 + 16] = 0;
  // The primary table comes from the pointer argument and the extended boot records from the
  // reader. The reader over the unchanged image will therefore do, as only sector 0 differs.
  EXPECT_EQ(chooseFatPartition(*readPartitions(bytes(inactive), all.size(), 512, reader))->number, 2);
  // Byte 450 is the type of the first entry. As 0x0C it counts as FAT, and partition 1 now comes
  // first.
  inactive[446 + 4] = 0x0C;
  EXPECT_EQ(chooseFatPartition(*readPartitions(bytes(inactive), all.size(), 512, reader))->number, 1);

  // No table at all: a bad status byte, no signature.
  std::string bad = all;
  bad[446] = 0x12;
  EXPECT_FALSE(readPartitions(bytes(bad), all.size(), 512, reader));
  bad = all;
  bad[510] = 0;
  EXPECT_FALSE(readPartitions(bytes(bad), all.size(), 512, reader));

  // An EBR chain that points back at itself ends.
  std::string looped = all;
  // Entry 1 of an extended boot record links to the next one, counted from the start of the
  // extended partition, so 0 leads back to sector 61440 itself. The size of 1 keeps the entry from
  // looking empty. This needs a reader over the changed image, since the record is read through
  // it.
  setEntry(looped, 61440 * 512, 1, 0, 1);
  auto once = readPartitions(bytes(looped), looped.size(), 512, readerOf(looped));
  ASSERT_TRUE(once);
  // Three primaries and drive 5, listed once. Drive 6 is lost because the link that led to it was
  // overwritten.
  EXPECT_EQ(once->size(), 4u);
}

// A partition whose extent cannot hold a volume says why, and only it:
// the others keep their numbers and stay usable.
TEST(FatPartitions, ExtentsThatCannotHoldAVolumeSayWhy) {
  if (!fattest::haveTools()) GTEST_SKIP() << "sfdisk not installed";
  dostest::TempDrive scratch;
  fs::path path = scratch.path("disk.img");
  fattest::writeFile(path, "");
  fs::resize_file(path, 64 << 20);
  // Primary 1, the extended partition 2 from 20480, drives 5 (EBR 20480)
  // and 6 (EBR 36864), primary 3 after it.
  fattest::runTool("sfdisk", {"-q", path.string()},
                   "label: dos\nstart=2048, size=16384, type=6\nstart=20480, size=40960, type=5\n"
                   "start=22528, size=8192, type=6\nstart=38912, size=8192, type=e\nstart=63488, size=8192, type=c\n");
  const std::string all = fattest::readFile(path);
  const uint64_t mbr = 0, ebr5 = 20480 * 512, ebr6 = 36864 * 512;
  // The layout has to be accepted before any change, so that the problems below stem from the
  // edited entry or the shortened image.
  ASSERT_EQ(problemOf(readPartitions(bytes(all), all.size(), 512, readerOf(all)), 6), "");
  struct Case {
    const char* what;
    // A byte offset, not a sector number. A start in the primary table counts from sector 0, one
    // in a drive's own record from that record: drive 5 with 2048 and 20000 covers sectors 22528
    // to 42527, and so both the record at 36864 and drive 6 at 38912.
    uint64_t sector;  // the table changed
    int index;
    uint32_t start, sectors;
    // The image is resized to this after the edit. The last case writes partition 1's own values
    // back, so that the shorter image is its only change: partition 3 ends at 63488 + 8192 =
    // 71680, past 70000.
    uint64_t imageBytes;
    // Only one problem is reported per partition, even where several apply: drive 6 ending at
    // 68912 passes the end of the extended partition at 61440 and also runs into partition 3, but
    // names only the former. Neighbours listed with "" must stay usable.
    std::vector<std::pair<int, std::string>> problems;  // partition, its problem
  } cases[] = {
      {"drive 5 over EBR 2 and drive 6",
       ebr5,
       0,
       2048,
       20000,
       all.size(),
       {{5, "overlaps the extended boot record at sector 36864"}, {6, "overlaps partition 5"}, {1, ""}, {3, ""}}},
      {"drive 6 from its own EBR", ebr6, 0, 0, 8192, all.size(), {{6, "covers its extended boot record"}, {5, ""}}},
      {"drive 6 past the extended partition",
       ebr6,
       0,
       2048,
       30000,
       all.size(),
       {{6, "runs past the end of its extended partition"}, {3, "overlaps partition 6"}, {5, ""}}},
      {"primary 3 over the extended partition",
       mbr,
       2,
       60000,
       8192,
       all.size(),
       {{3, "overlaps partition 2"}, {2, "overlaps partition 3"}, {1, ""}, {5, ""}, {6, ""}}},
      {"primary 1 over the table", mbr, 0, 0, 16384, all.size(), {{1, "covers the partition table"}, {5, ""}}},
      {"an image cut short",
       mbr,
       0,
       2048,
       16384,
       70000 * 512,
       {{3, "runs past the end of the image (it ends at sector 71680, the image has 70000)"},
        {1, ""},
        {5, ""},
        {6, ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string changed = all;
    setEntry(changed, c.sector, c.index, c.start, c.sectors);
    changed.resize(c.imageBytes);
    // Both the size and the reader are taken after the resize, so they agree on where the image
    // ends.
    auto table = readPartitions(bytes(changed), changed.size(), 512, readerOf(changed));
    for (const auto& [number, problem] : c.problems) EXPECT_EQ(problemOf(table, number), problem) << number;
  }
}

// An image of `megabytes` with a table made by fdisk for a disk of
// `sectorBytes`-byte sectors: a FAT primary at 256 and a logical FAT drive
// at 4864 (in those sectors), each formatted by mkfs.fat with that sector
// size.
fs::path bigSectorDisk(const dostest::TempDrive& scratch, uint32_t sectorBytes) {
  fs::path path = scratch.path("d" + std::to_string(sectorBytes) + ".img");
  fattest::writeFile(path, "");
  fs::resize_file(path, uint64_t{sectorBytes} * 16384);
  // One answer per prompt, so the order matters. The first `t` is followed directly by the type,
  // as fdisk asks for no number while there is a single partition; the second names partition 5
  // before its type.
  fattest::runTool("fdisk", {"-b", std::to_string(sectorBytes), path.string()},
                   "o\nn\np\n1\n256\n4351\nt\ne\nn\ne\n2\n4608\n12799\nn\nl\n4864\n8959\nt\n5\n6\nw\n");
  // Each partition spans 4096 sectors (256 to 4351, 4864 to 8959), and mkfs.fat takes its size in
  // KiB: 16384 for sectors of 4096 bytes.
  std::string kib = std::to_string(4096 * sectorBytes / 1024);
  for (const char* at : {"256", "4864"}) {
    // The offset is in sectors of the size given with `-S`. The same number goes into the boot
    // sector as the count of hidden sectors.
    fattest::runTool("mkfs.fat",
                     {"-S", std::to_string(sectorBytes), "--offset=" + std::string(at), "-h", at, path.string(), kib});
  }
  return path;
}

// A DOS 1.x floppy: mformat's image of the format with its BPB taken out
// of the boot sector, as DOS 1 wrote it. The boot sector mformat wrote
// comes back in `boot`.
fs::path dosOneFloppy(const dostest::TempDrive& scratch, int kilobytes, std::string* boot = nullptr) {
  fs::path path = scratch.path("f" + std::to_string(kilobytes) + ".img");
  fs::remove(path);
  fattest::runTool("mformat", {"-C", "-f", std::to_string(kilobytes), "-i", path.string(), "::"});
  std::string image = fattest::readFile(path);
  // Copied before the BPB is overwritten, so that a caller can compare against mformat's own
  // values.
  if (boot) *boot = image.substr(0, 512);
  std::string code = fattest::pattern(509, 7);
  // Replaces bytes 3 to 511 by as many others: the jump in bytes 0 to 2 stays, and the FAT with
  // its media byte remains at 512.
  image.replace(3, 509, code);
  image[11] = image[12] = 0;  // no sector size: no BPB
  // Clears the signature too, so the sector cannot be taken for one that holds a partition table.
  image[510] = image[511] = 0;
  fattest::writeFile(path, image);
  return path;
}

// With neither field set, the volume has to be found without help. An offset is in bytes, so 0 is
// a real request and differs from an empty one.
struct Asked {
  std::optional<int> partition;
  std::optional<uint64_t> offset;
};

TEST(FatVolumes, FoundWhereAskedOrNowhere) {
  if (!fattest::haveTools()) GTEST_SKIP() << "dosfstools or mtools not installed";
  dostest::TempDrive scratch;
  auto floppy = fattest::floppy(scratch.path("floppy.img"), 1440);
  // A whole-disk volume whose boot sector holds a table of one entry from
  // sector 0.
  auto superfloppy = fattest::floppy(scratch.path("super.img"), 32768, {"--mbr=y"});
  fs::path disk = scratch.path("disk.img");
  fattest::writeFile(disk, "");
  fs::resize_file(disk, 40 << 20);
  fattest::runTool(
      "sfdisk", {"-q", disk.string()},
      "label: dos\nstart=2048, size=16384, type=6\nstart=20480, type=5\nstart=22528, size=16384, type=e\n");
  // 8192 KiB are 16384 sectors of 512 bytes, exactly the size of the partition.
  fattest::runTool("mkfs.fat", {"--offset=2048", disk.string(), "8192"});
  fattest::runTool("mkfs.fat", {"--offset=22528", disk.string(), "8192"});
  fs::path cut = scratch.path("cut.img");
  fattest::copyImage(disk, cut);
  // 15 MiB are 30720 sectors. Partition 1 ends at 18432 and still fits. The boot record at 20480
  // can be read, so partition 5 is listed, but it ends at 38912.
  fs::resize_file(cut, 15 << 20);
  fs::path shorter = scratch.path("shorter.img");
  fattest::copyImage(disk, shorter);
  // 10 MiB are 20480 sectors, so the image ends exactly where the extended partition begins.
  // Partition 5 cannot even be listed, and the refusal has to blame partition 2 instead.
  fs::resize_file(shorter, 10 << 20);
  // The sector size is not an argument of `locateVolume`; it has to work out by itself that the
  // table counts in units of 4096 bytes.
  fs::path big = bigSectorDisk(scratch, 4096);
  fs::path old = dosOneFloppy(scratch, 160);
  struct Case {
    fs::path image;
    Asked asked;
    // Compared only when `refused` is null.
    uint64_t at;          // where the volume is found
    const char* refused;  // or the words of the refusal
  } cases[] = {
      {floppy.path, {}, 0, nullptr},
      {floppy.path, {{}, 0}, 0, nullptr},
      {floppy.path, {1, {}}, 0, "no partition table (the whole image is the volume: leave out partition=)"},
      {floppy.path, {{}, 512}, 0, "no boot sector (no jump at its start)"},
      {floppy.path, {{}, 2 << 20}, 0, "no boot sector: the image ends first"},
      {superfloppy.path, {}, 0, nullptr},
      {superfloppy.path, {1, {}}, 0, nullptr},
      {disk, {}, 2048 * 512, nullptr},
      {disk, {1, {}}, 2048 * 512, nullptr},
      {disk, {5, {}}, 22528 * 512, nullptr},
      {disk, {{}, 22528 * 512}, 22528 * 512, nullptr},
      {disk, {2, {}}, 0, "partition 2 is an extended partition"},
      {disk, {3, {}}, 0, "no partition 3 (the partition table has 1, 2, 5)"},
      {disk, {300, {}}, 0, "no partition 300 (the partition table has 1, 2, 5)"},
      {cut, {}, 2048 * 512, nullptr},
      {cut, {5, {}}, 0, "partition 5 runs past the end of the image (it ends at sector 38912, the image has 30720)"},
      {shorter,
       {5, {}},
       0,
       "no partition 5: partition 2 runs past the end of the image (it ends at sector 81920, the image has 20480)"},
      {shorter, {1, {}}, 2048 * 512, nullptr},
      {big, {}, 256 * 4096, nullptr},
      {big, {5, {}}, 4864 * 4096, nullptr},
      {big, {{}, 256 * 4096}, 256 * 4096, nullptr},
      {old, {}, 0, nullptr},
      {old, {{}, 0}, 0, nullptr},
  };
  for (const auto& c : cases) {
    // In the trace an absent partition shows as -1, but an absent offset as 18446744073709551615,
    // because -1 is converted to the unsigned type.
    SCOPED_TRACE(c.image.filename().string() + " partition=" + std::to_string(c.asked.partition.value_or(-1)) +
                 " offset=" + std::to_string(c.asked.offset.value_or(-1)));
    std::string image = fattest::readFile(c.image);
    std::string why;
    auto found = locateVolume(readerOf(image), image.size(), c.asked.partition, c.asked.offset, why);
    if (c.refused) {
      EXPECT_FALSE(found);
      EXPECT_EQ(why, c.refused);
      continue;
    }
    ASSERT_TRUE(found) << why;
    EXPECT_EQ(found->at, c.at);
  }
}

// Without a BPB, the media byte at the FAT's start gives the geometry that
// mformat writes into the BPB of the same format.
TEST(FatVolumes, DosOneFloppiesByTheirMediaByte) {
  if (!fattest::haveTools()) GTEST_SKIP() << "mtools not installed";
  dostest::TempDrive scratch;
  for (int kilobytes : {160, 180, 320, 360}) {
    SCOPED_TRACE(kilobytes);
    std::string boot;
    std::string image = fattest::readFile(dosOneFloppy(scratch, kilobytes, &boot));
    // The expected geometry comes from the boot sector saved before its BPB was removed; the image
    // size is the same for both.
    auto byBpb = parseBootSector(bytes(boot), image.size());
    ASSERT_TRUE(byBpb);
    std::string why;
    auto found = locateVolume(readerOf(image), image.size(), {}, {}, why);
    ASSERT_TRUE(found) << why;
    const Volume& v = found->volume;
    EXPECT_EQ(v.media, byBpb->media);
    EXPECT_EQ(v.totalSectors, byBpb->totalSectors);
    EXPECT_EQ(v.sectorsPerCluster, byBpb->sectorsPerCluster);
    EXPECT_EQ(v.sectorsPerFat, byBpb->sectorsPerFat);
    EXPECT_EQ(v.rootEntries, byBpb->rootEntries);
    EXPECT_EQ(v.clusters, byBpb->clusters);
    EXPECT_EQ(v.dataOffset(), byBpb->dataOffset());
    // Cut short, or with another media byte, it is no volume.
    EXPECT_FALSE(locateVolume(readerOf(image), image.size() - 512, {}, {}, why));
    std::string other = image;
    // The first byte of the FAT. Once the media byte gives no geometry, the refusal is about the
    // sector size in the BPB, which is zero here.
    other[512] = static_cast<char>(0xF9);
    EXPECT_FALSE(locateVolume(readerOf(other), other.size(), {}, {}, why));
    EXPECT_EQ(why, "bytes per sector not a power of two from 512 to 4096");
  }
}

TEST(FatEntries, EachWidthKeepsItsNeighbours) {
  for (int bits : {12, 16, 32}) {
    // The 0xAA filling gives the neighbours a value that a stray write would change. Even ten
    // 32-bit entries need only 40 of the 64 bytes.
    std::vector<uint8_t> fat(64, 0xAA);
    uint32_t mask = bits == 12 ? 0xFFF : bits == 16 ? 0xFFFF : 0x0FFFFFFF;
    std::vector<uint32_t> before;
    for (uint32_t n = 0; n < 10; ++n) before.push_back(getEntry(fat.data(), bits, n));
    // An odd and an even entry, since FAT12 packs the two differently: entry 3 shares byte 4 with
    // entry 2, entry 4 shares byte 7 with entry 5. The value is cut to the width: 0x456, 0x3456 or
    // 0x123456.
    for (uint32_t n : {3u, 4u}) {
      setEntry(fat.data(), bits, n, 0x0123456 & mask);
      EXPECT_EQ(getEntry(fat.data(), bits, n), 0x0123456 & mask) << bits << " " << n;
      for (uint32_t m = 0; m < 10; ++m) {
        // Both written entries are left out, because entry 3 already holds its new value when
        // entry 4 is checked.
        if (m != 3 && m != 4 && m != n) {
          EXPECT_EQ(getEntry(fat.data(), bits, m), before[m]) << bits << " " << m;
        }
      }
    }
    if (bits == 32) {
      // Byte 15 is the top byte of entry 3. Its upper half keeps the A of the filling, while
      // `getEntry` returned the value without it.
      EXPECT_EQ(fat[4 * 3 + 3] & 0xF0, 0xA0) << "the top four bits are kept";
    }
  }
  // FAT12 entries 2 and 3 share byte 4.
  uint8_t fat12[6] = {};
  setEntry(fat12, 12, 2, 0xABC);
  setEntry(fat12, 12, 3, 0x123);
  // Entry 2 fills byte 3 and the low half of byte 4 (BC, then A). Entry 3 takes the high half of
  // byte 4 and all of byte 5 (3, then 12).
  EXPECT_EQ(fat12[3], 0xBC);
  EXPECT_EQ(fat12[4], 0x3A);
  EXPECT_EQ(fat12[5], 0x12);
  EXPECT_TRUE(isEnd(12, 0xFF8));
  // 0xFF7 marks a bad cluster, one below the first end mark.
  EXPECT_FALSE(isEnd(12, 0xFF7));
  EXPECT_TRUE(isEnd(32, 0x0FFFFFFF));
}

TEST(FatChains, RunsOfContiguousClustersAndDamageFound) {
  Volume v;
  v.bits = 16;
  // Clusters are numbered from 2, so 2 to 21 are valid. The table has 32 entries, which keeps the
  // out-of-range numbers used below, 22 and 30, inside the buffer.
  v.clusters = 20;
  std::vector<uint8_t> fat(2 * 32, 0);
  auto link = [&](uint32_t from, uint32_t to) { setEntry(fat.data(), 16, from, to); };
  // 2 3 4 -> 9 10 -> 5 (end)
  link(2, 3);
  link(3, 4);
  link(4, 9);
  link(9, 10);
  link(10, 5);
  link(5, 0xFFFF);
  Chain c = walkChain(fat.data(), v, 2);
  EXPECT_FALSE(c.broken);
  ASSERT_EQ(c.runs.size(), 3u);
  EXPECT_EQ(c.runs[0].first, 2u);
  EXPECT_EQ(c.runs[0].count, 3u);
  EXPECT_EQ(c.runs[1].first, 9u);
  EXPECT_EQ(c.runs[1].count, 2u);
  EXPECT_EQ(c.clusters, 6u);
  // The last argument limits the walk: it stops after 4 of the 6 clusters.
  EXPECT_EQ(walkChain(fat.data(), v, 2, 4).clusters, 4u);
  // A start of 0 stands for an empty file and gives no clusters.
  EXPECT_EQ(walkChain(fat.data(), v, 0).clusters, 0u);

  struct Damage {
    uint32_t at, value;
  } damages[] = {{5, 2}, {5, 3}, {5, 10}, {5, 0}, {5, 1}, {5, 22}, {5, 0xFFF7}, {9, 9}};
  for (const auto& d : damages) {
    auto broken = fat;
    setEntry(broken.data(), 16, d.at, d.value);
    EXPECT_TRUE(walkChain(broken.data(), v, 2).broken) << d.at << " -> " << d.value;
  }
  EXPECT_TRUE(walkChain(fat.data(), v, 1).broken);
  EXPECT_TRUE(walkChain(fat.data(), v, 30).broken);
}

TEST(FatNames, NewNamesInDosForm) {
  // `stored` is the 11-byte directory form: 8 for the name, 3 for the extension, padded with
  // spaces and without the dot. Longer parts are cut, not refused. A leading 0xE5 is stored as
  // 0x05, because 0xE5 in that place marks a deleted entry.
  struct Case {
    const char* name;
    const char* stored;  // nullptr: refused
  } cases[] = {
      {"readme.txt", "README  TXT"},
      {"VERYLONGNAME.TEXT", "VERYLONGTEX"},
      {"A", "A          "},
      {"FOO.", "FOO        "},
      {"SENTRAX.$$$", "SENTRAX $$$"},
      {"\xE5X.Y", "\x05X      Y  "},
      {"a.b.c", nullptr},
      {".profile", nullptr},
      {"a b", nullptr},
      {"a+b", nullptr},
      {"x*", nullptr},
  };
  for (const auto& c : cases) {
    auto got = storedName(c.name);
    if (!c.stored) {
      EXPECT_FALSE(got) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(std::string(got->begin(), got->end()), c.stored) << c.name;
  }
  ShortName n = *storedName("\xE5X.Y");
  // The stored 0x05 has to turn back into 0xE5 for display.
  EXPECT_EQ(displayName(n), "\xE5X.Y");
  ShortName dot;
  dot.fill(' ');
  dot[0] = dot[1] = '.';
  EXPECT_EQ(displayName(dot), "..");
  // Exactly 11 bytes, without the terminating zero. Lower case in a stored name is shown as upper
  // case.
  std::memcpy(dot.data(), "readme  txt", 11);
  EXPECT_EQ(displayName(dot), "README.TXT");
}

TEST(FatNames, LongNamesAcrossSlots) {
  ShortName alias = *storedName("ALONGF~1.BIN");
  uint8_t sum = nameChecksum(alias);
  // Builds the slots of a name as VFAT stores them, last part first.
  auto slotsOf = [&](const std::u16string& name, std::vector<std::array<uint8_t, 32>>& store) {
    // Rounds up to 13 characters per slot: 13 give one slot, 14 give two.
    size_t parts = (name.size() + 12) / 13;
    store.assign(parts, {});
    // Where the characters lie in a slot. The gaps leave room for the attribute at 11, the
    // checksum at 13 and the two bytes at 26.
    static const int offsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    for (size_t p = 0; p < parts; ++p) {
      auto& s = store[parts - 1 - p];
      // Parts count from 1, and the final part carries 0x40. As the parts are stored backwards,
      // that mark sits in the first slot.
      s[0] = static_cast<uint8_t>(p + 1) | (p + 1 == parts ? 0x40 : 0);
      s[11] = 0x0F;
      s[13] = sum;
      for (int k = 0; k < 13; ++k) {
        size_t i = p * 13 + k;
        // One zero ends the name and 0xFFFF fills the rest. A name that fills its last slot
        // exactly, such as one of 13 characters, has neither.
        char16_t c = i < name.size() ? name[i] : i == name.size() ? 0 : 0xFFFF;
        s[offsets[k]] = static_cast<uint8_t>(c);
        s[offsets[k] + 1] = static_cast<uint8_t>(c >> 8);
      }
    }
    std::vector<const uint8_t*> out;
    // The pointers refer into `store`. The edits below therefore show through `slots`, and each
    // new call has to refresh `slots` along with the store.
    for (auto& s : store) out.push_back(s.data());
    return out;
  };
  std::vector<std::array<uint8_t, 32>> store;
  // Lengths around the slot borders: 13 and 26 fill their slots exactly, 14 and 27 spill one
  // character into another.
  for (size_t length : {1, 12, 13, 14, 26, 27}) {
    std::u16string name;
    for (size_t i = 0; i < length; ++i) name += static_cast<char16_t>(i == 3 ? u'é' : u'a' + i % 26);
    auto got = longName(slotsOf(name, store), alias);
    ASSERT_TRUE(got) << length;
    EXPECT_EQ(*got, name) << length;
    // Each character, é included, takes a single byte in the code page, so the length must not
    // change.
    EXPECT_EQ(toCodePage(*got)->size(), length);
  }
  std::u16string name = u"A long file name.bin";
  auto slots = slotsOf(name, store);
  // A checksum that differs, a gap in the sequence, a missing first mark.
  store[1][13] ^= 1;
  EXPECT_FALSE(longName(slots, alias));
  slots = slotsOf(name, store);
  // The name has 20 characters and so two slots. `store[1]` holds part 1; numbered 3 it no longer
  // follows part 2.
  store[1][0] = 3;
  EXPECT_FALSE(longName(slots, alias));
  slots = slotsOf(name, store);
  // Turns 0x42 into 0x02: the part number stays and only the mark goes.
  store[0][0] &= 0x3F;
  EXPECT_FALSE(longName(slots, alias));
  slots = slotsOf(name, store);
  // Part 1 alone, as if the slot before it were lost: its number and checksum are right, but it
  // carries no mark.
  EXPECT_FALSE(longName({slots[1]}, alias));
  // Code page 437 has é but not 中.
  EXPECT_EQ(*toCodePage(u"café"), "caf\x82");
  EXPECT_FALSE(toCodePage(u"中"));
}
