// The bytes of a disk image, behind one seam: what the FAT drive asks of
// the disk under it (read, write, flush, size) and of the programs that
// share it (the locks, let go while a child program works on the disk and
// taken back after). Offsets are from the image's first byte; VolumeBytes
// narrows them to the volume inside.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "dos/drive.h"

namespace dos::internal {

class ImageBytes {
 public:
  virtual ~ImageBytes() = default;

  // The image's length in bytes.
  virtual uint64_t size() const = 0;
  // Whether the image was opened for writing at all.
  virtual bool writable() const = 0;
  // Reads or writes `count` bytes whole; a read past the end is "sector not
  // found", a full disk under the image a write fault.
  virtual Outcome read(uint64_t at, void* into, size_t count) = 0;
  virtual Outcome write(uint64_t at, const void* data, size_t count) = 0;
  // What was written is on the disk once this returns.
  virtual void sync() = 0;

  // The locks, as QEMU marks what it uses and what it refuses to share:
  // a reader's from the start; a writer's from the first change of a run,
  // false (and still a reader) when another program holds the image.
  virtual void lockForReading() = 0;
  virtual bool lockForWriting() = 0;
  // Lets go of the image for a child program, and takes it back (as a
  // reader) once the child has ended.
  virtual void releaseForChild() = 0;
  virtual void retakeAfterChild() = 0;
};

// The image file or block device at `path`, opened for reading and writing
// where that is allowed, else for reading (an image without any write
// permission is read only, for a privileged user too). Nothing, with
// `error` set to the host's reason, when it cannot be opened.
std::unique_ptr<ImageBytes> openRawImage(const std::string& path, bool readOnly, std::string& error);

// The byte range of the volume in an image. Every access is checked against
// that range, so nothing a damaged volume says can lead a read or a write
// outside it, and against the image's length now: an image cut short under
// the run ("sector not found" past its end) is never read as zeros, and
// once it has shrunk nothing more is written to it, so no write stretches
// it again with holes.
class VolumeBytes {
 public:
  VolumeBytes(std::unique_ptr<ImageBytes> image, uint64_t base, uint64_t size)
      : image_(std::move(image)), base_(base), size_(size), startSize_(image_->size()) {}

  Outcome read(uint64_t at, void* into, size_t count) const {
    if (at > size_ || count > size_ - at || image_->size() < base_ + at + count) return Outcome::crit(kCritSectorNotFound, false);
    return image_->read(base_ + at, into, count);
  }
  Outcome write(uint64_t at, const void* data, size_t count) const {
    if (refused_) return Outcome::crit(kCritWriteProtect, true);
    if (at > size_ || count > size_ - at) return Outcome::crit(kCritSectorNotFound, true);
    uint64_t now = image_->size();
    if (now < startSize_ || now < base_ + at + count) return Outcome::crit(kCritSectorNotFound, true);
    return image_->write(base_ + at, data, count);
  }
  void sync() const { image_->sync(); }
  // From now on every write is refused as on a write-protected disk (the
  // volume was found damaged part way through a change).
  void refuseWrites() { refused_ = true; }
  ImageBytes& image() const { return *image_; }

 private:
  std::unique_ptr<ImageBytes> image_;
  uint64_t base_;
  uint64_t size_;
  uint64_t startSize_;
  bool refused_ = false;
};

}  // namespace dos::internal
