// The pure DOS forms: 8.3 names and aliases, search templates, packed dates,
// free space, stored attributes and the host error table.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cerrno>

#include "dos/internal.h"
#include "host/host.h"

using namespace dos::internal;
using host::attributeValue;
using host::parseAttributeValue;

// Names that already fit 8.3 come back in upper case, and a trailing dot with no extension is
// dropped, so "FOO." gives "FOO". Too long a stem or extension, a second dot, a leading dot, a
// blank or a plus sign gives no short form at all.
TEST(Forms, ShortFormOfNames) {
  struct Case {
    const char* name;
    const char* shortName;  // nullptr: not 8.3
  } cases[] = {
      {"readme.txt", "README.TXT"}, {"COMMAND.COM", "COMMAND.COM"}, {"FOO.", "FOO"}, {"A", "A"},
      {"DIR~.$$$", "DIR~.$$$"},     {"12345678.123", "12345678.123"}, {"123456789", nullptr},
      {"A.1234", nullptr},          {"a.b.c", nullptr},          {".profile", nullptr},
      {"my file", nullptr},         {"a+b", nullptr},            {"", nullptr},
      // DOS's upper-case table: é to É, à to A (no capital À in the code page).
      {"\x82t\x82.txt", "\x90T\x90.TXT"}, {"\x85\x84\x94.\xa4\x98", "A\x8e\x99.\xa5Y"},
  };
  for (const auto& k : cases) {
    auto got = shortForm(k.name);
    // The branch keeps a null shortName from reaching std::string, which must not be built from a
    // null pointer.
    if (k.shortName) {
      EXPECT_EQ(got, std::optional<std::string>(k.shortName)) << k.name;
    } else {
      EXPECT_FALSE(got.has_value()) << k.name;
    }
  }
}

TEST(Forms, AliasesAreUniqueInADirectory) {
  // An entry that is already 8.3 keeps its name wherever it stands: LONGFI~1.TXT comes third, so
  // the two long names before it get ~2 and ~3. The others get a number even without a clash; the
  // leading dot goes, the extension is what follows the last dot, and each question mark becomes
  // an underscore.
  std::vector<std::string> names = {"longfilename.txt", "longfile-two.txt", "LONGFI~1.TXT", "README",
                                    ".bashrc", "my letter.doc", "archive.tar.gz", "??.txt"};
  // The result runs parallel to the input, so each alias stands at the index of its host name.
  auto shorts = shortNames(names);
  EXPECT_EQ(shorts, (std::vector<std::string>{"LONGFI~2.TXT", "LONGFI~3.TXT", "LONGFI~1.TXT", "README",
                                               "BASHRC~1", "MYLETT~1.DOC", "ARCHIV~1.GZ", "__~1.TXT"}));
  // Two names of one 8.3 form: the first in byte order keeps it.
  // (d\x8aj\x85 is "dèjà", whose letters lose their accents.)
  EXPECT_EQ(shortNames({"README.TXT", "readme.txt", "d\x8aj\x85.txt", "deja.txt"}),
            (std::vector<std::string>{"README.TXT", "README~1.TXT", "DEJA.TXT", "DEJA~1.TXT"}));
  std::vector<std::string> many;
  for (int i = 0; i < 12; ++i) many.push_back("sameprefix" + std::to_string(i) + ".c");
  auto tenth = shortNames(many);
  // Index 9 is the tenth name with the same start. "~10" takes three characters, so the stem
  // shrinks from six to five to stay within eight.
  EXPECT_EQ(tenth[9], "SAMEP~10.C");
}

