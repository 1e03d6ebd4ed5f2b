// The listing's and the detector's state machines over the byte window,
// and the block loop held to the byte step on each of its paths.
#include "scanner.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using bombscan::ScanPath;
using bombscan::ScanState;

const uint8_t* bytesOf(const std::string& bytes) { return reinterpret_cast<const uint8_t*>(bytes.data()); }

ScanState scanned(const std::string& bytes, ScanPath path = ScanPath::kBest) {
  ScanState state;
  bombscan::scanBytes(state, bytesOf(bytes), bytes.size(), path);
  return state;
}

// What the byte step gives on every byte: the definition the block loop
// is held to.
ScanState reference(const std::string& bytes) {
  ScanState state;
  for (char c : bytes) bombscan::scanByte(state, static_cast<uint8_t>(c));
  return state;
}

// The block loop over `bytes` cut into calls at `cuts` (ascending offsets).
ScanState scannedInPieces(const std::string& bytes, const std::vector<size_t>& cuts, ScanPath path) {
  ScanState state;
  size_t at = 0;
  for (size_t cut : cuts) {
    bombscan::scanBytes(state, bytesOf(bytes) + at, cut - at, path);
    at = cut;
  }
  bombscan::scanBytes(state, bytesOf(bytes) + at, bytes.size() - at, path);
  return state;
}

// Everything the next block and the report depend on.
void expectSameState(const ScanState& got, const ScanState& want, const std::string& where) {
  EXPECT_EQ(got.output, want.output) << where;
  EXPECT_EQ(got.window.prev1, want.window.prev1) << where;
  EXPECT_EQ(got.window.prev2, want.window.prev2) << where;
  EXPECT_EQ(got.window.prev3, want.window.prev3) << where;
  EXPECT_EQ(got.window.prev4, want.window.prev4) << where;
  EXPECT_EQ(got.text.inRun, want.text.inRun) << where;
  EXPECT_EQ(got.text.lineEnded, want.text.lineEnded) << where;
  EXPECT_EQ(got.flags.romDiskSeen, want.flags.romDiskSeen) << where;
  EXPECT_EQ(got.flags.formatSeen, want.flags.formatSeen) << where;
  EXPECT_EQ(got.flags.absWriteSeen, want.flags.absWriteSeen) << where;
}

// Bytes of every kind the scan tells apart, in stretches that cross the
// 64-byte chunks: text runs of every length around the cut-off, line ends,
// the patterns and their near misses, NULs, high bytes.
std::string craftedBytes(std::mt19937& random, size_t pieces) {
  const std::string nul(1, '\0');
  const std::string kinds[] = {"Hello, world",
                               std::string(70, '\0'),
                               "\r\n",
                               "ABC",
                               "AB",
                               "A",
                               nul,
                               "\xb4\x05",
                               "\xcd\x13",
                               "\xcd",
                               "\x26",
                               "\x13",
                               "\t",
                               "xy",
                               "\xff\xfe",
                               "\xb8",
                               "\x05",
                               "\n",
                               "\r",
                               std::string(130, 'q'),
                               "\x7f",
                               "\x1f",
                               " ~"};
  std::string bytes;
  for (size_t i = 0; i < pieces; ++i) {
    if (random() % 4 == 0) {
      for (int n = random() % 100; n > 0; --n) bytes += static_cast<char>(random());
    } else {
      bytes += kinds[random() % std::size(kinds)];
    }
  }
  return bytes;
}

// `count` short runs, each ended by a NUL.
std::string repeatedRuns(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += "run" + std::to_string(i) + std::string(1, '\0');
  return out;
}

// Each test of the block loop runs on each of its paths.
class ScannerPaths : public ::testing::TestWithParam<ScanPath> {
 protected:
  void SetUp() override {
    if (GetParam() == ScanPath::kWide && !bombscan::wideScanAvailable()) GTEST_SKIP() << "no AVX2 here";
  }
};

struct ListingCase {
  const char* what;
  std::string bytes;
  std::string listing;
};

TEST_P(ScannerPaths, ListingRunsLineEndsAndCutOffs) {
  const std::string nul(1, '\0');
  const ListingCase cases[] = {
      {"four printable bytes between non-text",
       "\x01"
       "ABCD\x01",
       "\r\nABCD"},
      {"NUL-terminated strings", "ABC" + nul + "DEF" + nul, "\r\nABC\r\nDEF\r\n"},
      {"three then NUL",
       "\x01"
       "ABC" +
           nul,
       "\r\nABC\r\n"},
      {"three then LF",
       "\x01"
       "ABC\n",
       "\r\nABC\r\n"},
      {"two then NUL",
       "\x01"
       "AB" +
           nul,
       ""},
      {"three then a high byte",
       "\x01"
       "ABC\x90",
       ""},
      {"CR LF lines", "Hello\r\nWorld\r\n", "\r\nHello\r\nWorld\r\n"},
      {"empty line dropped", "Hello\r\n\r\nWorld\r\n", "\r\nHello\r\nWorld\r\n"},
      {"two-character line dropped", "Hello\r\nHi\r\nthere", "\r\nHello\r\nthere"},
      {"tab cuts a run", "ab\tcdef", "\r\ncdef"},
      {"first bytes of the range", "abcd", "\r\nabcd"},
      {"a run cut by Ctrl-Z starts the next on a new line",
       "ABCD\x1a"
       "EFGH",
       "\r\nABCD\r\nEFGH"},
      {"DEL and high bytes never written",
       "ABCD\x7f"
       "EFGH\xff"
       "IJKL\xb0",
       "\r\nABCD\r\nEFGH\r\nIJKL"},
      {"after a line end a run starts at once",
       "ABC" + nul +
           "\x01"
           "DEFG",
       "\r\nABC\r\nDEFG"},
      {"unread byte ends a run", "ABCD" + std::string(1, char(bombscan::kUnreadByte)) + "EFGH", "\r\nABCD\r\nEFGH"},
      {"only short stretches",
       "ab\x01"
       "cd\x01"
       "e" +
           nul + "fg\r\n",
       ""},
      {"nothing", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scanned(c.bytes, GetParam()).output, c.listing) << c.what;
    EXPECT_EQ(reference(c.bytes).output, c.listing) << c.what;
  }
}

