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

uint32_t le32(std::span<const uint8_t> b, size_t at) {
  return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 | uint32_t{b[at + 3]} << 24;
}
uint64_t be64(std::span<const uint8_t> b, size_t at) { return uint64_t{be32(b, at)} << 32 | be32(b, at + 4); }
uint64_t le64(std::span<const uint8_t> b, size_t at) { return uint64_t{le32(b, at + 4)} << 32 | le32(b, at); }

// Bytes as C text: up to the first NUL, as QEMU takes them.
std::string_view cText(std::span<const uint8_t> bytes) {
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return text.substr(0, text.find('\0'));
}

// A name with a protocol, as QEMU tells one: a colon before any slash
// ("nbd://host/x", "json:{...}", "file:x", "fat:rw:dir").
bool hasProtocol(std::string_view name) {
  size_t stop = name.find_first_of(":/");
  return stop != std::string_view::npos && name[stop] == ':';
}

// A path that stays in its folder: relative, without a ".." component.
bool staysInFolder(std::string_view name) {
  if (name.empty() || name.front() == '/' || hasProtocol(name)) return false;
  while (!name.empty()) {
    size_t slash = name.find('/');
    if (name.substr(0, slash) == "..") return false;
    name = slash == std::string_view::npos ? std::string_view() : name.substr(slash + 1);
  }
  return true;
}

std::string quoted(std::string_view name) { return "\"" + std::string(name) + "\""; }

std::string refusedBacking(std::string_view name) {
  if (name.empty() || !hasProtocol(name)) return {};
  return "names the backing file " + quoted(name) + ", which is not a plain local path";
}

// The qcow2 header (big-endian): the backing file's name at the offset
// and length in bytes 8-19, the cluster size's log at 20, from version 3
// the incompatible features at 72 and the header's length at 100; its
// extensions (type, length, data padded to 8 bytes) from the header's end
// to the backing file's name, or else to the end of the first cluster.
struct Qcow2Header {
  bool dataFile = false;  // the incompatible feature of an external data file
  std::string dataFileName, backing, backingFormat;
};

Qcow2Header qcow2Header(std::span<const uint8_t> h) {
  Qcow2Header q;
  if (h.size() < 72) return q;
  uint32_t version = be32(h, 4);
  uint64_t backingAt = be64(h, 8);
  uint32_t backingSize = be32(h, 16);
  uint32_t clusterBits = be32(h, 20);
  uint64_t at = 72;
  if (version >= 3 && h.size() >= 104) {
    q.dataFile = be64(h, 72) & (1 << 2);
    at = be32(h, 100);
  }
  uint64_t end = backingAt ? backingAt : clusterBits < 32 ? uint64_t{1} << clusterBits : 0;
  end = std::min<uint64_t>(end, h.size());
  for (uint64_t x = at; x + 8 <= end;) {
    uint32_t type = be32(h, x), length = be32(h, x + 4);
    x += 8;
    if (type == 0 || length > end - x) break;
    std::string text(cText(h.subspan(x, length)));
    if (type == 0x44415441) {
      q.dataFileName = text;
      q.dataFile = true;  // named, it counts even without the feature
    }
    if (type == 0xE2792ACA) q.backingFormat = text;
    x += (uint64_t{length} + 7) / 8 * 8;
  }
  if (backingAt != 0 && backingAt < h.size())
    q.backing = cText(h.subspan(backingAt, std::min<uint64_t>(backingSize, h.size() - backingAt)));
  return q;
}

std::string qcow2NamedOutside(std::span<const uint8_t> h) {
  Qcow2Header q = qcow2Header(h);
  // Without its name in an extension QEMU wants data-file= given.
  if (q.dataFile)
    return "names an external data file" + (q.dataFileName.empty() ? std::string() : " " + quoted(q.dataFileName));
  if (std::string refused = refusedBacking(q.backing); !refused.empty()) return refused;
  // A backing "format" that is a protocol's driver (nbd, ssh, http...)
  // would reach the network whatever the name.
  if (!q.backing.empty() && !q.backingFormat.empty() && !formatByName(q.backingFormat)) {
    return "names the backing file " + quoted(q.backing) + " in the format \"" + q.backingFormat +
           "\", which is not a disk format";
  }
  return {};
}

