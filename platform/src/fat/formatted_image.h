// An image in one of the emulators' formats behind the byte seam: the
// disk inside it, as qemu-nbd serves it (nbd_disk.h). A raw image keeps
// its direct path.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "fat/image_bytes.h"

namespace dos::internal {

// The bytes of the disk in the image at `path`, whose raw bytes `raw` has
// open: `raw` itself when the format (`format`, QEMU's name, else the one
// the file's header shows) is raw, else the disk inside the format served
// by qemu-nbd, for writing when `raw` was opened for writing. Nothing, with
// `error` set, when the format's disk cannot be served (qemu-nbd or libnbd
// missing, or what qemu-nbd said). `variable` names the mapping in the
// warning of a disk that cannot be taken back after a child program.
std::unique_ptr<ImageBytes> openFormattedImage(std::unique_ptr<ImageBytes> raw, const std::string& path,
                                               const std::optional<std::string>& format, const std::string& variable,
                                               std::string& error);

}  // namespace dos::internal
