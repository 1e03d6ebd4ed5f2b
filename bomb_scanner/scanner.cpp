#include "scanner.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define BOMBSCAN_HAS_WIDE 1
#else
#define BOMBSCAN_HAS_WIDE 0
#endif

namespace bombscan {

namespace {

// The bytes are classified 64 at a time, one bit per byte (bit k for the
// byte k places into the chunk), a piece of the block at a time.
constexpr size_t kChunk = 64;
constexpr size_t kChunksPerPiece = 64;

struct ChunkMasks {
  uint64_t printable = 0;  // 20h to 7Eh
  uint64_t lineEnd = 0;    // 00h, 0Ah, 0Dh
  uint64_t intOpcode = 0;  // CDh
  uint64_t number = 0;     // 13h or 26h, the interrupts looked for
};

// ---- The portable classifier: the compiler's generic vectors -----------

typedef uint8_t Bytes16 __attribute__((vector_size(16)));
typedef int8_t Flags16 __attribute__((vector_size(16)));

// The top bits of eight bytes that are each 00h or FFh, as eight bits.
uint64_t bitsOfEight(uint64_t flags) { return ((flags & 0x8080808080808080ull) * 0x0002040810204081ull) >> 56; }

uint64_t bitsOfSixteen(Flags16 flags) {
  uint64_t halves[2];
  std::memcpy(halves, &flags, sizeof halves);
  return bitsOfEight(halves[0]) | bitsOfEight(halves[1]) << 8;
}

void classifyPortable(const uint8_t* bytes, size_t chunks, ChunkMasks* masks) {
  for (size_t c = 0; c < chunks; ++c) {
    ChunkMasks m;
    for (unsigned q = 0; q < kChunk / 16; ++q) {
      Bytes16 v;
      std::memcpy(&v, bytes + c * kChunk + size_t{q} * 16, sizeof v);
      unsigned shift = q * 16;
      m.printable |= bitsOfSixteen(v - 32 < 95) << shift;
      m.lineEnd |= bitsOfSixteen((v == 0) | (v == 10) | (v == 13)) << shift;
      m.intOpcode |= bitsOfSixteen(v == 0xCD) << shift;
      m.number |= bitsOfSixteen((v == 0x13) | (v == 0x26)) << shift;
    }
    masks[c] = m;
  }
}

// ---- The wide classifier: AVX2, 32 bytes to a compare ------------------

#if BOMBSCAN_HAS_WIDE
[[gnu::target("avx2")]] inline uint64_t bitsOf(__m256i low, __m256i high) {
  return static_cast<uint32_t>(_mm256_movemask_epi8(low)) |
         static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(high))) << 32;
}

[[gnu::target("avx2")]] inline __m256i equal(__m256i v, char byte) {
  return _mm256_cmpeq_epi8(v, _mm256_set1_epi8(byte));
}

// 20h to 7Eh moved up by 60h are exactly the signed bytes below -33.
[[gnu::target("avx2")]] inline __m256i printable(__m256i v) {
  return _mm256_cmpgt_epi8(_mm256_set1_epi8(-33), _mm256_add_epi8(v, _mm256_set1_epi8(0x60)));
}

[[gnu::target("avx2")]] inline __m256i lineEnd(__m256i v) {
  return _mm256_or_si256(_mm256_or_si256(equal(v, 0), equal(v, 10)), equal(v, 13));
}

[[gnu::target("avx2")]] inline __m256i number(__m256i v) { return _mm256_or_si256(equal(v, 0x13), equal(v, 0x26)); }

[[gnu::target("avx2")]] void classifyWide(const uint8_t* bytes, size_t chunks, ChunkMasks* masks) {
  for (size_t c = 0; c < chunks; ++c) {
    const uint8_t* at = bytes + c * kChunk;
    __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
    __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 32));
    masks[c].printable = bitsOf(printable(low), printable(high));
    masks[c].lineEnd = bitsOf(lineEnd(low), lineEnd(high));
    masks[c].intOpcode = bitsOf(equal(low, static_cast<char>(0xCD)), equal(high, static_cast<char>(0xCD)));
    masks[c].number = bitsOf(number(low), number(high));
  }
}
#endif

ScanPath resolved(ScanPath path) {
  if (path != ScanPath::kBest) return path;
  static const ScanPath best = wideScanAvailable() ? ScanPath::kWide : ScanPath::kPortable;
  return best;
}

