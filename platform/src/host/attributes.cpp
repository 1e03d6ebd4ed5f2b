// The form in which an entry's DOS attribute byte is kept in its extended
// attribute: "0x" and hexadecimal digits, closed by a NUL.
#include <cstdio>

#include "host/host.h"

namespace host {

std::optional<uint8_t> parseAttributeValue(std::string_view value) {
  if (!value.empty() && value.back() == '\0') value.remove_suffix(1);
  if (value.size() < 3 || value.size() > 10 || value.substr(0, 2) != "0x") return std::nullopt;
  uint32_t result = 0;
  for (char c : value.substr(2)) {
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
  // Windows keeps more bits above the DOS byte; DOS sees the byte.
  return static_cast<uint8_t>(result & 0xFF);
}

std::string attributeValue(uint8_t attribute) {
  char text[8];
  int length = snprintf(text, sizeof text, "0x%x", attribute);
  return std::string(text, static_cast<size_t>(length) + 1);
}

}  // namespace host
