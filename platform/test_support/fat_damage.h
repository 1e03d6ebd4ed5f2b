// Damaged disk images made by hand: a volume that mkfs.fat made and mtools
// filled, then poked where the FAT, a directory entry or a boot sector says
// what old disks say after a crash, a bad repair or a hand edit. The
// structures are read and written here on their own terms (not through the
// drive under test), so the damage is what the bytes say.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fat_images.h"

namespace fattest {

// The FAT copies, the root directory and the data clusters of one volume,
// for reading and poking by hand.
class Poker {
 public:
  explicit Poker(const Image& image) : base_(image.offset) {
    fd_ = ::open(image.path.c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(fd_, 0) << image.path;
    uint8_t b[512] = {};
    readAt(0, b, sizeof b);
    sectorBytes_ = le16(b + 11);
    clusterBytes_ = sectorBytes_ * b[13];
    reserved_ = le16(b + 14);
    fats_ = b[16];
    rootEntries_ = le16(b + 17);
    uint32_t total = le16(b + 19) != 0 ? le16(b + 19) : le32(b + 32);
    fatSectors_ = le16(b + 22) != 0 ? le16(b + 22) : le32(b + 36);
    rootCluster_ = le16(b + 22) == 0 ? le32(b + 44) : 0;
    uint64_t system = reserved_ + uint64_t{fats_} * fatSectors_ + rootEntries_ * 32 / sectorBytes_;
    clusters_ = static_cast<uint32_t>((total - system) / b[13]);
    bits_ = rootCluster_ != 0 ? 32 : clusters_ < 4085 ? 12 : 16;
  }
  ~Poker() { ::close(fd_); }
  Poker(const Poker&) = delete;
  Poker& operator=(const Poker&) = delete;

  int bits() const { return bits_; }
  uint32_t clusterBytes() const { return clusterBytes_; }
  uint32_t lastCluster() const { return clusters_ + 1; }
  uint32_t endMark() const { return bits_ == 12 ? 0xFFF : bits_ == 16 ? 0xFFFF : 0x0FFFFFFF; }
  uint32_t badMark() const { return bits_ == 12 ? 0xFF7 : bits_ == 16 ? 0xFFF7 : 0x0FFFFFF7; }
  uint64_t fatAt(uint32_t copy) const { return (uint64_t{reserved_} + uint64_t{copy} * fatSectors_) * sectorBytes_; }
  uint64_t fatBytes() const { return uint64_t{fatSectors_} * sectorBytes_; }
  uint64_t dataAt() const { return fatAt(fats_) + uint64_t{rootEntries_} * 32; }
  uint64_t clusterAt(uint32_t cluster) const { return dataAt() + uint64_t{cluster - 2} * clusterBytes_; }
  // The volume's bytes before its first data cluster: boot sector, FATs,
  // fixed root.
  uint64_t systemBytes() const { return dataAt(); }

  // Entry n of a FAT copy, and setting it in one copy or in all.
  uint32_t next(uint32_t n, uint32_t copy = 0) const {
    uint8_t p[4] = {};
    readAt(fatAt(copy) + entryByte(n), p, bits_ == 32 ? 4 : 2);
    if (bits_ == 12) return n & 1 ? le16(p) >> 4 : le16(p) & 0xFFF;
    return bits_ == 16 ? le16(p) : le32(p) & 0x0FFFFFFF;
  }
  void link(uint32_t n, uint32_t value) {
    for (uint32_t copy = 0; copy < fats_; ++copy) linkIn(copy, n, value);
  }
  void linkIn(uint32_t copy, uint32_t n, uint32_t value) {
    uint8_t p[4] = {};
    uint64_t at = fatAt(copy) + entryByte(n);
    readAt(at, p, bits_ == 32 ? 4 : 2);
    if (bits_ == 12) {
      uint16_t w = le16(p);
      w = n & 1 ? static_cast<uint16_t>((w & 0x000F) | value << 4) : static_cast<uint16_t>((w & 0xF000) | value);
      put16(p, w);
    } else if (bits_ == 16) {
      put16(p, value);
    } else {
      put32(p, (le32(p) & 0xF0000000) | value);
    }
    writeAt(at, p, bits_ == 32 ? 4 : 2);
  }
  // Sets a whole range of links in every copy in one write each: clusters
  // first .. first + count - 1 in a row, the last one the end.
  void chainRun(uint32_t first, uint32_t count) {
    EXPECT_EQ(bits_, 32);
    std::vector<uint8_t> bytes(uint64_t{count} * 4);
    for (uint32_t i = 0; i < count; ++i)
      put32(bytes.data() + uint64_t{i} * 4, i + 1 == count ? endMark() : first + i + 1);
    for (uint32_t copy = 0; copy < fats_; ++copy) writeAt(fatAt(copy) + entryByte(first), bytes.data(), bytes.size());
  }
  // A free cluster past every used one.
  uint32_t freeCluster() const {
    for (uint32_t c = lastCluster(); c >= 2; --c) {
      if (next(c) == 0) return c;
    }
    ADD_FAILURE() << "no free cluster";
    return 0;
  }

  // The root's slots: the fixed region, or the first cluster of a FAT32
  // root.
  uint32_t rootSlots() const { return rootCluster_ != 0 ? clusterBytes_ / 32 : rootEntries_; }
  uint64_t rootSlotAt(uint32_t slot) const {
    return (rootCluster_ != 0 ? clusterAt(rootCluster_) : fatAt(fats_)) + uint64_t{slot} * 32;
  }
  std::array<uint8_t, 32> slot(uint32_t i) const {
    std::array<uint8_t, 32> s{};
    readAt(rootSlotAt(i), s.data(), s.size());
    return s;
  }
  void putSlot(uint32_t i, const std::array<uint8_t, 32>& s) { writeAt(rootSlotAt(i), s.data(), s.size()); }
  // The slot of a root entry by its stored 11-byte name ("COMMAND COM").
  uint32_t slotOf(const std::string& stored) const {
    for (uint32_t i = 0; i < rootSlots(); ++i) {
      auto s = slot(i);
      if (std::memcmp(s.data(), stored.data(), 11) == 0 && (s[11] & 0x0F) != 0x0F) return i;
    }
    ADD_FAILURE() << "no entry " << stored;
    return 0;
  }

  // A root entry's first cluster and size, read and set.
  uint32_t firstCluster(const std::string& stored) const {
    auto s = slot(slotOf(stored));
    return le16(s.data() + 26) | (bits_ == 32 ? uint32_t{le16(s.data() + 20)} << 16 : 0);
  }
  void setFirstCluster(const std::string& stored, uint32_t cluster) {
    uint32_t i = slotOf(stored);
    auto s = slot(i);
    put16(s.data() + 26, cluster);
    if (bits_ == 32) put16(s.data() + 20, cluster >> 16);
    putSlot(i, s);
  }
  uint32_t size(const std::string& stored) const { return le32(slot(slotOf(stored)).data() + 28); }
  void setSize(const std::string& stored, uint32_t size) {
    uint32_t i = slotOf(stored);
    auto s = slot(i);
    put32(s.data() + 28, size);
    putSlot(i, s);
  }
  // The clusters of a root entry's chain by the first FAT, up to its end
  // mark (bounded by the volume's clusters).
  std::vector<uint32_t> chain(const std::string& stored) const {
    std::vector<uint32_t> out;
    for (uint32_t c = firstCluster(stored); c >= 2 && c <= lastCluster() && out.size() <= clusters_; c = next(c))
      out.push_back(c);
    return out;
  }

  void readAt(uint64_t at, void* into, size_t count) const {
    EXPECT_EQ(::pread(fd_, into, count, static_cast<off_t>(base_ + at)), static_cast<ssize_t>(count));
  }
  void writeAt(uint64_t at, const void* bytes, size_t count) {
    EXPECT_EQ(::pwrite(fd_, bytes, count, static_cast<off_t>(base_ + at)), static_cast<ssize_t>(count));
  }

  static uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
  static uint32_t le32(const uint8_t* p) { return le16(p) | uint32_t{le16(p + 2)} << 16; }
  static void put16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
  }
  static void put32(uint8_t* p, uint32_t v) {
    put16(p, v);
    put16(p + 2, v >> 16);
  }