// Classifies `count` bytes (at most a piece). A last chunk that is not
// whole is classified from a copy filled up with kUnreadByte, which is in
// none of the classes.
void classify(ScanPath path, const uint8_t* bytes, size_t count, ChunkMasks* masks) {
  size_t whole = count / kChunk;
  uint8_t last[kChunk];
  size_t rest = count % kChunk;
  if (rest != 0) {
    std::memset(last, kUnreadByte, sizeof last);
    std::memcpy(last, bytes + whole * kChunk, rest);
  }
#if BOMBSCAN_HAS_WIDE
  if (path == ScanPath::kWide) {
    classifyWide(bytes, whole, masks);
    if (rest != 0) classifyWide(last, 1, masks + whole);
    return;
  }
#endif
  (void)path;
  classifyPortable(bytes, whole, masks);
  if (rest != 0) classifyPortable(last, 1, masks + whole);
}

// ---- Walking the masks ------------------------------------------------

// The listing is put together in a piece of this size and appended to the
// output a piece at a time, so that a run costs a few stores; a run of up
// to a word's length is copied as one whole word.
constexpr size_t kListingRoom = size_t{16} * 1024;
constexpr size_t kWord = 32;

// What the walk over one call's bytes carries from chunk to chunk.
struct Walk {
  const uint8_t* bytes;
  const uint8_t* end;  // past the call's last byte
  ByteWindow before;   // the window as the call found it
  bool inRun;
  bool lineEnded;
  const uint8_t* runFrom;  // the first byte of the open run not yet listed
  std::string* output;
  size_t listed = 0;  // bytes of `listing` not yet in the output
  char listing[kListingRoom + kWord];
};

void flushListing(Walk& walk) {
  walk.output->append(walk.listing, walk.listed);
  walk.listed = 0;
}

void listBytes(Walk& walk, const uint8_t* from, size_t count) {
  if (count > kListingRoom - walk.listed) {
    flushListing(walk);
    if (count > kListingRoom) {
      walk.output->append(reinterpret_cast<const char*>(from), count);
      return;
    }
  }
  char* to = walk.listing + walk.listed;
  if (count <= kWord && walk.end - from >= static_cast<ptrdiff_t>(kWord)) {
    std::memcpy(to, from, kWord);
  } else {
    std::memcpy(to, from, count);
  }
  walk.listed += count;
}

void listChar(Walk& walk, char c) {
  if (walk.listed == kListingRoom) flushListing(walk);
  walk.listing[walk.listed++] = c;
}

void listLineEnd(Walk& walk) {
  listChar(walk, '\r');
  listChar(walk, '\n');
}

// The byte at `offset` from the start of the call's bytes; offsets -1 to
// -4 are the window's.
uint8_t byteAt(const Walk& walk, ptrdiff_t offset) {
  if (offset >= 0) return walk.bytes[offset];
  switch (offset) {
    case -1: return walk.before.prev1;
    case -2: return walk.before.prev2;
    case -3: return walk.before.prev3;
    default: return walk.before.prev4;
  }
}

// A run begins at `at` (its fourth byte): a line end first unless the
// listing just wrote one, and its first three bytes, which may still be in
// the window.
void beginRun(Walk& walk, size_t at) {
  if (!walk.lineEnded) listLineEnd(walk);
  ptrdiff_t first = static_cast<ptrdiff_t>(at) - 3;
  for (ptrdiff_t k = first; k < 0; ++k) listChar(walk, static_cast<char>(byteAt(walk, k)));
  walk.runFrom = walk.bytes + std::max<ptrdiff_t>(first, 0);
  walk.inRun = true;
}

// Lists the open run from where it stands through the byte at `last`: the
// bytes before it are printable, the last may be a line end (CR LF).
void writeRunThrough(Walk& walk, size_t last) {
  const uint8_t* end = walk.bytes + last;
  walk.lineEnded = isLineEnd(*end);
  listBytes(walk, walk.runFrom, static_cast<size_t>(end - walk.runFrom) + (walk.lineEnded ? 0 : 1));
  if (walk.lineEnded) listLineEnd(walk);
  walk.runFrom = end + 1;
}

// A CD 13 or CD 26 whose interrupt number is at `at`.
void notePattern(ScanState& state, const Walk& walk, size_t at) {
  ptrdiff_t i = static_cast<ptrdiff_t>(at);
  if (walk.bytes[at] == 0x26) {
    state.flags.absWriteSeen = true;
    return;
  }
  state.flags.romDiskSeen = true;
  if (byteAt(walk, i - 2) == 0x05 && (byteAt(walk, i - 3) == 0xB4 || byteAt(walk, i - 4) == 0xB8))
    state.flags.formatSeen = true;
}

uint64_t windowPrintable(const ByteWindow& w) {
  return static_cast<uint64_t>(isPrintable(w.prev1)) << 63 | static_cast<uint64_t>(isPrintable(w.prev2)) << 62 |
         static_cast<uint64_t>(isPrintable(w.prev3)) << 61;
}

