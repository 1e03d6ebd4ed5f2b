// The container formats that emulators keep their disks in, told apart by
// the file's own header (the first bytes, or for a fixed VHD the footer in
// its last sector). Pure functions: no file is opened here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace dos::internal::fat {

// How many bytes of the file's start and end `detectFormat` looks at.
inline constexpr size_t kFormatHeadBytes = 1024;
inline constexpr size_t kFormatTailBytes = 1024;

// The format of a disk whose first bytes are `head` (up to
// kFormatHeadBytes) and whose last bytes are `tail` (up to
// kFormatTailBytes), by QEMU's names: "qcow2", "vdi", "vmdk" (a sparse
// extent or a descriptor file), "vpc" (VHD, dynamic or fixed), "vhdx";
// "raw" for anything else.
std::string_view detectFormat(std::span<const uint8_t> head, std::span<const uint8_t> tail);

// How many bytes of an image's start `namedOutside` looks at: the whole
// first cluster of a qcow2 (at most 2 MiB) and the backing file's name
// after it, or a VMDK descriptor file (QEMU reads 1 MiB of one).
inline constexpr size_t kHeaderSpan = (2 << 20) + 1024;
inline constexpr size_t kDescriptorBytes = 1 << 20;

// Where a VMDK sparse extent keeps a descriptor that names further extents
// (QEMU takes one whose header, or whose footer at the end, gives no size
// of its own as a descriptor file): the byte offset, else 0. `head` and
// `tail` as for detectFormat.
uint64_t embeddedDescriptor(std::span<const uint8_t> head, std::span<const uint8_t> tail);

// What the header of an image in `format` names outside the image that
// QEMU would open beside it, when that is not to be followed on the word
// of the image's own bytes: an external data file (qcow2), a backing file
// that is not a plain local path (a `json:` name, or a `protocol:` prefix
// such as nbd:, http:, file:, or in a format that is not a disk format but
// a protocol's driver), or a VMDK extent that is not a plain
// relative path in the image's own folder (absolute, with a ".."
// component, or a protocol). In words (names the external data file
// "d.raw"); empty when there is nothing of the sort. `header`: the
// first kHeaderSpan bytes (fewer in a smaller file); `embedded`: the text at
// embeddedDescriptor() when there is one, up to kDescriptorBytes.
std::string namedOutside(std::string_view format, std::span<const uint8_t> header, std::string_view embedded = {});

// The backing file that the header of an image in `format` names, as the
// header has it (a relative name is relative to the image's folder), and
// the backing file's format when the header names one.
struct BackingFile {
  std::string name;
  std::string format;  // empty: QEMU finds it from the file's header
};
std::optional<BackingFile> backingFile(std::string_view format, std::span<const uint8_t> header);

// A name that `format=NAME` may give, in the form qemu-nbd takes it, or
// nothing for a name that is not one of raw, qcow2, vdi, vmdk, vpc, vhdx
// (upper case accepted, "vhd" taken as "vpc").
std::optional<std::string> formatByName(std::string_view name);

}  // namespace dos::internal::fat
