#include "fat/fat_table.h"

#include <algorithm>

namespace dos::internal {

using fat::Run;

Outcome FatTable::load() {
  fat_.assign(volume_.fatBytes(), 0);
  dirtyLow_ = SIZE_MAX;
  dirtyHigh_ = 0;
  freeClusters_.reset();
  return bytes_.read(volume_.fatOffset(volume_.activeFat), fat_.data(), fat_.size());
}

bool FatTable::copiesAgree() {
  if (!volume_.mirrored) return true;
  std::vector<uint8_t> copy(fat_.size());
  for (uint32_t i = 1; i < volume_.fatCount; ++i) {
    if (!bytes_.read(volume_.fatOffset(i), copy.data(), copy.size()).ok() || copy != fat_) copiesDiffer_ = true;
  }
  return !copiesDiffer_;
}

void FatTable::setNext(uint32_t cluster, uint32_t value) {
  fat::setEntry(fat_.data(), volume_.bits, cluster, value);
  size_t at = fat::entryByte(volume_.bits, cluster);
  dirtyLow_ = std::min(dirtyLow_, at);
  dirtyHigh_ = std::max<size_t>(dirtyHigh_, at + fat::entryWidth(volume_.bits));
}

Got<fat::Chain> FatTable::chainOf(uint32_t first) const {
  fat::Chain chain = fat::walkChain(fat_.data(), volume_, first);
  if (chain.broken) return Outcome::crit(kCritSectorNotFound, true);
  return chain;
}

uint64_t FatTable::freeClusters() {
  if (!freeClusters_) {
    uint64_t count = 0;
    for (uint32_t c = 2; c <= volume_.lastCluster(); ++c) count += next(c) == fat::kFree;
    freeClusters_ = count;
  }
  return *freeClusters_;
}

uint64_t FatTable::allocate(uint64_t count, uint32_t last, std::vector<Run>& runs) {
  count = std::min(count, freeClusters());
  uint64_t taken = 0;
  uint32_t cluster = hint_ < 2 || hint_ > volume_.lastCluster() ? 2 : hint_;
  for (uint64_t looked = 0; taken < count && looked < volume_.clusters; ++looked) {
    if (next(cluster) == fat::kFree) {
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
  *freeClusters_ -= taken;
  return taken;
}

void FatTable::release(const std::vector<Run>& runs) {
  freeClusters();
  for (const auto& r : runs) {
    for (uint32_t i = 0; i < r.count; ++i) setNext(r.first + i, fat::kFree);
    *freeClusters_ += r.count;
  }
}

Outcome FatTable::writeFat() {
  if (dirtyLow_ >= dirtyHigh_) return {};
  // Copies that differed at the start are made whole at the first write.
  if (copiesDiffer_) {
    dirtyLow_ = 0;
    dirtyHigh_ = fat_.size();
    copiesDiffer_ = false;
  }
  size_t sector = volume_.bytesPerSector;
  size_t low = dirtyLow_ / sector * sector;
  size_t high = std::min(fat_.size(), (dirtyHigh_ + sector - 1) / sector * sector);
  for (uint32_t copy = 0; copy < volume_.fatCount; ++copy) {
    if (!volume_.mirrored && copy != volume_.activeFat) continue;
    Outcome o = bytes_.write(volume_.fatOffset(copy) + low, fat_.data() + low, high - low);
    if (!o.ok()) return o;
  }
  dirtyLow_ = SIZE_MAX;
  dirtyHigh_ = 0;
  return {};
}

Outcome FatTable::writeFreeCount(bool unknown) {
  if (volume_.bits != 32 || volume_.fsInfoSector == 0) return {};
  uint8_t info[512];
  uint64_t at = uint64_t{volume_.fsInfoSector} * volume_.bytesPerSector;
  if (Outcome o = bytes_.read(at, info, sizeof info); !o.ok()) return o;
  auto le32 = [&](size_t i) { return uint32_t{info[i]} | uint32_t{info[i + 1]} << 8 | uint32_t{info[i + 2]} << 16 | uint32_t{info[i + 3]} << 24; };
  if (le32(0) != 0x41615252 || le32(484) != 0x61417272 || le32(508) != 0xAA550000) return {};
  uint32_t count = unknown ? 0xFFFFFFFF : static_cast<uint32_t>(freeClusters());
  uint32_t hint = unknown ? le32(492) : hint_;
  for (int i = 0; i < 4; ++i) {
    info[488 + i] = static_cast<uint8_t>(count >> (8 * i));
    info[492 + i] = static_cast<uint8_t>(hint >> (8 * i));
  }
  return bytes_.write(at + 488, info + 488, 8);
}

}  // namespace dos::internal
