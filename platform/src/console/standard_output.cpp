// Standard output: one large buffer that every write appends to, translated
// from code page 437 to UTF-8 by table where the locale is UTF-8.
//
// Programs write hundreds of megabytes here, often a character at a time, so
// a write is an append and nothing more. The buffer goes out when it is
// full, at every line end when standard output is a terminal, before every
// key wait and anything drawn on the terminal, and on every way out; a
// signal handler can write it with write(2) alone, so what was written
// before Ctrl-Break or SIGTERM is not lost.
#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "console/byte_runs.h"
#include "console/internal.h"
#include "host/host.h"
#include "platform/console.h"
#include "platform/cp437.h"
#include "platform/dos.h"

namespace con {
namespace internal {
void endOnClosedPipe();
}

namespace {

constexpr size_t kCapacity = size_t{1} << 17;
// Three spare bytes: the translation stores four bytes for every character
// and moves on by the character's length.
char buffer[kCapacity + 4];
// Bytes of `buffer` that hold committed text, and how many of them a flush
// in progress has written; both are read by the signal handlers.
std::atomic<size_t> filled{0};
std::atomic<size_t> sent{0};

uint16_t keptError = 0;  // a write failure, reported by the next write
bool endedLine = true;   // the last byte sent was a line feed (or none went)
bool diskFull = false;   // a short write: later writes take nothing
bool pipeClosed = false;

// What the hot path of a write looks at, kept together.
struct Hot {
  bool ready = false;        // the tables are made
  bool localeKnown = false;  // `translate` has been asked of the locale
  bool translate = false;    // the locale is UTF-8
  // A write may go straight into the buffer: no failure kept, no full disk,
  // standard output not a terminal (which flushes at line ends).
  bool quick = false;
  // UTF-8 bytes of each character in the low three bytes, length on top.
  uint32_t packed[256];
} hot;

void prepare() {
  for (int b = 0; b < 256; ++b) {
    std::string_view screen = cp437::screenUtf8(static_cast<uint8_t>(b));
    uint32_t value = 0;
    for (size_t i = 0; i < screen.size(); ++i) value |= uint32_t{static_cast<uint8_t>(screen[i])} << (8 * i);
    hot.packed[b] = value | static_cast<uint32_t>(screen.size()) << 24;
  }
  hot.ready = true;
  hot.quick = !internal::standardIsTerminal();
}

void ensurePrepared() {
  if (!hot.ready) prepare();
}

bool knowTranslate() {
  if (!hot.localeKnown) {
    hot.translate = cp437::hostIsUtf8();
    hot.localeKnown = true;
  }
  return hot.translate;
}

// Whether `bytes` go out translated. The locale is asked (a read of its
// files) only once a byte that the UTF-8 form changes is written: until
// then both forms are the same bytes, and a run that writes plain text
// never asks.
bool translating(const uint8_t* bytes, size_t count) {
  if (hot.localeKnown) return hot.translate;
  ensurePrepared();
  for (size_t i = 0; i < count; ++i) {
    if (hot.packed[bytes[i]] != (bytes[i] | uint32_t{1} << 24)) return knowTranslate();
  }
  return false;
}

// Each cell's character as the terminal shows it, made when the first
// cell is drawn.
const std::string* cellTexts() {
  static std::string texts[256];
  static bool made = false;
  if (made) return texts;
  ensurePrepared();
  bool translate = knowTranslate();
  for (int b = 0; b < 256; ++b) {
    if (translate) {
      texts[b] = cp437::utf8Of(cp437::glyph(static_cast<uint8_t>(b)));
    } else {
      // Without UTF-8, NUL shows as a blank and the other control bytes as '?'.
      char shown = b == 0 ? ' ' : b < 0x20 || b == 0x7F ? '?' : static_cast<char>(b);
      texts[b] = std::string(1, shown);
    }
  }
  made = true;
  return texts;
}

void keepError(uint16_t error) {
  keptError = error;
  hot.quick = false;
}

void noteDiskFull() {
  diskFull = true;
  hot.quick = false;
}

// Copies `count` bytes to `to`, translated where the locale is UTF-8;
// gives the end of what it stored.
char* translated(char* to, const uint8_t* bytes, size_t count) {
  if (!translating(bytes, count)) {
    std::memcpy(to, bytes, count);
    return to + count;
  }
  auto one = [&](uint8_t byte) {
    uint32_t code = hot.packed[byte];
    std::memcpy(to, &code, 4);
    to += code >> 24;
  };
  // A group of sixteen bytes with a byte to translate goes through the
  // table; a stretch of groups that stay as they are goes over in one copy.
  size_t i = 0;
  while (i + 16 <= count) {
    if (!internal::unchangedInUtf8(bytes + i)) {
      for (size_t end = i + 16; i < end; ++i) one(bytes[i]);
      continue;
    }
    size_t start = i;
    do {
      i += 16;
    } while (i + 16 <= count && internal::unchangedInUtf8(bytes + i));
    std::memcpy(to, bytes + start, i - start);
    to += i - start;
  }
  for (; i < count; ++i) one(bytes[i]);
  return to;
}

// The DOS code of a failed write: the host room's table, a critical error
// as the extended error a DOS call gives for it.
uint16_t dosErrorOf(int error) {
  host::DosFailure failure = host::dosFailure(error, true);
  return failure.critical >= 0 ? static_cast<uint16_t>(dos::kCriticalErrorBase + failure.critical) : failure.error;
}

// Signals that end the run write the buffer themselves, so they wait while
// a flush is writing it and no byte goes out twice. The flag does what a
// signal mask would, without two system calls around every write: the
// handler sees it, leaves the signal here, and the flush raises it again
// once its write is done.
volatile sig_atomic_t flushing = 0;
volatile sig_atomic_t signalsHeld = 0;  // a bit for each signal left here

void raiseHeldSignals() {
  int held = signalsHeld;
  signalsHeld = 0;
  for (int signal = 1; signal < 31; ++signal)
    if (held & (1 << signal)) raise(signal);
}

// Appends code page 437 bytes, translated where the locale is UTF-8, or
// host bytes as they are.
void append(const uint8_t* bytes, size_t count, bool translate) {
  ensurePrepared();
  translate = translate && translating(bytes, count);
  size_t at = filled.load(std::memory_order_relaxed);
  while (count > 0) {
    size_t room = kCapacity - at;
    size_t take = translate ? room / 3 : room;
    if (take == 0) {
      internal::flushStandard();
      at = filled.load(std::memory_order_relaxed);
      continue;
    }
    if (take > count) take = count;
    if (translate) {
      at = static_cast<size_t>(translated(buffer + at, bytes, take) - buffer);
    } else {
      std::memcpy(buffer + at, bytes, take);
      at += take;
    }
    filled.store(at, std::memory_order_release);
    bytes += take;
    count -= take;
  }
}

// What a failed write to standard output leaves: a closed pipe, a full disk
// (later writes take nothing), or a DOS error code.
uint16_t noteFailure(int error) {
  if (error == EPIPE) {
    pipeClosed = true;
  } else if (host::isDiskFull(error)) {
    noteDiskFull();
  } else {
    return dosErrorOf(error);
  }
  return 0;
}

}  // namespace

namespace internal {

void flushStandard() {
  size_t end = filled.load(std::memory_order_acquire);
  if (end == 0) return;
  flushing = 1;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  size_t at = sent.load(std::memory_order_relaxed);
  if (at < end && !pipeClosed && !diskFull && keptError == 0) {
    // A terminal gets its bells spaced out, so that each one is heard.
    host::Written w = standardIsTerminal() ? internal::writeSpacingBells(1, std::string_view(buffer + at, end - at))
                                           : host::writeAll(1, buffer + at, end - at);
    sent.store(at + w.count, std::memory_order_release);
    if (w.count > 0) endedLine = buffer[at + w.count - 1] == '\n';
    if (w.error != 0) {
      uint16_t error = noteFailure(w.error);
      if (error != 0) keepError(error);
    }
  }
  sent.store(0, std::memory_order_relaxed);
  filled.store(0, std::memory_order_release);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  flushing = 0;
  if (signalsHeld != 0) raiseHeldSignals();
  if (pipeClosed) endOnClosedPipe();
}

bool standardEndedLine() { return endedLine; }

bool holdWhileFlushing(int signal) {
  if (!flushing) return false;
  signalsHeld = signalsHeld | (1 << signal);
  return true;
}

void flushStandardSignalSafe() {
  size_t end = filled.load(std::memory_order_acquire);
  size_t at = sent.load(std::memory_order_acquire);
  if (at < end) at += host::writeAll(1, buffer + at, end - at).count;
  sent.store(at, std::memory_order_relaxed);
}

bool standardIsTerminal() {
  static const bool terminal = isatty(1) == 1;
  return terminal;
}

std::string screenText(std::string_view bytes) {
  ensurePrepared();
  return translating(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()) ? cp437::toUtf8Screen(bytes)
                                                                                   : std::string(bytes);
}

std::string_view cellText(uint8_t character) { return cellTexts()[character]; }

void writeHostText(std::string_view text) {
  if (keptError != 0 || diskFull) return;
  append(reinterpret_cast<const uint8_t*>(text.data()), text.size(), false);
}

}  // namespace internal

namespace {
uint16_t writeStandardSlowly(int handle, std::string_view bytes, uint32_t* written);
}

uint16_t writeStandard(int handle, std::string_view bytes, uint32_t* written) {
  // The common case first: text for handle 1 that fits into the buffer.
  if (handle == 1 && hot.quick && !internal::screenDirty) {
    size_t at = filled.load(std::memory_order_relaxed);
    if (bytes.size() <= (kCapacity - at) / 3) {
      char* end = translated(buffer + at, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
      filled.store(static_cast<size_t>(end - buffer), std::memory_order_release);
      if (written) *written = static_cast<uint32_t>(bytes.size());
      return 0;
    }
  }
  return writeStandardSlowly(handle, bytes, written);
}

namespace {

// Everything else: a buffer to flush first, a terminal, handle 2, a failure.
[[gnu::noinline]] uint16_t writeStandardSlowly(int handle, std::string_view bytes, uint32_t* written) {
  if (written) *written = 0;
  if (handle != 1 && handle != 2) return dos::kInvalidHandle;
  if (internal::screenDirty) internal::syncScreen();
  if (keptError != 0) return keptError;
  if (handle == 2) {
    // Standard error is not buffered; what handle 1 holds goes first.
    internal::flushStandard();
    std::string text = internal::screenText(bytes);
    host::Written w = host::writeAll(2, text.data(), text.size());
    uint16_t error = w.error != 0 ? noteFailure(w.error) : 0;
    if (pipeClosed) internal::endOnClosedPipe();
    if (error != 0) return error;
  } else if (internal::screenTakesStandardOutput()) {
    // DOS's CON: the text goes to the screen at the cursor, tabs to the next
    // stop of eight columns.
    internal::flushStandard();
    std::string text;
    int column = con::cursor().column;
    for (char c : bytes) {
      if (c == '\t') {
        int blanks = 8 - column % 8;
        text.append(static_cast<size_t>(blanks), ' ');
        column = (column + blanks) % 80;
        continue;
      }
      text += c;
      column = c == '\r'                ? 0
               : c == '\b'              ? std::max(0, column - 1)
               : c == '\n' || c == '\a' ? column
                                        : (column + 1) % 80;
    }
    if (uint16_t error = writeAtCursor(text)) return error;
  } else {
    if (diskFull) return 0;
    append(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), true);
    if (internal::standardIsTerminal() && std::memchr(bytes.data(), '\n', bytes.size()) != nullptr) {
      internal::flushStandard();
    }
  }
  if (diskFull) return 0;
  if (written) *written = static_cast<uint32_t>(bytes.size());
  return 0;
}

}  // namespace

uint16_t flush() {
  if (internal::screenDirty) internal::syncScreen();
  internal::flushStandard();
  return keptError != 0 ? keptError : diskFull ? dos::kRuntimeWriteError : 0;
}

}  // namespace con
