// The pure DOS forms: 8.3 names and aliases, search templates, packed dates,
// free space, stored attributes and the host error table.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#include "dos/internal.h"
#include "host/host.h"
#include "platform/cp437.h"

using namespace dos::internal;
using host::attributeValue;
using host::parseAttributeValue;

// A name that isn't 8.3 gives an empty optional, not a shortened name; making aliases is the job
// of shortNames. The form is upper-cased and a bare trailing dot goes, so "FOO." becomes "FOO".
TEST(Forms, ShortFormOfNames) {
  struct Case {
    const char* name;
    const char* shortName;  // nullptr: not 8.3
  } cases[] = {
      {"readme.txt", "README.TXT"},
      {"COMMAND.COM", "COMMAND.COM"},
      {"FOO.", "FOO"},
      {"A", "A"},
      {"DIR~.$$$", "DIR~.$$$"},
      {"12345678.123", "12345678.123"},
      {"123456789", nullptr},
      {"A.1234", nullptr},
      {"a.b.c", nullptr},
      {".profile", nullptr},
      {"my file", nullptr},
      {"a+b", nullptr},
      {"", nullptr},
      // DOS's upper-case table: é to É, à to A (no capital À in the code page).
      {"\x82t\x82.txt", "\x90T\x90.TXT"},
      {"\x85\x84\x94.\xa4\x98", "A\x8e\x99.\xa5Y"},
  };
  for (const auto& k : cases) {
    auto got = shortForm(k.name);
    if (k.shortName) {
      EXPECT_EQ(got, std::optional<std::string>(k.shortName)) << k.name;
    } else {
      EXPECT_FALSE(got.has_value()) << k.name;
    }
  }
}

TEST(Forms, AliasesAreUniqueInADirectory) {
  // LONGFI~1.TXT is already 8.3 and keeps its name although it stands third, so the two long names
  // before it get ~2 and ~3. The last dot splits off the extension (archive.tar.gz gives ARCHIV
  // and GZ), but a leading dot, as in .bashrc, does not.
  std::vector<std::string> names = {"longfilename.txt", "longfile-two.txt", "LONGFI~1.TXT",   "README",
                                    ".bashrc",          "my letter.doc",    "archive.tar.gz", "??.txt"};
  auto shorts = shortNames(names);
  EXPECT_EQ(shorts, (std::vector<std::string>{"LONGFI~2.TXT", "LONGFI~3.TXT", "LONGFI~1.TXT", "README", "BASHRC~1",
                                              "MYLETT~1.DOC", "ARCHIV~1.GZ", "__~1.TXT"}));
  // Two names of one 8.3 form: the first in byte order keeps it.
  // (d\x8aj\x85 is "dèjà", whose letters lose their accents.)
  EXPECT_EQ(shortNames({"README.TXT", "readme.txt", "d\x8aj\x85.txt", "deja.txt"}),
            (std::vector<std::string>{"README.TXT", "README~1.TXT", "DEJA.TXT", "DEJA~1.TXT"}));
  std::vector<std::string> many;
  for (int i = 0; i < 12; ++i) many.push_back("sameprefix" + std::to_string(i) + ".c");
  auto tenth = shortNames(many);
  // Index 9 is the tenth name. Its tail "~10" takes three of the eight places, so the stem SAMEPR
  // drops to SAMEP.
  EXPECT_EQ(tenth[9], "SAMEP~10.C");
}

