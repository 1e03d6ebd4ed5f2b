// The pure functions over FAT structures: boot sectors as mkfs.fat writes
// them, partition tables as sfdisk writes them, FAT entries, chains, names.
#include <gtest/gtest.h>

#include <cstring>

#include "fat/layout.h"
#include "fat_images.h"

using namespace dos::fat;
namespace fs = std::filesystem;

namespace {

std::string sectorOf(const fs::path& image, uint64_t at, size_t size = 512) {
  std::string all = fattest::readFile(image);
  return all.substr(at, size);
}

const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

}  // namespace

TEST(FatBootSector, ReadsWhatMkfsWrites) {
  if (!fattest::haveTools()) GTEST_SKIP() << "mkfs.fat not installed";
  dostest::TempDrive scratch;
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
    EXPECT_GT(v->volumeBytes() + 64 * 1024, fs::file_size(image.path));
    // The summary line of fsck.fat gives the cluster count too.
    auto fsck = dostest::run(fattest::tool("fsck.fat"), {"-n", image.path.string()});
    EXPECT_NE(fsck.out.find("/" + std::to_string(v->clusters) + " clusters"), std::string::npos) << fsck.out;
    // An image cut short no longer holds the volume.
    EXPECT_FALSE(parseBootSector(bytes(boot), v->volumeBytes() - 1));
  }
}

TEST(FatBootSector, RefusesWhatIsNoVolume) {
  uint8_t good[512] = {0xEB, 0x3C, 0x90};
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
  ASSERT_TRUE(parseBootSector(good, 2880 * 512));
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
      {22, 0, true},      // FAT32 shape with a fixed root
      {17, 10, true},     // root not whole sectors
      {19, 0, true},      // no sector count
      {19, 2881, true},   // larger than the image
  };
  for (const auto& b : breaks) {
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
  }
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
  auto reader = [&](uint64_t sector, uint8_t* into) {
    if ((sector + 1) * 512 > all.size()) return false;
    std::memcpy(into, all.data() + sector * 512, 512);
    return true;
  };
  auto table = readPartitions(bytes(all), all.size() / 512, reader);
  ASSERT_TRUE(table);
  ASSERT_EQ(table->size(), 5u);
  EXPECT_EQ((*table)[0].start, 63u);
  EXPECT_EQ((*table)[1].number, 2);
  EXPECT_TRUE((*table)[1].active);
  EXPECT_EQ((*table)[2].type, 0x05);
  EXPECT_EQ((*table)[3].number, 5);
  EXPECT_EQ((*table)[3].start, 63488u);
  EXPECT_EQ((*table)[3].sectors, 8192u);
  EXPECT_EQ((*table)[4].number, 6);
  EXPECT_EQ((*table)[4].type, 0x0E);
  EXPECT_EQ((*table)[4].start, 73728u);
  EXPECT_EQ(chooseFatPartition(*table)->number, 2);

  // Without an active one, the first FAT partition in table order.
  std::string inactive = all;
  inactive[446 + 16] = 0;
  EXPECT_EQ(chooseFatPartition(*readPartitions(bytes(inactive), all.size() / 512, reader))->number, 2);
  inactive[446 + 4] = 0x0C;
  EXPECT_EQ(chooseFatPartition(*readPartitions(bytes(inactive), all.size() / 512, reader))->number, 1);

  // A table that is not one: a bad status byte, an entry past the end,
  // overlapping entries, no signature.
  std::string bad = all;
  bad[446] = 0x12;
  EXPECT_FALSE(readPartitions(bytes(bad), all.size() / 512, reader));
  EXPECT_FALSE(readPartitions(bytes(all), 60000, reader));
  bad = all;
  bad[446 + 16 + 8] = 10;  // partition 2 moved onto partition 1
  bad[446 + 16 + 9] = 0;
  EXPECT_FALSE(readPartitions(bytes(bad), all.size() / 512, reader));
  bad = all;
  bad[510] = 0;
  EXPECT_FALSE(readPartitions(bytes(bad), all.size() / 512, reader));

  // An EBR chain that points back at itself ends.
  std::string looped = all;
  uint8_t* ebr = reinterpret_cast<uint8_t*>(looped.data()) + 61440 * 512 + 446 + 16;
  ebr[4] = 0x05;
  ebr[8] = 0;
  ebr[9] = 0;
  ebr[10] = 0;
  ebr[11] = 0;
  ebr[8] = 0;  // next EBR at the extended partition's start: itself
  ebr[12] = 1;
  auto loopedReader = [&](uint64_t sector, uint8_t* into) {
    std::memcpy(into, looped.data() + sector * 512, 512);
    return true;
  };
  auto once = readPartitions(bytes(looped), looped.size() / 512, loopedReader);
  ASSERT_TRUE(once);
  EXPECT_EQ(once->size(), 4u);
}

