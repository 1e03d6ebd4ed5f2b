// The forms in which an entry's DOS attribute byte is kept in its extended
// attribute user.DOSATTRIB.
//
// Written always as text: "0x" and hexadecimal digits, closed by a NUL, the
// form Wine, dosemu2 and Samba all read. Read in that form (with or without
// the NUL) and in the binary form Samba stores when a client sets
// attributes or renames a file: its xattr_DOSATTRIB structure in NDR, little-
// endian:
//
//   text     NUL-terminated ASCII: "0x20" in versions 1-3, empty in 4 and 5
//   pad      zeros to an even offset
//   version  16 bits
//   level    16 bits, the union's discriminant: the version again
//   pad      zeros to a multiple of 4
//   record   the version's fields, 32 bits each, or 64 for sizes and times:
//     1  attrib, ea_size, size(64), alloc_size(64), create_time(64),
//        change_time(64)                                         40 bytes
//     2  flags, attrib, ea_size, size(64), alloc_size(64), create_time(64),
//        change_time(64), write_time(64), then a NUL-terminated name
//                                                                52 bytes + name
//     3  valid_flags, attrib, ea_size, size(64), alloc_size(64),
//        create_time(64), change_time(64)                        44 bytes
//     4  valid_flags, attrib, itime(64), create_time(64)         24 bytes
//     5  valid_flags, attrib, create_time(64)                    16 bytes
//
// The attribute is the record's: its first field in version 1, its second
// in versions 2 to 5. A value in any other form (another version, a level
// that differs, cut short, a text that is not hexadecimal) is no attribute.
#include <array>
#include <cstdio>

#include "host/host.h"

namespace host {
namespace {

// "0x" and 1 to 8 hexadecimal digits: the value. Nothing for another text.
std::optional<uint32_t> hexadecimal(std::string_view text) {
  if (text.size() < 3 || text.size() > 10 || text.substr(0, 2) != "0x") return std::nullopt;
  uint32_t result = 0;
  for (char c : text.substr(2)) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    result = result << 4 | static_cast<uint32_t>(digit);
  }
  return result;
}

uint32_t littleEndian(std::string_view bytes, size_t at, size_t count) {
  uint32_t value = 0;
  for (size_t k = count; k-- > 0;) value = value << 8 | static_cast<uint8_t>(bytes[at + k]);
  return value;
}

struct RecordForm {
  size_t length;           // the fixed fields
  size_t attributeOffset;  // where the attribute field stands in them
  bool endsWithName;       // a NUL-terminated name follows them
};
// Versions 1 to 5.
constexpr std::array<RecordForm, 5> kRecords{{
    {40, 0, false},
    {52, 4, true},
    {44, 4, false},
    {24, 4, false},
    {16, 4, false},
}};

// Samba's binary form; `nul` is where its text ends.
std::optional<uint32_t> sambaAttribute(std::string_view value, size_t nul) {
  std::string_view text = value.substr(0, nul);
  if (!text.empty() && !hexadecimal(text)) return std::nullopt;
  size_t at = nul + 1;
  at += at % 2;
  if (value.size() < at + 4) return std::nullopt;
  uint32_t version = littleEndian(value, at, 2);
  uint32_t level = littleEndian(value, at + 2, 2);
  if (version < 1 || version > kRecords.size() || level != version) return std::nullopt;
  at += 4;
  at = (at + 3) / 4 * 4;
  const RecordForm& form = kRecords[version - 1];
  if (value.size() < at + form.length) return std::nullopt;
  if (form.endsWithName && value.find('\0', at + form.length) == std::string_view::npos) return std::nullopt;
  return littleEndian(value, at + form.attributeOffset, 4);
}

}  // namespace

std::optional<uint8_t> parseAttributeValue(std::string_view value) {
  size_t nul = value.find('\0');
  std::optional<uint32_t> attribute;
  if (nul == std::string_view::npos || nul + 1 == value.size()) {
    attribute = hexadecimal(value.substr(0, nul));
  } else {
    attribute = sambaAttribute(value, nul);
  }
  // Windows keeps more bits above the DOS byte; DOS sees the byte.
  if (!attribute) return std::nullopt;
  return static_cast<uint8_t>(*attribute & 0xFF);
}

std::string attributeValue(uint8_t attribute) {
  char text[8];
  int length = snprintf(text, sizeof text, "0x%x", attribute);
  return std::string(text, static_cast<size_t>(length) + 1);
}

}  // namespace host
