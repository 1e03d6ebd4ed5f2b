// The buffered host file: an open file of a directory drive. Reads of a
// regular file are served from a window that the host fills in large
// blocks, small writes are gathered before they go to the host, and a file
// made for its handle has space reserved ahead as it grows. The drive's
// read-only flag and free=N budget come in through WriteLimits.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "dos/host_file.h"

namespace dos::internal {
namespace {

// A buffer on a page boundary, with a page to spare for the lead below.
struct FreeBuffer {
  void operator()(char* p) const { std::free(p); }
};
using PageBuffer = std::unique_ptr<char[], FreeBuffer>;
constexpr size_t kPage = 4096;
PageBuffer pageBuffer(size_t size) {
  void* p = std::aligned_alloc(kPage, size + kPage);
  if (!p) throw std::bad_alloc();
  return PageBuffer(static_cast<char*>(p));
}

// Where in a buffer its data should start. A copy runs many times slower
// when its source and destination lie a few bytes apart modulo the page
// (the processor takes each load for one that waits on the store just
// made), as a program's 4096-byte buffer 16 bytes short of a page boundary
// would against a buffer on one. The data of a read-ahead or a gathering
// starts at the first lead at which neither the copy to or from the
// program's buffer nor the host's copy from or to the file's page cache
// runs at such a distance.
size_t leadFor(const void* program, off_t filePosition) {
  auto nearAliasing = [](uintptr_t distance) {
    distance %= kPage;
    return distance != 0 && (distance < 64 || distance > kPage - 64);
  };
  uintptr_t programAt = reinterpret_cast<uintptr_t>(program);
  uintptr_t fileAt = filePosition < 0 ? 0 : static_cast<uintptr_t>(filePosition);
  for (size_t lead = 0; lead < kPage; lead += kPage / 4) {
    if (!nearAliasing(programAt - lead) && !nearAliasing(fileAt - lead)) return lead;
  }
  return 0;
}

// An open host file. Reads of a regular file are served from a buffer
// that the host fills in large blocks, so that a program reading in small
// blocks costs few system calls; a write or a seek first puts the host's
// position back where the program's stands.
class HostFile : public File {
 public:
  // `made`: the file was made (or cut to nothing) for this handle.
  HostFile(host::UniqueFd fd, WriteLimits& limits, bool writeProtected, bool made)
      : fd_(std::move(fd)), limits_(limits), writeProtected_(writeProtected), made_(made) {
    struct stat st {};
    if (::fstat(fd_.get(), &st) == 0) {
      regular_ = S_ISREG(st.st_mode);
      identity_ = (static_cast<uint64_t>(st.st_dev) << 40) ^ static_cast<uint64_t>(st.st_ino);
    }
  }
  ~HostFile() override {
    flushBehind();
    giveBackReserve();
  }
  Got<uint32_t> read(void* buffer, uint32_t count) override;
  Got<uint32_t> write(const void* data, uint32_t count) override;
  Got<int64_t> seek(int64_t offset, SeekFrom from) override;
  Got<FileDateTime> dateTime() override;
  Outcome setDateTime(FileDateTime stamp) override;
  uint64_t identity() const override { return identity_; }
  void forget() override;
  Outcome finish() override;
  Outcome sync() override;

 private:
  // Reads are served from a window that the host fills. It starts small
  // and doubles at each refill while the program reads on, so that a long
  // sequential read costs few system calls and a read after a seek little.
  static constexpr size_t kAheadFirst = size_t{64} * 1024;
  static constexpr size_t kAheadMost = size_t{1024} * 1024;
  // Small writes are gathered up to this much before they go to the host,
  // as DOS's buffers gathered them: one host write per 4096-byte DOS write
  // would make a copy several times slower than the disk.
  static constexpr size_t kBehind = size_t{1024} * 1024;
  // A file made for this handle and grown by gathered writes has the space
  // for what is likely to follow reserved on the host ahead of the writes,
  // as much again as it holds up to kReserveMost, without changing its size:
  // the host's file system then allocates it in large pieces rather than
  // page by page, which makes a long copy a fifth faster. What is reserved
  // past the end is given back at the close.
  static constexpr off_t kReserveMost = 8 << 20;
  // One read(2), retried when interrupted.
  ssize_t readOnce(char* into, size_t count);
  // Puts the host position back where the reads so far left it.
  void dropAhead();
  // Writes out the gathered data; false when the host refused some of it,
  // which `deferredErrno_` then keeps for the next write or the close.
  bool flushBehind();
  // Reserves space past `end`, where the gathered data about to be written
  // ends, once the file holds as much as is gathered at a time.
  void reserveAhead(off_t end);
  // Gives back what was reserved past the end, keeping the file's times.
  void giveBackReserve();
  // What the host refused of the gathered data, as the close reports it.
  Outcome heldBackFailure() const;
  // What a write gives when gathered data could not be written: a short
  // write for a full disk, else the error.
  Got<uint32_t> deferredFailure() const;

