#include "fat/disk_format.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace dos::internal::fat {

namespace {

bool startsWith(std::span<const uint8_t> bytes, size_t at, std::string_view magic) {
  return bytes.size() >= at + magic.size() && std::memcmp(bytes.data() + at, magic.data(), magic.size()) == 0;
}

uint32_t be32(std::span<const uint8_t> b, size_t at) {
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | uint32_t{b[at + 3]};
}

// A VMDK descriptor file: text whose lines (comments aside) include
// `version=N` and `createType=`, as VMware and qemu-img write them.
bool vmdkDescriptor(std::span<const uint8_t> head) {
  std::string_view text(reinterpret_cast<const char*>(head.data()), head.size());
  text = text.substr(0, text.find('\0'));
  if (text.size() < 16) return false;
  bool version = false, createType = false;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.starts_with("version=")) version = true;
    if (line.starts_with("createType=")) createType = true;
  }
  return version && createType;
}

}  // namespace

std::string_view detectFormat(std::span<const uint8_t> head, std::span<const uint8_t> tail) {
  // qcow2: "QFI\xfb" and a version of 2 or more (1 is the older qcow).
  if (startsWith(head, 0, "QFI\xfb") && head.size() >= 8 && be32(head, 4) >= 2) return "qcow2";
  // VDI: its signature 0xbeda107f, little-endian, after the 64-byte text.
  if (startsWith(head, 0x40, "\x7f\x10\xda\xbe")) return "vdi";
  // VMDK: a sparse extent ("KDMV", or "COWD" of the oldest ones), or the
  // descriptor that names the extents.
  if (startsWith(head, 0, "KDMV") || startsWith(head, 0, "COWD") || vmdkDescriptor(head)) return "vmdk";
  if (startsWith(head, 0, "vhdxfile")) return "vhdx";
  // VHD: a dynamic disk starts with a copy of its footer; a fixed one is
  // the raw disk with the footer in its last sector alone.
  if (startsWith(head, 0, "conectix")) return "vpc";
  if (tail.size() >= 512 && startsWith(tail, tail.size() - 512, "conectix")) return "vpc";
  return "raw";
}

std::optional<std::string> formatByName(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "vhd") return "vpc";
  for (const char* known : {"raw", "qcow2", "vdi", "vmdk", "vpc", "vhdx"}) {
    if (lower == known) return lower;
  }
  return std::nullopt;
}

}  // namespace dos::internal::fat
