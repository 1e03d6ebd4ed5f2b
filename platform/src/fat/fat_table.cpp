/*
 * Caches the FAT as fixed-size pages, changes entries in those pages in memory, and writes the
 * changes to the disk only when asked. Lookups go through pageAt, whose readChecked compares the
 * FAT's copies as it reads; changes go through setNext, which marks the page dirty and widens one
 * dirty byte range. allocate and release are built on setNext, and writeFat turns the dirty range
 * into disk writes. A change that fails in memory is held in failed_ and surfaces at writeFat. A
 * run of changes goes beginChanges, then changes and writeFat, then writeFreeCount.
 */
#include "fat/fat_table.h"

#include <algorithm>
#include <cstring>

namespace dos::internal {

using fat::Run;

namespace {

uint32_t le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
void put32(uint8_t* p, uint32_t value) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

// Both references are kept, not copied, so the bytes and the volume must outlive the table. A 12
// KiB page holds exactly 8192 entries of 12 bits.
FatTable::FatTable(const VolumeBytes& bytes, const fat::Volume& volume, DamageReport damaged)
    : bytes_(bytes), volume_(volume), damaged_(std::move(damaged)), pageBytes_(volume.bits == 12 ? 3 * 4096 : 4096) {}

// ---- pages -----------------------------------------------------------------------

Outcome FatTable::readChecked(uint64_t at, uint8_t* into, size_t count) {
  if (Outcome o = bytes_.read(volume_.fatOffset(volume_.activeFat) + at, into, count); !o.ok()) return o;
  // Without mirroring the other copies need not match. After the first difference there is nothing
  // more to find out, so the comparing stops.
  if (!volume_.mirrored || copiesDiffer_) return {};
  for (uint32_t copy = 0; copy < volume_.fatCount; ++copy) {
    if (copy == volume_.activeFat) continue;
    other_.resize(count);
    // A copy that cannot be read counts as differing, placed at the start of the request.
    bool same = bytes_.read(volume_.fatOffset(copy) + at, other_.data(), count).ok();
    // memcmp settles the usual case of equal copies; the place of a
    // difference is looked for only when there is one.
    if (same && std::memcmp(into, other_.data(), count) == 0) continue;
    size_t differs = same ? static_cast<size_t>(std::mismatch(into, into + count, other_.data()).first - into) : 0;
    copiesDiffer_ = true;
    uint64_t sector = (at + differs) / volume_.bytesPerSector;
    damaged_("the copies of the FAT differ (FAT sector " + std::to_string(sector) + ")");
    break;
  }
  return {};
}

// The pointer holds only until a later call that misses, which may evict clean pages; null means
// the page could not be read. A failed read is not cached, so the next call tries the disk again.
FatTable::Page* FatTable::pageAt(uint64_t at) {
  uint64_t number = at / pageBytes_;
  if (lastPage_ && lastNumber_ == number) return lastPage_;
  if (auto it = pages_.find(number); it != pages_.end()) return remember(number, &it->second);
  // Past the bound all clean pages go at once. Dirty pages stay, since they hold the only copy of
  // their changes, and lastPage_ is cleared first because it may point at an erased page.
  if (pages_.size() - dirtyPages_ >= kCleanPagesMost) {
    lastPage_ = nullptr;
    for (auto it = pages_.begin(); it != pages_.end();) it = it->second.dirty ? std::next(it) : pages_.erase(it);
  }
  uint64_t start = number * pageBytes_;
  Page page;
  // The FAT's last page is cut short where the FAT ends.
  page.bytes.resize(std::min(pageBytes_, volume_.fatBytes() - start));
  if (!readChecked(start, page.bytes.data(), page.bytes.size()).ok()) return nullptr;
  return remember(number, &pages_.emplace(number, std::move(page)).first->second);
}

FatTable::Page* FatTable::remember(uint64_t number, Page* page) {
  lastNumber_ = number;
  lastPage_ = page;
  return page;
}

// ---- entries and chains -------------------------------------------------------------

std::optional<uint32_t> FatTable::entry(uint32_t cluster) {
  uint64_t at = fat::entryByte(volume_.bits, cluster);
  if (at + fat::entryWidth(volume_.bits) > volume_.fatBytes()) return std::nullopt;
  Page* page = pageAt(at);
  if (!page) return std::nullopt;
  // The page as if it were the FAT from its first byte: the entry's place
  // in it is that of an entry as many entries on.
  uint64_t start = at / pageBytes_ * pageBytes_;
  // On FAT16, cluster 5000 lies at byte 10000, in the page starting at 8192; that page begins with
  // entry 8192 * 8 / 16 = 4096, so the entry is number 904 within it.
  uint32_t within = static_cast<uint32_t>(cluster - start * 8 / static_cast<uint32_t>(volume_.bits));
  return fat::getEntry(page->bytes.data(), volume_.bits, within);
}

// Returns nothing: a failure is kept in failed_, the first one winning, and makes writeFat refuse
// to write until beginChanges or forget clears it.
void FatTable::setNext(uint32_t cluster, uint32_t value) {
  std::optional<uint32_t> old = entry(cluster);
  uint64_t at = fat::entryByte(volume_.bits, cluster);
  Page* page = old ? pageAt(at) : nullptr;
  if (!page) {
    if (failed_.ok()) failed_ = Outcome::crit(kCritSectorNotFound, true);
    return;
  }
  uint64_t start = at / pageBytes_ * pageBytes_;
  uint32_t within = static_cast<uint32_t>(cluster - start * 8 / static_cast<uint32_t>(volume_.bits));
  fat::setEntry(page->bytes.data(), volume_.bits, within, value);
  // The kind of change comes from the old and new values: free to used is kTook, used to free is
  // kFreed, used to another used value is kLinked. The kinds add up over a page's changes, and
  // writeSpread orders pages by them.
  page->changes |= *old == fat::kFree ? (value == fat::kFree ? 0 : kTook) : (value == fat::kFree ? kFreed : kLinked);
  if (!page->dirty) ++dirtyPages_;
  page->dirty = true;
  dirtyLow_ = std::min(dirtyLow_, at);
  dirtyHigh_ = std::max<uint64_t>(dirtyHigh_, at + fat::entryWidth(volume_.bits));
}

// Reads through entry, so the chain includes changes not yet written.
fat::Chain FatTable::walk(uint32_t first, uint64_t most) {
  return fat::walkChain([&](uint32_t cluster) { return entry(cluster); }, volume_, first, most);
}

Got<fat::Chain> FatTable::chainOf(uint32_t first) {
  fat::Chain chain = walk(first);
  if (chain.broken) return Outcome::crit(kCritSectorNotFound, true);
  return chain;
}

// ---- the free count ---------------------------------------------------------------------

std::optional<FatTable::FsInfo> FatTable::readFsInfo() {
  if (volume_.bits != 32 || volume_.fsInfoSector == 0) return std::nullopt;
  uint8_t info[512];
  if (!bytes_.read(uint64_t{volume_.fsInfoSector} * volume_.bytesPerSector, info, sizeof info).ok())
    return std::nullopt;
  if (le32(info) != 0x41615252 || le32(info + 484) != 0x61417272 || le32(info + 508) != 0xAA550000) return std::nullopt;
  FsInfo out;
  // A count above the number of clusters is ignored, which also drops the 0xFFFFFFFF that
  // beginChanges writes for unknown.
  if (uint32_t count = le32(info + 488); count <= volume_.clusters) out.freeCount = count;
  if (uint32_t next = le32(info + 492); next >= 2 && next <= volume_.lastCluster()) out.nextFree = next;
  return out;
}

std::optional<uint64_t> FatTable::knownFree() {
  // infoRead_ limits this to one try, so a volume without a usable count is not read again at each
  // call.
  if (!freeClusters_ && !infoRead_) {
    infoRead_ = true;
    if (auto info = readFsInfo()) freeClusters_ = info->freeCount;
  }
  return freeClusters_;
}

uint64_t FatTable::freeClusters() {
  if (!knownFree()) {
    freeClusters_ = countFree();
    counted_ = true;
  }
  return *freeClusters_;
}

uint64_t FatTable::countFree() {
  uint64_t count = 0;
  // FAT12's entries lie in one page.
  if (volume_.bits == 12) {
    const Page* page = pageAt(0);
    if (!page) return 0;  // unreadable: counted as taken
    for (uint32_t c = 2; c <= volume_.lastCluster() && fat::entryByte(12, c) + 2 <= page->bytes.size(); ++c) {
      count += fat::getEntry(page->bytes.data(), 12, c) == fat::kFree;
    }
    return count;
  }
  uint32_t width = fat::entryWidth(volume_.bits);
  // Stops after the last cluster's entry, as the FAT may be longer than its clusters need.
  uint64_t end = std::min(volume_.fatBytes(), uint64_t{volume_.lastCluster() + 1} * width);
  // Reads past the page cache, so a full count does not push out held pages.
  std::vector<uint8_t> chunk;
  for (uint64_t at = 0; at < end; at += kCountChunk) {
    size_t n = static_cast<size_t>(std::min(kCountChunk, end - at));
    chunk.resize(n);
    if (!readChecked(at, chunk.data(), n).ok()) continue;  // unreadable: counted as taken
    // What this run changed and has not written yet.
    for (const auto& [number, page] : pages_) {
      uint64_t start = number * pageBytes_;
      // Only dirty pages that overlap the chunk matter; clean ones match what was just read.
      if (!page.dirty || start + page.bytes.size() <= at || start >= at + n) continue;
      uint64_t from = std::max(start, at), to = std::min(start + page.bytes.size(), at + n);
      std::memcpy(chunk.data() + (from - at), page.bytes.data() + (from - start), to - from);
    }
    // Entries 0 and 1 stand for no cluster and are skipped in the first chunk. The chunk size is a
    // multiple of both widths, so no entry is split between chunks.
    for (size_t i = at == 0 ? 2 * width : 0; i + width <= n; i += width) {
      // The top four bits of a FAT32 entry are not part of its value.
      uint32_t value = width == 2 ? uint32_t{chunk[i]} | uint32_t{chunk[i + 1]} << 8 : le32(&chunk[i]) & 0x0FFFFFFF;
      count += value == fat::kFree;
    }
  }
  return count;
}

// ---- allocation -----------------------------------------------------------------------------

uint64_t FatTable::allocate(uint64_t count, uint32_t last, std::vector<Run>& runs) {
  // Without a count, the search itself finds that the disk is full.
  if (knownFree()) count = std::min(count, *freeClusters_);
  uint64_t taken = 0;
  uint32_t cluster = hint_ < 2 || hint_ > volume_.lastCluster() ? 2 : hint_;
  // Looks at each cluster at most once, wrapping from the last to 2. With a count of 3, hint_ at 7
  // and only 8 in use, it takes 7, 9 and 10, adds runs {7, 1} and {9, 2}, and leaves hint_ at 11.
  for (uint64_t looked = 0; taken < count && looked < volume_.clusters; ++looked) {
    // An unreadable entry gives no value, which is unequal to kFree, so it is passed over.
    if (entry(cluster) == fat::kFree) {
      setNext(cluster, fat::endMark(volume_.bits));
      if (last != 0) setNext(last, cluster);
      if (!runs.empty() && runs.back().first + runs.back().count == cluster) {
        ++runs.back().count;
      } else {
        runs.push_back({cluster, 1});
      }
      last = cluster;
      ++taken;
    }
    cluster = cluster == volume_.lastCluster() ? 2 : cluster + 1;
  }
  hint_ = cluster;
  // Held at zero, as the count is unsigned.
  if (freeClusters_) *freeClusters_ -= std::min<uint64_t>(taken, *freeClusters_);
  return taken;
}

// hint_ stays where it is, so freed clusters are reused only once the search comes round to them.
void FatTable::release(const std::vector<Run>& runs) {
  for (const auto& r : runs) {
    for (uint32_t i = 0; i < r.count; ++i) setNext(r.first + i, fat::kFree);
    if (freeClusters_) *freeClusters_ += r.count;
  }
}

// ---- commit ------------------------------------------------------------------------------------

Outcome FatTable::writeFat() {
  if (!failed_.ok()) return failed_;
  if (dirtyLow_ >= dirtyHigh_) return {};
  // A volume whose copies differ gets nothing written over either copy.
  if (copiesDiffer_) return Outcome::crit(kCritWriteProtect, true);
  uint64_t sector = volume_.bytesPerSector;
  // Widened to whole sectors: with 512-byte sectors, changes in bytes 1030 to 1034 write 1024 to
  // 1536.
  uint64_t low = dirtyLow_ / sector * sector;
  uint64_t high = std::min(volume_.fatBytes(), (dirtyHigh_ + sector - 1) / sector * sector);
  if (high - low > kOneWriteMost) return writeSpread();
  // The bytes from the first changed sector to the last, the unchanged
  // pages between read as they are.
  std::vector<uint8_t> out(high - low);
  for (uint64_t at = low; at < high;) {
    Page* page = pageAt(at);
    if (!page) return Outcome::crit(kCritSectorNotFound, true);
    uint64_t start = at / pageBytes_ * pageBytes_;
    uint64_t to = std::min(high, start + page->bytes.size());
    std::memcpy(out.data() + (at - low), page->bytes.data() + (at - start), to - at);
    at = to;
  }
  // Asked again because the loop above may have read pages from the disk and found a difference
  // only now.
  if (copiesDiffer_) return Outcome::crit(kCritWriteProtect, true);
  for (uint32_t copy = 0; copy < volume_.fatCount; ++copy) {
    if (!volume_.mirrored && copy != volume_.activeFat) continue;
    // On failure the pages stay dirty, so a later call writes all copies again.
    if (Outcome o = bytes_.write(volume_.fatOffset(copy) + low, out.data(), out.size()); !o.ok()) return o;
  }
  markWritten();
  return {};
}

Outcome FatTable::writeSpread() {
  std::vector<std::pair<int, uint64_t>> order;  // (step, page number)
  for (const auto& [number, page] : pages_) {
    // A page with several kinds of change takes the latest step among them: one that both took and
    // freed clusters goes with the freeing pages. Equal steps go in page order.
    if (page.dirty) order.push_back({page.changes & kFreed ? 2 : page.changes & kLinked ? 1 : 0, number});
  }
  std::sort(order.begin(), order.end());
  for (uint32_t copy = 0; copy < volume_.fatCount; ++copy) {
    if (!volume_.mirrored && copy != volume_.activeFat) continue;
    for (const auto& [step, number] : order) {
      const Page& page = pages_.at(number);
      if (Outcome o = bytes_.write(volume_.fatOffset(copy) + number * pageBytes_, page.bytes.data(), page.bytes.size());
          !o.ok())
        return o;
    }
  }
  markWritten();
  return {};
}

Outcome FatTable::beginChanges() {
  // The pages held stay: the drive forgot what it had read when it took
  // the write lock, so they were read under that lock or written since,
  // with nothing left to write. The free count is taken afresh.
  failed_ = {};
  freeClusters_.reset();
  // Read directly, not through knownFree, to get the disk's present values. Setting infoRead_ then
  // keeps knownFree from reading the sector again after it is marked unknown.
  auto info = readFsInfo();
  infoRead_ = true;
  if (!info) return {};
  freeClusters_ = info->freeCount;
  if (info->nextFree) hint_ = *info->nextFree;
  // A run that has asked for the count gets it right again now that the
  // image is its own, and writes it back at the end.
  if (!freeClusters_ && counted_) freeClusters_ = countFree();
  // Only the four bytes of the count are overwritten; the next-free hint after them stays.
  uint8_t unknown[4];
  put32(unknown, 0xFFFFFFFF);
  return bytes_.write(uint64_t{volume_.fsInfoSector} * volume_.bytesPerSector + 488, unknown, 4);
}

Outcome FatTable::writeFreeCount() {
  // Without a valid FSInfo there is nothing to update, and that counts as success.
  if (!readFsInfo()) return {};
  uint8_t info[8];
  put32(info, freeClusters_ ? static_cast<uint32_t>(*freeClusters_) : 0xFFFFFFFF);
  put32(info + 4, hint_);
  return bytes_.write(uint64_t{volume_.fsInfoSector} * volume_.bytesPerSector + 488, info, 8);
}

// The pages stay cached but are now clean, so pageAt may evict them. A low end above the high end
// means an empty dirty range.
void FatTable::markWritten() {
  for (auto& entry : pages_) {
    entry.second.dirty = false;
    entry.second.changes = 0;
  }
  dirtyPages_ = 0;
  dirtyLow_ = UINT64_MAX;
  dirtyHigh_ = 0;
}

// Unwritten changes would be lost here. copiesDiffer_, counted_ and hint_ survive, so a volume
// found to differ still refuses FAT writes afterwards.
void FatTable::forget() {
  lastPage_ = nullptr;
  pages_.clear();
  dirtyPages_ = 0;
  dirtyLow_ = UINT64_MAX;
  dirtyHigh_ = 0;
  failed_ = {};
  infoRead_ = false;
  freeClusters_.reset();
}

}  // namespace dos::internal
