/*
 * Reads and writes one open file through its cluster chain, which load() takes from the directory
 * entry on first use and keeps as runs of adjacent clusters. Small reads are served from a
 * read-ahead buffer and small writes gathered in a write-behind buffer, so buffered data must be
 * flushed before a read and read-ahead discarded before a write. Size, stamp and first cluster
 * change in memory only, until commit() writes data, FAT and entry in that order. The drive may
 * drop the loaded state, move the entry or detach the file between calls, so methods that need the
 * state call load() again.
 */
#include "fat/fat_file.h"

#include <algorithm>
#include <cstring>
#include <ctime>

#include "fat/fat_drive.h"

namespace dos::internal {

using fat::DirEntry;
using fat::kSlot;
using fat::Run;

namespace {

Outcome notFound(bool writing) { return Outcome::crit(kCritSectorNotFound, writing); }

}  // namespace

// The file registers itself by address and unregisters in its destructor, so the drive must
// outlive it.
FatFile::FatFile(FatDrive& drive, uint64_t entryAt, std::string shown)
    : drive_(drive), entryAt_(entryAt), shown_(std::move(shown)) {
  drive_.enlist(this);
}

FatFile::~FatFile() {
  // The outcome is lost here; a caller that needs to know of a failed write has to call finish()
  // first.
  commit();
  drive_.unlist(this);
}

// Files open on the same entry share an identity: serial 2 and entry offset 0x4260 give
// 0x0002000000004260. A detached file gives 0.
uint64_t FatFile::identity() const { return entryAt_ == 0 ? 0 : drive_.serial() << 48 ^ entryAt_; }

void FatFile::detach() {
  entryAt_ = 0;
  drop();
}

// Buffered data is thrown away, not written, so a caller that wants it kept commits first, as
// forget() does. The position and a deferred error survive.
void FatFile::drop() {
  loaded_ = false;
  runs_.clear();
  runAt_.clear();
  behindFill_ = 0;
  aheadFill_ = 0;
  window_ = kAheadFirst;
  entryDirty_ = false;
}

Outcome FatFile::load() {
  if (loaded_) return {};
  if (entryAt_ == 0) return Outcome::fail(kAccessDenied);
  const fat::Volume& v = drive_.volume();
  uint8_t slot[kSlot];
  if (Outcome o = drive_.bytes().read(entryAt_, slot, kSlot); !o.ok()) return o;
  DirEntry e = fat::readEntry(slot, v.bits);
  first_ = e.cluster;
  size_ = e.size;
  stamp_ = {e.time, e.date};
  fat::Chain chain = drive_.table().walk(first_);
  runs_ = std::move(chain.runs);
  runAt_.clear();
  capacity_ = 0;
  // `runAt_` holds the file offset at which each run starts. With 4096-byte clusters, runs of 2
  // and 3 clusters give offsets 0 and 8192 and a capacity of 20480.
  for (const auto& r : runs_) {
    runAt_.push_back(capacity_);
    capacity_ += uint64_t{r.count} * v.clusterBytes();
  }
  // `broken_` forbids writing, `damaged_` also makes reads past the chain fail. A sound chain of
  // 8192 bytes under a size of 10000 is broken but not damaged: it reads as 8192 bytes.
  broken_ = chain.broken || capacity_ < size_;
  damaged_ = chain.broken && !chain.atFree;
  loaded_ = true;
  return {};
}

// Splits a stretch of the file at run boundaries and calls `step` with the place on the volume,
// the bytes done so far and the length. The result falls short of `count` when the chain ends
// first.
template <class Step>
Got<uint64_t> FatFile::pieces(uint64_t at, uint64_t count, Step step) {
  const fat::Volume& v = drive_.volume();
  uint64_t done = 0;
  auto it = std::upper_bound(runAt_.begin(), runAt_.end(), at);
  // upper_bound finds the first run that starts after `at`, so the run before it holds `at`. With
  // runs at 0 and 8192, offset 9000 is byte 808 of run 1.
  size_t run = it == runAt_.begin() ? 0 : static_cast<size_t>(it - runAt_.begin() - 1);
  while (done < count && run < runs_.size() && at + done < capacity_) {
    uint64_t inRun = at + done - runAt_[run];
    uint64_t runBytes = uint64_t{runs_[run].count} * v.clusterBytes();
    if (inRun >= runBytes) {
      ++run;
      continue;
    }
    uint64_t n = std::min(count - done, runBytes - inRun);
    if (Outcome o = step(v.clusterOffset(runs_[run].first) + inRun, done, n); !o.ok()) return o;
    done += n;
    ++run;
  }
  return done;
}

Got<uint64_t> FatFile::readAt(uint64_t at, uint8_t* into, uint64_t count) {
  return pieces(at, count,
                [&](uint64_t place, uint64_t done, uint64_t n) { return drive_.bytes().read(place, into + done, n); });
}

Outcome FatFile::writeAt(uint64_t at, const uint8_t* data, uint64_t count) {
  auto done = pieces(at, count, [&](uint64_t place, uint64_t offset, uint64_t n) {
    return drive_.bytes().write(place, data + offset, n);
  });
  if (!done.ok()) return done.status;
  // A short count means the chain is too small, so callers reserve() the room first.
  return done.value == count ? Outcome{} : notFound(true);
}

Outcome FatFile::writeZeros(uint64_t from, uint64_t to) {
  // One shared block serves all gaps: 150000 bytes go out as 65536, 65536 and 18928. The clusters
  // must already be reserved.
  static const std::vector<uint8_t> zeros(size_t{64} * 1024, 0);
  for (uint64_t at = from; at < to;) {
    uint64_t n = std::min<uint64_t>(to - at, zeros.size());
    if (Outcome o = writeAt(at, zeros.data(), n); !o.ok()) return o;
    at += n;
  }
  return {};
}

Outcome FatFile::flushBehind() {
  if (behindFill_ == 0) return {};
  Outcome o = writeAt(behindAt_, behind_.data(), behindFill_);
  // The buffer is emptied even when the write fails, so the data is not tried again. The first
  // error stays in `deferred_`, which blocks further writes until finish() reports it.
  behindFill_ = 0;
  if (!o.ok() && deferred_.ok()) deferred_ = o;
  return o;
}

uint64_t FatFile::reserve(uint64_t bytes) {
  if (bytes <= capacity_) return capacity_;
  const fat::Volume& v = drive_.volume();
  // Rounded up to whole clusters: from a capacity of 8192 to 10000 bytes takes one cluster of
  // 4096. On a full volume fewer may come, so callers compare the returned capacity with what they
  // asked for.
  uint64_t wanted = (bytes - capacity_ + v.clusterBytes() - 1) / v.clusterBytes();
  uint32_t last = runs_.empty() ? 0 : runs_.back().first + runs_.back().count - 1;
  uint64_t got = drive_.table().allocate(wanted, last, runs_);
  if (first_ == 0 && !runs_.empty()) first_ = runs_[0].first;
  // The runs added, and the last one perhaps grown.
  runAt_.resize(runs_.size());
  uint64_t at = 0;
  for (size_t i = 0; i < runs_.size(); ++i) {
    runAt_[i] = at;
    at += uint64_t{runs_[i].count} * v.clusterBytes();
  }
  capacity_ = at;
  // New clusters must reach the entry and the FAT at the next commit, even if no data follows.
  if (got > 0) entryDirty_ = true;
  return capacity_;
}

void FatFile::noteWrite() {
  entryDirty_ = true;
  stamp_ = packTime(::time(nullptr));
}

Got<uint32_t> FatFile::read(void* buffer, uint32_t count) {
  if (Outcome o = load(); !o.ok()) return o;
  // Reads go to the disk, so bytes still in the write buffer would otherwise be missed.
  if (Outcome o = flushBehind(); !o.ok()) return o;
  uint8_t* into = static_cast<uint8_t*>(buffer);
  uint64_t end = std::min<uint64_t>(size_, position_ + count);
  if (end > capacity_ && end > position_) {
    // Past the chain's last cluster: where the chain is damaged (a bad
    // cluster, a link out of the volume, a loop) the read fails as a whole,
    // so that no program takes it for the file's end; where it merely ends
    // before the size, the file ends there, and the user is told once.
    if (damaged_) return notFound(false);
    drive_.noteCut(shown_, entryAt_, capacity_, size_);
    // Never below the position, so that a read starting past the chain's end returns 0 bytes.
    end = std::max(capacity_, position_);
  }
  uint64_t done = 0;
  while (position_ + done < end) {
    uint64_t at = position_ + done;
    if (at >= aheadAt_ && at < aheadAt_ + aheadFill_) {
      uint64_t n = std::min(end - at, aheadAt_ + aheadFill_ - at);
      std::memcpy(into + done, ahead_.data() + (at - aheadAt_), n);
      done += n;
      continue;
    }
    uint64_t want = end - at;
    // A request at least as large as the window goes straight into the caller's buffer, without a
    // copy.
    if (want >= window_) {
      auto got = readAt(at, into + done, want);
      if (!got.ok()) return got.status;
      done += got.value;
      if (got.value < want) break;
      continue;
    }
    // The first fill after a drop uses kAheadFirst; later ones double the window up to kAheadMost.
    if (aheadFill_ > 0) window_ = std::min(2 * window_, kAheadMost);
    uint64_t fill = std::min<uint64_t>(window_, std::min(size_, capacity_) - at);
    if (ahead_.size() < fill) ahead_.resize(fill);
    // Cleared before the read, because a failed one may leave the buffer half overwritten.
    aheadFill_ = 0;
    auto got = readAt(at, ahead_.data(), fill);
    if (!got.ok()) return got.status;
    aheadAt_ = at;
    aheadFill_ = got.value;
    if (got.value == 0) break;
  }
  // Reached only on success, so a failed read leaves the position where it was.
  position_ += done;
  return static_cast<uint32_t>(done);
}

Got<uint32_t> FatFile::write(const void* data, uint32_t count) {
  // This comes before load(), because taking the write lock drops the loaded state of open files.
  if (Outcome o = drive_.beginClusterChange(); !o.ok()) return o;
  if (Outcome o = load(); !o.ok()) return o;
  if (!deferred_.ok()) return deferred_;
  if (broken_) return notFound(true);
  aheadFill_ = 0;
  // In DOS, writing zero bytes sets the file's length to the position. The buffer goes out first
  // because cut() may free clusters it belongs to.
  if (count == 0) {
    if (Outcome o = flushBehind(); !o.ok()) return o;
    if (Outcome o = cut(); !o.ok()) return o;
    return 0u;
  }
  // A FAT file ends at 4 GiB - 1; free=N caps the new data.
  uint64_t wanted = std::min<uint64_t>(count, position_ >= 0xFFFFFFFF ? 0 : 0xFFFFFFFF - position_);
  uint64_t end = position_ + wanted;
  if (end > size_) {
    // Only bytes past the old end count against the budget. With size 1000, position 900 and 300
    // bytes to write, 200 are growth; if 50 are allowed, 150 are written.
    uint64_t growth = std::min(wanted, end - size_);
    wanted -= growth - drive_.allowance(growth);
    end = position_ + wanted;
  }
  if (end > capacity_ && reserve(end) < end) {
    // On a full volume the write shrinks to what the chain holds, and DOS programs see the short
    // count.
    end = std::max(capacity_, position_);
    wanted = end - position_;
  }
  if (wanted == 0) return 0u;
  // A write past the end leaves zeros between.
  if (position_ > size_) {
    if (Outcome o = flushBehind(); !o.ok()) return o;
    if (Outcome o = writeZeros(size_, position_); !o.ok()) return o;
  }
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  // The buffer holds one unbroken stretch, so a write elsewhere, or one that would overfill it,
  // sends it out first. A write of kBehind or more therefore always finds it empty.
  if (behindFill_ > 0 && (behindAt_ + behindFill_ != position_ || behindFill_ + wanted > kBehind)) {
    if (Outcome o = flushBehind(); !o.ok()) return o;
  }
  if (wanted >= kBehind) {
    if (Outcome o = writeAt(position_, bytes, wanted); !o.ok()) return o;
  } else {
    // The buffer grows with what it gathers, up to kBehind: a small file
    // written in small pieces never pays for (nor touches) a whole one.
    if (behind_.size() < behindFill_ + wanted) {
      behind_.resize(std::min(kBehind, std::max({behindFill_ + wanted, 2 * behind_.size(), size_t{4096}})));
    }
    if (behindFill_ == 0) behindAt_ = position_;
    std::memcpy(behind_.data() + behindFill_, bytes, wanted);
    behindFill_ += wanted;
  }
  // Must come before `size_` changes, since the growth is measured from the old size.
  if (end > size_) drive_.spend(std::min(wanted, end - size_));
  position_ = end;
  size_ = std::max(size_, end);
  noteWrite();
  return static_cast<uint32_t>(wanted);
}

// Cuts the file at the position (or lengthens it with zeros to there): the
// entry with its new size first, then the clusters given up.
Outcome FatFile::cut() {
  const fat::Volume& v = drive_.volume();
  if (position_ > size_) {
    if (reserve(position_) < position_) return Outcome::crit(kCritWriteFault, true);
    if (Outcome o = writeZeros(size_, position_); !o.ok()) return o;
    size_ = position_;
    noteWrite();
    return commit();
  }
  // A position of 5000 keeps two clusters of 4096; position 0 keeps none.
  uint64_t keep = (position_ + v.clusterBytes() - 1) / v.clusterBytes();
  std::vector<Run> kept, freed;
  uint64_t counted = 0;
  for (const auto& r : runs_) {
    // The run that straddles the cut is split: keeping 2 clusters of runs 10-12 and 20-21 keeps
    // 10-11 and frees 12 and 20-21.
    uint64_t inKept = keep > counted ? std::min<uint64_t>(r.count, keep - counted) : 0;
    if (inKept > 0) kept.push_back({r.first, static_cast<uint32_t>(inKept)});
    if (inKept < r.count)
      freed.push_back({static_cast<uint32_t>(r.first + inKept), static_cast<uint32_t>(r.count - inKept)});
    counted += r.count;
  }
  size_ = position_;
  if (kept.empty()) first_ = 0;
  noteWrite();
  if (Outcome o = commit(); !o.ok()) return o;
  if (freed.empty()) return {};
  // The last kept cluster must become the chain's end, or it would still link to a released
  // cluster.
  if (!kept.empty()) drive_.table().setNext(kept.back().first + kept.back().count - 1, fat::endMark(v.bits));
  drive_.table().release(freed);
  runs_ = std::move(kept);
  runAt_.clear();
  capacity_ = 0;
  for (const auto& r : runs_) {
    runAt_.push_back(capacity_);
    capacity_ += uint64_t{r.count} * v.clusterBytes();
  }
  return drive_.table().writeFat();
}

Outcome FatFile::commit() {
  if (!loaded_ || entryAt_ == 0) return {};
  Outcome o = flushBehind();
  if (!entryDirty_) return o;
  if (!o.ok()) return o;
  if (Outcome f = drive_.table().writeFat(); !f.ok()) return f;
  uint8_t slot[kSlot];
  // The slot is read again instead of kept from load(), so a name or attribute changed since then
  // is not undone.
  if (Outcome r = drive_.bytes().read(entryAt_, slot, kSlot); !r.ok()) return r;
  fat::putCluster(slot, drive_.volume().bits, first_);
  fat::putSize(slot, static_cast<uint32_t>(size_));
  fat::putStamp(slot, stamp_.time, stamp_.date);
  if (Outcome w = drive_.bytes().write(entryAt_, slot, kSlot); !w.ok()) return w;
  // Cleared only after the entry is written, so a failed commit is tried again by the next one.
  entryDirty_ = false;
  return {};
}

void FatFile::forget() {
  commit();
  drop();
}

Outcome FatFile::finish() {
  Outcome o = commit();
  if (!o.ok()) return o;
  Outcome deferred = deferred_;
  // Reporting the deferred error clears it, so it is told once and writing is possible again.
  deferred_ = {};
  return deferred;
}

Got<int64_t> FatFile::seek(int64_t offset, SeekFrom from) {
  if (Outcome o = load(); !o.ok()) return o;
  int64_t base = from == SeekFrom::Start     ? 0
                 : from == SeekFrom::Current ? static_cast<int64_t>(position_)
                                             : static_cast<int64_t>(size_);
  int64_t target = base + offset;
  if (target < 0) return Outcome::fail(kInvalidFunction);
  // A position past the end is allowed and changes nothing on the disk; the next write fills the
  // gap with zeros.
  position_ = static_cast<uint64_t>(target);
  return target;
}

Got<FileDateTime> FatFile::dateTime() {
  if (Outcome o = load(); !o.ok()) return o;
  return stamp_;
}

Outcome FatFile::setDateTime(FileDateTime stamp) {
  if (Outcome o = drive_.beginChange(); !o.ok()) return o;
  if (Outcome o = load(); !o.ok()) return o;
  stamp_ = stamp;
  // The stamp reaches the disk at the next commit. A write made after this call replaces it with
  // the current time.
  entryDirty_ = true;
  return {};
}

}  // namespace dos::internal