// A star fills the rest of its own field, so the CD in "AB*CD.*" is ignored and ABXYZ.Q matches.
// Question marks also match the blank padding of short names, while a template without an
// extension matches only names that have none.
TEST(Forms, WildcardsMatchTheEightThreeForm) {
  struct Case {
    const char* pattern;
    const char* name;
    bool matches;
  } cases[] = {
      {"*.*", "COMMAND.COM", true}, {"*.*", "README", true},     {"*.COM", "COMMAND.COM", true},
      {"*.com", "COMMAND.EXE", false}, {"C?MMAND.*", "COMMAND.COM", true}, {"*", "README", true},
      {"*", "README.TXT", false},   {"READ*.T*", "README.TXT", true}, {"????????.???", "A.B", true},
      {"COMMAND.COM", "COMMAND.COM", true}, {"COMMAND", "COMMAND.COM", false}, {"*.", "README", true},
      {"LONGFI~1.TXT", "LONGFI~1.TXT", true}, {"*.*", ".", true},   {"..", "..", true}, {"..", ".", false},
      {"AB*CD.*", "ABXYZ.Q", true},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(matchesTemplate(k.name, searchTemplate(k.pattern)), k.matches) << k.pattern << " " << k.name;
  }
}

TEST(Forms, DatesPackInLocalTimeAndClamp) {
  // The expected values below are in UTC, and tzset makes the C library take up the changed TZ.
  setenv("TZ", "UTC", 1);
  tzset();
  struct Case {
    int64_t seconds;
    // A date holds years since 1980 from bit 9, the month from bit 5 and the day below; a time
    // holds hours from bit 11, minutes from bit 5 and seconds halved, so 14:30:10 ends in 5.
    uint16_t date, time;
  } cases[] = {
      {0, (0 << 9) | (1 << 5) | 1, 0},                                            // 1970: the first DOS day
      {315532800, (0 << 9) | (1 << 5) | 1, 0},                                    // 1980-01-01 00:00:00
      {315532801, (0 << 9) | (1 << 5) | 1, 0},                                    // odd seconds round down
      {578932210, (8 << 9) | (5 << 5) | 6, (14 << 11) | (30 << 5) | 5},           // 1988-05-06 14:30:10
      {946684799, (19 << 9) | (12 << 5) | 31, (23 << 11) | (59 << 5) | 29},       // 1999-12-31 23:59:59
      {4354819198, (127 << 9) | (12 << 5) | 31, (23 << 11) | (59 << 5) | 29},     // 2107-12-31 23:59:58
      {7258118400, (127 << 9) | (12 << 5) | 31, (23 << 11) | (59 << 5) | 29},     // 2200: the last DOS day
      {-1000000, (0 << 9) | (1 << 5) | 1, 0},
  };
  for (const auto& k : cases) {
    auto got = packTime(k.seconds);
    EXPECT_EQ(got.date, k.date) << k.seconds;
    EXPECT_EQ(got.time, k.time) << k.seconds;
  }
  // The initializer takes the time first and then the date, the reverse of the table's columns.
  // The round trip is exact because 10 seconds is even.
  EXPECT_EQ(unpackTime({(14 << 11) | (30 << 5) | 5, (8 << 9) | (5 << 5) | 6}), 578932210);
  // TZ applies.
  setenv("TZ", "EST5", 1);
  tzset();
  // EST5 lies five hours west of UTC, so the same instant, 14:30:10, packs as 09:30:10.
  EXPECT_EQ(packTime(578932210).time, (9 << 11) | (30 << 5) | 5);
  setenv("TZ", "UTC", 1);
  tzset();
}

TEST(Forms, FreeSpaceFitsDosFields) {
  struct Case {
    uint64_t free, total;
    // When true, the clusters must multiply back to the free bytes exactly; 61 is prime, so only a
    // cluster of 1 or 61 bytes can do that. When false, the figure is capped near 2147483647.
    bool exact;
  } cases[] = {{0, 0, true},          {60, 1ull << 40, true},         {61, 1ull << 40, true},
               {10000, 20000, true},  {21004288, 33554432, true},     {65535ull * 32768, 1ull << 40, true},
               {1ull << 40, 1ull << 41, false}, {5ull << 30, 1ull << 30, false}, {2147483647, 0, false}};
  for (const auto& k : cases) {
    auto s = dosFreeSpace(k.free, k.total);
    // Widening the first factor to 64 bits keeps the products from wrapping, which would hide a
    // value over the limit.
    uint64_t cluster = uint64_t{s.sectorsPerCluster} * s.bytesPerSector;
    uint64_t shown = cluster * s.freeClusters;
    EXPECT_LE(cluster * s.totalClusters, 2147483647u) << k.free;
    // This must hold even where the host reports more free than total, as in the row with 5 GiB
    // free of 1 GiB.
    EXPECT_LE(s.freeClusters, s.totalClusters) << k.free;
    if (k.exact) {
      EXPECT_EQ(shown, k.free);
    } else {
      EXPECT_LE(shown, k.free);
      // Together with the limit on the total, this puts the shown space less than one cluster
      // below 2147483647.
      EXPECT_GT(shown, 2147483647u - cluster) << k.free;
    }
  }
}