TEST(FatEntries, EachWidthKeepsItsNeighbours) {
  for (int bits : {12, 16, 32}) {
    std::vector<uint8_t> fat(64, 0xAA);
    uint32_t mask = bits == 12 ? 0xFFF : bits == 16 ? 0xFFFF : 0x0FFFFFFF;
    std::vector<uint32_t> before;
    for (uint32_t n = 0; n < 10; ++n) before.push_back(getEntry(fat.data(), bits, n));
    for (uint32_t n : {3u, 4u}) {
      setEntry(fat.data(), bits, n, 0x0123456 & mask);
      EXPECT_EQ(getEntry(fat.data(), bits, n), 0x0123456 & mask) << bits << " " << n;
      for (uint32_t m = 0; m < 10; ++m) {
        if (m != 3 && m != 4 && m != n) {
          EXPECT_EQ(getEntry(fat.data(), bits, m), before[m]) << bits << " " << m;
        }
      }
    }
    if (bits == 32) {
      EXPECT_EQ(fat[4 * 3 + 3] & 0xF0, 0xA0) << "the top four bits are kept";
    }
  }
  // FAT12 entries 2 and 3 share byte 4.
  uint8_t fat12[6] = {};
  setEntry(fat12, 12, 2, 0xABC);
  setEntry(fat12, 12, 3, 0x123);
  EXPECT_EQ(fat12[3], 0xBC);
  EXPECT_EQ(fat12[4], 0x3A);
  EXPECT_EQ(fat12[5], 0x12);
  EXPECT_TRUE(isEnd(12, 0xFF8));
  EXPECT_FALSE(isEnd(12, 0xFF7));
  EXPECT_TRUE(isEnd(32, 0x0FFFFFFF));
}

TEST(FatChains, RunsOfContiguousClustersAndDamageFound) {
  Volume v;
  v.bits = 16;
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
  EXPECT_EQ(walkChain(fat.data(), v, 2, 4).clusters, 4u);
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
  EXPECT_EQ(displayName(n), "\xE5X.Y");
  ShortName dot;
  dot.fill(' ');
  dot[0] = dot[1] = '.';
  EXPECT_EQ(displayName(dot), "..");
  std::memcpy(dot.data(), "readme  txt", 11);
  EXPECT_EQ(displayName(dot), "README.TXT");
}

TEST(FatNames, LongNamesAcrossSlots) {
  ShortName alias = *storedName("ALONGF~1.BIN");
  uint8_t sum = nameChecksum(alias);
  // Builds the slots of a name as VFAT stores them, last part first.
  auto slotsOf = [&](const std::u16string& name, std::vector<std::array<uint8_t, 32>>& store) {
    size_t parts = (name.size() + 12) / 13;
    store.assign(parts, {});
    static const int offsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    for (size_t p = 0; p < parts; ++p) {
      auto& s = store[parts - 1 - p];
      s[0] = static_cast<uint8_t>(p + 1) | (p + 1 == parts ? 0x40 : 0);
      s[11] = 0x0F;
      s[13] = sum;
      for (int k = 0; k < 13; ++k) {
        size_t i = p * 13 + k;
        char16_t c = i < name.size() ? name[i] : i == name.size() ? 0 : 0xFFFF;
        s[offsets[k]] = static_cast<uint8_t>(c);
        s[offsets[k] + 1] = static_cast<uint8_t>(c >> 8);
      }
    }
    std::vector<const uint8_t*> out;
    for (auto& s : store) out.push_back(s.data());
    return out;
  };
  std::vector<std::array<uint8_t, 32>> store;
  for (size_t length : {1, 12, 13, 14, 26, 27}) {
    std::u16string name;
    for (size_t i = 0; i < length; ++i) name += static_cast<char16_t>(i == 3 ? u'é' : u'a' + i % 26);
    auto got = longName(slotsOf(name, store), alias);
    ASSERT_TRUE(got) << length;
    EXPECT_EQ(*got, name) << length;
    EXPECT_EQ(toCodePage(*got)->size(), length);
  }
  std::u16string name = u"A long file name.bin";
  auto slots = slotsOf(name, store);
  // A checksum that differs, a gap in the sequence, a missing first mark.
  store[1][13] ^= 1;
  EXPECT_FALSE(longName(slots, alias));
  slots = slotsOf(name, store);
  store[1][0] = 3;
  EXPECT_FALSE(longName(slots, alias));
  slots = slotsOf(name, store);
  store[0][0] &= 0x3F;
  EXPECT_FALSE(longName(slots, alias));
  slots = slotsOf(name, store);
  EXPECT_FALSE(longName({slots[1]}, alias));
  // Code page 437 has é but not 中.
  EXPECT_EQ(*toCodePage(u"café"), "caf\x82");
  EXPECT_FALSE(toCodePage(u"中"));
}