struct DetectorCase {
  const char* what;
  std::string bytes;
  bool romDisk, absWrite, format;
};

TEST_P(ScannerPaths, DetectorEachRowAndItsNearMisses) {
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
    auto flags = scanned(c.bytes, GetParam()).flags;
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

// Whatever the bytes and however they are cut into blocks, the block loop
// ends in the state the byte step ends in: same listing, window, run and
// flags.
TEST_P(ScannerPaths, GivesWhatTheByteStepGivesHoweverCut) {
  std::mt19937 random(7);
  std::string bytes = craftedBytes(random, 3000);
  ScanState want = reference(bytes);
  ASSERT_TRUE(want.flags.romDiskSeen && want.flags.formatSeen && want.flags.absWriteSeen);
  for (size_t longest : {1, 3, 7, 20, 64, 65, 200, 5000, 100000}) {
    std::vector<size_t> cuts;
    for (size_t at = 1 + random() % longest; at < bytes.size(); at += 1 + random() % longest) cuts.push_back(at);
    expectSameState(scannedInPieces(bytes, cuts, GetParam()), want, "pieces up to " + std::to_string(longest));
  }
  std::string noise;
  for (int i = 0; i < 200000; ++i) noise += static_cast<char>(random());
  expectSameState(scanned(noise, GetParam()), reference(noise), "random bytes");
  // Runs longer than the piece the listing is put together in, and many
  // short ones that fill it.
  std::string runs = "\x01" + std::string(40000, 'x') + std::string(1, '\0') + craftedBytes(random, 3000) +
                     std::string(20000, 'y') + "\r\n" + repeatedRuns(5000);
  expectSameState(scanned(runs, GetParam()), reference(runs), "long runs");
  expectSameState(scannedInPieces(runs, {20000, 40001, 40002, 70000}, GetParam()), reference(runs), "long runs cut");
}

// One cut at every offset of a stretch that holds all kinds of bytes, and
// every start address (the chunks fall differently), against the byte step.
TEST_P(ScannerPaths, EveryCutAndEveryStart) {
  std::mt19937 random(11);
  std::string bytes = craftedBytes(random, 40).substr(0, 400);
  ScanState want = reference(bytes);
  for (size_t cut = 0; cut <= bytes.size(); ++cut)
    expectSameState(scannedInPieces(bytes, {cut}, GetParam()), want, "cut at " + std::to_string(cut));
  for (size_t start = 0; start < 64; ++start) {
    std::string part = bytes.substr(start);
    expectSameState(scanned(part, GetParam()), reference(part), "start at " + std::to_string(start));
  }
}

// A lone pattern or a lone short string in a long stretch of code is
// found at every place in the chunks, on both sides of their edges.
TEST_P(ScannerPaths, LoneFindsAtEveryPlace) {
  const DetectorCase patterns[] = {
      {"INT 13h", "\xcd\x13", true, false, false},
      {"format by AH", "\xb4\x05\xcd\x13", true, false, true},
      {"format by AX", "\xb8\x01\x05\xcd\x13", true, false, true},
      {"INT 26h", "\xcd\x26", false, true, false},
  };
  for (size_t at = 0; at < 140; ++at) {
    for (const auto& c : patterns) {
      std::string block(200, '\x90');
      block.replace(at, c.bytes.size(), c.bytes);
      auto flags = scanned(block, GetParam()).flags;
      EXPECT_EQ(flags.romDiskSeen, c.romDisk) << c.what << " at " << at;
      EXPECT_EQ(flags.absWriteSeen, c.absWrite) << c.what << " at " << at;
      EXPECT_EQ(flags.formatSeen, c.format) << c.what << " at " << at;
    }
    for (const std::string& text :
         {std::string("abcd"), std::string("abc\0", 4), std::string("abc\r"), std::string("abc\n")}) {
      std::string block(200, '\x90');
      block.replace(at, text.size(), text);
      EXPECT_EQ(scanned(block, GetParam()).output, "\r\nabc" + std::string(text[3] == 'd' ? "d" : "\r\n")) << at;
    }
  }
}

TEST_P(ScannerPaths, NulsAfterARunStillEndIt) {
  // "ABC" then NULs: the first NUL ends the run with a line end even when
  // the NULs come as a piece of their own.
  ScanState state = scanned(
      "\x01"
      "ABC",
      GetParam());
  std::string nuls(100, '\0');
  bombscan::scanBytes(state, bytesOf(nuls), nuls.size(), GetParam());
  bombscan::scanBytes(state, bytesOf(nuls), nuls.size(), GetParam());
  EXPECT_EQ(state.output, "\r\nABC\r\n");
  EXPECT_TRUE(state.text.lineEnded);
  EXPECT_FALSE(state.text.inRun);
}

INSTANTIATE_TEST_SUITE_P(Scanner, ScannerPaths, ::testing::Values(ScanPath::kWide, ScanPath::kPortable),
                         [](const auto& info) { return info.param == ScanPath::kWide ? "Wide" : "Portable"; });

}  // namespace
