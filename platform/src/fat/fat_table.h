// The FAT of an image drive's volume: its entries, the chains through
// them, allocation and release of clusters, and the commit that writes the
// changed part out to every copy (fat_drive.h gives the order of writes
// this keeps).
//
// The FAT is read where a run needs it, a page of 4 KiB (12 KiB on FAT12,
// whose entries then never straddle two pages) at a time, and cached: the
// clean pages up to a bound, the changed ones until they are written. Each
// page read is compared with the same bytes of the other copies; where
// they differ the table is told to the drive once (it is then
// write-protected), and the first copy is the one read. FAT32's free
// count comes from FSInfo where that is valid, and is counted only when
// asked for and unknown, in one streaming pass.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "fat/image_bytes.h"
#include "fat/layout.h"

namespace dos::internal {

class FatTable {
 public:
  // Told once, with what differs, when the copies of the FAT are found
  // to differ.
  using DamageReport = std::function<void(const std::string& what)>;

  FatTable(const VolumeBytes& bytes, const fat::Volume& volume, DamageReport damaged);
  FatTable(const FatTable&) = delete;
  FatTable& operator=(const FatTable&) = delete;

  // ---- entries and chains -------------------------------------------------

  // The value of entry `cluster`; nothing when the FAT cannot be read there.
  std::optional<uint32_t> entry(uint32_t cluster);
  void setNext(uint32_t cluster, uint32_t value);
  // The chain from `first`, at most `most` clusters of it.
  fat::Chain walk(uint32_t first, uint64_t most = UINT64_MAX);
  // The same for a change: a damaged chain is "sector not found".
  Got<fat::Chain> chainOf(uint32_t first);

  // ---- allocation ---------------------------------------------------------------

  uint64_t freeClusters();
  // Takes up to `count` free clusters, next-fit from the last one taken,
  // each linked after `last` (0: a new chain) and marked as the end; they
  // join `runs`. The number taken.
  uint64_t allocate(uint64_t count, uint32_t last, std::vector<fat::Run>& runs);
  // Gives back the clusters of `runs` in memory; call only once nothing on
  // the disk points at them, then writeFat().
  void release(const std::vector<fat::Run>& runs);

  // ---- commit -----------------------------------------------------------------------

  // Writes out the changed part of the FAT to every copy in use, copy 1
  // first: from the first changed sector to the last in one write per
  // copy (see writeSpread for changes far apart).
  Outcome writeFat();
  // At a run's first change, under the write lock with nothing left to
  // write: FAT32's free count is taken from FSInfo and marked unknown on
  // the disk until the run has written all out.
  Outcome beginChanges();
  // At the end of a run's changes: the free count (when known) and the
  // next-free hint into FSInfo.
  Outcome writeFreeCount();
  // Forgets what was read (another program may have changed the disk);
  // call with nothing left to write.
  void forget();

 private:
  struct Page {
    std::vector<uint8_t> bytes;
    bool dirty = false;
    uint8_t changes = 0;  // kTook, kLinked, kFreed
  };
  static constexpr uint8_t kTook = 1, kLinked = 2, kFreed = 4;
  static constexpr size_t kCleanPagesMost = 256;
  static constexpr uint64_t kOneWriteMost = 1 << 20;
  static constexpr uint64_t kCountChunk = 1 << 20;

  struct FsInfo {
    std::optional<uint32_t> freeCount, nextFree;
  };

  // The page that holds byte `at` of the FAT, read when not held.
  Page* pageAt(uint64_t at);
  // Notes the page last looked up: a chain or a search mostly stays in it.
  Page* remember(uint64_t number, Page* page);
  // Reads FAT bytes from the copy in use and compares them with the other
  // copies.
  Outcome readChecked(uint64_t at, uint8_t* into, size_t count);
  std::optional<FsInfo> readFsInfo();
  // The free count when it is known or FSInfo gives it.
  std::optional<uint64_t> knownFree();
  uint64_t countFree();
  // Writes changes spread over more than kOneWriteMost page by page: the
  // pages that only take clusters first, then those that relink a chain,
  // then those that free clusters, so that each write leaves debris only.
  Outcome writeSpread();
  void markWritten();

  const VolumeBytes& bytes_;
  const fat::Volume& volume_;
  DamageReport damaged_;
  uint64_t pageBytes_;
  std::unordered_map<uint64_t, Page> pages_;  // by page number
  uint64_t lastNumber_ = 0;
  Page* lastPage_ = nullptr;  // in pages_ (its nodes stay put) until erased
  size_t dirtyPages_ = 0;
  uint64_t dirtyLow_ = UINT64_MAX, dirtyHigh_ = 0;  // FAT bytes changed
  Outcome failed_;                                  // a change that could not be made in memory
  bool copiesDiffer_ = false;
  std::vector<uint8_t> other_;
  bool infoRead_ = false;
  std::optional<uint64_t> freeClusters_;
  bool counted_ = false;  // this run has counted the free clusters
  uint32_t hint_ = 2;
};

}  // namespace dos::internal
