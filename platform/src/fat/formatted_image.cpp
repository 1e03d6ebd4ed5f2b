#include "fat/formatted_image.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "fat/disk_format.h"
#include "fat/nbd_disk.h"

extern char* program_invocation_short_name;

namespace dos::internal {

namespace {

// The disk inside a format, as the byte seam wants it. QEMU keeps the
// image's locks: the server holds the disk for writing from the start
// unless another program held it, and then a change finds it
// write-protected, as on a raw image held elsewhere.
class FormattedImage : public ImageBytes {
 public:
  FormattedImage(std::unique_ptr<NbdDisk> disk, bool writable, std::string variable)
      : disk_(std::move(disk)), writable_(writable), variable_(std::move(variable)) {}

  uint64_t size() const override { return disk_->size(); }
  bool writable() const override { return writable_; }
  Outcome read(uint64_t at, void* into, size_t count) override { return outcome(disk_->read(at, into, count), false); }
  Outcome write(uint64_t at, const void* data, size_t count) override { return outcome(disk_->write(at, data, count), true); }
  void sync() override { disk_->flush(); }

  void lockForReading() override {}
  bool lockForWriting() override { return disk_->connected() && !disk_->readOnly(); }
  void releaseForChild() override { disk_->letGo(); }
  void retakeAfterChild() override {
    std::string why;
    if (!disk_->takeBack(why)) {
      std::fprintf(stderr, "%s: %s: %s (drive not ready)\n", program_invocation_short_name, variable_.c_str(), why.c_str());
    }
  }

 private:
  static Outcome outcome(int error, bool writing) {
    switch (error) {
      case 0: return {};
      case ENOTCONN: return Outcome::crit(kCritNotReady, writing);  // the server could not be taken back
      case EROFS:
      case EPERM:
      case EACCES: return Outcome::crit(kCritWriteProtect, true);
      // The host's disk full under the image is a fault of the medium: the
      // DOS disk itself has room.
      case ENOSPC:
      case EDQUOT:
      case EFBIG: return Outcome::crit(kCritWriteFault, true);
      case EINVAL: return Outcome::crit(kCritSectorNotFound, writing);
      default: return Outcome::crit(writing ? kCritWriteFault : kCritReadFault, writing);
    }
  }

  std::unique_ptr<NbdDisk> disk_;
  bool writable_;
  std::string variable_;
};

// Up to `count` bytes of the image from `at`, fewer at its end; none when
// they cannot be read.
std::vector<uint8_t> readAt(ImageBytes& raw, uint64_t at, size_t count) {
  uint64_t size = raw.size();
  std::vector<uint8_t> bytes(at < size ? std::min<uint64_t>(count, size - at) : 0);
  if (!raw.read(at, bytes.data(), bytes.size()).ok()) bytes.clear();
  return bytes;
}

}  // namespace

std::unique_ptr<ImageBytes> openFormattedImage(std::unique_ptr<ImageBytes> raw, const std::string& path,
                                               const std::optional<std::string>& format, const std::string& variable,
                                               std::string& error) {
  std::string chosen;
  if (format) {
    chosen = *format;
  } else {
    uint64_t size = raw->size();
    std::vector<uint8_t> head = readAt(*raw, 0, fat::kFormatHeadBytes);
    std::vector<uint8_t> tail = readAt(*raw, size - std::min<uint64_t>(size, fat::kFormatTailBytes), fat::kFormatTailBytes);
    chosen = fat::detectFormat(head, tail);
    // A format found by probing: a header that a guest could have written
    // into a raw disk must not choose other host files to open, nor the
    // network. The format is named to qemu-nbd in any case.
    if (chosen == "qcow2" || chosen == "vmdk") {
      std::vector<uint8_t> header = readAt(*raw, 0, fat::kHeaderSpan);
      std::vector<uint8_t> embedded;
      if (uint64_t at = fat::embeddedDescriptor(head, tail)) embedded = readAt(*raw, at, fat::kDescriptorBytes);
      std::string text(embedded.begin(), embedded.end());
      if (std::string named = fat::namedOutside(chosen, header, text); !named.empty()) {
        error = "its " + chosen + " header " + named + "; format=" + chosen + " in " + variable +
                "_OPTIONS accepts it if the image is trusted";
        return nullptr;
      }
    }
  }
  if (chosen == "raw") return raw;
  bool writable = raw->writable();
  raw.reset();
  NbdOpened opened = NbdDisk::open(path, chosen, writable);
  if (!opened.disk) {
    error = "a " + chosen + " disk, but " + opened.why;
    return nullptr;
  }
  return std::make_unique<FormattedImage>(std::move(opened.disk), writable, variable);
}

}  // namespace dos::internal
