// BOMBSCAN's byte loop over arbitrary bytes. The block-wise loop that the
// program runs (scanBytes, which classifies 64 bytes at a time), on each of
// its paths, must give exactly what the byte-by-byte step gives, however
// the bytes are cut into blocks; and what it writes may hold only listed
// text runs, each one a stretch of the input, and the warnings of the
// patterns that really occur.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "scanner.h"

using namespace bombscan;

namespace {

bool contains(std::string_view data, std::string_view pattern) { return data.find(pattern) != std::string_view::npos; }

// B8 xx 05 CD 13 anywhere.
bool movAxFormat(std::string_view data) {
  for (size_t i = 0; i + 5 <= data.size(); ++i) {
    if (data.compare(i, 1, "\xB8") == 0 && data.compare(i + 2, 3, "\x05\xCD\x13") == 0) return true;
  }
  return false;
}

// `cur` only lives within one step, so it is not compared.
bool sameState(const ScanState& a, const ScanState& b) {
  const ByteWindow &x = a.window, &y = b.window;
  return x.prev1 == y.prev1 && x.prev2 == y.prev2 && x.prev3 == y.prev3 && x.prev4 == y.prev4 &&
         a.text.inRun == b.text.inRun && a.text.lineEnded == b.text.lineEnded &&
         a.flags.romDiskSeen == b.flags.romDiskSeen && a.flags.formatSeen == b.flags.formatSeen &&
         a.flags.absWriteSeen == b.flags.absWriteSeen && a.output == b.output;
}

// The listing is made of lines, CR LF between them: the first (empty) one
// before the first run, then one per run, each a stretch of the input of
// printable bytes, at least three of them.
void checkListing(std::string_view listing, std::string_view data) {
  size_t start = 0;
  for (size_t index = 0; start <= listing.size(); ++index) {
    size_t end = listing.find("\r\n", start);
    bool last = end == std::string_view::npos;
    if (last) end = listing.size();
    std::string_view line = listing.substr(start, end - start);
    for (unsigned char c : line)
      fuzz::require(isPrintable(c), "a byte other than text in the listing: " + fuzz::shown(line));
    if (index == 0) {
      fuzz::require(line.empty(), "the listing does not begin on a new line");
    } else if (!(last && line.empty())) {
      fuzz::require(line.size() >= 3, "a listed run shorter than three bytes: " + fuzz::shown(line));
      fuzz::require(contains(data, line), "a listed run that is not in the input: " + fuzz::shown(line));
    }
    if (last) break;
    start = end + 2;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size < 1) return 0;
  // The first byte sets how the rest is cut into blocks.
  unsigned cut = bytes[0];
  std::string_view data(reinterpret_cast<const char*>(bytes + 1), size - 1);
  const auto* begin = reinterpret_cast<const uint8_t*>(data.data());

  ScanState oneByOne;
  for (uint8_t b : std::string_view(data)) scanByte(oneByOne, static_cast<uint8_t>(b));

  for (ScanPath path : {ScanPath::kWide, ScanPath::kPortable}) {
    if (path == ScanPath::kWide && !wideScanAvailable()) continue;
    ScanState blocks;
    uint32_t seed = cut * 2654435761u + 1;
    for (size_t at = 0; at < data.size();) {
      seed = seed * 1103515245u + 12345u;
      size_t length = cut == 0 ? data.size() : 1 + (seed >> 8) % (cut * 4u);
      length = std::min(length, data.size() - at);
      scanBytes(blocks, begin + at, length, path);
      at += length;
    }
    fuzz::require(sameState(oneByOne, blocks), "the block loop and the byte step disagree");
  }

  checkListing(oneByOne.output, data);

  const DetectorFlags& flags = oneByOne.flags;
  bool format = contains(data, "\xB4\x05\xCD\x13") || movAxFormat(data);
  fuzz::require(flags.romDiskSeen == contains(data, "\xCD\x13"), "the INT 13h flag is wrong");
  fuzz::require(flags.absWriteSeen == contains(data, "\xCD\x26"), "the INT 26h flag is wrong");
  fuzz::require(flags.formatSeen == format, "the format flag is wrong");

  size_t listed = oneByOne.output.size();
  printWarnings(oneByOne);
  std::string_view warnings = std::string_view(oneByOne.output).substr(listed);
  fuzz::require(contains(warnings, "ROM BIOS") == flags.romDiskSeen, "the ROM BIOS warning is wrong");
  fuzz::require(contains(warnings, "absolute sectors") == flags.absWriteSeen, "the absolute-sector warning is wrong");
  fuzz::require(contains(warnings, "FORMATS") == flags.formatSeen, "the format warning is wrong");
  return 0;
}