 private:
  uint64_t entryByte(uint32_t n) const { return bits_ == 12 ? uint64_t{n} * 3 / 2 : uint64_t{n} * (bits_ / 8); }

  int fd_ = -1;
  uint64_t base_;
  uint32_t sectorBytes_ = 512, clusterBytes_ = 512, reserved_ = 1, fats_ = 2, rootEntries_ = 0;
  uint32_t fatSectors_ = 0, rootCluster_ = 0, clusters_ = 0;
  int bits_ = 12;
};

// The kinds of damage the tests make, each on a volume that holds
// COMMAND.COM of 50 clusters or more and LIST.TXT and SENTRAX.OFI of one
// cluster each, all in the root.
enum class Harm {
  CrossLinked,      // LIST.TXT's chain is COMMAND.COM's last cluster
  DataFileCrossed,  // SENTRAX.OFI's chain is COMMAND.COM's last cluster
  Loop,             // COMMAND.COM's last cluster leads back to its first
  EndsEarly,        // COMMAND.COM's chain ends after 20 clusters
  IntoFree,         // COMMAND.COM's chain runs into a free cluster after 20
  SizePastChain,    // COMMAND.COM's size says 10 MB more than its chain
  HugeSize,         // COMMAND.COM's size says 4 GiB - 1
  BadCluster,       // COMMAND.COM's 21st cluster is marked bad
  OutOfVolume,      // COMMAND.COM's 20th cluster links past the last cluster
  FirstCopyBad,     // the first FAT shows COMMAND.COM's last cluster free
  SecondCopyBad,    // the second FAT does
};

struct HarmInfo {
  Harm harm;
  const char* name;
  // Whether a read of COMMAND.COM meets the damage, and how: the chain is
  // shorter than the size (the read ends there) or broken (the read fails).
  enum { Whole, Cut, Broken } reading;
};

inline const std::vector<HarmInfo>& harms() {
  static const std::vector<HarmInfo> all = {
      {Harm::CrossLinked, "cross-linked", HarmInfo::Whole},
      {Harm::DataFileCrossed, "data file cross-linked", HarmInfo::Whole},
      {Harm::Loop, "loop", HarmInfo::Whole},
      {Harm::EndsEarly, "ends early", HarmInfo::Cut},
      {Harm::IntoFree, "runs into a free cluster", HarmInfo::Cut},
      {Harm::SizePastChain, "size past the chain", HarmInfo::Cut},
      {Harm::HugeSize, "size of 4 GiB", HarmInfo::Cut},
      {Harm::BadCluster, "bad cluster", HarmInfo::Broken},
      {Harm::OutOfVolume, "link out of the volume", HarmInfo::Broken},
      {Harm::FirstCopyBad, "first FAT copy bad", HarmInfo::Cut},
      {Harm::SecondCopyBad, "second FAT copy bad", HarmInfo::Whole},
  };
  return all;
}

// Does the damage to the volume.
inline void harm(const Image& image, Harm what) {
  Poker p(image);
  const std::string command = "COMMAND COM";
  auto chain = p.chain(command);
  EXPECT_GE(chain.size(), 40u);
  uint32_t last = chain.back();
  switch (what) {
    case Harm::CrossLinked: p.setFirstCluster("LIST    TXT", last); break;
    case Harm::DataFileCrossed: p.setFirstCluster("SENTRAX OFI", last); break;
    case Harm::Loop: p.link(last, chain.front()); break;
    case Harm::EndsEarly: p.link(chain[19], p.endMark()); break;
    case Harm::IntoFree: p.link(chain[19], p.freeCluster()); break;
    case Harm::SizePastChain: p.setSize(command, p.size(command) + 10'000'000); break;
    case Harm::HugeSize: p.setSize(command, 0xFFFFFFFF); break;
    case Harm::BadCluster: p.link(chain[20], p.badMark()); break;
    case Harm::OutOfVolume: p.link(chain[19], p.lastCluster() + 5); break;
    case Harm::FirstCopyBad: p.linkIn(0, last, 0); break;
    case Harm::SecondCopyBad: p.linkIn(1, last, 0); break;
  }
}

// Moves the last root entry one slot on, leaving an end mark before it: an
// entry past the end mark, which fsck.fat still counts as a file and a scan
// that stops at the end mark does not see.
inline void hideAfterEndMark(const Image& image, const std::string& stored) {
  Poker p(image);
  uint32_t from = p.slotOf(stored);
  auto s = p.slot(from);
  EXPECT_EQ(p.slot(from + 1)[0], 0) << "the entry must be the last one";
  p.putSlot(from + 1, s);
  p.putSlot(from, {});
}

// Leaves the long-name slots of a root entry without their entry: the
// short entry (which must own no cluster) is marked free (E5h) or made an
// end mark (00h), the long-name slots before it stay.
inline void orphanLongName(const Image& image, const std::string& stored, uint8_t mark) {
  Poker p(image);
  uint32_t at = p.slotOf(stored);
  EXPECT_EQ(p.firstCluster(stored), 0u);
  auto s = p.slot(at);
  if (mark == 0) s = {};
  s[0] = mark;
  p.putSlot(at, s);
}

// Fills a one-cluster directory of the root, which must be the last chain
// on the volume, after its "." and ".." with `slots` entries of empty files
// F0000000 ..., in clusters linked after its own.
inline void lengthenDirectory(const Image& image, const std::string& stored, uint32_t slots) {
  Poker p(image);
  uint32_t first = p.firstCluster(stored);
  EXPECT_EQ(p.chain(stored).size(), 1u);
  uint32_t perCluster = p.clusterBytes() / 32;
  uint32_t clusters = (2 + slots + perCluster - 1) / perCluster;
  EXPECT_EQ(p.next(first + 1), 0u);
  std::vector<uint8_t> bytes(uint64_t{clusters} * p.clusterBytes(), 0);
  p.readAt(p.clusterAt(first), bytes.data(), 64);
  for (uint32_t i = 0; i < slots; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "F%07u   ", i % 10000000);
    std::memcpy(bytes.data() + uint64_t{i + 2} * 32, name, 11);
    bytes[uint64_t{i + 2} * 32 + 11] = 0x20;
  }
  // The first cluster, then the others from the one after it on.
  p.writeAt(p.clusterAt(first), bytes.data(), p.clusterBytes());
  p.writeAt(p.clusterAt(first + 1), bytes.data() + p.clusterBytes(), bytes.size() - p.clusterBytes());
  for (uint32_t i = 0; i + 1 < clusters; ++i)
    p.link(i == 0 ? first : first + i, i + 2 == clusters ? p.endMark() : first + i + 1);
  if (clusters > 1) p.link(first, first + 1);
}

