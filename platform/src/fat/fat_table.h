// The FAT of an image drive's volume: its entries, the chains through
// them, allocation and release of clusters, and the commit that writes
// the changed part out to every copy (see fat_drive.h for the order of
// writes this keeps).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "fat/image_bytes.h"
#include "fat/layout.h"

namespace dos::internal {

class FatTable {
 public:
  FatTable(const VolumeBytes& bytes, const fat::Volume& volume) : bytes_(bytes), volume_(volume) {}

  // Reads the FAT afresh (the copy in use), forgetting what was held.
  Outcome load();
  // Whether every copy of the FAT that is kept in step holds what the
  // first one holds.
  bool copiesAgree();

  const uint8_t* bytes() const { return fat_.data(); }
  uint32_t next(uint32_t cluster) const { return fat::getEntry(fat_.data(), volume_.bits, cluster); }
  void setNext(uint32_t cluster, uint32_t value);
  // The chain from `first`; a damaged one is "sector not found".
  Got<fat::Chain> chainOf(uint32_t first) const;
  uint64_t freeClusters();
  // Takes up to `count` free clusters, next-fit from the last one taken,
  // each linked after `last` (0: a new chain) and marked as the end; they
  // join `runs`. The number taken.
  uint64_t allocate(uint64_t count, uint32_t last, std::vector<fat::Run>& runs);
  // Gives back the clusters of `runs` in memory; call only once nothing on
  // the disk points at them, then writeFat().
  void release(const std::vector<fat::Run>& runs);
  // Writes out the changed part of the FAT: one write per copy, copy 1
  // first.
  Outcome writeFat();
  // FAT32's free count and next-free hint in FSInfo: unknown while a run
  // changes the volume, the count and hint once it has written all out.
  Outcome writeFreeCount(bool unknown);

 private:
  const VolumeBytes& bytes_;
  const fat::Volume& volume_;
  bool copiesDiffer_ = false;
  std::vector<uint8_t> fat_;
  size_t dirtyLow_ = SIZE_MAX, dirtyHigh_ = 0;
  std::optional<uint64_t> freeClusters_;
  uint32_t hint_ = 2;
};

}  // namespace dos::internal