namespace {

// Aliases given the plain way: for each name that needs one, ~1, ~2, ...
// tried afresh until one is free. Slow (k names of one stem cost k*k
// tries), but plainly right: shortNames must give exactly what this gives.
std::vector<std::string> aliasesTriedOneByOne(const std::vector<std::string>& names) {
  // The byte is taken unsigned so that code page letters such as 0x82 count as above 0x20 and stay
  // in the alias.
  auto shortChar = [](uint8_t c) { return c > 0x20 && c != 0x7F && std::strchr("\"*+,./:;<=>?[\\]|", c) == nullptr; };
  auto aliasPart = [&](std::string_view part, size_t length) {
    std::string out;
    for (char c : part) {
      if (out.size() == length) break;
      auto b = static_cast<uint8_t>(c);
      // Blanks and dots are dropped without using up the length: "my letter" gives the six letters
      // MYLETT.
      if (b == ' ' || b == '.') continue;
      out += shortChar(b) ? cp437::dosUpper(c) : '_';
    }
    return out;
  };
  std::vector<std::string> out(names.size());
  std::set<std::string> taken;
  // Every 8.3 name claims its own form before any alias is made, wherever it stands in the list.
  // When two names share a form, the second insert fails, its entry stays empty and the next loop
  // gives it an alias.
  for (size_t i = 0; i < names.size(); ++i) {
    if (auto s = shortForm(names[i]); s && taken.insert(*s).second) out[i] = *s;
  }
  for (size_t i = 0; i < names.size(); ++i) {
    if (!out[i].empty()) continue;
    std::string_view name = names[i];
    size_t dot = name.rfind('.');
    // With npos the whole name becomes the base and there is no extension; aliasPart then drops
    // the leading dot.
    if (dot == 0) dot = std::string_view::npos;
    std::string base = aliasPart(name.substr(0, dot), 6);
    std::string ext = dot == std::string_view::npos ? "" : aliasPart(name.substr(dot + 1), 3);
    // A base of only blanks and dots leaves no letters, so ". ." gets the alias "_~1".
    if (base.empty()) base = "_";
    // The count starts at ~1 again for every name, and the loop ends only when an insert into
    // taken succeeds.
    for (unsigned n = 1; out[i].empty(); ++n) {
      std::string tail = "~" + std::to_string(n);
      std::string candidate =
          base.substr(0, std::min(base.size(), 8 - tail.size())) + tail + (ext.empty() ? "" : "." + ext);
      if (taken.insert(candidate).second) out[i] = candidate;
    }
  }
  return out;
}

// Aliases are numbered in list order, so the order of the names is part of the expected result.
std::vector<std::string> sortedNames(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

TEST(Forms, AliasesInOnePassAreThoseTriedOneByOne) {
  std::vector<std::vector<std::string>> sets;
  // One stem past ~9, ~99 and ~999, where the base gives up a letter for
  // each digit, beside 8.3 names that hold some of its aliases already.
  std::vector<std::string> one;
  for (int i = 1; i <= 1200; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "Long file name %05d.text", i);
    one.push_back(name);
  }
  // Each of these is a valid 8.3 name and so is claimed first; the long names have to step over
  // numbers 1, 5, 42, 500 and 1001.
  for (const char* held : {"LONGFI~5.TEX", "LONGF~42.TEX", "LONG~500.TEX", "LON~1001.TEX", "LONGFI~1.TEX"})
    one.push_back(held);
  // This has to stay the first set pushed, as the checks at the end of the test take sets[0] for
  // it.
  sets.push_back(sortedNames(one));
  // Stems of six, five and four letters that meet at ~10 and ~100
  // (ABCDEF~ and ABCDEG~ both become ABCDE~10, as ABCDE does), and names
  // that differ only in case, whose 8.3 form the first of them keeps.
  std::vector<std::string> meeting;
  for (int i = 0; i < 120; ++i) {
    meeting.push_back("abcdef " + std::to_string(i) + ".txt");
    meeting.push_back("abcdeg " + std::to_string(i) + ".txt");
    // The digits run into the stem: i = 12 gives ABCDE1, which becomes ABCDE~10 once the number
    // has two digits.
    meeting.push_back("abc de" + std::string(static_cast<size_t>(i % 7), ' ') + std::to_string(i) + ".txt");
    // i % 5 yields only five different names, each 24 times over. Repeated names still need
    // aliases of their own, and 120 of them take the stem ABCD past ~99.
    meeting.push_back("ab cd" + std::string(static_cast<size_t>(i % 5), '.') + ".txt");
  }
  for (const char* name :
       {"README.TXT", "ReadMe.txt", "readme.txt", "Readme.Txt", "readme.TXT", "ABCDE~10.TXT", "ABCD~100.TXT"}) {
    meeting.push_back(name);
  }
  sets.push_back(sortedNames(meeting));
  // Many small random directories over a few letters, blanks, dots and
  // tildes, so that stems of every length share their aliases.
  unsigned seed = 20;
  // A generator with a fixed seed, so every run checks the same directories; unsigned arithmetic
  // wraps by definition.
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) & 0x7FFF;
  };
  // Both cases of a and b make 8.3 forms collide, and "~1" lets a random name look like an alias.
  // 0x82 is a letter above ASCII.
  const std::string letters = "aAbB .~1\x82";
  for (int set = 0; set < 300; ++set) {
    std::vector<std::string> names;
    size_t count = 1 + next() % 60;
    for (size_t k = 0; k < count; ++k) {
      std::string name;
      size_t length = 1 + next() % 11;
      for (size_t c = 0; c < length; ++c) name += letters[next() % letters.size()];
      names.push_back(name);
    }
    // unique drops only neighbours that are equal, so the sort must come first; a directory holds
    // no name twice.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    sets.push_back(names);
  }
  for (const auto& names : sets) {
    auto expected = aliasesTriedOneByOne(names);
    auto got = shortNames(names);
    ASSERT_EQ(got, expected);
    // A set drops repeats, so equal sizes mean that no alias was given twice.
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), got.size());
  }
  // Where the aliases of one stem go past ~9, ~99 and ~999.
  auto ofOne = shortNames(sets[0]);
  std::set<std::string> aliases(ofOne.begin(), ofOne.end());
  // The 1200 long names skip the five held numbers, so the numbers run up to 1205.
  for (const char* alias : {"LONGFI~9.TEX", "LONGF~10.TEX", "LONGF~99.TEX", "LONG~100.TEX", "LONG~999.TEX",
                            "LON~1000.TEX", "LON~1204.TEX"}) {
    EXPECT_EQ(aliases.count(alias), 1u) << alias;
  }
}

