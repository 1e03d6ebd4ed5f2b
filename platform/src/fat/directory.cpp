/*
 * Reads a FAT directory whole into memory as a Dir, searches and edits its slots there, and writes
 * changed slots back through the directory's runs. A path is resolved by loading one directory
 * after another from the root, with each name matched against the entries that scan builds. A new
 * entry goes through takeSlot, then fillEntry on the chosen slot, then writeTaken, which needs the
 * range that takeSlot left in the Dir. Memory and disk agree only once the changed slots have been
 * written.
 */
#include "fat/directory.h"

#include <algorithm>
#include <cstring>
#include <ctime>

namespace dos::internal {

using fat::kSlot;
using fat::Run;

// DOS's most entries in one directory.
constexpr size_t kMostSlots = 65536;

std::vector<Scanned> scan(const Dir& d, int bits, bool pastEnd) {
  std::vector<Scanned> out;
  std::vector<const uint8_t*> lfn;
  size_t lfnFirst = 0;
  for (size_t i = 0; i < d.slots(); ++i) {
    const uint8_t* s = d.slot(i);
    if (s[0] == fat::kSlotEnd && !pastEnd) break;
    if (s[0] == fat::kSlotFree || s[0] == fat::kSlotEnd) {
      // A gap ends a long name, so parts before it never attach to an entry after it.
      lfn.clear();
      continue;
    }
    if (fat::isLongNameSlot(s)) {
      // The 0x40 bit marks the part that comes first on disk, so whatever was gathered before
      // belongs to no entry and is dropped.
      if (s[0] & 0x40) lfn.clear();
      if (lfn.empty()) lfnFirst = i;
      lfn.push_back(s);
      continue;
    }
    Scanned e;
    e.slot = e.first = i;
    e.entry = fat::readEntry(s, bits);
    e.shown = fat::displayName(e.entry.name);
    e.label = fat::isLabel(s);
    if (auto ln = fat::longName(lfn, e.entry.name)) {
      e.first = lfnFirst;
      e.longName = fat::toCodePage(*ln);
    }
    lfn.clear();
    out.push_back(std::move(e));
  }
  return out;
}

std::optional<Scanned> findIn(const Dir& d, std::string_view name, int bits) {
  auto wanted = shortForm(name);
  std::string upper = upperName(name);
  auto stored = fat::storedName(name);
  // Entries past the end mark are not searched, since pastEnd stays false here.
  for (auto& e : scan(d, bits)) {
    if (e.label || e.shown == "." || e.shown == "..") continue;
    if ((wanted && *wanted == e.shown) || (e.longName && upperName(*e.longName) == upper) ||
        (stored && *stored == e.entry.name)) {
      return e;
    }
  }
  return std::nullopt;
}

// Only the first byte of each slot changes, and only in memory; the caller still has to write the
// range.
void markFree(Dir& d, size_t first, size_t slot) {
  for (size_t i = first; i <= slot; ++i) d.slot(i)[0] = fat::kSlotFree;
}

Got<Dir> Directories::loadDir(uint32_t cluster) const {
  Dir d;
  d.cluster = cluster;
  if (cluster == 0 && volume_.bits != 32) {
    d.fixed = true;
    d.bytes.resize(volume_.rootBytes());
    if (Outcome o = bytes_.read(volume_.rootOffset(), d.bytes.data(), d.bytes.size()); !o.ok()) return o;
    return d;
  }
  // At most DOS's 65536 entries are read, however long the chain.
  uint32_t first = cluster == 0 ? volume_.rootCluster : cluster;
  // With 32-byte slots and clusters of 4096 bytes this is 65536 * 32 / 4096 = 512 clusters.
  uint64_t most = kMostSlots * kSlot / volume_.clusterBytes();
  fat::Chain chain = table_.walk(first, most);
  if (chain.broken) return Outcome::crit(kCritSectorNotFound, false);
  // The walk stopped at the limit, which may also be the true end: the last cluster's link
  // decides. A link that cannot be read counts as longer, so that takeSlot will not grow the
  // directory.
  if (chain.clusters == most) {
    const Run& last = chain.runs.back();
    auto link = table_.entry(last.first + last.count - 1);
    d.longer = !link || !fat::isEnd(volume_.bits, *link);
  }
  d.runs = std::move(chain.runs);
  d.bytes.resize(chain.clusters * volume_.clusterBytes());
  size_t at = 0;
  for (const auto& r : d.runs) {
    size_t n = size_t{r.count} * volume_.clusterBytes();
    if (Outcome o = bytes_.read(volume_.clusterOffset(r.first), d.bytes.data() + at, n); !o.ok()) return o;
    at += n;
  }
  return d;
}

// With clusters of 2048 bytes and runs of clusters 5-6 and 9, slot 130 is byte 4160: the first run
// takes 4096, leaving byte 64 of cluster 9. A slot beyond the runs gives 0.
uint64_t Directories::slotAt(const Dir& d, size_t slot) const {
  uint64_t byte = uint64_t{slot} * kSlot;
  if (d.fixed) return volume_.rootOffset() + byte;
  for (const auto& r : d.runs) {
    uint64_t n = uint64_t{r.count} * volume_.clusterBytes();
    if (byte < n) return volume_.clusterOffset(r.first) + byte;
    byte -= n;
  }
  return 0;
}

Outcome Directories::writeSlots(const Dir& d, size_t first, size_t last, size_t commit) const {
  size_t perSector = volume_.bytesPerSector / kSlot;
  std::vector<std::pair<size_t, size_t>> pieces;
  for (size_t s = first; s <= last;) {
    // At 16 slots to a sector, slots 14 to 35 split into 14-15, 16-31 and 32-35; with commit 20
    // they are written as 16-31, 32-35, 14-15. A failed write leaves the later pieces unwritten.
    size_t end = std::min(last, (s / perSector + 1) * perSector - 1);
    pieces.push_back({s, end});
    s = end + 1;
  }
  std::stable_sort(pieces.begin(), pieces.end(), [&](const auto& a, const auto& b) {
    bool ha = a.first <= commit && commit <= a.second, hb = b.first <= commit && commit <= b.second;
    return ha != hb ? ha : a.first > b.first;
  });
  for (const auto& [from, to] : pieces) {
    Outcome o = bytes_.write(slotAt(d, from), d.slot(from), (to - from + 1) * kSlot);
    if (!o.ok()) return o;
  }
  return {};
}

Got<Found> Directories::resolve(const Components& path) const {
  Found f;
  auto root = loadDir(0);
  if (!root.ok()) return root.status;
  f.dir = std::move(root.value);
  f.ancestors.push_back(0);
  if (path.empty()) {
    f.exists = f.root = true;
    f.entry.attribute = kAttrDirectory;
    return f;
  }
  for (size_t i = 0; i < path.size(); ++i) {
    bool last = i + 1 == path.size();
    auto m = findIn(f.dir, path[i], volume_.bits);
    if (!m) {
      // Only the last name may be missing: the result then succeeds with exists false and dir
      // holding the directory where it would be created.
      if (!last) return Outcome::fail(kPathNotFound);
      f.exists = false;
      return f;
    }
    const fat::DirEntry& e = m->entry;
    f.stored.push_back(m->shown);
    if (last) {
      f.slot = m->slot;
      f.first = m->first;
      f.entry = e;
      f.exists = true;
      return f;
    }
    if (!(e.attribute & kAttrDirectory)) return Outcome::fail(kPathNotFound);
    // Cluster 0 would make loadDir return the root, so it is refused as a disk error.
    if (e.cluster == 0) return Outcome::crit(kCritSectorNotFound, false);
    auto sub = loadDir(e.cluster);
    if (!sub.ok()) return sub.status;
    f.dir = std::move(sub.value);
    f.ancestors.push_back(e.cluster);
  }
  return f;
}

namespace {

// Whether a slot holds a long-name part that is in use.
bool liveLongName(const uint8_t* slot) {
  // A freed long-name slot keeps its attribute byte, so the first byte must be tested as well.
  return slot[0] != fat::kSlotFree && slot[0] != fat::kSlotEnd && fat::isLongNameSlot(slot);
}

// The first slot a new entry may take, as DOS takes it: a free slot or
// an end mark, not right after a long-name part (which would name the new
// entry). When the slot lies past the directory's first end mark, the end
// marks before it are marked free, so that the scan reaches it.
std::optional<size_t> freeSlot(Dir& d) {
  std::optional<size_t> firstEnd;
  for (size_t i = 0; i < d.slots(); ++i) {
    uint8_t first = d.slot(i)[0];
    if (first != fat::kSlotFree && first != fat::kSlotEnd) continue;
    if (i > 0 && liveLongName(d.slot(i - 1))) {
      if (first == fat::kSlotEnd && !firstEnd) firstEnd = i;
      continue;
    }
    if (firstEnd) {
      // If slot 4 is a live long-name part and 5 and 6 are end marks, 5 is passed over and becomes
      // free, 6 is returned, and opened is {5, 6}.
      for (size_t k = *firstEnd; k < i; ++k) {
        if (d.slot(k)[0] == fat::kSlotEnd) d.slot(k)[0] = fat::kSlotFree;
      }
      d.opened = {*firstEnd, i};
    }
    return i;
  }
  return std::nullopt;
}

}  // namespace

Got<size_t> Directories::takeSlot(Dir& d) {
  d.opened = {0, 0};
  if (auto slot = freeSlot(d)) return *slot;
  if (d.fixed || d.longer || d.slots() + volume_.clusterBytes() / kSlot > kMostSlots)
    return Outcome::fail(kAccessDenied);
  std::vector<Run> added;
  uint32_t last = d.runs.empty() ? 0 : d.runs.back().first + d.runs.back().count - 1;
  if (table_.allocate(1, 0, added) != 1) return Outcome::fail(kAccessDenied);
  uint32_t cluster = added[0].first;
  // The cluster is zeroed on disk before it is linked, so its old contents can never be read as
  // entries. The Dir itself grows only after the FAT is written.
  std::vector<uint8_t> zeros(volume_.clusterBytes(), 0);
  if (Outcome o = bytes_.write(volume_.clusterOffset(cluster), zeros.data(), zeros.size()); !o.ok()) return o;
  table_.setNext(last, cluster);
  if (Outcome o = table_.writeFat(); !o.ok()) return o;
  d.bytes.resize(d.bytes.size() + zeros.size(), 0);
  if (!d.runs.empty() && d.runs.back().first + d.runs.back().count == cluster) {
    ++d.runs.back().count;
  } else {
    d.runs.push_back({cluster, 1});
  }
  // The zeroed slots are end marks. If old slot 63 was a long-name part, new slot 64 is passed
  // over and 65 is taken.
  if (auto slot = freeSlot(d)) return *slot;
  return Outcome::fail(kAccessDenied);
}

Outcome Directories::writeTaken(const Dir& d, size_t slot) const {
  if (Outcome o = writeSlot(d, slot); !o.ok()) return o;
  auto [from, to] = d.opened;
  // Nothing was opened; going on with {0, 0} would make to - 1 wrap around.
  if (from == to) return {};
  // The end mark nearest the entry first, the first one last: until then
  // the entry stays out of sight.
  return writeSlots(d, from, to - 1, to - 1);
}

void Directories::fillEntry(uint8_t* slot, const fat::ShortName& name, uint8_t attribute, uint32_t cluster) const {
  // Clearing the slot first leaves the fields not set below, such as the size, at zero.
  std::memset(slot, 0, kSlot);
  std::memcpy(slot, name.data(), name.size());
  slot[11] = attribute;
  FileDateTime now = packTime(::time(nullptr));
  fat::putStamp(slot, now.time, now.date);
  fat::putCluster(slot, volume_.bits, cluster);
}

}  // namespace dos::internal
