// The FAT drive. The FAT of the volume is held in memory and written out
// whole (every changed sector from the first to the last, one write per
// copy) at the commit points: a file's close or flush, and each change of
// a directory. Every single write moves the image from one consistent
// state to another, or to one with debris only (lost clusters, FAT copies
// that differ, a chain longer than its file, orphaned long-name slots):
//  - data before the FAT, the FAT before the entry that points into it;
//  - when clusters are given up, the entry first, then the FAT;
//  - each change of an entry is one write within one sector.
// A chain read from the disk is never trusted: a cycle, a cluster outside
// the volume or a free cluster in it ends a read with "sector not found",
// and nothing is written through it.
#include "fat/image_drive.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "fat/layout.h"
#include "host/host.h"

extern char* program_invocation_short_name;

namespace dos::internal {

namespace {

using fat::DirEntry;
using fat::Run;
using fat::kSlot;

void warn(const std::string& text) { std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, text.c_str()); }

Outcome writeProtect() { return Outcome::crit(kCritWriteProtect, true); }
Outcome notFound(bool writing) { return Outcome::crit(kCritSectorNotFound, writing); }

// The image's descriptor and the byte range of the volume in it. Every
// access is checked against that range, so nothing a damaged volume says
// can lead a read or a write outside it.
class Image {
 public:
  Image(host::UniqueFd fd, uint64_t base, uint64_t size) : fd_(std::move(fd)), base_(base), size_(size) {}

  int fd() const { return fd_.get(); }