TEST(Forms, AliasesOfAHundredThousandNamesOfOneStemTakeOnePass) {
  std::vector<std::string> names;
  // Trying ~1, ~2, ... afresh for each name would cost about five thousand million tries here
  // (100000 * 100001 / 2).
  for (int i = 1; i <= 100000; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "Long file name %05d.text", i);
    names.push_back(name);
  }
  auto shorts = shortNames(names);
  EXPECT_EQ(shorts[0], "LONGFI~1.TEX");
  EXPECT_EQ(shorts[9999], "LO~10000.TEX");
  EXPECT_EQ(shorts[99999], "L~100000.TEX");
}

// A star fills the rest of its field with question marks, so in "AB*CD.*" the CD has no effect. A
// question mark also matches the blank after a short name, while a pattern without an extension
// matches only names without one.
TEST(Forms, WildcardsMatchTheEightThreeForm) {
  struct Case {
    const char* pattern;
    const char* name;
    bool matches;
  } cases[] = {
      {"*.*", "COMMAND.COM", true},
      {"*.*", "README", true},
      {"*.COM", "COMMAND.COM", true},
      {"*.com", "COMMAND.EXE", false},
      {"C?MMAND.*", "COMMAND.COM", true},
      {"*", "README", true},
      {"*", "README.TXT", false},
      {"READ*.T*", "README.TXT", true},
      {"????????.???", "A.B", true},
      {"COMMAND.COM", "COMMAND.COM", true},
      {"COMMAND", "COMMAND.COM", false},
      {"*.", "README", true},
      {"LONGFI~1.TXT", "LONGFI~1.TXT", true},
      {"*.*", ".", true},
      {"..", "..", true},
      {"..", ".", false},
      {"AB*CD.*", "ABXYZ.Q", true},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(matchesTemplate(k.name, searchTemplate(k.pattern)), k.matches) << k.pattern << " " << k.name;
  }
}

// The date holds the years since 1980 above bit 9, then month and day; the time holds hours,
// minutes and seconds halved. So 14:30:10 ends in 5, and 23:59:59 packs the same as 23:59:58.
TEST(Forms, DatesPackInLocalTimeAndClamp) {
  setenv("TZ", "UTC", 1);
  tzset();
  struct Case {
    int64_t seconds;
    uint16_t date, time;
  } cases[] = {
      {0, (0 << 9) | (1 << 5) | 1, 0},                                         // 1970: the first DOS day
      {315532800, (0 << 9) | (1 << 5) | 1, 0},                                 // 1980-01-01 00:00:00
      {315532801, (0 << 9) | (1 << 5) | 1, 0},                                 // odd seconds round down
      {578932210, (8 << 9) | (5 << 5) | 6, (14 << 11) | (30 << 5) | 5},        // 1988-05-06 14:30:10
      {946684799, (19 << 9) | (12 << 5) | 31, (23 << 11) | (59 << 5) | 29},    // 1999-12-31 23:59:59
      {4354819198, (127 << 9) | (12 << 5) | 31, (23 << 11) | (59 << 5) | 29},  // 2107-12-31 23:59:58
      {7258118400, (127 << 9) | (12 << 5) | 31, (23 << 11) | (59 << 5) | 29},  // 2200: the last DOS day
      {-1000000, (0 << 9) | (1 << 5) | 1, 0},
  };
  for (const auto& k : cases) {
    auto got = packTime(k.seconds);
    EXPECT_EQ(got.date, k.date) << k.seconds;
    EXPECT_EQ(got.time, k.time) << k.seconds;
  }
  // The time comes first in the braces and the date second.
  EXPECT_EQ(unpackTime({(14 << 11) | (30 << 5) | 5, (8 << 9) | (5 << 5) | 6}), 578932210);
  // TZ applies.
  setenv("TZ", "EST5", 1);
  tzset();
  // EST5 is five hours behind UTC, so 14:30:10 becomes 09:30:10 on the same day.
  EXPECT_EQ(packTime(578932210).time, (9 << 11) | (30 << 5) | 5);
  // The zone belongs to the whole process, so EST5 must not stay set for the tests that follow.
  setenv("TZ", "UTC", 1);
  tzset();
}

