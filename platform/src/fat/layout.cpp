/*
 * Turns raw FAT structures into values and back, and finds the volume inside an image.
 * locateVolume drives the search: it decodes the partition table with readPartitions, picks an
 * entry, and hands the bytes there to parseBootSector, or to parseMediaByte for floppies without a
 * usable boot sector. The resulting Volume then bounds walkChain, which follows a file's clusters
 * through the FAT. The remaining functions convert single FAT entries, directory slots and names.
 * No state is kept between calls; the disk is reached only through the reader callbacks, and a
 * refusal is an empty optional, with a reason where the caller asked for one.
 */
#include "fat/layout.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>

#include "dos/drive.h"
#include "platform/cp437.h"

namespace dos::fat {
namespace {

// Built byte by byte, so odd offsets such as 11 and 17 in a boot sector need no alignment and the
// host's byte order does not matter.
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
void put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
  put16(p, v);
  put16(p + 2, v >> 16);
}

// Clearing the lowest set bit leaves 0 only for a power of two; 0 itself would pass that test and
// is excluded first.
bool powerOfTwo(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// Returning nullopt_t lets one helper end functions with different optional types. `why` may be
// null when the caller has no use for the reason.
std::nullopt_t refuse(std::string* why, const char* reason) {
  if (why) *why = reason;
  return std::nullopt;
}

// Characters DOS allows in the stored name of a new file.
bool nameChar(uint8_t c) {
  // The space is refused here although it pads stored names, and so is the dot: storedName skips
  // the separating dot before asking. Bytes from 0x80 up are allowed.
  if (c <= 0x20 || c == 0x7F) return false;
  return std::strchr("\"*+,./:;<=>?[\\]|", c) == nullptr;
}

}  // namespace

// Reads the fields first, then checks each before anything is computed from it: the divisions
// below rely on nonzero sector and cluster sizes. `available` is the room the volume may fill;
// UINT64_MAX in effect switches that check off. `b` must hold a whole 512-byte sector.
std::optional<Volume> parseBootSector(const uint8_t* b, uint64_t available, std::string* why) {
  if (!((b[0] == 0xEB && b[2] == 0x90) || b[0] == 0xE9)) return refuse(why, "no boot sector (no jump at its start)");
  Volume v;
  v.bytesPerSector = le16(b + 11);
  v.sectorsPerCluster = b[13];
  v.reservedSectors = le16(b + 14);
  v.fatCount = b[16];
  v.rootEntries = le16(b + 17);
  uint32_t total16 = le16(b + 19);
  v.media = b[21];
  uint32_t fat16 = le16(b + 22);
  uint32_t total32 = le32(b + 32);
  if (!powerOfTwo(v.bytesPerSector) || v.bytesPerSector < 512 || v.bytesPerSector > 4096) {
    return refuse(why, "bytes per sector not a power of two from 512 to 4096");
  }
  if (!powerOfTwo(v.sectorsPerCluster)) return refuse(why, "sectors per cluster not a power of two");
  if (v.clusterBytes() > 65536) return refuse(why, "clusters larger than 64 KiB");
  if (v.reservedSectors == 0) return refuse(why, "no reserved sectors");
  if (v.fatCount != 1 && v.fatCount != 2) return refuse(why, "neither 1 nor 2 FATs");
  if (v.media != 0xF0 && v.media < 0xF8) return refuse(why, "unknown media byte");
  // The 16-bit count wins when it is set; the 32-bit one serves volumes too large for it.
  v.totalSectors = total16 != 0 ? total16 : total32;
  if (v.totalSectors == 0) return refuse(why, "no sector count");
  if (v.volumeBytes() > available) return refuse(why, "the volume is larger than the image");
  // A 16-bit FAT size of 0 is what marks the FAT32 layout. Only then do the bytes from 36 on hold
  // the fields read here; on FAT12 and FAT16 they mean something else.
  if (fat16 == 0) {
    v.bits = 32;
    v.sectorsPerFat = le32(b + 36);
    uint16_t flags = le16(b + 40);
    // Bit 7 set means that only one FAT is kept current, and the low four bits number it: flags
    // 0x0081 give active FAT 1, which a volume with a single FAT is refused for below.
    v.mirrored = (flags & 0x80) == 0;
    v.activeFat = v.mirrored ? 0 : flags & 0x0F;
    v.rootCluster = le32(b + 44);
    v.fsInfoSector = le16(b + 48);
    // A sector number outside the reserved area would point into the FAT or the data, so it is
    // folded to 0, the boot sector's own number.
    if (v.fsInfoSector == 0xFFFF || v.fsInfoSector >= v.reservedSectors) v.fsInfoSector = 0;
    // A fixed root marks a FAT12 or FAT16 boot sector whose FAT size was
    // lost; only one that says it is FAT32 is that with a fixed root.
    if (v.rootEntries != 0) {
      bool says32 = std::memcmp(b + 82, "FAT32   ", 8) == 0;
      return refuse(why, says32 ? "FAT32 with a fixed root directory" : "a FAT size of 0 sectors");
    }
    if (v.activeFat >= v.fatCount) return refuse(why, "the active FAT does not exist");
  } else {
    v.sectorsPerFat = fat16;
    // The data area starts at a sector boundary after the root, so a root that ends inside a
    // sector has no valid layout. With 512-byte sectors and 32-byte entries, 112 entries fill 7
    // sectors, while 100 are refused.
    if (v.rootEntries == 0 || v.rootBytes() % v.bytesPerSector != 0)
      return refuse(why, "root directory not whole sectors");
  }
  if (v.sectorsPerFat == 0) return refuse(why, "no FAT size");
  // Sectors ahead of the first cluster, in 64 bits because a damaged FAT size could overflow 32. A
  // 1.44 MB floppy has 1 + 2 * 9 + 14 = 33, which leaves 2880 - 33 = 2847 clusters of one sector,
  // hence FAT12.
  uint64_t system =
      uint64_t{v.reservedSectors} + uint64_t{v.fatCount} * v.sectorsPerFat + v.rootBytes() / v.bytesPerSector;
  if (system >= v.totalSectors) return refuse(why, "no room for data");
  uint64_t clusters = (v.totalSectors - system) / v.sectorsPerCluster;
  // FAT12 or FAT16 by the cluster count; a FAT shorter than the sector
  // count implies holds the clusters it can.
  if (fat16 != 0) v.bits = clusters < 4085 ? 12 : 16;
  // How many entries one FAT has room for: 9 sectors of 512 bytes hold 3072 entries of 12 bits.
  // Entries 0 and 1 belong to no cluster, so three are needed for a single cluster, and the count
  // is capped at two less than the entries.
  uint64_t fatEntries = v.fatBytes() * 8 / static_cast<uint32_t>(v.bits);
  if (fatEntries < 3) return refuse(why, "the FAT holds no cluster");
  clusters = std::min(clusters, fatEntries - 2);
  if (clusters == 0) return refuse(why, "no data clusters");
  if (v.bits == 16 && clusters >= 65525) return refuse(why, "too many clusters for FAT16");
  // Clusters are numbered from 2, so this many end at 0x0FFFFFF6, just below the bad-cluster mark;
  // a higher number could not be told from a mark.
  if (clusters > 0x0FFFFFF5) return refuse(why, "too many clusters");
  v.clusters = static_cast<uint32_t>(clusters);
  // Has to come after v.clusters is set, since the last cluster number follows from it.
  if (v.bits == 32 && (v.rootCluster < 2 || v.rootCluster > v.lastCluster()))
    return refuse(why, "the root cluster lies outside the volume");
  return v;
}

// Describes a floppy by the first three bytes of its FAT, for disks whose boot sector carries no
// parameters. The caller reads them from the second sector, where the single reserved sector puts
// the FAT.
std::optional<Volume> parseMediaByte(const uint8_t* fat, uint64_t available, std::string* why) {
  // As DOS 2 knows the floppies of DOS 1.x: 512-byte sectors, one reserved
  // sector, two FATs.
  struct Geometry {
    uint8_t media;
    uint32_t sectors, sectorsPerCluster, sectorsPerFat, rootEntries;
  };
  static constexpr Geometry kGeometries[] = {
      {0xFE, 320, 1, 1, 64},   // 160K: one side, 8 sectors a track
      {0xFC, 360, 1, 2, 64},   // 180K: one side, 9 sectors a track
      {0xFF, 640, 2, 1, 112},  // 320K: two sides, 8 sectors a track
      {0xFD, 720, 2, 2, 112},  // 360K: two sides, 9 sectors a track
  };
  // The first two FAT12 entries take three bytes: the media byte, then 0xFF twice. Testing the
  // fill bytes as well keeps a chance match of one byte from passing as a floppy.
  if (fat[1] != 0xFF || fat[2] != 0xFF) return refuse(why, "no FAT after it");
  const Geometry* g = std::find_if(std::begin(kGeometries), std::end(kGeometries),
                                   [&](const Geometry& x) { return x.media == fat[0]; });
  if (g == std::end(kGeometries)) return refuse(why, "no media byte of a DOS 1.x floppy at the FAT's start");
  Volume v;
  v.bytesPerSector = 512;
  v.sectorsPerCluster = g->sectorsPerCluster;
  v.reservedSectors = 1;
  v.fatCount = 2;
  v.rootEntries = g->rootEntries;
  v.totalSectors = g->sectors;
  v.sectorsPerFat = g->sectorsPerFat;
  v.media = g->media;
  v.bits = 12;
  if (v.volumeBytes() > available) return refuse(why, "the floppy its media byte names is larger than the image");
  // For the 360K floppy: 1 + 2 * 2 + 7 = 12 system sectors, and (720 - 12) / 2 = 354 clusters.
  uint64_t system = v.reservedSectors + v.fatCount * v.sectorsPerFat + v.rootBytes() / v.bytesPerSector;
  v.clusters = static_cast<uint32_t>((v.totalSectors - system) / v.sectorsPerCluster);
  return v;
}

// The second six types are the first six with 0x10 added, the hidden variants. The type only makes
// a partition a candidate; the FAT's width comes from the boot sector.
bool isFatType(uint8_t type) {
  switch (type) {
    case 0x01:
    case 0x04:
    case 0x06:
    case 0x0B:
    case 0x0C:
    case 0x0E:
    case 0x11:
    case 0x14:
    case 0x16:
    case 0x1B:
    case 0x1C:
    case 0x1E: return true;
    default: return false;
  }
}

bool isExtendedType(uint8_t type) { return type == 0x05 || type == 0x0F || type == 0x85; }

namespace {

struct TableEntry {
  uint8_t status, type;
  uint64_t start, sectors;
  bool used() const { return type != 0 && sectors != 0; }
};
// Four 16-byte entries start at byte 446 and end at the signature at 510, so `i` must be 0 to 3.
// The start and length are the sector numbers at bytes 8 and 12; the cylinder-head-sector fields
// are ignored. They are widened to 64 bits so that start + sectors cannot overflow.
TableEntry tableEntry(const uint8_t* sector, int i) {
  const uint8_t* e = sector + 446 + ptrdiff_t{16} * i;
  return {e[0], e[4], le32(e + 8), le32(e + 12)};
}

// Extents are half open: one that ends where the next begins does not overlap it.
bool overlap(const Partition& a, const Partition& b) {
  return a.start < b.start + b.sectors && b.start < a.start + a.sectors;
}

// The first thing that keeps a partition's extent from holding a volume:
// the end of the image, sector 0, an extended boot record, another
// partition (extended ones hold logical drives: those only count for
// primaries).
std::string extentProblem(const Partition& p, uint64_t imageSectors, const std::vector<Partition>& all,
                          const std::vector<uint64_t>& records, bool tableInBootSector) {
  // A whole-disk volume may carry a table of one entry from sector 0 in
  // its own boot sector, as mkfs.fat writes it; any other entry there
  // would hold a volume over the table.
  if (p.start == 0 && !tableInBootSector) return "covers the partition table";
  if (p.start + p.sectors > imageSectors) {
    return "runs past the end of the image (it ends at sector " + std::to_string(p.start + p.sectors) +
           ", the image has " + std::to_string(imageSectors) + ")";
  }
  for (uint64_t r : records) {
    if (r >= p.start && r < p.start + p.sectors)
      return "overlaps the extended boot record at sector " + std::to_string(r);
  }
  for (const auto& q : all) {
    if (q.number == p.number || !overlap(p, q)) continue;
    // A logical drive lies inside an extended partition by design, so that pair is no conflict,
    // whichever of the two is being checked.
    if ((isExtendedType(q.type) && p.number >= 5) || (isExtendedType(p.type) && q.number >= 5)) continue;
    return "overlaps partition " + std::to_string(q.number);
  }
  return {};
}

}  // namespace

// Gives nothing when the sector holds no partition table, and an empty list when the table has no
// used entry. `unit` is the sector size in which the table is taken to count. Partitions with a
// bad extent stay in the list with `problem` set, so that the caller can say why one cannot be
// used.
std::optional<std::vector<Partition>> readPartitions(const uint8_t* mbr, uint64_t imageBytes, uint32_t unit,
                                                     const ImageReader& read) {
  if (mbr[510] != 0x55 || mbr[511] != 0xAA) return std::nullopt;
  const uint64_t imageSectors = imageBytes / unit;
  std::vector<Partition> out;
  for (int i = 0; i < 4; ++i) {
    TableEntry e = tableEntry(mbr, i);
    // The signature also ends ordinary boot sectors, whose code may lie where the table would be.
    // One status byte other than 0x00 or 0x80 rejects the whole table. Numbers follow the slot, so
    // an empty slot leaves a gap.
    if (e.status != 0x00 && e.status != 0x80) return std::nullopt;
    if (e.used()) out.push_back({i + 1, e.type, e.status == 0x80, e.start, e.sectors, {}});
  }
  // The logical drives of the first extended partition: each EBR holds a
  // drive (placed from the EBR) and the next EBR (placed from the
  // extended partition's start). The chain stays inside the partition and
  // visits no EBR twice.
  std::vector<uint64_t> records;
  auto extended = std::find_if(out.begin(), out.end(), [](const Partition& p) { return isExtendedType(p.type); });
  if (extended != out.end() && extended->start != 0) {
    // Copied before the loop, because push_back on `out` may move its elements and leave
    // `extended` dangling.
    const uint64_t base = extended->start, end = extended->start + extended->sectors;
    int number = 5;
    uint8_t sector[512];
    for (uint64_t ebr = base;
         records.size() < 256 && std::find(records.begin(), records.end(), ebr) == records.end();) {
      // A record that cannot be read, or lacks the signature, ends the chain but keeps the drives
      // found so far.
      if (ebr >= imageSectors || !read(ebr * unit, sector, sizeof sector)) break;
      if (sector[510] != 0x55 || sector[511] != 0xAA) break;
      records.push_back(ebr);
      TableEntry drive = tableEntry(sector, 0);
      TableEntry next = tableEntry(sector, 1);
      if (drive.used()) {
        // With the extended partition at 2048, its first record there and a drive start of 63, the
        // drive begins at 2111. A next start of 1000 puts the following record at 2048 + 1000 =
        // 3048. A record without a drive uses up no number.
        Partition p{number++, drive.type, drive.status == 0x80, ebr + drive.start, drive.sectors, {}};
        if (drive.start == 0) p.problem = "covers its extended boot record";
        if (p.problem.empty() && p.start + p.sectors > end) p.problem = "runs past the end of its extended partition";
        out.push_back(p);
      }
      if (!isExtendedType(next.type) || next.sectors == 0 || next.start == 0) break;
      ebr = base + next.start;
      if (ebr >= end) break;
    }
  }
  const bool tableInBootSector = parseBootSector(mbr, imageBytes).has_value();
  // Runs once the list is complete, since overlaps are looked for against each other partition. A
  // problem found along the chain is kept. Extended partitions get no list of records, because
  // they contain their own.
  for (auto& p : out) {
    if (p.problem.empty()) {
      p.problem = extentProblem(p, imageSectors, out, isExtendedType(p.type) ? std::vector<uint64_t>{} : records,
                                tableInBootSector);
    }
  }
  return out;
}

// The first active FAT partition wins, else the first in list order, which puts logical drives
// after primaries. `problem` is not looked at: locateVolume reports it rather than silently taking
// another partition.
std::optional<Partition> chooseFatPartition(const std::vector<Partition>& partitions) {
  for (const auto& p : partitions) {
    if (p.active && isFatType(p.type)) return p;
  }
  for (const auto& p : partitions) {
    if (isFatType(p.type)) return p;
  }
  return std::nullopt;
}

// An explicit offset is final. Otherwise the partition table is tried in each sector size, and
// without `partition` the whole image comes last. `why` has a meaning only when nothing is
// returned, as a failed attempt may fill it before a later one succeeds.
std::optional<Located> locateVolume(const ImageReader& read, uint64_t imageBytes, std::optional<int> partition,
                                    std::optional<uint64_t> offset, std::string& why) {
  uint8_t sector[512];
  // The boot sector at `at` of a volume that may fill `available` bytes,
  // on a disk of `unit`-byte sectors; a DOS 1.x floppy where `floppy`.
  auto bootAt = [&](uint64_t at, uint64_t available, uint32_t unit, bool floppy) -> std::optional<Located> {
    // The first test keeps imageBytes - at from wrapping below zero for an offset past the end.
    if (at >= imageBytes || imageBytes - at < sizeof sector || !read(at, sector, sizeof sector)) {
      why = "no boot sector: the image ends first";
      return std::nullopt;
    }
    available = std::min(available, imageBytes - at);
    if (auto v = parseBootSector(sector, available, &why)) {
      // A volume cannot use sectors smaller than the disk's own, so a 512-byte boot sector is
      // refused when the table is being read in 4096-byte units.
      if (v->bytesPerSector >= unit) return Located{at, *v};
      why = "its sectors of " + std::to_string(v->bytesPerSector) + " bytes are smaller than the disk's";
      return std::nullopt;
    }
    uint8_t fat[3];
    if (floppy && imageBytes - at >= 512 + sizeof fat && read(at + 512, fat, sizeof fat)) {
      // Called without `why`, so that the reason the boot sector was refused for survives when the
      // media byte does not help either.
      if (auto v = parseMediaByte(fat, available)) return Located{at, *v};
    }
    return std::nullopt;
  };
  // Whether a boot sector stands at `at`, whatever the room it has.
  auto bootSectorAt = [&](uint64_t at, uint32_t unit) {
    if (at >= imageBytes || imageBytes - at < sizeof sector || !read(at, sector, sizeof sector)) return false;
    // The size check is left out on purpose: this only tells which sector size the table probably
    // counts in, for the choice of message.
    auto v = parseBootSector(sector, UINT64_MAX);
    return v && v->bytesPerSector >= unit;
  };

  if (offset) return bootAt(*offset, imageBytes, 512, true);
  // Kept apart from `sector`, which the two helpers overwrite while the loop still needs the
  // table.
  uint8_t mbr[512];
  if (imageBytes < sizeof mbr || !read(0, mbr, sizeof mbr)) {
    why = "the image is shorter than one sector";
    return std::nullopt;
  }
  // The chosen partition in each sector size the table may count in. What
  // went wrong is told from the first size whose partition holds a boot
  // sector, else from 512 bytes.
  bool table = false, chosen = false, listsFat = false;
  std::string failed, failedWithBoot;
  std::vector<int> numbers;
  std::string extendedProblem;
  bool sawExtended = false;
  // The table does not say how large its sectors are. A start of 63 means byte 32256 with 512-byte
  // sectors but byte 258048 with 4096-byte ones; the size under which a valid volume turns up is
  // taken.
  for (uint32_t unit : kSectorUnits) {
    auto partitions = readPartitions(mbr, imageBytes, unit, read);
    // Whether a table is there depends on the sector's bytes, not on the unit, so another size
    // would not find one either.
    if (!partitions) break;
    table = true;
    if (unit == 512) {
      for (const auto& q : *partitions) {
        numbers.push_back(q.number);
        // The logical drives are read from the first extended partition.
        if (isExtendedType(q.type) && !sawExtended) {
          sawExtended = true;
          if (!q.problem.empty()) extendedProblem = "partition " + std::to_string(q.number) + " " + q.problem;
        }
      }
    }
    std::optional<Partition> p;
    if (partition) {
      for (const auto& q : *partitions) {
        if (q.number == *partition) p = q;
      }
    } else {
      p = chooseFatPartition(*partitions);
      // Set before a partition at sector 0 is dropped, so that the closing message does not claim
      // that the table lists no FAT partition.
      listsFat = listsFat || p;
      // A table that starts at sector 0 is the one mkfs.fat writes into
      // the boot sector of a whole-disk volume.
      if (p && p->start == 0) p.reset();
    }
    if (!p) continue;
    chosen = true;
    std::string what = "partition " + std::to_string(p->number);
    std::string wrong;
    if (!p->problem.empty()) {
      wrong = what + " " + p->problem;
    } else if (isExtendedType(p->type)) {
      wrong = what + " is an extended partition";
    } else if (auto found = bootAt(p->start * unit, p->sectors * unit, unit, false)) {
      return found;
    } else {
      wrong = what + ": " + why;
    }
    if (failed.empty()) failed = wrong;
    if (failedWithBoot.empty() && bootSectorAt(p->start * unit, unit)) failedWithBoot = wrong;
  }
  if (partition) {
    if (!table || numbers.empty()) {
      why = "no partition table";
      if (parseBootSector(mbr, imageBytes)) why += " (the whole image is the volume: leave out partition=)";
    } else if (!chosen) {
      why = "no partition " + std::to_string(*partition);
      // When the extended partition itself is faulty, that explains a missing logical drive better
      // than the list of numbers does.
      if (*partition >= 5 && !extendedProblem.empty()) {
        why += ": " + extendedProblem;
      } else {
        why += " (the partition table has";
        for (size_t i = 0; i < numbers.size(); ++i) why += (i ? ", " : " ") + std::to_string(numbers[i]);
        why += ")";
      }
    } else {
      why = failedWithBoot.empty() ? failed : failedWithBoot;
    }
    return std::nullopt;
  }
  // Tried even after a chosen partition failed, but then without the media-byte guess, so a disk
  // with a broken partition is not taken for a DOS 1.x floppy. If this fails too, the partition's
  // failure replaces the reason set here.
  if (auto whole = bootAt(0, imageBytes, 512, !chosen)) return whole;
  if (chosen) {
    why = failedWithBoot.empty() ? failed : failedWithBoot;
  } else if (table && !listsFat && !numbers.empty()) {
    why = "no FAT partition in the partition table";
  }
  return std::nullopt;
}

// Changes one entry in place and leaves its neighbours' bits alone. `fat` must hold the bytes the
// entry spans: FAT12 entry 341 lies in bytes 511 and 512, across a sector boundary.
void setEntry(uint8_t* fat, int bits, uint32_t n, uint32_t value) {
  uint8_t* p = fat + entryByte(bits, n);
  switch (bits) {
    case 12:
      // Two 12-bit entries share the middle byte of three. Writing 0xABC to an odd entry puts 0xC
      // in the high half of the first byte and 0xAB in the second; to an even one, 0xBC in the
      // first and 0xA in the low half of the second.
      if (n & 1) {
        p[0] = static_cast<uint8_t>((p[0] & 0x0F) | (value << 4 & 0xF0));
        p[1] = static_cast<uint8_t>(value >> 4);
      } else {
        p[0] = static_cast<uint8_t>(value);
        p[1] = static_cast<uint8_t>((p[1] & 0xF0) | (value >> 8 & 0x0F));
      }
      break;
    case 16: put16(p, value); break;
    // The top four bits of a FAT32 entry are reserved and keep what they held.
    default: put32(p, (le32(p) & 0xF0000000) | (value & 0x0FFFFFFF)); break;
  }
}

uint32_t badMark(int bits) { return bits == 12 ? 0xFF7 : bits == 16 ? 0xFFF7 : 0x0FFFFFF7; }
uint32_t endMark(int bits) { return bits == 12 ? 0xFFF : bits == 16 ? 0xFFFF : 0x0FFFFFFF; }
// End marks are the values above the bad mark, 0xFF8 to 0xFFF for FAT12. A FAT32 value must come
// with its reserved top bits masked off, or they would make it look like an end.
bool isEnd(int bits, uint32_t value) { return value > badMark(bits); }

// Collects the chain as runs of consecutive clusters: 5, 6, 7, 20 become {5, 3} and {20, 1}. A
// first cluster of 0 is an empty file and gives an empty chain that is not broken. When a chain
// breaks, the runs before the break are still returned.
Chain walkChain(const EntryReader& next, const Volume& volume, uint32_t first, uint64_t most) {
  Chain chain;
  if (first == 0) return chain;
  // Each cluster once: a chain that comes back to one is a cycle. The runs
  // before the last are kept by their first cluster to see that.
  std::map<uint32_t, uint32_t> earlier;  // first cluster -> one past the last
  auto seen = [&](uint32_t cluster) {
    if (!chain.runs.empty()) {
      const Run& last = chain.runs.back();
      if (cluster >= last.first && cluster - last.first < last.count) return true;
    }
    // The runs are disjoint, so only the last one starting at or before the cluster can hold it.
    // With 5 to 7 on record and 20 as the next start, cluster 6 finds 20, steps back to 5 and is
    // below its end, 8.
    auto it = earlier.upper_bound(cluster);
    return it != earlier.begin() && cluster < std::prev(it)->second;
  };
  uint32_t cluster = first;
  for (;;) {
    // Checked before `next` is asked, so the reader gets only cluster numbers of the volume.
    if (cluster < 2 || cluster > volume.lastCluster() || seen(cluster)) {
      chain.broken = true;
      return chain;
    }
    // A free cluster is in no chain; one whose link leads nowhere (to a
    // reserved value, a bad mark or past the volume) ends it after its bytes.
    std::optional<uint32_t> link = next(cluster);
    // An unreadable entry and a free one both break the chain, without counting this cluster;
    // atFree tells them apart.
    if (!link || *link == kFree) {
      chain.broken = true;
      chain.atFree = link && *link == kFree;
      return chain;
    }
    if (!chain.runs.empty() && chain.runs.back().first + chain.runs.back().count == cluster) {
      ++chain.runs.back().count;
    } else {
      // A run enters the map only when the next one begins, since its length is not final before
      // that.
      if (!chain.runs.empty()) earlier[chain.runs.back().first] = chain.runs.back().first + chain.runs.back().count;
      chain.runs.push_back({cluster, 1});
    }
    // Reaching the limit ends the walk before the link is judged, so a chain cut off here is not
    // called broken, wherever it leads.
    if (++chain.clusters >= most) return chain;
    if (isEnd(volume.bits, *link)) return chain;
    cluster = *link;
  }
}

Chain walkChain(const uint8_t* fat, const Volume& volume, uint32_t first, uint64_t most) {
  return walkChain([&](uint32_t cluster) -> std::optional<uint32_t> { return getEntry(fat, volume.bits, cluster); },
                   volume, first, most);
}

DirEntry readEntry(const uint8_t* slot, int bits) {
  DirEntry e;
  std::memcpy(e.name.data(), slot, 11);
  e.attribute = slot[11];
  e.caseBits = slot[12];
  e.time = le16(slot + 22);
  e.date = le16(slot + 24);
  // The upper half of the cluster number exists only on FAT32; on the other widths bytes 20 and 21
  // are no part of it, and putCluster leaves them untouched there.
  e.cluster = le16(slot + 26) | (bits == 32 ? uint32_t{le16(slot + 20)} << 16 : 0);
  e.size = le32(slot + 28);
  return e;
}

void putCluster(uint8_t* slot, int bits, uint32_t cluster) {
  put16(slot + 26, cluster);
  if (bits == 32) put16(slot + 20, cluster >> 16);
}
void putSize(uint8_t* slot, uint32_t size) { put32(slot + 28, size); }
void putStamp(uint8_t* slot, uint16_t time, uint16_t date) {
  put16(slot + 22, time);
  put16(slot + 24, date);
}

std::string displayName(const ShortName& name) {
  std::string base(reinterpret_cast<const char*>(name.data()), 8);
  std::string ext(reinterpret_cast<const char*>(name.data()) + 8, 3);
  while (!base.empty() && base.back() == ' ') base.pop_back();
  while (!ext.empty() && ext.back() == ' ') ext.pop_back();
  // A first byte of 0xE5 marks a deleted entry, so a name that really begins with it is stored
  // with 0x05. storedName does the reverse.
  if (!base.empty() && static_cast<uint8_t>(base[0]) == 0x05) base[0] = static_cast<char>(0xE5);
  std::string out = base;
  if (!ext.empty()) out += "." + ext;
  return internal::upperName(out);
}

// The 11 bytes are one text here, with no dot after the eighth; spaces inside are kept and only
// the padding goes.
std::string labelText(const uint8_t* slot) {
  std::string text(reinterpret_cast<const char*>(slot), 11);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// Cuts rather than refuses long parts, as DOS does: "longfilename.text" is stored as LONGFILE and
// TEX. The characters are checked before the cut, so a forbidden one refuses the name even in the
// part that would be dropped.
std::optional<ShortName> storedName(std::string_view name) {
  size_t dot = name.find('.');
  std::string_view base = name.substr(0, dot);
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  // An empty base also turns away "." and "..", and a second dot refuses names like "a.b.c". A
  // single trailing dot is accepted and gives an empty extension.
  if (base.empty() || ext.find('.') != std::string_view::npos) return std::nullopt;
  for (char c : name) {
    if (c != '.' && !nameChar(static_cast<uint8_t>(c))) return std::nullopt;
  }
  std::string upperBase = internal::upperName(base.substr(0, 8));
  std::string upperExt = internal::upperName(ext.substr(0, 3));
  ShortName out;
  out.fill(' ');
  std::memcpy(out.data(), upperBase.data(), upperBase.size());
  std::memcpy(out.data() + 8, upperExt.data(), upperExt.size());
  if (out[0] == 0xE5) out[0] = 0x05;
  return out;
}

// Rotates the sum right by one bit and adds the next byte, modulo 256: a sum of 1 followed by 0x41
// gives 0x80 + 0x41 = 0xC1. It runs over the stored form, padding included.
uint8_t nameChecksum(const ShortName& name) {
  uint8_t sum = 0;
  for (uint8_t b : name) sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + b);
  return sum;
}

// `slots` come in disk order, with the last part of the name first. Three slots must carry the
// sequence bytes 0x43, 0x02, 0x01, and the checksum of the short name ties them to their entry.
// One slot that does not fit discards the whole long name.
std::optional<std::u16string> longName(const std::vector<const uint8_t*>& slots, const ShortName& name) {
  size_t count = slots.size();
  if (count == 0 || count > 20) return std::nullopt;
  uint8_t checksum = nameChecksum(name);
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* s = slots[i];
    uint8_t sequence = static_cast<uint8_t>(count - i);
    uint8_t expected = i == 0 ? static_cast<uint8_t>(sequence | 0x40) : sequence;
    if (s[0] != expected || !isLongNameSlot(s) || s[12] != 0 || s[13] != checksum) return std::nullopt;
  }
  static constexpr int kOffsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
  std::u16string out;
  for (size_t i = count; i-- > 0;) {
    for (int offset : kOffsets) {
      char16_t c = le16(slots[i] + offset);
      // A zero ends the name, so the filler behind it is never read. A name that fills its slots
      // exactly has no zero and leaves by the return after the loops.
      if (c == 0) return out.empty() ? std::nullopt : std::optional<std::u16string>(out);
      out += c;
    }
  }
  return out;
}

// One character without a code page byte refuses the whole name instead of being replaced, so two
// different names cannot become the same one. Surrogates are refused first, as a lone half is no
// character.
std::optional<std::string> toCodePage(const std::u16string& name) {
  std::string out;
  for (char16_t c : name) {
    if (c < 0x20 || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
    if (c < 0x80) {
      out += static_cast<char>(c);
      continue;
    }
    auto byte = cp437::fromUtf8(cp437::utf8Of(c));
    if (!byte) return std::nullopt;
    out += *byte;
  }
  return out;
}

}  // namespace dos::fat
