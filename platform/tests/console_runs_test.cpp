// The run lengths the console's hot loops step by, against a plain look at
// each byte: every byte value at every place of a run, and every length.
#include "console/byte_runs.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

size_t slowRun(const std::vector<uint8_t>& bytes, bool (*plain)(uint8_t)) {
  size_t i = 0;
  while (i < bytes.size() && plain(bytes[i])) ++i;
  return i;
}

bool noControl(uint8_t b) { return b >= 0x20; }
bool unchanged(uint8_t b) {
  return (b >= 0x20 && b <= 0x7E) || b == 0x07 || b == 0x08 || b == 0x09 || b == 0x0A || b == 0x0D;
}

}  // namespace

TEST(ConsoleRuns, EveryByteAtEveryPlaceEndsTheRunWhereAByteByByteLookEndsIt) {
  for (size_t length = 0; length <= 20; ++length) {
    for (size_t at = 0; at < length; ++at) {
      for (int value = 0; value < 256; ++value) {
        std::vector<uint8_t> bytes(length, 'a');
        bytes[at] = static_cast<uint8_t>(value);
        ASSERT_EQ(con::internal::runWithoutControls(bytes.data(), bytes.size()), slowRun(bytes, noControl))
            << length << " " << at << " " << value;
        if (length == 16) {
          ASSERT_EQ(con::internal::unchangedInUtf8(bytes.data()), slowRun(bytes, unchanged) == 16)
              << at << " " << value;
        }
      }
    }
  }
}
