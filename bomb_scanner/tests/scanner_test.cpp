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

TEST(Listing, RunsLineEndsAndCutOffs) {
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

TEST(Detector, EachRowAndItsNearMisses) {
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
      {"bytes the wrong way round", "\x13\xcd\x26\xcd", false, false, false},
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

TEST(Warnings, FixedOrderWhateverTheOrderInTheFile) {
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

// The window, the run state and the flags carry over from one piece to the
// next, and stretches of NULs passed over at once change nothing: any way
// of cutting the bytes into pieces gives what one piece gives.
TEST(ScanBytes, PiecesGiveWhatTheWholeGives) {
  std::mt19937 random(7);
  std::string bytes;
  const std::string pieces[] = {"Hello, world", std::string(3000, '\0'), "\r\n", "ABC", std::string(1, '\0'),
                                "\xb4\x05", "\xcd\x13", "\xcd", "\x26", "\t", "xy", "\xff\xfe", "\xb8"};
  for (int i = 0; i < 400; ++i) bytes += pieces[random() % std::size(pieces)];
  ScanState whole = scanned(bytes);

  for (int trial = 0; trial < 20; ++trial) {
    ScanState state;
    size_t at = 0;
    while (at < bytes.size()) {
      size_t length = std::min<size_t>(bytes.size() - at, random() % (trial < 10 ? 8 : 5000));
      bombscan::scanBytes(state, reinterpret_cast<const uint8_t*>(bytes.data()) + at, length);
      at += length;
    }
    EXPECT_EQ(state.output, whole.output);
    EXPECT_EQ(state.flags.romDiskSeen, whole.flags.romDiskSeen);
    EXPECT_EQ(state.flags.formatSeen, whole.flags.formatSeen);
    EXPECT_EQ(state.flags.absWriteSeen, whole.flags.absWriteSeen);
  }
}

TEST(ScanBytes, NulsAfterARunStillEndIt) {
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
