// The on-disk structures of a FAT volume and of the partition table that
// holds it, as pure functions over bytes: the boot sector, the MBR and its
// chain of logical drives, FAT entries of the three widths, directory
// entries, long-name slots, and a chain read as runs of contiguous
// clusters. Nothing here touches a file; the image drive reads the bytes
// and hands them in, so every rule can be tested and fuzzed on its own.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dos::fat {

// ---- Boot sector ---------------------------------------------------------

// A volume as its boot sector describes it. Offsets are in bytes from the
// volume's first byte.
struct Volume {
  uint32_t bytesPerSector = 0;
  uint32_t sectorsPerCluster = 0;
  uint32_t reservedSectors = 0;
  uint32_t fatCount = 0;
  uint32_t rootEntries = 0;  // FAT12/16; 0 on FAT32
  uint32_t totalSectors = 0;
  uint32_t sectorsPerFat = 0;
  uint32_t rootCluster = 0;   // FAT32
  uint32_t fsInfoSector = 0;  // FAT32; 0 for none
  uint8_t media = 0;
  int bits = 0;           // 12, 16 or 32
  uint32_t clusters = 0;  // data clusters, numbered 2 .. clusters + 1
  // FAT32 with mirroring off: only FAT `activeFat` is read and written.
  bool mirrored = true;
  uint32_t activeFat = 0;

  uint32_t clusterBytes() const { return bytesPerSector * sectorsPerCluster; }
  uint64_t fatBytes() const { return uint64_t{sectorsPerFat} * bytesPerSector; }
  uint64_t fatOffset(uint32_t copy) const {
    return (uint64_t{reservedSectors} + uint64_t{copy} * sectorsPerFat) * bytesPerSector;
  }
  uint64_t rootOffset() const { return fatOffset(fatCount); }
  uint64_t rootBytes() const { return uint64_t{rootEntries} * 32; }
  uint64_t dataOffset() const { return rootOffset() + rootBytes(); }
  uint64_t clusterOffset(uint32_t cluster) const { return dataOffset() + uint64_t{cluster - 2} * clusterBytes(); }
  uint64_t volumeBytes() const { return uint64_t{totalSectors} * bytesPerSector; }
  uint32_t lastCluster() const { return clusters + 1; }
};

// Reads a boot sector (at least its first 512 bytes) of a volume that has
// `available` bytes in the image from the boot sector on. Nothing, with
// `why` saying what is wrong, when it is not a FAT volume.
std::optional<Volume> parseBootSector(const uint8_t* sector, uint64_t available, std::string* why = nullptr);

// The volume of a DOS 1.x floppy, which has no BPB: its geometry is the
// one DOS 2 gives the media byte that starts the FAT (FEh 160K, FCh 180K,
// FFh 320K, FDh 360K). `fat` holds the FAT's first three bytes (the media
// byte, FFh, FFh). Nothing, with `why`, for another media byte or an image
// shorter than the floppy.
std::optional<Volume> parseMediaByte(const uint8_t* fat, uint64_t available, std::string* why = nullptr);

// ---- Partition table -------------------------------------------------------

struct Partition {
  int number = 0;  // 1-4 primary, 5 on the logical drives in table order
  uint8_t type = 0;
  bool active = false;
  uint64_t start = 0;  // in the table's sectors from the start of the image
  uint64_t sectors = 0;
  // Why this extent can hold no volume (it runs past the end of the image,
  // covers the partition table or an extended boot record, overlaps
  // another partition), in words; empty when it can. An extent from
  // sector 0 can only where sector 0 is also a boot sector.
  std::string problem;
};

bool isFatType(uint8_t type);
bool isExtendedType(uint8_t type);

// Reads `count` bytes of the image at byte `at`; false when they lie
// outside the image or cannot be read.
using ImageReader = std::function<bool(uint64_t at, uint8_t* into, size_t count)>;

// The partitions of an MBR (the image's first 512 bytes) whose sector
// numbers count sectors of `unit` bytes, in an image of `imageBytes`:
// nothing when it is no partition table (no signature, a status byte other
// than 00h/80h). Logical drives are read along the extended partition's
// chain through `read`, the chain bounded and kept inside the extended
// partition; every drive the chain holds keeps its number, and those that
// cannot be used say why in `problem`.
std::optional<std::vector<Partition>> readPartitions(const uint8_t* mbr, uint64_t imageBytes, uint32_t unit,
                                                     const ImageReader& read);

// The partition to use without an option: the active FAT partition, else
// the first FAT one in table order.
std::optional<Partition> chooseFatPartition(const std::vector<Partition>& partitions);

// Where the volume lies in an image.
struct Located {
  uint64_t at = 0;  // the byte of its boot sector
  Volume volume;
};

// The sector sizes a partition table's numbers may count in: a disk with
// larger logical sectors keeps its table in those.
inline constexpr uint32_t kSectorUnits[] = {512, 1024, 2048, 4096};

// Finds the volume of an image of `imageBytes` bytes. `offset`: the boot
// sector is there. `partition`: that partition, its table read in each of
// the sector sizes its numbers may count. Neither: a partition that starts
// after sector 0 and holds a boot sector (the active FAT one, else the
// first FAT one), else the image itself when sector 0 is a boot sector or
// the image is a DOS 1.x floppy. Never another volume than the one asked
// for: nothing, with `why` naming what is wrong, when that one cannot be
// used.
std::optional<Located> locateVolume(const ImageReader& read, uint64_t imageBytes, std::optional<int> partition,
                                    std::optional<uint64_t> offset, std::string& why);