  host::UniqueFd fd_;
  WriteLimits& limits_;
  bool writeProtected_;
  bool made_;
  bool regular_ = false;
  uint64_t identity_ = 0;
  PageBuffer ahead_;
  // The read-ahead holds the file's bytes from aheadAt_ to aheadFill_.
  size_t aheadFill_ = 0, aheadAt_ = 0;
  size_t window_ = kAheadFirst;
  PageBuffer behind_;
  // The gathered bytes: behindFill_ of them from behindLead_ on.
  size_t behindLead_ = 0, behindFill_ = 0;
  int deferredErrno_ = 0;
  off_t reservedTo_ = 0;  // 0 while nothing is reserved
};

ssize_t HostFile::readOnce(char* into, size_t count) {
  ssize_t n;
  do n = ::read(fd_.get(), into, count);
  while (n < 0 && errno == EINTR);
  return n;
}

bool HostFile::flushBehind() {
  if (made_ && behindFill_ > 0 && deferredErrno_ == 0) {
    off_t position = ::lseek(fd_.get(), 0, SEEK_CUR);
    if (position >= 0) reserveAhead(position + static_cast<off_t>(behindFill_));
  }
  if (behindFill_ > 0 && deferredErrno_ == 0) {
    deferredErrno_ = host::writeAll(fd_.get(), behind_.get() + behindLead_, behindFill_).error;
  }
  behindFill_ = 0;
  return deferredErrno_ == 0;
}

void HostFile::reserveAhead(off_t end) {
  if (end < static_cast<off_t>(kBehind) || end <= reservedTo_ - static_cast<off_t>(kBehind)) return;
  off_t from = std::max(end, reservedTo_);
  off_t to = end + std::min(end, kReserveMost);
  if (to <= from) return;
  // A host that cannot reserve (another file system, a full disk) is asked
  // no more; the writes go on as they would have.
  if (::fallocate(fd_.get(), FALLOC_FL_KEEP_SIZE, from, to - from) != 0 && errno != EINTR) made_ = false;
  reservedTo_ = std::max(reservedTo_, to);
}

void HostFile::giveBackReserve() {
  off_t reserved = reservedTo_;
  reservedTo_ = 0;
  struct stat st {};
  if (reserved == 0 || ::fstat(fd_.get(), &st) != 0 || st.st_size >= reserved) return;
  // Cutting the file at its own size frees what lies past it, and stamps
  // it: the stamp it had is put back.
  if (::ftruncate(fd_.get(), st.st_size) == 0) {
    timespec times[2] = {st.st_atim, st.st_mtim};
    ::futimens(fd_.get(), times);
  }
}

Got<uint32_t> HostFile::deferredFailure() const {
  if (host::isDiskFull(deferredErrno_)) return 0u;
  return fromErrno(deferredErrno_, true);
}

Outcome HostFile::heldBackFailure() const {
  // DOS's close has no code for a full disk; the write cut short is what
  // the caller has to hear of.
  if (host::isDiskFull(deferredErrno_)) return Outcome::fail(kRuntimeWriteError);
  return fromErrno(deferredErrno_, true);
}

Outcome HostFile::finish() {
  bool written = flushBehind();
  giveBackReserve();
  return written ? Outcome{} : heldBackFailure();
}

Outcome HostFile::sync() {
  if (!flushBehind()) return heldBackFailure();
  if (::fsync(fd_.get()) != 0 && errno == EIO) return Outcome::crit(kCritWriteFault, true);
  return {};
}

void HostFile::dropAhead() {
  if (aheadAt_ < aheadFill_) ::lseek(fd_.get(), -static_cast<off_t>(aheadFill_ - aheadAt_), SEEK_CUR);
  aheadAt_ = aheadFill_ = 0;
  window_ = kAheadFirst;
}

void HostFile::forget() {
  flushBehind();
  dropAhead();
}

Got<uint32_t> HostFile::read(void* buffer, uint32_t count) {
  flushBehind();
  char* into = static_cast<char*>(buffer);
  uint32_t done = 0;
  while (done < count) {
    if (aheadAt_ < aheadFill_) {
      size_t n = std::min<size_t>(aheadFill_ - aheadAt_, count - done);
      std::memcpy(into + done, ahead_.get() + aheadAt_, n);
      aheadAt_ += n;
      done += static_cast<uint32_t>(n);
      continue;
    }
    ssize_t n;
    if (!regular_ || count - done >= window_) {
      n = readOnce(into + done, count - done);
      if (n > 0) done += static_cast<uint32_t>(n);
    } else {
      if (!ahead_) ahead_ = pageBuffer(kAheadMost);
      if (aheadFill_ > 0) window_ = std::min(2 * window_, kAheadMost);
      aheadAt_ = aheadFill_ = leadFor(into + done, ::lseek(fd_.get(), 0, SEEK_CUR));
      n = readOnce(ahead_.get() + aheadAt_, window_);
      if (n > 0) aheadFill_ += static_cast<size_t>(n);
    }
    if (n < 0) {
      if (done > 0) break;
      return fromErrno(errno, false);
    }
    if (n == 0) break;
  }
  return done;
}

Got<uint32_t> HostFile::write(const void* data, uint32_t count) {
  if (limits_.readOnly || writeProtected_) return Outcome::crit(kCritWriteProtect, true);
  dropAhead();
  if (deferredErrno_ != 0) return deferredFailure();
  // Small writes on drives without a free=N limit are gathered; the limit
  // is kept exactly, at each call, by the direct path below.
  if (regular_ && !limits_.limited() && count > 0 && count < kBehind) {
    if (!behind_) behind_ = pageBuffer(kBehind);
    if (behindFill_ + count > kBehind && !flushBehind()) return deferredFailure();
    if (behindFill_ == 0) behindLead_ = leadFor(data, ::lseek(fd_.get(), 0, SEEK_CUR));
    std::memcpy(behind_.get() + behindLead_ + behindFill_, data, count);
    behindFill_ += count;
    return count;
  }
  // Everything else goes to the host at once, after what was gathered.
  if (!flushBehind()) return deferredFailure();
  if (count == 0) {
    off_t position = ::lseek(fd_.get(), 0, SEEK_CUR);
    if (position >= 0 && ::ftruncate(fd_.get(), position) != 0) return fromErrno(errno, true);
    return 0u;
  }
  // Under free=N only the bytes that the limit still allows go out.
  off_t position = -1;
  uint64_t size = 0;
  uint64_t wanted = count;
  if (limits_.limited()) {
    position = ::lseek(fd_.get(), 0, SEEK_CUR);
    struct stat st {};
    if (position >= 0 && ::fstat(fd_.get(), &st) == 0) {
      size = static_cast<uint64_t>(st.st_size);
      uint64_t end = static_cast<uint64_t>(position) + count;
      uint64_t growth = end > size ? std::min<uint64_t>(count, end - size) : 0;
      wanted = count - (growth - limits_.allowance(growth));
    }
  }
  host::Written w = host::writeAll(fd_.get(), data, wanted);
  // A full disk is a short write, never an error; so is any failure after
  // some of the bytes went out.
  if (w.error != 0 && w.count == 0 && !host::isDiskFull(w.error)) return fromErrno(w.error, true);
  auto done = static_cast<uint32_t>(w.count);
  if (position >= 0) {
    uint64_t end = static_cast<uint64_t>(position) + done;
    if (end > size) limits_.spend(std::min<uint64_t>(done, end - size));
  }
  return done;
}

Got<int64_t> HostFile::seek(int64_t offset, SeekFrom from) {
  forget();
  int whence = from == SeekFrom::Start ? SEEK_SET : from == SeekFrom::Current ? SEEK_CUR : SEEK_END;
  off_t position = ::lseek(fd_.get(), static_cast<off_t>(offset), whence);
  if (position < 0) return Outcome::fail(errno == EINVAL ? kInvalidFunction : kInvalidHandle);
  return static_cast<int64_t>(position);
}

Got<FileDateTime> HostFile::dateTime() {
  flushBehind();
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return fromErrno(errno, false);
  return packTime(st.st_mtime);
}

Outcome HostFile::setDateTime(FileDateTime stamp) {
  if (limits_.readOnly || writeProtected_) return Outcome::crit(kCritWriteProtect, true);
  flushBehind();  // a later write would change the stamp again
  giveBackReserve();
  timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(unpackTime(stamp)), 0}};
  if (::futimens(fd_.get(), times) != 0) return fromErrno(errno, true);
  return {};
}

}  // namespace

std::unique_ptr<File> makeHostFile(host::UniqueFd fd, WriteLimits& limits, bool writeProtected, bool made) {
  return std::make_unique<HostFile>(std::move(fd), limits, writeProtected, made);
}

}  // namespace dos::internal
