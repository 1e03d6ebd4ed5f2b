// The directories of an image drive's volume: their slots as read from the
// disk and where each lies, the long names the slots form, the search for a
// name along a path, and making and freeing entries, each change written
// sector by sector in the order fat_drive.h describes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fat/fat_table.h"
#include "fat/image_bytes.h"
#include "fat/layout.h"

namespace dos::internal {

// A directory's slots as read from the disk, with where each lies.
struct Dir {
  uint32_t cluster = 0;  // 0: the root
  bool fixed = false;    // the fixed root region of FAT12/16
  std::vector<fat::Run> runs;
  std::vector<uint8_t> bytes;
  // The chain goes on past DOS's 65536 entries, which are all that is read.
  bool longer = false;
  // The end marks that the last takeSlot() marked free, [first, second).
  std::pair<size_t, size_t> opened{0, 0};
  size_t slots() const { return bytes.size() / fat::kSlot; }
  uint8_t* slot(size_t i) { return bytes.data() + i * fat::kSlot; }
  const uint8_t* slot(size_t i) const { return bytes.data() + i * fat::kSlot; }
};

// What a path led to.
struct Found {
  Dir dir;           // the directory that holds the entry (the root's own for the root)
  size_t slot = 0;   // the entry's slot in it
  size_t first = 0;  // the first slot of its long name (the slot itself without one)
  fat::DirEntry entry;
  bool exists = false;
  bool root = false;
  Components stored;                // the path as the stored 8.3 names
  std::vector<uint32_t> ancestors;  // the clusters of the directories on the way
  bool isDirectory() const { return root || (entry.attribute & kAttrDirectory); }
};

// One used entry of a directory with the long name its slots form.
struct Scanned {
  size_t slot = 0, first = 0;  // the entry's slot and its long name's first
  fat::DirEntry entry;
  std::string shown;                    // the 8.3 form
  std::optional<std::string> longName;  // in code page 437, when it can hold it
  bool label = false;
};

// The used entries of a directory in disk order, up to its end mark (or,
// with `pastEnd`, also those after it, which fsck.fat counts as files too),
// each with the long name its slots form (long-name slots that do not form
// the name of the entry after them are passed over).
std::vector<Scanned> scan(const Dir& d, int bits, bool pastEnd = false);

// The entry of a directory that a DOS name names: its stored 8.3 name, or
// its long name without regard to case.
std::optional<Scanned> findIn(const Dir& d, std::string_view name, int bits);

// Marks an entry and its long-name slots free in memory.
void markFree(Dir& d, size_t first, size_t slot);

class Directories {
 public:
  Directories(const VolumeBytes& bytes, const fat::Volume& volume, FatTable& table)
      : bytes_(bytes), volume_(volume), table_(table) {}

  // The directory whose first cluster is `cluster` (0: the root).
  Got<Dir> loadDir(uint32_t cluster) const;
  // Where a slot of a directory lies on the volume.
  uint64_t slotAt(const Dir& d, size_t slot) const;
  // Writes the slots first .. last of a directory as they are in memory,
  // one write per sector they cover: the sector that holds `commit` first
  // (the change that counts), then the others, last one first.
  Outcome writeSlots(const Dir& d, size_t first, size_t last, size_t commit) const;
  Outcome writeSlot(const Dir& d, size_t slot) const { return writeSlots(d, slot, slot, slot); }

  Got<Found> resolve(const Components& path) const;

  // A slot for a new entry: the first free one, or one in a cluster the
  // directory grows by (zeroed and linked before it is used). A full fixed
  // root, a directory at DOS's 65536 entries or no free cluster: 5. A slot
  // right after long-name slots is passed over (they would become the new
  // entry's name), and slots past the end mark are made visible only by
  // marking the end mark and those before the slot free: nothing found past
  // the end mark is overwritten. Call writeTaken() to write the entry.
  Got<size_t> takeSlot(Dir& d);
  // Writes the new entry in `slot` and then, when the slot lay past the end
  // mark, the freed end marks before it that make it visible.
  Outcome writeTaken(const Dir& d, size_t slot) const;

  // A new entry's 32 bytes.
  void fillEntry(uint8_t* slot, const fat::ShortName& name, uint8_t attribute, uint32_t cluster) const;

 private:
  const VolumeBytes& bytes_;
  const fat::Volume& volume_;
  FatTable& table_;
};

}  // namespace dos::internal
