#include "fat/formatted_image.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <vector>

#include "fat/disk_format.h"
#include "fat/nbd_disk.h"
#include "host/host.h"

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
  Outcome write(uint64_t at, const void* data, size_t count) override {
    return outcome(disk_->write(at, data, count), true);
  }
  void sync() override { disk_->flush(); }

  void lockForReading() override {}
  bool lockForWriting() override { return disk_->connected() && !disk_->readOnly(); }
  void releaseForChild() override { disk_->letGo(); }
  void retakeAfterChild() override {
    std::string why;
    if (!disk_->takeBack(why)) {
      host::warn(variable_ + ": " + why + " (drive not ready)");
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

// A file's format and the bytes that tell what it names outside itself
// (disk_format.h).
struct Header {
  std::string format;
  std::vector<uint8_t> header;
  std::string embedded;  // a VMDK's descriptor elsewhere in it
};

// The Header of a file of `size` bytes that `read(at, into, count)` reads
// (false when it cannot), in `format`, else in the one its header shows;
// bytes that cannot be read are left out. A raw disk costs two small reads.
template <typename Read>
Header readHeader(uint64_t size, Read read, const std::string& format = {}) {
  auto at = [&](uint64_t from, size_t count) {
    std::vector<uint8_t> bytes(from < size ? std::min<uint64_t>(count, size - from) : 0);
    if (!read(from, bytes.data(), bytes.size())) bytes.clear();
    return bytes;
  };
  std::vector<uint8_t> head = at(0, fat::kFormatHeadBytes);
  std::vector<uint8_t> tail = at(size - std::min<uint64_t>(size, fat::kFormatTailBytes), fat::kFormatTailBytes);
  Header h;
  h.format = format.empty() ? std::string(fat::detectFormat(head, tail)) : format;
  if (h.format != "qcow2" && h.format != "vmdk") return h;
  h.header = at(0, fat::kHeaderSpan);
  if (uint64_t where = fat::embeddedDescriptor(head, tail)) {
    std::vector<uint8_t> text = at(where, fat::kDescriptorBytes);
    h.embedded.assign(text.begin(), text.end());
  }
  return h;
}

// What the image at `path` (`h`, in the format found by probing), or a
// backing file down its chain, names outside itself that the probe must not follow
// (fat::namedOutside), in words; empty when nothing. A header a guest could
// have written into a raw disk must not choose which other host files QEMU
// opens, nor reach the network. qemu-nbd has no option that holds its
// backing chain to plain local files, so the chain is looked at here, each
// backing file in the format its parent names or else in the one its own
// header shows, as QEMU takes it. A file that cannot be opened ends the
// look: QEMU says what is wrong with it.
std::string namedOutsideChain(Header h, std::string path) {
  for (int depth = 0; depth < 64; ++depth) {
    std::string named = fat::namedOutside(h.format, h.header, h.embedded);
    if (!named.empty()) {
      return (depth == 0 ? "its " + h.format + " header " : "its " + h.format + " backing file \"" + path + "\" ") +
             named;
    }
    std::optional<fat::BackingFile> backing = fat::backingFile(h.format, h.header);
    if (!backing) return {};
    path = backing->name.front() == '/' ? backing->name
                                        : (std::filesystem::path(path).parent_path() / backing->name).string();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    off_t size = ::lseek(fd, 0, SEEK_END);
    h = readHeader(
        size > 0 ? static_cast<uint64_t>(size) : 0,
        [fd](uint64_t at, uint8_t* into, size_t count) {
          for (size_t done = 0; done < count;) {
            ssize_t n = ::pread(fd, into + done, count - done, static_cast<off_t>(at + done));
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
          }
          return true;
        },
        backing->format);
    ::close(fd);
  }
  return {};
}

}  // namespace

std::unique_ptr<ImageBytes> openFormattedImage(std::unique_ptr<ImageBytes> raw, const std::string& path,
                                               const std::optional<std::string>& format, const std::string& variable,
                                               std::string& error) {
  std::string chosen;
  if (format) {
    chosen = *format;
  } else {
    // The format found is named to qemu-nbd like one given, so that QEMU
    // does not probe again.
    Header h = readHeader(raw->size(),
                          [&](uint64_t at, uint8_t* into, size_t count) { return raw->read(at, into, count).ok(); });
    chosen = h.format;
    if (std::string named = namedOutsideChain(std::move(h), path); !named.empty()) {
      error = named + "; format=" + chosen + " in " + variable + "_OPTIONS accepts it if the image is trusted";
      return nullptr;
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