// ---- FAT entries -----------------------------------------------------------

inline constexpr uint32_t kFree = 0;

// The bytes entry n covers: [first, first + count).
inline uint64_t entryByte(int bits, uint32_t n) {
  return bits == 12 ? uint64_t{n} * 3 / 2 : uint64_t{n} * static_cast<uint32_t>(bits / 8);
}
inline uint32_t entryWidth(int bits) { return bits == 32 ? 4 : 2; }

// The value of entry n, and writing it (FAT32 keeps the top four bits).
// `fat` must hold the entry's bytes. The read is inline: chains, searches
// and counts make one for every cluster.
inline uint32_t getEntry(const uint8_t* fat, int bits, uint32_t n) {
  const uint8_t* p = fat + entryByte(bits, n);
  uint32_t low = uint32_t{p[0]} | uint32_t{p[1]} << 8;
  switch (bits) {
    case 12: return n & 1 ? low >> 4 : low & 0x0FFF;
    case 16: return low;
    default: return (low | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24) & 0x0FFFFFFF;
  }
}
void setEntry(uint8_t* fat, int bits, uint32_t n, uint32_t value);

uint32_t badMark(int bits);
uint32_t endMark(int bits);  // the value written at a chain's end
bool isEnd(int bits, uint32_t value);

// ---- Chains ------------------------------------------------------------------

// Clusters first .. first + count - 1, contiguous on the volume.
struct Run {
  uint32_t first = 0;
  uint32_t count = 0;
};

struct Chain {
  std::vector<Run> runs;
  uint64_t clusters = 0;
  // The walk met a free or reserved cluster, a bad mark, a value past the
  // last cluster, or went round in a circle.
  bool broken = false;
  // Broken only by a link to a free cluster: the chain's bytes end there,
  // as fsck.fat reads it (the other kinds are clusters that cannot be read).
  bool atFree = false;
};

// The value of a FAT entry as the drive reads it; nothing when the FAT
// cannot be read there.
using EntryReader = std::function<std::optional<uint32_t>(uint32_t cluster)>;

// Follows the chain from `first` through the FAT, stopping after `most`
// clusters (the walk of a file need go no further than its size). A first
// cluster of 0 is an empty chain. The memory a walk takes grows with the
// runs of the chain, never with the volume.
Chain walkChain(const EntryReader& next, const Volume& volume, uint32_t first, uint64_t most = UINT64_MAX);
// The same over a FAT held whole in `fat`.
Chain walkChain(const uint8_t* fat, const Volume& volume, uint32_t first, uint64_t most = UINT64_MAX);

// ---- Directory entries ---------------------------------------------------------

inline constexpr size_t kSlot = 32;
inline constexpr uint8_t kAttrLongName = 0x0F;
inline constexpr uint8_t kSlotFree = 0xE5;
inline constexpr uint8_t kSlotEnd = 0x00;

using ShortName = std::array<uint8_t, 11>;

// The fields of a 32-byte directory entry; the slot's other bytes (creation
// and access stamps, OS/2 fields) are read and written in place by the
// drive and never through this record.
struct DirEntry {
  ShortName name{};
  uint8_t attribute = 0;
  uint8_t caseBits = 0;  // byte 12: 08h lower-case base, 10h lower-case extension
  uint16_t time = 0;
  uint16_t date = 0;
  uint32_t cluster = 0;
  uint32_t size = 0;
};

DirEntry readEntry(const uint8_t* slot, int bits);
// Writes the first cluster (the high word only on FAT32), size and stamp.
void putCluster(uint8_t* slot, int bits, uint32_t cluster);
void putSize(uint8_t* slot, uint32_t size);
void putStamp(uint8_t* slot, uint16_t time, uint16_t date);

// Whether a used slot is a long-name slot, the volume label, or an entry.
inline bool isLongNameSlot(const uint8_t* slot) { return (slot[11] & 0x3F) == kAttrLongName; }
inline bool isLabel(const uint8_t* slot) { return !isLongNameSlot(slot) && (slot[11] & 0x18) == 0x08; }

// The 8.3 form of a stored name as DOS shows it: blanks dropped, a dot
// before a non-blank extension, a leading 05h read as E5h, upper case.
std::string displayName(const ShortName& name);
// The label's 11 bytes without trailing blanks.
std::string labelText(const uint8_t* slot);

// The stored form of a name for a new file in DOS's way: the base and the
// extension cut to 8 and 3 characters and upper-cased, a leading E5h
// stored as 05h. Nothing for a name DOS refuses (an empty base, a second
// dot, a character not allowed in a name).
std::optional<ShortName> storedName(std::string_view name);

// ---- Long names ------------------------------------------------------------------

uint8_t nameChecksum(const ShortName& name);

// The long name made of the slots that stand before an entry (in disk
// order: the last part first), as UCS-2; nothing when they do not form
// the entry's name (sequence numbers not counting down to 1, a checksum
// that differs, a slot out of shape).
std::optional<std::u16string> longName(const std::vector<const uint8_t*>& slots, const ShortName& name);

// A UCS-2 name in code page 437; nothing when code page 437 lacks one of
// its characters.
std::optional<std::string> toCodePage(const std::u16string& name);

}  // namespace dos::fat