TEST(Forms, FreeSpaceFitsDosFields) {
  struct Case {
    uint64_t free, total;
    // True when clusters times cluster size must give the free bytes exactly. 61 is prime, so only
    // a cluster of 1 or 61 bytes can do that.
    bool exact;
  } cases[] = {{0, 0, true},
               {60, 1ull << 40, true},
               {61, 1ull << 40, true},
               {10000, 20000, true},
               {21004288, 33554432, true},
               {65535ull * 32768, 1ull << 40, true},
               {1ull << 40, 1ull << 41, false},
               {5ull << 30, 1ull << 30, false},
               {2147483647, 0, false}};
  for (const auto& k : cases) {
    auto s = dosFreeSpace(k.free, k.total);
    uint64_t cluster = uint64_t{s.sectorsPerCluster} * s.bytesPerSector;
    uint64_t shown = cluster * s.freeClusters;
    // Even the total stays within 2 GiB less one byte, the largest signed 32-bit number.
    EXPECT_LE(cluster * s.totalClusters, 2147483647u) << k.free;
    EXPECT_LE(s.freeClusters, s.totalClusters) << k.free;
    if (k.exact) {
      EXPECT_EQ(shown, k.free);
    } else {
      EXPECT_LE(shown, k.free);
      // Space beyond the limit is shown as less than one cluster short of it, not as some small
      // wrapped number.
      EXPECT_GT(shown, 2147483647u - cluster) << k.free;
    }
  }
}

TEST(Forms, StoredAttributeValues) {
  // The length is given because the closing NUL is part of the stored value; a plain literal would
  // stop before it.
  EXPECT_EQ(attributeValue(0x21), std::string("0x21\0", 5));
  EXPECT_EQ(attributeValue(0), std::string("0x0\0", 4));
  EXPECT_EQ(parseAttributeValue(std::string("0x21\0", 5)), std::optional<uint8_t>(0x21));
  EXPECT_EQ(parseAttributeValue("0x21"), std::optional<uint8_t>(0x21));
  // Only the low byte counts: 0x820 gives 0x20.
  EXPECT_EQ(parseAttributeValue("0x820"), std::optional<uint8_t>(0x20));
  for (const char* bad : {"", "0x", "21", "0X21", "0x21 ", "0xzz", "0x123456789"}) {
    EXPECT_FALSE(parseAttributeValue(bad).has_value()) << bad;
  }
  // One closing NUL is accepted, a second is not.
  EXPECT_FALSE(parseAttributeValue(std::string("0x21\0\0", 6)).has_value());
}

TEST(Forms, HostErrorsBecomeDosCodes) {
  struct Case {
    int error;
    // Whether the failing name was the last of its path: ENOENT gives 2 there and 3 for a
    // directory before it.
    bool last;
    uint16_t code;
    // -1 means no critical error; where one is expected, the plain code is 0.
    int critical;
  } cases[] = {
      {ENOENT, true, 2, -1}, {ENOENT, false, 3, -1},  {ENOTDIR, true, 3, -1}, {EACCES, true, 5, -1},
      {EPERM, true, 5, -1},  {EISDIR, true, 5, -1},   {EEXIST, true, 5, -1},  {EMFILE, true, 4, -1},
      {ENFILE, true, 4, -1}, {ENOMEM, true, 8, -1},   {EXDEV, true, 17, -1},  {ENAMETOOLONG, true, 3, -1},
      {EROFS, true, 0, 0},   {ENOMEDIUM, true, 0, 2},
  };
  for (const auto& k : cases) {
    auto o = fromErrno(k.error, false, k.last);
    EXPECT_EQ(o.error, k.code) << k.error;
    EXPECT_EQ(o.critical, k.critical) << k.error;
  }
  // EIO alone doesn't tell the direction; the second argument, true for a write, picks the fault.
  EXPECT_EQ(fromErrno(EIO, false).critical, dos::kCritReadFault);
  EXPECT_EQ(fromErrno(EIO, true).critical, dos::kCritWriteFault);
}

TEST(CommandWords, BlanksAndTabsSeparateACarriageReturnOrNulEnds) {
  using Words = std::vector<std::string>;
  EXPECT_EQ(dos::commandWords(""), Words{});
  EXPECT_EQ(dos::commandWords(" \t "), Words{});
  EXPECT_EQ(dos::commandWords(" C"), Words{"C"});
  EXPECT_EQ(dos::commandWords("  a\tb  c;d&e "), (Words{"a", "b", "c;d&e"}));
  EXPECT_EQ(dos::commandWords(" /C DIR X\rY Z"), (Words{"/C", "DIR", "X"}));
  // The length of 6 keeps the NUL and the text behind it in the string, so the word ends at the
  // NUL and "b c" is ignored.
  EXPECT_EQ(dos::commandWords(std::string(" a\0b c", 6)), Words{"a"});
}