TEST(Forms, StoredAttributeValues) {
  // The stored text ends in a NUL that counts as part of the value; the explicit length keeps it,
  // since a plain literal would stop before it.
  EXPECT_EQ(attributeValue(0x21), std::string("0x21\0", 5));
  EXPECT_EQ(attributeValue(0), std::string("0x0\0", 4));
  EXPECT_EQ(parseAttributeValue(std::string("0x21\0", 5)), std::optional<uint8_t>(0x21));
  EXPECT_EQ(parseAttributeValue("0x21"), std::optional<uint8_t>(0x21));
  // Only the low byte is kept: 0x820 gives 0x20.
  EXPECT_EQ(parseAttributeValue("0x820"), std::optional<uint8_t>(0x20));
  for (const char* bad : {"", "0x", "21", "0X21", "0x21 ", "0xzz", "0x123456789"}) {
    EXPECT_FALSE(parseAttributeValue(bad).has_value()) << bad;
  }
  // One trailing NUL is accepted, but not two.
  EXPECT_FALSE(parseAttributeValue(std::string("0x21\0\0", 6)).has_value());
}

TEST(Forms, HostErrorsBecomeDosCodes) {
  struct Case {
    int error;
    // Tells whether the missing name was the last part of the path: ENOENT then gives 2 (file not
    // found), otherwise 3 (path not found).
    bool last;
    uint16_t code;
    // -1 means no critical error. The rows with a critical code have 0 as their ordinary code.
    int critical;
  } cases[] = {
      {ENOENT, true, 2, -1},  {ENOENT, false, 3, -1}, {ENOTDIR, true, 3, -1}, {EACCES, true, 5, -1},
      {EPERM, true, 5, -1},   {EISDIR, true, 5, -1},  {EEXIST, true, 5, -1},  {EMFILE, true, 4, -1},
      {ENFILE, true, 4, -1},  {ENOMEM, true, 8, -1},  {EXDEV, true, 17, -1},  {ENAMETOOLONG, true, 3, -1},
      {EROFS, true, 0, 0},    {ENOMEDIUM, true, 0, 2},
  };
  for (const auto& k : cases) {
    auto o = fromErrno(k.error, false, k.last);
    EXPECT_EQ(o.error, k.code) << k.error;
    EXPECT_EQ(o.critical, k.critical) << k.error;
  }
  // For EIO the second argument picks the critical code: false for a read, true for a write.
  EXPECT_EQ(fromErrno(EIO, false).critical, dos::kCritReadFault);
  EXPECT_EQ(fromErrno(EIO, true).critical, dos::kCritWriteFault);
}

TEST(CommandWords, BlanksAndTabsSeparateACarriageReturnOrNulEnds) {
  using Words = std::vector<std::string>;
  EXPECT_EQ(dos::commandWords(""), Words{});
  EXPECT_EQ(dos::commandWords(" \t "), Words{});
  EXPECT_EQ(dos::commandWords(" C"), Words{"C"});
  // Semicolons and ampersands do not split words.
  EXPECT_EQ(dos::commandWords("  a\tb  c;d&e "), (Words{"a", "b", "c;d&e"}));
  EXPECT_EQ(dos::commandWords(" /C DIR X\rY Z"), (Words{"/C", "DIR", "X"}));
  // The explicit length carries the text past its NUL, so the test shows that commandWords itself
  // stops there.
  EXPECT_EQ(dos::commandWords(std::string(" a\0b c", 6)), Words{"a"});
}
