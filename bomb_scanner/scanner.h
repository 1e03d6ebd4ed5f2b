// BOMBSCAN's pass over the bytes of a program file: the readable-text
// listing and the detector of dangerous disk code, both driven by a window
// of the last five bytes. Nothing here touches a file or the console: what
// the listing and the warnings write is appended to `ScanState::output`,
// which the run driver hands to standard output in large pieces.
#pragma once

#include <cstddef>
#include <cstdint>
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
  bool text =
      (isPrintable(w.cur) || isLineEnd(w.cur)) && isPrintable(w.prev1) && isPrintable(w.prev2) && isPrintable(w.prev3);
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
// window moves on. This is the definition of the scan, kept plain; the
// program runs scanBytes, and the tests hold it to this.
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

// Which loop scanBytes runs. Both give what scanByte on every byte gives;
// the wide one (AVX2) is taken where the processor has it, the portable one
// (the compiler's generic vectors) everywhere else. The tests pick each in
// turn.
enum class ScanPath : uint8_t { kBest, kWide, kPortable };

// Whether this processor can run the wide loop.
bool wideScanAvailable();

// The byte loop over a block of the scanned range held in memory, with the
// outcome of scanByte on every byte, however the range is cut into blocks.
// The block is classified 64 bytes at a time into bit masks (printable,
// line end, CDh, 13h or 26h), from which the text runs are found and
// copied into the output whole, and the rare pattern hits are looked at one
// by one.
void scanBytes(ScanState& state, const uint8_t* bytes, size_t count, ScanPath path = ScanPath::kBest);

// Appends a message, each "\n" in it as CR LF.
void appendMessage(std::string& output, std::string_view text);

// The warnings of the flags that are set, in their fixed order: ROM BIOS,
// absolute sectors, format.
void printWarnings(ScanState& state);

}  // namespace bombscan