// The name after `parentFileNameHint` in a VMDK descriptor's text, which
// QEMU finds anywhere in it (comments too).
std::string vmdkParent(std::string_view text) {
  constexpr std::string_view kParent = "parentFileNameHint";
  size_t at = text.find(kParent);
  if (at == std::string_view::npos || at + kParent.size() + 2 > text.size()) return {};
  std::string_view name = text.substr(at + kParent.size() + 2);
  return std::string(name.substr(0, name.find('"')));
}

// The descriptor text of a VMDK whose first bytes are `header`, in which
// QEMU looks for the parent: the file itself, or a sparse extent's from
// its second sector.
std::string_view vmdkParentText(std::span<const uint8_t> header) {
  if (startsWith(header, 0, "COWD")) return {};
  if (!startsWith(header, 0, "KDMV")) return cText(header.first(std::min(header.size(), kDescriptorBytes)));
  return header.size() > 512 ? cText(header.subspan(512, std::min<size_t>(header.size() - 512, 10240)))
                             : std::string_view();
}

// A VMDK descriptor's text: its extent lines (`RW 2048 FLAT "name" 0`,
// RDONLY or NOACCESS for RW), whose names QEMU takes up to 511 bytes, and
// the parent's name. `extents`: whether the extent lines count (not in the
// descriptor that a sparse extent with a size of its own carries).
std::string descriptorNamedOutside(std::string_view text, bool extents = true) {
  for (std::string_view rest = extents ? text : std::string_view(); !rest.empty();) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    size_t first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos) continue;
    line.remove_prefix(first);
    std::string_view access = line.substr(0, line.find_first_of(" \t"));
    if (access != "RW" && access != "RDONLY" && access != "NOACCESS") continue;
    size_t open = line.find('"');
    if (open == std::string_view::npos) continue;
    std::string_view name = line.substr(open + 1);
    name = name.substr(0, std::min<size_t>(name.find_first_of("\"\r"), 511));
    if (!staysInFolder(name))
      return "names the extent " + quoted(name) + ", which is not a plain path in the image's own folder";
  }
  return refusedBacking(vmdkParent(text));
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

uint64_t embeddedDescriptor(std::span<const uint8_t> head, std::span<const uint8_t> tail) {
  if (!startsWith(head, 0, "KDMV") || head.size() < 64) return 0;
  // A streamed extent (its grain directory "at the end") has its header
  // again in a footer, before the last sector, which QEMU goes by.
  std::span<const uint8_t> header = head;
  if (le64(head, 56) == ~uint64_t{0} && tail.size() >= 1024 && startsWith(tail, tail.size() - 1024, "KDMV")) {
    header = tail.subspan(tail.size() - 1024);
  }
  // The capacity at 12, the descriptor's sector at 28.
  return le64(header, 12) == 0 && le64(header, 28) < (uint64_t{1} << 54) ? le64(header, 28) * 512 : 0;
}

std::string namedOutside(std::string_view format, std::span<const uint8_t> header, std::string_view embedded) {
  if (format == "qcow2") return qcow2NamedOutside(header);
  if (format != "vmdk" || startsWith(header, 0, "COWD")) return {};
  if (!startsWith(header, 0, "KDMV")) return descriptorNamedOutside(vmdkParentText(header));
  // A sparse extent: one that stands for a descriptor file, and the
  // parent in the descriptor it carries.
  std::string named;
  if (!embedded.empty()) named = descriptorNamedOutside(embedded.substr(0, embedded.find('\0')));
  if (named.empty()) named = descriptorNamedOutside(vmdkParentText(header), false);
  return named;
}

std::optional<BackingFile> backingFile(std::string_view format, std::span<const uint8_t> header) {
  BackingFile backing;
  if (format == "qcow2") {
    Qcow2Header q = qcow2Header(header);
    backing = {q.backing, q.backingFormat};
  } else if (format == "vmdk") {
    backing = {vmdkParent(vmdkParentText(header)), "vmdk"};
  }
  if (backing.name.empty()) return std::nullopt;
  return backing;
}

std::optional<std::string> formatByName(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "vhd") return "vpc";
  for (const char* known : {"raw", "qcow2", "vdi", "vmdk", "vpc", "vhdx"}) {
    if (lower == known) return lower;
  }
  return std::nullopt;
}

}  // namespace dos::internal::fat