// The window after the call: the last four bytes, those before the call
// where it had fewer.
void moveWindow(ScanState& state, const Walk& walk, size_t count) {
  ptrdiff_t n = static_cast<ptrdiff_t>(count);
  state.window.cur = walk.bytes[count - 1];
  state.window.prev1 = byteAt(walk, n - 1);
  state.window.prev2 = byteAt(walk, n - 2);
  state.window.prev3 = byteAt(walk, n - 3);
  state.window.prev4 = byteAt(walk, n - 4);
}

}  // namespace

bool wideScanAvailable() {
#if BOMBSCAN_HAS_WIDE
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

// A byte is in a text run when it is printable or a line end and the three
// before it are printable: with the masks, that is one AND of four shifted
// words per chunk. Runs begin and end where that bit changes, so the walk
// visits only those places, and copies each run whole.
void scanBytes(ScanState& state, const uint8_t* bytes, size_t count, ScanPath path) {
  if (count == 0) return;
  // Behind a window of NULs, a block of NULs changes nothing at all (disk
  // images and sparse files hold long stretches of them), and one compare
  // of the block with itself shows it.
  const ByteWindow& w = state.window;
  if (w.prev1 == 0 && w.prev2 == 0 && w.prev3 == 0 && w.prev4 == 0 && bytes[0] == 0 &&
      std::memcmp(bytes, bytes + 1, count - 1) == 0) {
    return;
  }
  path = resolved(path);
  Walk walk;
  walk.bytes = bytes;
  walk.end = bytes + count;
  walk.before = state.window;
  walk.inRun = state.text.inRun;
  walk.lineEnded = state.text.lineEnded;
  walk.runFrom = bytes;
  walk.output = &state.output;
  // The bits of the chunk before, seen from the next: the window's bytes.
  uint64_t printableBefore = windowPrintable(state.window);
  uint64_t opcodeBefore = static_cast<uint64_t>(state.window.prev1 == 0xCD) << 63;

  ChunkMasks masks[kChunksPerPiece];
  for (size_t piece = 0; piece < count; piece += kChunk * kChunksPerPiece) {
    size_t pieceCount = std::min(count - piece, kChunk * kChunksPerPiece);
    classify(path, bytes + piece, pieceCount, masks);
    for (size_t c = 0; c * kChunk < pieceCount; ++c) {
      const ChunkMasks& m = masks[c];
      size_t base = piece + c * kChunk;
      size_t valid = std::min(kChunk, count - base);
      uint64_t validBits = valid == kChunk ? ~0ull : (1ull << valid) - 1;

      uint64_t p = m.printable;
      uint64_t text = (p | m.lineEnd) & (p << 1 | printableBefore >> 63) & (p << 2 | printableBefore >> 62) &
                      (p << 3 | printableBefore >> 61) & validBits;
      uint64_t hits = m.number & (m.intOpcode << 1 | opcodeBefore >> 63);
      for (; hits != 0; hits &= hits - 1) notePattern(state, walk, base + __builtin_ctzll(hits));

      uint64_t changes = (text ^ (text << 1 | static_cast<uint64_t>(walk.inRun))) & validBits;
      for (; changes != 0; changes &= changes - 1) {
        size_t at = base + __builtin_ctzll(changes);
        if (walk.inRun) {
          // (A run that the last block ended with was written out there.)
          if (walk.runFrom < bytes + at) writeRunThrough(walk, at - 1);
          walk.inRun = false;
        } else {
          beginRun(walk, at);
        }
      }
      printableBefore = p;
      opcodeBefore = m.intOpcode;
    }
  }
  // A run still open goes on in the next block: what it has so far is
  // written now.
  if (walk.inRun) writeRunThrough(walk, count - 1);
  flushListing(walk);
  state.text.inRun = walk.inRun;
  state.text.lineEnded = walk.lineEnded;
  moveWindow(state, walk, count);
}

void appendMessage(std::string& output, std::string_view text) {
  for (char c : text) {
    if (c == '\n') {
      output += "\r\n";
    } else {
      output += c;
    }
  }
}

void printWarnings(ScanState& state) {
  std::string& out = state.output;
  if (state.flags.romDiskSeen) {
    appendMessage(out, "\a\n****WARNING****\nThis program uses the ROM BIOS routines");
    appendMessage(out, " for direct disk access.\n");
    appendMessage(out, "This program COULD format a disk or write to certain sectors");
    appendMessage(out, " without\nupdating the directory or File Allocation Table.\n");
    appendMessage(out, "DO NOT RUN this program until checked by an expert, unless you\n");
    appendMessage(out, "are familiar with the author or company.\n");
  }
  if (state.flags.absWriteSeen) {
    appendMessage(out, "\a\n****WARNING****\nThis program writes to absolute sectors.\n");
    appendMessage(out, "The possibility exists to overwrite important data!\n");
  }
  if (state.flags.formatSeen) {
    appendMessage(out, "\a\n****WARNING*****\nThis program FORMATS a disk!\n");
    appendMessage(out, "All data on the disk could be lost!\n");
  }
}

}  // namespace bombscan
