// BOMBSCAN's pass over the bytes of a program file: the readable-text
// listing and the detector of dangerous disk code, both driven by a window
// of the last five bytes. Nothing here touches a file or the console: what
// the listing and the warnings write is appended to `ScanState::output`,
// which the run driver hands to standard output in large pieces.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace bombscan {

// The byte at the scan position and the four before it. Slots before the
// start of the scanned range hold 0, which is neither printable nor a
// pattern byte, so nothing before the start can begin a run or a pattern.
struct ByteWindow {
  uint8_t cur = 0;
  uint8_t prev1 = 0;
  uint8_t prev2 = 0;
  uint8_t prev3 = 0;
  uint8_t prev4 = 0;
};

struct TextState {
  bool inRun = false;      // a text run is being written
  bool lineEnded = false;  // the last thing the listing wrote was a line end
};

struct DetectorFlags {
  bool romDiskSeen = false;   // CD 13: INT 13h
  bool formatSeen = false;    // INT 13h with 05h in AH
  bool absWriteSeen = false;  // CD 26: INT 26h
};

struct ScanState {
  ByteWindow window;
  TextState text;
  DetectorFlags flags;
  std::string output;  // listing and warnings not yet handed to the console
};

// What stands in the window for a byte whose read failed: FFh is neither
// printable, nor a line end, nor one of the detector's pattern bytes.
inline constexpr uint8_t kUnreadByte = 0xFF;

inline bool isPrintable(uint8_t byte) { return byte >= 32 && byte <= 126; }
inline bool isLineEnd(uint8_t byte) { return byte == 13 || byte == 10 || byte == 0; }

// Writes one byte of a run: a line-end byte as CR LF (true), any other byte
// as the character it is (false).
inline bool emitTextByte(std::string& output, uint8_t byte) {
  if (isLineEnd(byte)) {
    output += "\r\n";
    return true;
  }
  output += static_cast<char>(byte);
  return false;
}

// A run is three printable bytes and a fourth that is printable or a line
// end; it goes on while that holds. Every run starts on a line of its own.
inline void listTextStep(ScanState& state) {
  const ByteWindow& w = state.window;
  bool text = (isPrintable(w.cur) || isLineEnd(w.cur)) && isPrintable(w.prev1) && isPrintable(w.prev2) &&
              isPrintable(w.prev3);
  if (!text) {
    state.text.inRun = false;
    return;
  }
  if (!state.text.inRun) {
    if (!state.text.lineEnded) state.output += "\r\n";
    state.output += static_cast<char>(w.prev3);
    state.output += static_cast<char>(w.prev2);
    state.output += static_cast<char>(w.prev1);
    state.text.inRun = true;
  }
  state.text.lineEnded = emitTextByte(state.output, w.cur);
}

// The four byte patterns, oldest byte first:
//   CD 13           INT 13h                 romDiskSeen
//   B4 05 CD 13     MOV AH,05h; INT 13h     formatSeen
//   B8 xx 05 CD 13  MOV AX,05xxh; INT 13h   formatSeen
//   CD 26           INT 26h                 absWriteSeen
// Both format patterns end in CD 13, so they are only looked at when the
// first one matches; every other byte costs two compares.
inline void detectStep(ScanState& state) {
  const ByteWindow& w = state.window;
  if (w.cur == 0x13 && w.prev1 == 0xCD) {
    state.flags.romDiskSeen = true;
    if ((w.prev3 == 0xB4 && w.prev2 == 0x05) || (w.prev4 == 0xB8 && w.prev2 == 0x05)) state.flags.formatSeen = true;
  } else if (w.cur == 0x26 && w.prev1 == 0xCD) {
    state.flags.absWriteSeen = true;
  }
}

// One step of the byte loop: the byte at the scan position enters the
// window as `cur`, the listing and then the detector look at it, and the
// window moves on.
inline void scanByte(ScanState& state, uint8_t byte) {
  ByteWindow& w = state.window;
  w.cur = byte;
  listTextStep(state);
  detectStep(state);
  w.prev4 = w.prev3;
  w.prev3 = w.prev2;
  w.prev2 = w.prev1;
  w.prev1 = w.cur;
}

// Sixteen bytes side by side, for a quick look at a stretch of the block.
typedef uint8_t Bytes16 __attribute__((vector_size(16)));
typedef int8_t Flags16 __attribute__((vector_size(16)));

inline Bytes16 load16(const uint8_t* at) {
  Bytes16 v;
  std::memcpy(&v, at, sizeof v);
  return v;
}
inline Flags16 printable16(Bytes16 v) { return v - 32 < 95; }

// Whether scanByte on each of the 16 bytes at `at` would do no more than end
// a text run and move the window: none of them passes the text test, and
// none is the 13h or 26h of a CD 13 or CD 26. The test looks at the three
// bytes before `at` too, which must lie in the same block.
inline bool quietStretch(const uint8_t* at) {
  Bytes16 cur = load16(at), prev1 = load16(at - 1), prev2 = load16(at - 2), prev3 = load16(at - 3);
  Flags16 text = (printable16(cur) | (cur == 13) | (cur == 10) | (cur == 0)) & printable16(prev1) &
                 printable16(prev2) & printable16(prev3);
  Flags16 pattern = ((cur == 0x13) | (cur == 0x26)) & (prev1 == 0xCD);
  Flags16 any = text | pattern;
  uint64_t halves[2];
  std::memcpy(halves, &any, sizeof halves);
  return (halves[0] | halves[1]) == 0;
}

// The byte loop over a block of the scanned range held in memory. Most of
// a program file is machine code and data in which nothing is listed or
// matched, so the block is looked at 16 bytes at a time: a quiet stretch is
// passed over with the window set from its last bytes, any other goes
// through scanByte one byte at a time. The outcome is that of scanByte on
// every byte.
inline void scanBytes(ScanState& state, const uint8_t* bytes, size_t count) {
  ByteWindow& w = state.window;
  // Behind a window of NULs, a block of NULs changes nothing at all (disk
  // images and sparse files hold long stretches of them).
  if (count > 0 && w.prev1 == 0 && w.prev2 == 0 && w.prev3 == 0 && w.prev4 == 0 && bytes[0] == 0 &&
      std::memcmp(bytes, bytes + 1, count - 1) == 0) {
    return;
  }
  size_t i = 0;
  while (i < count) {
    if (i >= 3 && count - i >= 16 && quietStretch(bytes + i)) {
      i += 16;
      state.text.inRun = false;
      w.prev1 = bytes[i - 1];
      w.prev2 = bytes[i - 2];
      w.prev3 = bytes[i - 3];
      w.prev4 = bytes[i - 4];
      continue;
    }
    for (size_t end = std::min(count, i + 16); i < end; ++i) scanByte(state, bytes[i]);
  }
}

// Appends a message, each "\n" in it as CR LF.
void appendMessage(std::string& output, std::string_view text);

// The warnings of the flags that are set, in their fixed order: ROM BIOS,
// absolute sectors, format.
void printWarnings(ScanState& state);

}  // namespace bombscan