// A FAT32 volume whose root directory's chain runs through `clusters`
// clusters (its first cluster, then a run of free ones after every used
// one); the volume must have room for them.
inline void lengthenRoot(const Image& image, uint32_t clusters) {
  Poker p(image);
  uint8_t boot[512];
  p.readAt(0, boot, sizeof boot);
  uint32_t root = Poker::le32(boot + 44);
  uint32_t after = root;
  while (p.next(after + 1) != 0) ++after;
  p.link(root, after + 1);
  p.chainRun(after + 1, clusters - 1);
}

// A copy of a FAT32 volume whose boot sector declares FATs of
// `sectorsPerFat` sectors each, far more than its clusters need: each FAT
// copy's bytes at the start of the larger FAT, the data after them. The
// image is sparse.
inline void bloatFat(const Image& from, const fs::path& to, uint32_t sectorsPerFat) {
  Poker p(from);
  uint8_t boot[512];
  p.readAt(0, boot, sizeof boot);
  uint32_t sector = Poker::le16(boot + 11), reserved = Poker::le16(boot + 14), fats = boot[16];
  uint32_t oldFat = Poker::le32(boot + 36), total = Poker::le32(boot + 32);
  uint64_t dataSectors = total - reserved - uint64_t{fats} * oldFat;
  fs::remove(to);
  writeFile(to, "");
  int fd = ::open(to.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  uint64_t newTotal = reserved + uint64_t{fats} * sectorsPerFat + dataSectors;
  ASSERT_LE(newTotal, 0xFFFFFFFFu);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(newTotal * sector)), 0);
  std::vector<uint8_t> bytes(uint64_t{reserved} * sector);
  p.readAt(0, bytes.data(), bytes.size());
  for (uint64_t at : {uint64_t{0}, uint64_t{6} * sector}) {
    Poker::put32(bytes.data() + at + 36, sectorsPerFat);
    Poker::put32(bytes.data() + at + 32, static_cast<uint32_t>(newTotal));
  }
  auto put = [&](uint64_t at, const std::vector<uint8_t>& b) {
    ASSERT_EQ(::pwrite(fd, b.data(), b.size(), static_cast<off_t>(at)), static_cast<ssize_t>(b.size()));
  };
  put(0, bytes);
  bytes.assign(uint64_t{oldFat} * sector, 0);
  for (uint32_t copy = 0; copy < fats; ++copy) {
    p.readAt(p.fatAt(copy), bytes.data(), bytes.size());
    put((reserved + uint64_t{copy} * sectorsPerFat) * sector, bytes);
  }
  bytes.assign(dataSectors * sector, 0);
  p.readAt(p.dataAt(), bytes.data(), bytes.size());
  put((reserved + uint64_t{fats} * sectorsPerFat) * sector, bytes);
  ::close(fd);
}

}  // namespace fattest
