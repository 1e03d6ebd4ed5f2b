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
inline constexpr size_t kFormatTailBytes = 512;

// The format of a disk whose first bytes are `head` (up to
// kFormatHeadBytes) and whose last bytes are `tail` (up to
// kFormatTailBytes), by QEMU's names: "qcow2", "vdi", "vmdk" (a sparse
// extent or a descriptor file), "vpc" (VHD, dynamic or fixed), "vhdx";
// "raw" for anything else.
std::string_view detectFormat(std::span<const uint8_t> head, std::span<const uint8_t> tail);

// A name that `format=NAME` may give, in the form qemu-nbd takes it, or
// nothing for a name that is not one of raw, qcow2, vdi, vmdk, vpc, vhdx
// (upper case accepted, "vhd" taken as "vpc").
std::optional<std::string> formatByName(std::string_view name);

}  // namespace dos::internal::fat
