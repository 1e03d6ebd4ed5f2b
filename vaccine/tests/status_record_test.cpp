// The status record layout, the scrambled names, the copy-path rule and the
// difference line.
#include "status_record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

using namespace talvor;

namespace {

// Checks the 43 bytes of a status record and the small helpers around it, without running the
// program. The record tests build records with recordOfEntry and directoryRecord, flatten them
// through bytesOf and compare fixed offsets, so a moved or padded field shows up. The other tests
// give fixed seeds, paths and byte values to the letter generator, the path rule and the line
// formatter.
std::string bytesOf(const StatusRecord& record) {
  return std::string(reinterpret_cast<const char*>(&record), sizeof record);
}

TEST(StatusRecord, EntryRecordHasTheDirectorySearchLayout) {
  dos::FindData found{};
  // The filler is nonzero so that the 21 zero bytes expected at the front prove that recordOfEntry
  // does not carry the reserved area over.
  std::memset(found.reserved, 0x77, sizeof found.reserved);
  found.attribute = 0x27;
  found.time = 0x1234;
  found.date = 0x1A5B;
  found.size = 0x01020304;
  std::strcpy(found.name, "COMMAND.COM");

  std::string bytes = bytesOf(recordOfEntry(found));
  ASSERT_EQ(bytes.size(), 43u);
  EXPECT_EQ(bytes.substr(0, 21), std::string(21, '\0'));
  // Offsets 21 to 30 hold attribute, time, date, size and name length, low byte first: time 0x1234
  // gives 34 12, and the 11 characters of COMMAND.COM give 0B.
  EXPECT_EQ(bytes.substr(21, 10), std::string("\x27\x34\x12\x5B\x1A\x04\x03\x02\x01\x0B", 10));
  EXPECT_EQ(bytes.substr(31, 11), "COMMAND.COM");
  EXPECT_EQ(bytes[42], '\0');

  StatusRecord record = recordOfEntry(found);
  EXPECT_EQ(recordSize(record), 0x01020304u);
  // The date fills the high 16 bits, so comparing two packed values orders them by date before
  // time.
  EXPECT_EQ(recordDateTime(record), 0x1A5B1234u);
  EXPECT_EQ(recordDateTime(record), entryDateTime(found));
}

TEST(StatusRecord, DirectoryRecordKeepsTheNameScrambled) {
  StatusRecord record = directoryRecord("BXKTQLM");
  std::string bytes = bytesOf(record);
  EXPECT_EQ(bytes.substr(0, 30), std::string(30, '\x2B'));
  EXPECT_EQ(bytes[30], 7);
  EXPECT_EQ(bytes.substr(38), std::string(5, '\x2B'));
  for (size_t k = 0; k < 7; ++k)
    EXPECT_EQ(static_cast<uint8_t>(bytes[31 + k]), static_cast<uint8_t>("BXKTQLM"[k] ^ kNameScramble));
  // With a zero constant the loop above would still pass while the name stood in clear.
  EXPECT_NE(kNameScramble, 0);

  // XOR undoes itself, so a second pass with the same constant brings the name back in place.
  xorName(record.name, kNameScramble);
  EXPECT_EQ(nameText(record.name), "BXKTQLM");
}

TEST(StatusRecord, NamesNeverReachPastTheirField) {
  // A length byte from a damaged file counts as twelve characters at most.
  StatusRecord record;
  std::memset(&record, 'Q', sizeof record);
  record.name.length = 200;
  EXPECT_EQ(nameText(record.name), std::string(12, 'Q'));
  xorName(record.name, 0x01);
  EXPECT_EQ(nameText(record.name), std::string(12, 'P'));
  record.name.length = 0;
  EXPECT_EQ(nameText(record.name), "");
}

TEST(RandomLetter, GivesEveryLetterFromAToYAndNoOther) {
  LetterGenerator generator = seedFromClock({13, 5, 59, 42}, 4242);
  std::set<char> seen;
  for (int k = 0; k < 5000; ++k) {
    char letter = randomLetter(generator);
    ASSERT_GE(letter, 'A');
    ASSERT_LE(letter, 'Y');
    seen.insert(letter);
  }
  // The bounds above allow 25 letters, so 25 distinct ones mean that none is missing.
  EXPECT_EQ(seen.size(), 25u);
}

// Runs a hundredth apart, or in one hundredth with other process numbers,
// get names unrelated to each other: all different, none the one before
// shifted by a place.
TEST(RandomLetter, NearbyRunsGiveUnrelatedNames) {
  auto name = [](dos::Time now, uint32_t process) {
    LetterGenerator generator = seedFromClock(now, process);
    std::string text;
    for (int k = 0; k < 7; ++k) text += randomLetter(generator);
    return text;
  };
  EXPECT_EQ(name({8, 0, 0, 0}, 100), name({8, 0, 0, 0}, 100));
  std::set<std::string> names;
  std::string before;
  for (int hundredths = 0; hundredths < 3000; ++hundredths) {
    dos::Time now{8, 0, static_cast<uint8_t>(hundredths / 100), static_cast<uint8_t>(hundredths % 100)};
    std::string text = name(now, 100);
    EXPECT_TRUE(names.insert(text).second) << text;
    if (!before.empty()) {
      // After ABCDEFG, the name BCDEFGH fails here and ZABCDEF fails on the next line.
      EXPECT_NE(text.substr(0, 6), before.substr(1)) << before << " " << text;
      EXPECT_NE(text.substr(1), before.substr(0, 6)) << before << " " << text;
    }
    before = text;
  }
  // Starts at 101 because process 100 at this time is already in the set, which still holds the
  // 3000 names from the loop above.
  for (uint32_t process = 101; process < 1100; ++process) {
    EXPECT_TRUE(names.insert(name({8, 0, 0, 0}, process)).second) << process;
  }
}

TEST(PathStaysInDrive, RefusesDriveLettersRootsAndParents) {
  struct Case {
    const char* path;
    bool inside;
  };
  // A parent is a component of exactly two dots, between slashes of either kind, so "..B" and
  // "..." pass. "A\.." is refused although it would not leave the drive.
  const Case cases[] = {
      {"BXKTQLM\\HQXAPW.TYU", true},
      {"BXKTQLM\\HQXAPW.TYU\\deeper", true},
      {"A\\..B", true},
      {"...\\x", true},
      {"C:\\BXKTQLM\\X", false},
      {"BXKTQLM\\C:X", false},
      {"\\etc\\passwd", false},
      {"/etc/passwd", false},
      {"..\\x", false},
      {"A\\..\\..\\x", false},
      {"A/../x", false},
      {"A\\..", false},
      {"..", false},
  };
  for (const Case& c : cases) EXPECT_EQ(pathStaysInDrive(c.path), c.inside) << c.path;
}

TEST(DifferenceLine, ReadsLikeTheReport) {
  struct Case {
    uint32_t position;
    const char* name;
    uint8_t suspect, old;
    const char* line;
  };
  // The numbers sit where the digit count changes (9 and 10, 99 and 100) and at the largest 32-bit
  // position; the 16-letter name is cut to its first 12.
  const Case cases[] = {
      {1, "IBMBIO.COM", 144, 233, "....Difference in byte 1 Suspect IBMBIO.COM=144 Old IBMBIO.COM=233\r\n"},
      {4294967295u, "COMMAND.COM", 0, 255,
       "....Difference in byte 4294967295 Suspect COMMAND.COM=0 Old COMMAND.COM=255\r\n"},
      {10, "IO.SYS", 9, 10, "....Difference in byte 10 Suspect IO.SYS=9 Old IO.SYS=10\r\n"},
      {99, "MSDOS.SYS", 99, 100, "....Difference in byte 99 Suspect MSDOS.SYS=99 Old MSDOS.SYS=100\r\n"},
      {4096, "ABCDEFGHIJKLMNOP", 1, 2, "....Difference in byte 4096 Suspect ABCDEFGHIJKL=1 Old ABCDEFGHIJKL=2\r\n"},
  };
  for (const Case& c : cases) {
    // The room after the line is filled first: only the line may change.
    char room[kDifferenceLineRoom + 8];
    std::memset(room, '#', sizeof room);
    char* end = formatDifferenceLine(room, c.position, differenceParts(c.name), c.suspect, c.old);
    EXPECT_EQ(std::string(room, end), c.line);
    EXPECT_LE(static_cast<size_t>(end - room), kDifferenceLineMax);
    // These eight guard bytes start at kDifferenceLineRoom, not at end, so a change between the
    // two is tolerated.
    EXPECT_EQ(std::string(room + kDifferenceLineRoom, 8), "########") << c.line;
  }
  EXPECT_EQ(decimal(0), "0");
  EXPECT_EQ(decimal(4097), "4097");
}

}  // namespace