  Outcome read(uint64_t at, void* into, size_t count) const {
    if (at > size_ || count > size_ - at) return notFound(false);
    size_t done = 0;
    while (done < count) {
      ssize_t n = ::pread(fd(), static_cast<char*>(into) + done, count - done, static_cast<off_t>(base_ + at + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fromErrno(errno, false);
      if (n == 0) return notFound(false);
      done += static_cast<size_t>(n);
    }
    return {};
  }

  Outcome write(uint64_t at, const void* data, size_t count) const {
    if (at > size_ || count > size_ - at) return notFound(true);
    size_t done = 0;
    while (done < count) {
      ssize_t n = ::pwrite(fd(), static_cast<const char*>(data) + done, count - done, static_cast<off_t>(base_ + at + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // The host's disk full under the image is a fault of the medium:
        // the DOS disk itself has room.
        if (errno == ENOSPC || errno == EDQUOT || errno == EFBIG) return Outcome::crit(kCritWriteFault, true);
        if (errno == EBADF || errno == EPERM || errno == EACCES) return writeProtect();
        return fromErrno(errno, true);
      }
      done += static_cast<size_t>(n);
    }
    return {};
  }

  void sync() const { ::fdatasync(fd()); }

 private:
  host::UniqueFd fd_;
  uint64_t base_;
  uint64_t size_;
};

// A directory's slots as read from the disk, with where each lies.
struct Dir {
  uint32_t cluster = 0;  // 0: the root
  bool fixed = false;    // the fixed root region of FAT12/16
  std::vector<Run> runs;
  std::vector<uint8_t> bytes;
  size_t slots() const { return bytes.size() / kSlot; }
  uint8_t* slot(size_t i) { return bytes.data() + i * kSlot; }
  const uint8_t* slot(size_t i) const { return bytes.data() + i * kSlot; }
};

// What a path led to.
struct Found {
  Dir dir;               // the directory that holds the entry (the root's own for the root)
  size_t slot = 0;       // the entry's slot in it
  size_t first = 0;      // the first slot of its long name (the slot itself without one)
  DirEntry entry;
  bool exists = false;
  bool root = false;
  Components stored;     // the path as the stored 8.3 names
  std::vector<uint32_t> ancestors;  // the clusters of the directories on the way
  bool isDirectory() const { return root || (entry.attribute & kAttrDirectory); }
};

class FatDrive;

class FatFile : public File {
 public:
  FatFile(FatDrive& drive, uint64_t entryAt);
  ~FatFile() override;
  Got<uint32_t> read(void* buffer, uint32_t count) override;
  Got<uint32_t> write(const void* data, uint32_t count) override;
  Got<int64_t> seek(int64_t offset, SeekFrom from) override;
  Got<FileDateTime> dateTime() override;
  Outcome setDateTime(FileDateTime stamp) override;
  uint64_t identity() const override;
  void forget() override;
  Outcome finish() override;

  uint64_t entryAt() const { return entryAt_; }
  // The entry moved (a replace put the file in another's place).
  void moveEntry(uint64_t at) { entryAt_ = at; }
  // The file was deleted or cut under this handle by another call: what it
  // held is dropped and nothing more is written through it.
  void detach();
  // Drops what was read and held, without writing (the disk changed).
  void drop();
  // Writes out the gathered data, the FAT and the entry.
  Outcome commit();

 private:
  static constexpr size_t kAheadFirst = 64 * 1024;
  static constexpr size_t kAheadMost = 1024 * 1024;
  static constexpr size_t kBehind = 1024 * 1024;

  Outcome load();
  // Calls `step(volumeOffset, fileOffset, count)` for each contiguous piece
  // of the file's bytes [at, at + count) within its clusters; the count
  // covered.
  template <class Step>
  Got<uint64_t> pieces(uint64_t at, uint64_t count, Step step);
  Got<uint64_t> readAt(uint64_t at, uint8_t* into, uint64_t count);
  Outcome writeAt(uint64_t at, const uint8_t* data, uint64_t count);
  Outcome writeZeros(uint64_t from, uint64_t to);
  Outcome flushBehind();
  // Makes the chain hold at least `bytes` bytes; the bytes it then holds.
  uint64_t reserve(uint64_t bytes);
  Outcome cut();
  void noteWrite();

  FatDrive& drive_;
  uint64_t entryAt_;  // 0: detached
  bool loaded_ = false;
  bool broken_ = false;  // the chain ends before the size or is damaged
  uint32_t first_ = 0;
  uint64_t size_ = 0;
  std::vector<Run> runs_;
  std::vector<uint64_t> runAt_;  // the file offset where each run starts
  uint64_t capacity_ = 0;
  uint64_t position_ = 0;
  bool entryDirty_ = false;
  FileDateTime stamp_;
  std::vector<uint8_t> ahead_;
  uint64_t aheadAt_ = 0;
  size_t aheadFill_ = 0;
  size_t window_ = kAheadFirst;
  std::vector<uint8_t> behind_;
  uint64_t behindAt_ = 0;
  size_t behindFill_ = 0;
  Outcome deferred_;
};

uint64_t nextSerial() {
  static uint64_t serial = 0;
  return ++serial;
}

class FatDrive : public Drive {
 public:
  FatDrive(host::UniqueFd fd, uint64_t base, const fat::Volume& volume, const ImageOptions& options, bool writable, std::string variable)
      : image_(std::move(fd), base, volume.volumeBytes()), volume_(volume), options_(options), variable_(std::move(variable)),
        writeProtected_(options.readOnly || !writable), budget_(options.freeBytes.value_or(0)), serial_(nextSerial()) {}
  ~FatDrive() override { flush(); }

  Outcome load() {
    fat_.assign(volume_.fatBytes(), 0);
    dirtyLow_ = SIZE_MAX;
    dirtyHigh_ = 0;
    freeClusters_.reset();
    return image_.read(volume_.fatOffset(volume_.activeFat), fat_.data(), fat_.size());
  }
  // Whether every copy of the FAT that is kept in step holds what the
  // first one holds.
  bool copiesAgree() {
    if (!volume_.mirrored) return true;
    std::vector<uint8_t> copy(fat_.size());
    for (uint32_t i = 1; i < volume_.fatCount; ++i) {
      if (!image_.read(volume_.fatOffset(i), copy.data(), copy.size()).ok() || copy != fat_) copiesDiffer_ = true;
    }
    return !copiesDiffer_;
  }
  void takeReadLocks() {
    ::flock(image_.fd(), LOCK_SH | LOCK_NB);
    lockByte(100);
  }

  // ---- the FAT --------------------------------------------------------

  const fat::Volume& volume() const { return volume_; }
  const Image& image() const { return image_; }
  uint64_t serial() const { return serial_; }
  const uint8_t* fatBytes() const { return fat_.data(); }
  uint32_t next(uint32_t cluster) const { return fat::getEntry(fat_.data(), volume_.bits, cluster); }
  void setNext(uint32_t cluster, uint32_t value) {
    fat::setEntry(fat_.data(), volume_.bits, cluster, value);
    size_t at = fat::entryByte(volume_.bits, cluster);
    dirtyLow_ = std::min(dirtyLow_, at);
    dirtyHigh_ = std::max<size_t>(dirtyHigh_, at + fat::entryWidth(volume_.bits));
  }
  uint64_t freeClusters() {
    if (!freeClusters_) {
      uint64_t count = 0;
      for (uint32_t c = 2; c <= volume_.lastCluster(); ++c) count += next(c) == fat::kFree;
      freeClusters_ = count;
    }
    return *freeClusters_;
  }
  // Takes up to `count` free clusters, next-fit from the last one taken,
  // each linked after `last` (0: a new chain) and marked as the end; they
  // join `runs`. The number taken.
  uint64_t allocate(uint64_t count, uint32_t last, std::vector<Run>& runs) {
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
  // Gives back the clusters of `runs` in memory; call only once nothing on
  // the disk points at them, then writeFat().
  void release(const std::vector<Run>& runs) {
    freeClusters();
    for (const auto& r : runs) {
      for (uint32_t i = 0; i < r.count; ++i) setNext(r.first + i, fat::kFree);
      *freeClusters_ += r.count;
    }
  }
  // Writes out the changed part of the FAT: one write per copy, copy 1
  // first.
  Outcome writeFat() {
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
      Outcome o = image_.write(volume_.fatOffset(copy) + low, fat_.data() + low, high - low);
      if (!o.ok()) return o;
    }
    dirtyLow_ = SIZE_MAX;
    dirtyHigh_ = 0;
    return {};
  }

  // ---- write permission and locks ----------------------------------------

  // Before anything changes the disk: write-protected drives refuse, and
  // the first change of a run takes the image for writing.
  Outcome beginChange() {
    if (writeProtected_) return writeProtect();
    if (writing_) return {};
    if (heldByOther(101) || heldByOther(201) || ::flock(image_.fd(), LOCK_EX | LOCK_NB) != 0) {
      ::flock(image_.fd(), LOCK_SH | LOCK_NB);
      writeProtected_ = true;
      warn(variable_ + ": image in use by another program: write-protected");
      return writeProtect();
    }
    lockByte(101);
    lockByte(201);
    lockByte(203);
    writing_ = true;
    // The image may have changed before the lock was ours.
    for (FatFile* f : files_) f->drop();
    if (Outcome o = load(); !o.ok()) return o;
    // Until the run ends, the FAT32 free count is unknown on the disk.
    return writeFreeCount(true);
  }
  Outcome writeFreeCount(bool unknown) {
    if (volume_.bits != 32 || volume_.fsInfoSector == 0) return {};
    uint8_t info[512];
    uint64_t at = uint64_t{volume_.fsInfoSector} * volume_.bytesPerSector;
    if (Outcome o = image_.read(at, info, sizeof info); !o.ok()) return o;
    auto le32 = [&](size_t i) { return uint32_t{info[i]} | uint32_t{info[i + 1]} << 8 | uint32_t{info[i + 2]} << 16 | uint32_t{info[i + 3]} << 24; };
    if (le32(0) != 0x41615252 || le32(484) != 0x61417272 || le32(508) != 0xAA550000) return {};
    uint32_t count = unknown ? 0xFFFFFFFF : static_cast<uint32_t>(freeClusters());
    uint32_t hint = unknown ? le32(492) : hint_;
    for (int i = 0; i < 4; ++i) {
      info[488 + i] = static_cast<uint8_t>(count >> (8 * i));
      info[492 + i] = static_cast<uint8_t>(hint >> (8 * i));
    }
    return image_.write(at + 488, info + 488, 8);
  }

  Outcome flush() override {
    Outcome result;
    for (FatFile* f : files_) {
      Outcome o = f->commit();
      if (result.ok()) result = o;
    }
    if (!writing_) return result;
    Outcome o = writeFat();
    if (o.ok()) o = writeFreeCount(false);
    return result.ok() ? o : result;
  }
  void releaseForChild() override {
    flush();
    if (writing_) {
      unlockByte(101);
      unlockByte(201);
      unlockByte(203);
      writing_ = false;
    }
    ::flock(image_.fd(), LOCK_UN);
  }
  void retakeAfterChild() override {
    ::flock(image_.fd(), LOCK_SH | LOCK_NB);
    for (FatFile* f : files_) f->drop();
    load();
  }

  // ---- open files ------------------------------------------------------------

  void enlist(FatFile* f) { files_.push_back(f); }
  void unlist(FatFile* f) { files_.erase(std::remove(files_.begin(), files_.end(), f), files_.end()); }
  void detachAt(uint64_t entryAt, const FatFile* except = nullptr) {
    for (FatFile* f : files_) {
      if (f != except && f->entryAt() == entryAt) f->detach();
    }
  }
  void moveFiles(uint64_t from, uint64_t to) {
    for (FatFile* f : files_) {
      if (f->entryAt() == from) f->moveEntry(to);
    }
  }

  bool limited() const { return options_.freeBytes.has_value(); }
  uint64_t allowance(uint64_t wanted) const { return limited() ? std::min(wanted, budget_) : wanted; }
  void spend(uint64_t bytes) { budget_ -= std::min(bytes, budget_); }

  // ---- directories -------------------------------------------------------------

  Got<Dir> loadDir(uint32_t cluster) {
    Dir d;
    d.cluster = cluster;
    if (cluster == 0 && volume_.bits != 32) {
      d.fixed = true;
      d.bytes.resize(volume_.rootBytes());
      if (Outcome o = image_.read(volume_.rootOffset(), d.bytes.data(), d.bytes.size()); !o.ok()) return o;
      return d;
    }
    uint32_t first = cluster == 0 ? volume_.rootCluster : cluster;
    fat::Chain chain = fat::walkChain(fat_.data(), volume_, first);
    if (chain.broken) return notFound(false);
    d.runs = std::move(chain.runs);
    d.bytes.resize(chain.clusters * volume_.clusterBytes());
    size_t at = 0;
    for (const auto& r : d.runs) {
      size_t n = size_t{r.count} * volume_.clusterBytes();
      if (Outcome o = image_.read(volume_.clusterOffset(r.first), d.bytes.data() + at, n); !o.ok()) return o;
      at += n;
    }
    return d;
  }
  // Where a slot of a directory lies on the volume.
  uint64_t slotAt(const Dir& d, size_t slot) const {
    uint64_t byte = uint64_t{slot} * kSlot;
    if (d.fixed) return volume_.rootOffset() + byte;
    for (const auto& r : d.runs) {
      uint64_t n = uint64_t{r.count} * volume_.clusterBytes();
      if (byte < n) return volume_.clusterOffset(r.first) + byte;
      byte -= n;
    }
    return 0;
  }
  // Writes the slots first .. last of a directory as they are in memory,
  // one write per sector they cover: the sector that holds `commit` first
  // (the change that counts), then the others, last one first.
  Outcome writeSlots(const Dir& d, size_t first, size_t last, size_t commit) {
    size_t perSector = volume_.bytesPerSector / kSlot;
    std::vector<std::pair<size_t, size_t>> pieces;
    for (size_t s = first; s <= last;) {
      size_t end = std::min(last, (s / perSector + 1) * perSector - 1);
      pieces.push_back({s, end});
      s = end + 1;
    }
    std::stable_sort(pieces.begin(), pieces.end(), [&](const auto& a, const auto& b) {
      bool ha = a.first <= commit && commit <= a.second, hb = b.first <= commit && commit <= b.second;
      return ha != hb ? ha : a.first > b.first;
    });
    for (const auto& [from, to] : pieces) {
      Outcome o = image_.write(slotAt(d, from), d.slot(from), (to - from + 1) * kSlot);
      if (!o.ok()) return o;
    }
    return {};
  }
  Outcome writeSlot(const Dir& d, size_t slot) { return writeSlots(d, slot, slot, slot); }

  // The used entries of a directory in disk order, up to its end mark,
  // each with the long name its slots form (long-name slots that do not
  // form the name of the entry after them are passed over).
  struct Scanned {
    size_t slot = 0, first = 0;  // the entry's slot and its long name's first
    DirEntry entry;
    std::string shown;                    // the 8.3 form
    std::optional<std::string> longName;  // in code page 437, when it can hold it
    bool label = false;
  };
  static std::vector<Scanned> scan(const Dir& d, int bits) {
    std::vector<Scanned> out;
    std::vector<const uint8_t*> lfn;
    size_t lfnFirst = 0;
    for (size_t i = 0; i < d.slots(); ++i) {
      const uint8_t* s = d.slot(i);
      if (s[0] == fat::kSlotEnd) break;
      if (s[0] == fat::kSlotFree) {
        lfn.clear();
        continue;
      }
      if (fat::isLongNameSlot(s)) {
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

  // The entry of a directory that a DOS name names: its stored 8.3 name, or
  // its long name without regard to case.
  static std::optional<Scanned> findIn(const Dir& d, std::string_view name, int bits) {
    auto wanted = shortForm(name);
    std::string upper = upperName(name);
    auto stored = fat::storedName(name);
    for (auto& e : scan(d, bits)) {
      if (e.label || e.shown == "." || e.shown == "..") continue;
      if ((wanted && *wanted == e.shown) || (e.longName && upperName(*e.longName) == upper) ||
          (stored && *stored == e.entry.name)) {
        return e;
      }
    }
    return std::nullopt;
  }

  Got<Found> resolve(const Components& path) {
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
        if (!last) return Outcome::fail(kPathNotFound);
        f.exists = false;
        return f;
      }
      const DirEntry& e = m->entry;
      f.stored.push_back(m->shown);
      if (last) {
        f.slot = m->slot;
        f.first = m->first;
        f.entry = e;
        f.exists = true;
        return f;
      }
      if (!(e.attribute & kAttrDirectory)) return Outcome::fail(kPathNotFound);
      if (e.cluster == 0) return notFound(false);
      auto sub = loadDir(e.cluster);
      if (!sub.ok()) return sub.status;
      f.dir = std::move(sub.value);
      f.ancestors.push_back(e.cluster);
    }
    return f;
  }

  // A slot for a new entry: the first free one, or one in a cluster the
  // directory grows by (zeroed and linked before it is used). A full fixed
  // root, a directory at DOS's 65536 entries or no free cluster: 5.
  Got<size_t> takeSlot(Dir& d) {
    for (size_t i = 0; i < d.slots(); ++i) {
      uint8_t first = d.slot(i)[0];
      if (first == fat::kSlotFree) return i;
      if (first == fat::kSlotEnd) {
        // The next slot must read as the end from now on.
        if (i + 1 < d.slots() && d.slot(i + 1)[0] != fat::kSlotEnd) {
          std::memset(d.slot(i + 1), 0, kSlot);
          if (Outcome o = writeSlot(d, i + 1); !o.ok()) return o;
        }
        return i;
      }
    }
    if (d.fixed || d.slots() + volume_.clusterBytes() / kSlot > 65536) return Outcome::fail(kAccessDenied);
    std::vector<Run> added;
    uint32_t last = d.runs.empty() ? 0 : d.runs.back().first + d.runs.back().count - 1;
    if (allocate(1, 0, added) != 1) return Outcome::fail(kAccessDenied);
    uint32_t cluster = added[0].first;
    std::vector<uint8_t> zeros(volume_.clusterBytes(), 0);
    if (Outcome o = image_.write(volume_.clusterOffset(cluster), zeros.data(), zeros.size()); !o.ok()) return o;
    setNext(last, cluster);
    if (Outcome o = writeFat(); !o.ok()) return o;
    size_t slot = d.slots();
    d.bytes.resize(d.bytes.size() + zeros.size(), 0);
    if (!d.runs.empty() && d.runs.back().first + d.runs.back().count == cluster) {
      ++d.runs.back().count;
    } else {
      d.runs.push_back({cluster, 1});
    }
    return slot;
  }

  // A new entry's 32 bytes.
  void fillEntry(uint8_t* slot, const fat::ShortName& name, uint8_t attribute, uint32_t cluster) {
    std::memset(slot, 0, kSlot);
    std::memcpy(slot, name.data(), name.size());
    slot[11] = attribute;
    FileDateTime now = packTime(::time(nullptr));
    fat::putStamp(slot, now.time, now.date);
    fat::putCluster(slot, volume_.bits, cluster);
  }

  // Marks an entry and its long-name slots free in memory.
  static void markFree(Dir& d, size_t first, size_t slot) {
    for (size_t i = first; i <= slot; ++i) d.slot(i)[0] = fat::kSlotFree;
  }

  Got<fat::Chain> chainOf(uint32_t first) {
    fat::Chain chain = fat::walkChain(fat_.data(), volume_, first);
    if (chain.broken) return notFound(true);
    return chain;
  }

  // ---- the calls ------------------------------------------------------------------

  Got<std::unique_ptr<File>> open(const Components& path, uint8_t access) override {
    uint8_t mode = access & 0x07;
    if (mode > kAccessReadWrite) return Outcome::fail(kInvalidAccess);
    auto found = resolve(path);
    if (!found.ok()) return found.status;
    Found& f = found.value;
    if (!f.exists) return Outcome::fail(kFileNotFound);
    if (f.isDirectory()) return Outcome::fail(kAccessDenied);
    if (mode != kAccessRead && (f.entry.attribute & kAttrReadOnly)) return Outcome::fail(kAccessDenied);
    return std::unique_ptr<File>(new FatFile(*this, slotAt(f.dir, f.slot)));
  }

  Got<std::unique_ptr<File>> create(const Components& path, uint8_t attribute, Existing existing) override {
    if (Outcome o = beginChange(); !o.ok()) return o;
    if (attribute & (kAttrVolume | kAttrDirectory)) return Outcome::fail(kAccessDenied);
    auto found = resolve(path);
    if (!found.ok()) return found.status;
    Found& f = found.value;
    uint8_t stored = attribute & (kAttrReadOnly | kAttrHidden | kAttrSystem | kAttrArchive);
    if (f.exists && existing == Existing::Fail) return Outcome::fail(kFileExists);
    if (f.exists) {
      if (f.isDirectory()) return Outcome::fail(kAccessDenied);
      if (f.entry.attribute & kAttrReadOnly) return Outcome::fail(kAccessDenied);
      auto chain = chainOf(f.entry.cluster);
      if (!chain.ok()) return chain.status;
      // The entry first (empty, the new attribute and stamp), then the
      // clusters it no longer points at.
      uint8_t* s = f.dir.slot(f.slot);
      s[11] = static_cast<uint8_t>((s[11] & 0xC0) | stored);
      FileDateTime now = packTime(::time(nullptr));
      fat::putStamp(s, now.time, now.date);
      fat::putCluster(s, volume_.bits, 0);
      fat::putSize(s, 0);
      uint64_t at = slotAt(f.dir, f.slot);
      detachAt(at);
      if (Outcome o = writeSlot(f.dir, f.slot); !o.ok()) return o;
      release(chain.value.runs);
      if (Outcome o = writeFat(); !o.ok()) return o;
      return std::unique_ptr<File>(new FatFile(*this, at));
    }
    auto name = fat::storedName(path.back());
    if (!name || !validNewName(path.back())) return Outcome::fail(kPathNotFound);
    auto slot = takeSlot(f.dir);
    if (!slot.ok()) return slot.status;
    fillEntry(f.dir.slot(slot.value), *name, stored, 0);
    if (Outcome o = writeSlot(f.dir, slot.value); !o.ok()) return o;
    return std::unique_ptr<File>(new FatFile(*this, slotAt(f.dir, slot.value)));
  }

  Got<uint8_t> getAttributes(const Components& path) override {
    auto found = resolve(path);
    if (!found.ok()) return found.status;
    if (!found.value.exists) return Outcome::fail(kFileNotFound);
    return static_cast<uint8_t>(found.value.entry.attribute & 0x3F);
  }

  Outcome setAttributes(const Components& path, uint8_t attribute) override {
    if (Outcome o = beginChange(); !o.ok()) return o;
    auto found = resolve(path);
    if (!found.ok()) return found.status;
    Found& f = found.value;
    if (!f.exists) return Outcome::fail(kFileNotFound);
    bool directory = f.isDirectory();
    if (f.root || (attribute & kAttrVolume) || (!directory && (attribute & kAttrDirectory))) return Outcome::fail(kAccessDenied);
    uint8_t* s = f.dir.slot(f.slot);
    s[11] = static_cast<uint8_t>((s[11] & 0xD0) | (attribute & (kAttrReadOnly | kAttrHidden | kAttrSystem | kAttrArchive)));
    return writeSlot(f.dir, f.slot);
  }

  Outcome remove(const Components& path) override {
    if (Outcome o = beginChange(); !o.ok()) return o;
    auto found = resolve(path);
    if (!found.ok()) return found.status;
    Found& f = found.value;
    if (!f.exists) return Outcome::fail(kFileNotFound);
    if (f.isDirectory()) return Outcome::fail(kAccessDenied);
    if (f.entry.attribute & kAttrReadOnly) return Outcome::fail(kAccessDenied);
    return dropEntry(f);
  }

  // Frees an entry with its long name (the entry's sector first), then its
  // chain.
  Outcome dropEntry(Found& f) {
    auto chain = chainOf(f.entry.cluster);
    if (!chain.ok()) return chain.status;
    detachAt(slotAt(f.dir, f.slot));
    markFree(f.dir, f.first, f.slot);
    if (Outcome o = writeSlots(f.dir, f.first, f.slot, f.slot); !o.ok()) return o;
    release(chain.value.runs);
    return writeFat();
  }

  Outcome rename(const Components& from, const Components& to, bool replace) override {
    if (Outcome o = beginChange(); !o.ok()) return o;
    auto source = resolve(from);
    if (!source.ok()) return source.status;
    Found& s = source.value;
    if (!s.exists || s.root) return Outcome::fail(kFileNotFound);
    auto target = resolve(to);
    if (!target.ok()) return target.status;
    Found& t = target.value;
    if (t.root) return Outcome::fail(kAccessDenied);
    bool sameDir = s.dir.cluster == t.dir.cluster;
    if (t.exists) {
      if (!replace || t.isDirectory() || s.isDirectory() || (t.entry.attribute & kAttrReadOnly)) return Outcome::fail(kAccessDenied);
      if (sameDir && s.slot == t.slot) return Outcome::fail(kAccessDenied);
      return putInPlace(s, t, sameDir);
    }
    auto name = fat::storedName(to.back());
    if (!name || !validNewName(to.back())) return Outcome::fail(kPathNotFound);
    // A directory cannot go below itself.
    if (s.isDirectory() && std::find(t.ancestors.begin(), t.ancestors.end(), s.entry.cluster) != t.ancestors.end()) {
      return Outcome::fail(kAccessDenied);
    }
    if (sameDir) {
      // The new name in place (case bits cleared), the old long name freed
      // after it.
      uint8_t* e = t.dir.slot(s.slot);
      std::memcpy(e, name->data(), name->size());
      e[12] = 0;
      for (size_t i = s.first; i < s.slot; ++i) t.dir.slot(i)[0] = fat::kSlotFree;
      return writeSlots(t.dir, s.first, s.slot, s.slot);
    }
    // Across directories: a slot in the target first (the directory may
    // grow), then the old entry freed, then the new one written; a
    // directory's ".." follows it.
    auto slot = takeSlot(t.dir);
    if (!slot.ok()) return slot.status;
    uint8_t moved[kSlot];
    std::memcpy(moved, s.dir.slot(s.slot), kSlot);
    std::memcpy(moved, name->data(), name->size());
    moved[12] = 0;
    uint64_t oldAt = slotAt(s.dir, s.slot);
    markFree(s.dir, s.first, s.slot);
    if (Outcome o = writeSlots(s.dir, s.first, s.slot, s.slot); !o.ok()) return o;
    std::memcpy(t.dir.slot(slot.value), moved, kSlot);
    if (Outcome o = writeSlot(t.dir, slot.value); !o.ok()) return o;
    moveFiles(oldAt, slotAt(t.dir, slot.value));
    if (s.isDirectory()) {
      auto moving = loadDir(s.entry.cluster);
      if (!moving.ok()) return moving.status;
      if (moving.value.slots() > 1 && fat::displayName(fat::readEntry(moving.value.slot(1), volume_.bits).name) == "..") {
        fat::putCluster(moving.value.slot(1), volume_.bits, t.dir.cluster);
        return writeSlot(moving.value, 1);
      }
    }
    return {};
  }

  // Puts the file `s` in the place of the file `t`: `t`'s entry takes the
  // source's chain, size, stamp and attribute, keeping its own name and long
  // name, and the source's entry is freed, in one write when both lie in
  // one sector. Otherwise the source goes first: in between, the target is
  // still the old file and the new chain is lost, never shared.
  Outcome putInPlace(Found& s, Found& t, bool sameDir) {
    auto old = chainOf(t.entry.cluster);
    if (!old.ok()) return old.status;
    image_.sync();
    Dir& sd = sameDir ? t.dir : s.dir;
    uint8_t* src = sd.slot(s.slot);
    uint8_t* dst = t.dir.slot(t.slot);
    uint8_t saved[kSlot];
    std::memcpy(saved, src, kSlot);
    dst[11] = saved[11];
    if (volume_.bits == 32) std::memcpy(dst + 20, saved + 20, 2);  // the cluster's high word
    std::memcpy(dst + 22, saved + 22, 10);  // stamp, cluster, size
    markFree(sd, s.first, s.slot);
    uint64_t sourceAt = slotAt(sd, s.slot), targetAt = slotAt(t.dir, t.slot);
    size_t perSector = volume_.bytesPerSector / kSlot;
    if (sameDir && s.slot / perSector == t.slot / perSector) {
      size_t low = std::min(s.slot, t.slot), high = std::max(s.slot, t.slot);
      if (Outcome o = writeSlots(sd, low, high, s.slot); !o.ok()) return o;
      if (s.first < low) {
        if (Outcome o = writeSlots(sd, s.first, low - 1, low - 1); !o.ok()) return o;
      }
    } else {
      if (Outcome o = writeSlots(sd, s.first, s.slot, s.slot); !o.ok()) return o;
      if (Outcome o = writeSlot(t.dir, t.slot); !o.ok()) return o;
    }
    image_.sync();
    detachAt(targetAt);
    moveFiles(sourceAt, targetAt);
    release(old.value.runs);
    return writeFat();
  }

  Outcome makeDirectory(const Components& path) override {
    if (Outcome o = beginChange(); !o.ok()) return o;
    auto found = resolve(path);
    if (!found.ok()) return found.status;
    Found& f = found.value;
    if (f.exists) return Outcome::fail(kAccessDenied);
    auto name = fat::storedName(path.back());
    if (!name || !validNewName(path.back())) return Outcome::fail(kPathNotFound);
    auto slot = takeSlot(f.dir);
    if (!slot.ok()) return slot.status;
    // The new cluster whole (".", "..", the rest zero), the FAT, then the
    // entry in the parent.
    std::vector<Run> runs;
    if (allocate(1, 0, runs) != 1) return Outcome::fail(kAccessDenied);
    uint32_t cluster = runs[0].first;
    std::vector<uint8_t> content(volume_.clusterBytes(), 0);
    fat::ShortName dot, dotdot;
    dot.fill(' ');
    dotdot.fill(' ');
    dot[0] = dotdot[0] = dotdot[1] = '.';
    fillEntry(content.data(), dot, kAttrDirectory, cluster);
    fillEntry(content.data() + kSlot, dotdot, kAttrDirectory, f.dir.cluster);
    if (Outcome o = image_.write(volume_.clusterOffset(cluster), content.data(), content.size()); !o.ok()) return o;
    if (Outcome o = writeFat(); !o.ok()) return o;
    fillEntry(f.dir.slot(slot.value), *name, kAttrDirectory, cluster);
    return writeSlot(f.dir, slot.value);
  }

  Outcome removeDirectory(const Components& path) override {
    if (Outcome o = beginChange(); !o.ok()) return o;
    auto found = resolve(path);
    if (!found.ok()) return found.status;
    Found& f = found.value;
    if (!f.exists || !f.isDirectory()) return Outcome::fail(kPathNotFound);
    if (f.root) return Outcome::fail(kAccessDenied);
    auto inside = loadDir(f.entry.cluster);
    if (!inside.ok()) return inside.status;
    for (const auto& e : scan(inside.value, volume_.bits)) {
      if (e.shown != "." && e.shown != "..") return Outcome::fail(kAccessDenied);
    }
    return dropEntry(f);
  }

  Got<std::vector<Entry>> list(const Components& directory) override {
    auto found = resolve(directory);
    if (!found.ok()) return found.status;
    Found& f = found.value;
    if (!f.exists || !f.isDirectory()) return Outcome::fail(kPathNotFound);
    Dir d;
    if (f.root) {
      d = std::move(f.dir);
    } else {
      auto loaded = loadDir(f.entry.cluster);
      if (!loaded.ok()) return loaded.status;
      d = std::move(loaded.value);
    }
    std::vector<Entry> entries;
    Entry dot, dotdot;
    bool hasDots = false;
    for (const auto& e : scan(d, volume_.bits)) {
      if (e.label) continue;
      Entry out;
      out.shortName = e.shown;
      out.attribute = e.entry.attribute & 0x3F;
      out.stamp = {e.entry.time, e.entry.date};
      out.size = (e.entry.attribute & kAttrDirectory) ? 0 : e.entry.size;
      if (out.shortName == "." || out.shortName == "..") {
        if (f.root) continue;
        (out.shortName == "." ? dot : dotdot) = out;
        hasDots = true;
        continue;
      }
      if (e.longName && !shortForm(*e.longName)) out.longName = *e.longName;
      entries.push_back(std::move(out));
    }
    if (!f.root) {
      if (!hasDots) {
        dot.attribute = dotdot.attribute = kAttrDirectory;
        dot.stamp = dotdot.stamp = {f.entry.time, f.entry.date};
      }
      dot.shortName = ".";
      dotdot.shortName = "..";
      entries.insert(entries.begin(), {dot, dotdot});
    }
    return entries;
  }

  Got<HostPlace> locate(const Components& path) override {
    auto found = resolve(path);
    if (!found.ok()) return found.status;
    if (!found.value.exists) return Outcome::fail(kFileNotFound);
    HostPlace place;
    place.components = found.value.stored;
    place.isDirectory = found.value.isDirectory();
    return place;
  }

  Got<FreeSpace> freeSpace() override {
    uint64_t freeCount = freeClusters();
    uint64_t cluster = volume_.clusterBytes();
    if (limited() || volume_.clusters > 0xFFFF || volume_.sectorsPerCluster > 0xFFFF) {
      uint64_t bytes = freeCount * cluster;
      if (limited()) bytes = std::min(bytes, budget_);
      return dosFreeSpace(bytes, uint64_t{volume_.clusters} * cluster);
    }
    FreeSpace space;
    space.sectorsPerCluster = static_cast<uint16_t>(volume_.sectorsPerCluster);
    space.bytesPerSector = static_cast<uint16_t>(volume_.bytesPerSector);
    space.freeClusters = static_cast<uint16_t>(freeCount);
    space.totalClusters = static_cast<uint16_t>(volume_.clusters);
    return space;
  }

  std::optional<std::string> volumeLabel() override {
    auto root = loadDir(0);
    if (!root.ok()) return std::nullopt;
    for (const auto& e : scan(root.value, volume_.bits)) {
      if (e.label) return fat::labelText(root.value.slot(e.slot));
    }
    return std::nullopt;
  }

 private:
  void lockByte(off_t byte) {
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = byte;
    lock.l_len = 1;
    ::fcntl(image_.fd(), F_OFD_SETLK, &lock);
  }
  void unlockByte(off_t byte) {
    struct flock lock {};
    lock.l_type = F_UNLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = byte;
    lock.l_len = 1;
    ::fcntl(image_.fd(), F_OFD_SETLK, &lock);
  }
  // Whether another open file holds a lock on a byte (as QEMU marks what it
  // uses and what it refuses to share).
  bool heldByOther(off_t byte) const {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = byte;
    lock.l_len = 1;
    if (::fcntl(image_.fd(), F_OFD_GETLK, &lock) != 0) return false;
    return lock.l_type != F_UNLCK;
  }

  Image image_;
  fat::Volume volume_;
  ImageOptions options_;
  std::string variable_;
  bool writeProtected_;
  bool writing_ = false;
  bool copiesDiffer_ = false;
  std::vector<uint8_t> fat_;
  size_t dirtyLow_ = SIZE_MAX, dirtyHigh_ = 0;
  std::optional<uint64_t> freeClusters_;
  uint32_t hint_ = 2;
  uint64_t budget_;
  uint64_t serial_;
  std::vector<FatFile*> files_;
};

// ---- files -------------------------------------------------------------------

FatFile::FatFile(FatDrive& drive, uint64_t entryAt) : drive_(drive), entryAt_(entryAt) { drive_.enlist(this); }

FatFile::~FatFile() {
  commit();
  drive_.unlist(this);
}

uint64_t FatFile::identity() const { return entryAt_ == 0 ? 0 : drive_.serial() << 48 ^ entryAt_; }

void FatFile::detach() {
  entryAt_ = 0;
  drop();
}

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
  if (Outcome o = drive_.image().read(entryAt_, slot, kSlot); !o.ok()) return o;
  DirEntry e = fat::readEntry(slot, v.bits);
  first_ = e.cluster;
  size_ = e.size;
  stamp_ = {e.time, e.date};
  fat::Chain chain = fat::walkChain(drive_.fatBytes(), v, first_);
  runs_ = std::move(chain.runs);
  runAt_.clear();
  capacity_ = 0;
  for (const auto& r : runs_) {
    runAt_.push_back(capacity_);
    capacity_ += uint64_t{r.count} * v.clusterBytes();
  }
  broken_ = chain.broken || capacity_ < size_;
  loaded_ = true;
  return {};
}

template <class Step>
Got<uint64_t> FatFile::pieces(uint64_t at, uint64_t count, Step step) {
  const fat::Volume& v = drive_.volume();
  uint64_t done = 0;
  auto it = std::upper_bound(runAt_.begin(), runAt_.end(), at);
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
  return pieces(at, count, [&](uint64_t place, uint64_t done, uint64_t n) { return drive_.image().read(place, into + done, n); });
}

Outcome FatFile::writeAt(uint64_t at, const uint8_t* data, uint64_t count) {
  auto done = pieces(at, count, [&](uint64_t place, uint64_t offset, uint64_t n) { return drive_.image().write(place, data + offset, n); });
  if (!done.ok()) return done.status;
  return done.value == count ? Outcome{} : notFound(true);
}

Outcome FatFile::writeZeros(uint64_t from, uint64_t to) {
  static const std::vector<uint8_t> zeros(64 * 1024, 0);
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
  behindFill_ = 0;
  if (!o.ok() && deferred_.ok()) deferred_ = o;
  return o;
}

uint64_t FatFile::reserve(uint64_t bytes) {
  if (bytes <= capacity_) return capacity_;
  const fat::Volume& v = drive_.volume();
  uint64_t wanted = (bytes - capacity_ + v.clusterBytes() - 1) / v.clusterBytes();
  uint32_t last = runs_.empty() ? 0 : runs_.back().first + runs_.back().count - 1;
  uint64_t got = drive_.allocate(wanted, last, runs_);
  if (first_ == 0 && !runs_.empty()) first_ = runs_[0].first;
  // The runs added, and the last one perhaps grown.
  runAt_.resize(runs_.size());
  uint64_t at = 0;
  for (size_t i = 0; i < runs_.size(); ++i) {
    runAt_[i] = at;
    at += uint64_t{runs_[i].count} * v.clusterBytes();
  }
  capacity_ = at;
  if (got > 0) entryDirty_ = true;
  return capacity_;
}

void FatFile::noteWrite() {
  entryDirty_ = true;
  stamp_ = packTime(::time(nullptr));
}

Got<uint32_t> FatFile::read(void* buffer, uint32_t count) {
  if (Outcome o = load(); !o.ok()) return o;
  if (Outcome o = flushBehind(); !o.ok()) return o;
  uint8_t* into = static_cast<uint8_t*>(buffer);
  uint64_t end = std::min<uint64_t>(size_, position_ + count);
  uint64_t done = 0;
  while (position_ + done < end) {
    uint64_t at = position_ + done;
    if (at >= aheadAt_ && at < aheadAt_ + aheadFill_) {
      uint64_t n = std::min(end - at, aheadAt_ + aheadFill_ - at);
      std::memcpy(into + done, ahead_.data() + (at - aheadAt_), n);
      done += n;
      continue;
    }
    if (at >= capacity_) break;
    uint64_t want = end - at;
    if (want >= window_) {
      auto got = readAt(at, into + done, want);
      if (!got.ok()) return done > 0 ? Got<uint32_t>(static_cast<uint32_t>(done)) : Got<uint32_t>(got.status);
      done += got.value;
      if (got.value < want) break;
      continue;
    }
    if (aheadFill_ > 0) window_ = std::min(2 * window_, kAheadMost);
    if (ahead_.size() < window_) ahead_.resize(window_);
    uint64_t fill = std::min<uint64_t>(window_, std::min(size_, capacity_) - at);
    aheadFill_ = 0;
    auto got = readAt(at, ahead_.data(), fill);
    if (!got.ok()) return done > 0 ? Got<uint32_t>(static_cast<uint32_t>(done)) : Got<uint32_t>(got.status);
    aheadAt_ = at;
    aheadFill_ = got.value;
    if (got.value == 0) break;
  }
  position_ += done;
  // The file's chain ends before its size: what was there, then the error.
  if (position_ < end && done == 0 && broken_) return notFound(false);
  return static_cast<uint32_t>(done);
}

Got<uint32_t> FatFile::write(const void* data, uint32_t count) {
  if (Outcome o = drive_.beginChange(); !o.ok()) return o;
  if (Outcome o = load(); !o.ok()) return o;
  if (!deferred_.ok()) return deferred_;
  if (broken_) return notFound(true);
  aheadFill_ = 0;
  if (count == 0) {
    if (Outcome o = flushBehind(); !o.ok()) return o;
    if (Outcome o = cut(); !o.ok()) return o;
    return 0u;
  }
  // A FAT file ends at 4 GiB - 1; free=N caps the new data.
  uint64_t wanted = std::min<uint64_t>(count, position_ >= 0xFFFFFFFF ? 0 : 0xFFFFFFFF - position_);
  uint64_t end = position_ + wanted;
  if (end > size_) {
    uint64_t growth = std::min(wanted, end - size_);
    wanted -= growth - drive_.allowance(growth);
    end = position_ + wanted;
  }
  if (end > capacity_ && reserve(end) < end) {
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
  if (behindFill_ > 0 && (behindAt_ + behindFill_ != position_ || behindFill_ + wanted > kBehind)) {
    if (Outcome o = flushBehind(); !o.ok()) return o;
  }
  if (wanted >= kBehind) {
    if (Outcome o = writeAt(position_, bytes, wanted); !o.ok()) return o;
  } else {
    if (behind_.size() < kBehind) behind_.resize(kBehind);
    if (behindFill_ == 0) behindAt_ = position_;
    std::memcpy(behind_.data() + behindFill_, bytes, wanted);
    behindFill_ += wanted;
  }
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
  uint64_t keep = (position_ + v.clusterBytes() - 1) / v.clusterBytes();
  std::vector<Run> kept, freed;
  uint64_t counted = 0;
  for (const auto& r : runs_) {
    uint64_t inKept = keep > counted ? std::min<uint64_t>(r.count, keep - counted) : 0;
    if (inKept > 0) kept.push_back({r.first, static_cast<uint32_t>(inKept)});
    if (inKept < r.count) freed.push_back({static_cast<uint32_t>(r.first + inKept), static_cast<uint32_t>(r.count - inKept)});
    counted += r.count;
  }
  size_ = position_;
  if (kept.empty()) first_ = 0;
  noteWrite();
  if (Outcome o = commit(); !o.ok()) return o;
  if (freed.empty()) return {};
  if (!kept.empty()) drive_.setNext(kept.back().first + kept.back().count - 1, fat::endMark(v.bits));
  drive_.release(freed);
  runs_ = std::move(kept);
  runAt_.clear();
  capacity_ = 0;
  for (const auto& r : runs_) {
    runAt_.push_back(capacity_);
    capacity_ += uint64_t{r.count} * v.clusterBytes();
  }
  return drive_.writeFat();
}

Outcome FatFile::commit() {
  if (!loaded_ || entryAt_ == 0) return {};
  Outcome o = flushBehind();
  if (!entryDirty_) return o;
  if (!o.ok()) return o;
  if (Outcome f = drive_.writeFat(); !f.ok()) return f;
  uint8_t slot[kSlot];
  if (Outcome r = drive_.image().read(entryAt_, slot, kSlot); !r.ok()) return r;
  fat::putCluster(slot, drive_.volume().bits, first_);
  fat::putSize(slot, static_cast<uint32_t>(size_));
  fat::putStamp(slot, stamp_.time, stamp_.date);
  if (Outcome w = drive_.image().write(entryAt_, slot, kSlot); !w.ok()) return w;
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
  deferred_ = {};
  return deferred;
}

Got<int64_t> FatFile::seek(int64_t offset, SeekFrom from) {
  if (Outcome o = load(); !o.ok()) return o;
  int64_t base = from == SeekFrom::Start ? 0 : from == SeekFrom::Current ? static_cast<int64_t>(position_) : static_cast<int64_t>(size_);
  int64_t target = base + offset;
  if (target < 0) return Outcome::fail(kInvalidFunction);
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
  entryDirty_ = true;
  return {};
}

uint64_t imageBytes(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return 0;
  if (S_ISBLK(st.st_mode)) {
    uint64_t bytes = 0;
    if (::ioctl(fd, BLKGETSIZE64, &bytes) == 0) return bytes;
    return 0;
  }
  return static_cast<uint64_t>(st.st_size);
}

bool readAt(int fd, uint64_t at, uint8_t* into, size_t count) {
  return ::pread(fd, into, count, static_cast<off_t>(at)) == static_cast<ssize_t>(count);
}

// Where the volume lies in the image, by the options or else as the first
// match of: a partition that starts after sector 0 and holds a boot sector
// (the active FAT one, else the first FAT one), the image itself when
// sector 0 is a boot sector. An error text when there is none.
std::optional<std::pair<uint64_t, fat::Volume>> findVolume(int fd, const ImageOptions& options, std::string& why) {
  uint64_t size = imageBytes(fd);
  uint8_t sector[512];
  auto bootAt = [&](uint64_t at, uint64_t available) -> std::optional<std::pair<uint64_t, fat::Volume>> {
    if (at + 512 > size || !readAt(fd, at, sector, 512)) {
      why = "no boot sector: the image ends first";
      return std::nullopt;
    }
    auto v = fat::parseBootSector(sector, std::min(available, size - at), &why);
    if (!v) return std::nullopt;
    return std::make_pair(at, *v);
  };
  if (options.offset) return bootAt(*options.offset, size);
  if (size < 512 || !readAt(fd, 0, sector, 512)) {
    why = "the image is shorter than one sector";
    return std::nullopt;
  }
  uint8_t mbr[512];
  std::memcpy(mbr, sector, 512);
  auto reader = [&](uint64_t lba, uint8_t* into) { return (lba + 1) * 512 <= size && readAt(fd, lba * 512, into, 512); };
  auto table = fat::readPartitions(mbr, size / 512, reader);
  if (options.partition) {
    if (!table) {
      why = "no partition table";
      return std::nullopt;
    }
    for (const auto& p : *table) {
      if (p.number == *options.partition) return bootAt(p.start * 512, p.sectors * 512);
    }
    why = "no partition " + std::to_string(*options.partition);
    return std::nullopt;
  }
  if (table) {
    if (auto p = fat::chooseFatPartition(*table); p && p->start > 0) {
      if (auto found = bootAt(p->start * 512, p->sectors * 512)) return found;
    }
  }
  std::string first;
  if (auto whole = bootAt(0, size)) return whole;
  first = why;
  if (table && !table->empty() && !fat::chooseFatPartition(*table)) {
    why = "no FAT partition in the partition table";
  } else {
    why = first;
  }
  return std::nullopt;
}

}  // namespace

std::unique_ptr<Drive> makeImageDrive(const std::string& path, const ImageOptions& options, const std::string& variable) {
  // An image without any write permission is a write-protected disk, for
  // a privileged user too.
  struct stat st {};
  bool writable = !options.readOnly && ::stat(path.c_str(), &st) == 0 && (!S_ISREG(st.st_mode) || (st.st_mode & 0222) != 0);
  host::UniqueFd fd(writable ? ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY) : -1);
  if (!fd) {
    fd = host::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    writable = false;
  }
  if (!fd) {
    warn(variable + ": " + path + ": " + std::strerror(errno) + " (unknown media)");
    return makeUnknownMediaDrive();
  }
  std::string why;
  auto found = findVolume(fd.get(), options, why);
  if (!found) {
    warn(variable + ": " + path + ": no FAT volume: " + why + " (unknown media)");
    return makeUnknownMediaDrive();
  }
  auto drive = std::make_unique<FatDrive>(std::move(fd), found->first, found->second, options, writable, variable);
  drive->takeReadLocks();
  if (Outcome o = drive->load(); !o.ok()) {
    warn(variable + ": " + path + ": the FAT cannot be read (unknown media)");
    return makeUnknownMediaDrive();
  }
  // As fsck.fat does, the first copy is believed; the first change writes
  // it whole to every copy.
  if (!drive->copiesAgree()) warn(variable + ": " + path + ": the copies of the FAT differ; the first one is used");
  return drive;
}

}  // namespace dos::internal
