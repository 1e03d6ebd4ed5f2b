// The listing's and the detector's state machines over the byte window.
#include "scanner.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

using bombscan::ScanState;

ScanState scanned(const std::string& bytes) {
  ScanState state;
  bombscan::scanBytes(state, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  return state;
}

struct ListingCase {
  const char* what;
  std::string bytes;
  std::string listing;
};

TEST(ScannerListing, RunsLineEndsAndCutOffs) {
  const std::string nul(1, '\0');
  const ListingCase cases[] = {
      {"four printable bytes between non-text", "\x01" "ABCD\x01", "\r\nABCD"},
      {"NUL-terminated strings", "ABC" + nul + "DEF" + nul, "\r\nABC\r\nDEF\r\n"},
      {"three then NUL", "\x01" "ABC" + nul, "\r\nABC\r\n"},
      {"three then LF", "\x01" "ABC\n", "\r\nABC\r\n"},
      {"two then NUL", "\x01" "AB" + nul, ""},
      {"three then a high byte", "\x01" "ABC\x90", ""},
      {"CR LF lines", "Hello\r\nWorld\r\n", "\r\nHello\r\nWorld\r\n"},
      {"empty line dropped", "Hello\r\n\r\nWorld\r\n", "\r\nHello\r\nWorld\r\n"},
      {"two-character line dropped", "Hello\r\nHi\r\nthere", "\r\nHello\r\nthere"},
      {"tab cuts a run", "ab\tcdef", "\r\ncdef"},
      {"first bytes of the range", "abcd", "\r\nabcd"},
      {"a run cut by Ctrl-Z starts the next on a new line", "ABCD\x1a" "EFGH", "\r\nABCD\r\nEFGH"},
      {"DEL and high bytes never written", "ABCD\x7f" "EFGH\xff" "IJKL\xb0", "\r\nABCD\r\nEFGH\r\nIJKL"},
      {"after a line end a run starts at once", "ABC" + nul + "\x01" "DEFG", "\r\nABC\r\nDEFG"},
      {"unread byte ends a run", "ABCD" + std::string(1, char(bombscan::kUnreadByte)) + "EFGH", "\r\nABCD\r\nEFGH"},
      {"only short stretches", "ab\x01" "cd\x01" "e" + nul + "fg\r\n", ""},
      {"nothing", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scanned(c.bytes).output, c.listing) << c.what;
  }
}

struct DetectorCase {
  const char* what;
  std::string bytes;
  bool romDisk, absWrite, format;
};

TEST(ScannerDetector, EachRowAndItsNearMisses) {
  const DetectorCase cases[] = {
      {"INT 13h", "\xcd\x13", true, false, false},
      {"INT 13h at the end", "\x90\x90\x90\xcd\x13", true, false, false},
      {"MOV AH,05h; INT 13h", "\xb4\x05\xcd\x13", true, false, true},
      {"MOV AX,0500h; INT 13h", std::string("\xb8\x00\x05\xcd\x13", 5), true, false, true},
      {"MOV AX,05FFh; INT 13h", "\xb8\xff\x05\xcd\x13", true, false, true},
      {"MOV AX,0005h; INT 13h", std::string("\xb8\x05\x00\xcd\x13", 5), true, false, false},
      {"a byte between load and interrupt", "\xb4\x05\x90\xcd\x13", true, false, false},
      {"CD CD 13", "\xcd\xcd\x13", true, false, false},
      {"INT 26h", "\xcd\x26", false, true, false},
      {"INT 25h", "\xcd\x25", false, false, false},
      {"bytes the wrong way round", "\x13\xcd\x90\x26\xcd", false, false, false},
      {"05 at the start of the range", "\x05\xcd\x13", true, false, false},
      {"all of them", "\xcd\x26\x90\xb4\x05\xcd\x13", true, true, true},
  };
  for (const auto& c : cases) {
    auto flags = scanned(c.bytes).flags;
    EXPECT_EQ(flags.romDiskSeen, c.romDisk) << c.what;
    EXPECT_EQ(flags.absWriteSeen, c.absWrite) << c.what;
    EXPECT_EQ(flags.formatSeen, c.format) << c.what;
  }
}

TEST(ScannerWarnings, FixedOrderWhateverTheOrderInTheFile) {
  auto state = scanned("\xcd\x26....\xb4\x05\xcd\x13");
  state.output.clear();
  bombscan::printWarnings(state);
  auto rom = state.output.find("ROM BIOS");
  auto abs = state.output.find("absolute sectors");
  auto format = state.output.find("FORMATS");
  ASSERT_NE(format, std::string::npos);
  EXPECT_LT(rom, abs);
  EXPECT_LT(abs, format);
  EXPECT_EQ(state.output.find('\n'), state.output.find("\r\n") + 1) << "line ends are CR LF";
}

// scanBytes passes over quiet stretches and blocks of NULs at once; what
// it gives must be what scanByte on every byte gives, however the bytes
// are cut into blocks (the window, the run and the flags carry over).
TEST(ScannerScanBytes, GivesWhatScanByteOnEveryByteGives) {
  std::mt19937 random(7);
  std::string bytes;
  const std::string pieces[] = {"Hello, world", std::string(3000, '\0'), "\r\n", "ABC", std::string(1, '\0'),
                                "\xb4\x05", "\xcd\x13", "\xcd", "\x26", "\t", "xy", "\xff\xfe", "\xb8", "\x05"};
  for (int i = 0; i < 2000; ++i) {
    if (random() % 3 == 0) {
      for (int n = random() % 100; n > 0; --n) bytes += static_cast<char>(random());
    } else {
      bytes += pieces[random() % std::size(pieces)];
    }
  }
  ScanState each;
  for (char c : bytes) bombscan::scanByte(each, static_cast<uint8_t>(c));
  ASSERT_TRUE(each.flags.romDiskSeen && each.flags.formatSeen && each.flags.absWriteSeen);

  for (size_t longest : {1, 7, 20, 64, 5000, 100000}) {
    ScanState state;
    size_t at = 0;
    while (at < bytes.size()) {
      size_t length = std::min<size_t>(bytes.size() - at, 1 + random() % longest);
      bombscan::scanBytes(state, reinterpret_cast<const uint8_t*>(bytes.data()) + at, length);
      at += length;
    }
    EXPECT_EQ(state.output, each.output) << longest;
    EXPECT_EQ(state.flags.romDiskSeen, each.flags.romDiskSeen) << longest;
    EXPECT_EQ(state.flags.formatSeen, each.flags.formatSeen) << longest;
    EXPECT_EQ(state.flags.absWriteSeen, each.flags.absWriteSeen) << longest;
  }
}

// A lone pattern or a lone short string in a long stretch of code is
// found at every place in a block, quick look or not.
TEST(ScannerScanBytes, LoneFindsAtEveryPlace) {
  const DetectorCase patterns[] = {
      {"INT 13h", "\xcd\x13", true, false, false},
      {"format by AH", "\xb4\x05\xcd\x13", true, false, true},
      {"format by AX", "\xb8\x01\x05\xcd\x13", true, false, true},
      {"INT 26h", "\xcd\x26", false, true, false},
  };
  for (size_t at = 0; at < 40; ++at) {
    for (const auto& c : patterns) {
      std::string block(100, '\x90');
      block.replace(at, c.bytes.size(), c.bytes);
      auto flags = scanned(block).flags;
      EXPECT_EQ(flags.romDiskSeen, c.romDisk) << c.what << " at " << at;
      EXPECT_EQ(flags.absWriteSeen, c.absWrite) << c.what << " at " << at;
      EXPECT_EQ(flags.formatSeen, c.format) << c.what << " at " << at;
    }
    for (const std::string& text : {std::string("abcd"), std::string("abc\0", 4), std::string("abc\r"), std::string("abc\n")}) {
      std::string block(100, '\x90');
      block.replace(at, text.size(), text);
      EXPECT_EQ(scanned(block).output, "\r\nabc" + std::string(text[3] == 'd' ? "d" : "\r\n")) << at;
    }
  }
}

TEST(ScannerScanBytes, NulsAfterARunStillEndIt) {
  // "ABC" then NULs: the first NUL ends the run with a line end even when
  // the NULs come as a piece of their own.
  ScanState state = scanned("\x01" "ABC");
  std::string nuls(100, '\0');
  bombscan::scanBytes(state, reinterpret_cast<const uint8_t*>(nuls.data()), nuls.size());
  bombscan::scanBytes(state, reinterpret_cast<const uint8_t*>(nuls.data()), nuls.size());
  EXPECT_EQ(state.output, "\r\nABC\r\n");
  EXPECT_TRUE(state.text.lineEnded);
  EXPECT_FALSE(state.text.inRun);
}

}  // namespace
