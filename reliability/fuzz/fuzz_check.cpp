/*
 * Prints a failed check to standard error and aborts, and turns raw bytes into readable text for
 * such messages.
 */
#include "fuzz_check.h"

#include <cstdio>
#include <cstdlib>

namespace fuzz {

void fail(const std::string& what) {
  std::fprintf(stderr, "\n==== fuzz check failed: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

std::string shown(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    // A backslash is escaped too, as \x5C, so it can't be mistaken for an escape.
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02X", c);
      out += escape;
    }
  }
  return out;
}

}  // namespace fuzz
