// A raw image (a file or a block device) behind the byte seam: direct
// pread/pwrite on one descriptor, and the locks QEMU itself takes on a raw
// image (bytes 100, 101, 201, 203 with open-file-description locks) plus
// flock, so that an emulator, mtools and the programs here see each other.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "fat/image_bytes.h"

namespace dos::internal {

namespace {

class RawImage : public ImageBytes {
 public:
  RawImage(host::UniqueFd fd, bool writable) : fd_(std::move(fd)), writable_(writable) {}

  uint64_t size() const override {
    struct stat st {};
    if (::fstat(fd(), &st) != 0) return 0;
    if (S_ISBLK(st.st_mode)) {
      uint64_t bytes = 0;
      if (::ioctl(fd(), BLKGETSIZE64, &bytes) == 0) return bytes;
      return 0;
    }
    return static_cast<uint64_t>(st.st_size);
  }

  bool writable() const override { return writable_; }

  Outcome read(uint64_t at, void* into, size_t count) override {
    size_t done = 0;
    while (done < count) {
      ssize_t n = ::pread(fd(), static_cast<char*>(into) + done, count - done, static_cast<off_t>(at + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fromErrno(errno, false);
      if (n == 0) return Outcome::crit(kCritSectorNotFound, false);
      done += static_cast<size_t>(n);
    }
    return {};
  }

  Outcome write(uint64_t at, const void* data, size_t count) override {
    size_t done = 0;
    while (done < count) {
      ssize_t n = ::pwrite(fd(), static_cast<const char*>(data) + done, count - done, static_cast<off_t>(at + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // The host's disk full under the image is a fault of the medium:
        // the DOS disk itself has room.
        if (errno == ENOSPC || errno == EDQUOT || errno == EFBIG) return Outcome::crit(kCritWriteFault, true);
        if (errno == EBADF || errno == EPERM || errno == EACCES) return Outcome::crit(kCritWriteProtect, true);
        return fromErrno(errno, true);
      }
      done += static_cast<size_t>(n);
    }
    return {};
  }

  void sync() override { ::fdatasync(fd()); }

  void lockForReading() override {
    ::flock(fd(), LOCK_SH | LOCK_NB);
    lockByte(100);
  }

  bool lockForWriting() override {
    if (heldByOther(101) || heldByOther(201) || ::flock(fd(), LOCK_EX | LOCK_NB) != 0) {
      ::flock(fd(), LOCK_SH | LOCK_NB);
      return false;
    }
    lockByte(101);
    lockByte(201);
    lockByte(203);
    writing_ = true;
    return true;
  }

  void releaseForChild() override {
    if (writing_) {
      unlockByte(101);
      unlockByte(201);
      unlockByte(203);
      writing_ = false;
    }
    ::flock(fd(), LOCK_UN);
  }

  void retakeAfterChild() override { ::flock(fd(), LOCK_SH | LOCK_NB); }

 private:
  int fd() const { return fd_.get(); }

  void setByte(off_t byte, short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = byte;
    lock.l_len = 1;
    ::fcntl(fd(), F_OFD_SETLK, &lock);
  }
  void lockByte(off_t byte) { setByte(byte, F_RDLCK); }
  void unlockByte(off_t byte) { setByte(byte, F_UNLCK); }
  // Whether another open file holds a lock on a byte (as QEMU marks what it
  // uses and what it refuses to share).
  bool heldByOther(off_t byte) const {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = byte;
    lock.l_len = 1;
    if (::fcntl(fd(), F_OFD_GETLK, &lock) != 0) return false;
    return lock.l_type != F_UNLCK;
  }

  host::UniqueFd fd_;
  bool writable_;
  bool writing_ = false;
};

}  // namespace

std::unique_ptr<ImageBytes> openRawImage(const std::string& path, bool readOnly, std::string& error) {
  struct stat st {};
  bool writable = !readOnly && ::stat(path.c_str(), &st) == 0 && (!S_ISREG(st.st_mode) || (st.st_mode & 0222) != 0);
  host::UniqueFd fd(writable ? ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY) : -1);
  if (!fd) {
    fd = host::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    writable = false;
  }
  if (!fd) {
    error = std::strerror(errno);
    return nullptr;
  }
  return std::make_unique<RawImage>(std::move(fd), writable);
}

}  // namespace dos::internal
