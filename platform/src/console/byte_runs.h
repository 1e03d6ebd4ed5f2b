// Lengths of runs of bytes, eight at a time: the console's hot loops step
// over plain text in runs instead of looking at every byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace con::internal {

inline constexpr uint64_t kEveryByte = 0x0101010101010101ULL;
inline constexpr uint64_t kTopBits = 0x8080808080808080ULL;

// Whether any of the eight bytes is below `limit` (at most 80h).
inline bool anyBelow(uint64_t x, uint8_t limit) { return ((x - kEveryByte * limit) & ~x & kTopBits) != 0; }
// Whether any of the eight bytes is above `limit` (below 80h).
inline bool anyAbove(uint64_t x, uint8_t limit) { return (((x + kEveryByte * (127 - limit)) | x) & kTopBits) != 0; }

// How many bytes from the start are no control characters (20h and above).
inline size_t runWithoutControls(const uint8_t* bytes, size_t count) {
  size_t i = 0;
  for (uint64_t x; i + 8 <= count; i += 8) {
    std::memcpy(&x, bytes + i, 8);
    if (anyBelow(x, 0x20)) break;
  }
  while (i < count && bytes[i] >= 0x20) ++i;
  return i;
}

// Whether the sixteen bytes at `bytes` all stay as they are in the
// screen's UTF-8 form: printable ASCII (20h to 7Eh) and the control
// characters that act on a screen (bell, backspace, tab, line feed,
// carriage return), so that text lines with their CR LF go over whole.
inline bool unchangedInUtf8(const uint8_t* bytes) {
  typedef uint8_t Bytes16 __attribute__((vector_size(16)));
  Bytes16 v;
  std::memcpy(&v, bytes, sizeof v);
  auto same = (v - 0x20 < 0x5F) | (v - 0x07 < 3) | (v == 0x0A) | (v == 0x0D);
  uint64_t halves[2];
  std::memcpy(halves, &same, sizeof halves);
  return (halves[0] & halves[1]) == ~uint64_t{0};
}

}  // namespace con::internal
