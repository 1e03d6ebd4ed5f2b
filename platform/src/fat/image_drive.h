// A DOS drive backed by the FAT volume inside a disk image: a floppy
// image, a whole disk formatted without a partition table, or a partition
// of a hard-disk image. Every call is carried out by reads and writes of
// one open descriptor on the image; no mount, no root.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "dos/drive.h"

namespace dos::internal {

struct ImageOptions {
  bool readOnly = false;
  std::optional<uint64_t> freeBytes;  // free=N
  std::optional<int> partition;       // partition=N: 1-4 primary, 5 on logical
  std::optional<uint64_t> offset;     // offset=N: the volume's first byte
  std::optional<std::string> format;  // format=NAME (QEMU's); else the file's header tells
};

// The drive over the image at `path` (a regular file or a block device).
// `variable` names the mapping in warnings ("DOS_DRIVE_C"). The image is
// opened at the drive's first use, so that one a run never uses costs
// nothing. An image that holds no usable FAT volume gives a drive whose
// every call is the critical error "unknown media", and one warning on
// standard error, at that first use, saying why.
std::unique_ptr<Drive> makeImageDrive(const std::string& path, const ImageOptions& options,
                                      const std::string& variable);

}  // namespace dos::internal
