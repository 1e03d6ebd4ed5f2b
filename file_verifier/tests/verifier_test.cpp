// FVERIFY's pure logic: words, numbers, the listing file and its columns.
#include <gtest/gtest.h>

#include <cmath>

#include "verifier.h"

using namespace fverify;

// Calls the fverify helpers directly with literal input and compares exact results, so the
// expected values fix the limits and edge cases of the parsing. The tests share no state and can
// run in any order. The column tests also rest on the number rules, since listedLengthOf cuts
// characters out of a line and passes them to numericValue. The listing tests go through two small
// helpers: one builds a text, the other feeds it to a ListingReader in chunks until the fifth line
// is complete.
TEST(CommandLine, TakesWordsAtSpacesOnly) {
  std::string rest = commandRestOf("   TEST.COM   1234\t5-06-88   ");
  EXPECT_EQ(rest, "TEST.COM   1234\t5-06-88");
  EXPECT_EQ(takeWord(rest), "TEST.COM");
  EXPECT_EQ(rest, "1234\t5-06-88");
  EXPECT_EQ(takeWord(rest), "1234\t5-06-88");  // a tab does not separate
  EXPECT_EQ(rest, "");
  EXPECT_EQ(takeWord(rest), "");

  // takeWord erases the whole run of spaces behind a word, so the two spaces after A do not yield
  // an empty word before B.
  rest = commandRestOf(" A  B   5-06-88 extra ");
  EXPECT_EQ(takeWord(rest), "A");
  EXPECT_EQ(takeWord(rest), "B");
  EXPECT_EQ(rest, "5-06-88 extra");  // the date is all the rest
  EXPECT_EQ(commandRestOf("    "), "");
  EXPECT_EQ(commandRestOf("\tX\t"), "\tX\t");
}

TEST(NumericValue, ReadsEveryForm) {
  struct Case {
    const char* text;
    double value;
  } cases[] = {
      // decimal forms, and where reading stops
      {"1234", 1234},
      {"1234.0", 1234},
      {"1.234E3", 1234},
      {"1.234e+3", 1234},
      {"1234D0", 1234},
      {"12340d-1", 1234},
      {"1234.5", 1234.5},
      {"-7", -7},
      {"+7", 7},
      {".5", 0.5},
      {"5.", 5},
      {"12ab", 12},
      {"1,234", 1},
      {"1.2.3", 1.2},
      {" \t\n42", 42},
      {"1E3x", 1000},
      {"000000000000000001", 1},   // 18 digits with the leading zeros
      {"0000000000000000001", 0},  // 19 digits
      {"1234567890123456789", 0},
      {"123456789.123456789", 123456789.123456789},  // 18 digits in all
      {"123456789.1234567890", 0},                   // 19
      {"1234E", 0},
      {"1234E+", 0},
      {"1234E-x", 0},
      {"", 0},
      {"+", 0},
      {"-", 0},
      {".", 0},
      {"abc", 0},
      {"/i", 0},
      {"-i", 0},
      {"\r5", 0},
      // the power of ten with the digits after the point
      {"1E306", 1e306},
      {"1E307", 0},
      {"1E-306", 1e-306},
      {"1E-307", 0},
      {"0.1E-306", 0},
      {"0.1E307", 1e306},
      {"1E99999999999999999999", 0},
      // radix numbers as 16-bit values
      {"&H4D2", 1234},
      {"&h4d2", 1234},
      {"&HFFFF", -1},
      {"&H7FFF", 32767},
      {"&H8000", -32768},
      {"&H10000", 0},
      {"&H", 0},
      {"&HG", 0},
      {"&O17", 15},
      {"&q17", 15},
      {"&17", 15},
      {"&8", 0},
      {"&B101", 5},
      {"&B1111111111111111", -1},
      {"&177777", -1},
      {"&200000", 0},
      {"&H00000012", 18},
      {" &H10z", 16},
      {"-&H10", 0},
  };
  // Exact comparison of doubles holds here because the accepted digits go through strtod, which
  // rounds as the literals do. The range check runs on the exponent less the count of fraction
  // digits: "0.1E307" gives 307 - 1 = 306 and passes, while "1E307" gives 307 and counts as 0.
  for (const Case& c : cases) EXPECT_EQ(numericValue(c.text), c.value) << '"' << c.text << '"';
  // 18 nines times 10^306 is beyond a double: huge, and never 0.
  EXPECT_TRUE(std::isinf(numericValue("999999999999999999E306")));
}

namespace {
std::string listingText(int lines, const std::string& fifth) {
  std::string text;
  for (int i = 1; i < lines; ++i) text += "line " + std::to_string(i) + "\r\n";
  return text + fifth;
}
// Keeps one reader across the chunks, as its state must survive from one call to the next. `chunk`
// must be above 0, or the loop would never advance. An empty text skips the loop and leaves the
// answer to endListing.
std::optional<std::string> fifthLine(std::string_view text, size_t chunk = 4096) {
  ListingReader reader;
  for (size_t at = 0; at < text.size(); at += chunk) {
    if (readListing(reader, text.substr(at, chunk))) return reader.line;
  }
  if (endListing(reader)) return reader.line;
  return std::nullopt;
}
}  // namespace

TEST(Listing, TakesTheFifthLine) {
  std::string entry = "TEST     COM     1234   5-06-88   2:30p";
  std::string text = listingText(5, entry + "\r\nSUBDIR       <DIR>\r\n");
  EXPECT_EQ(fifthLine(text), entry);
  // Chunks of one byte put each CR and its LF into separate calls, so this passes only while
  // afterCarriageReturn is kept in the reader.
  EXPECT_EQ(fifthLine(text, 1), entry);                        // read a byte at a time
  EXPECT_EQ(fifthLine(listingText(5, entry)), entry);          // no closing CR
  EXPECT_EQ(fifthLine("\r\r\r\r\r"), "");                      // five empty lines
  // The lines are "a", "b", "c", an empty one and "e\nf"; the g comes after the fifth line and is
  // not taken.
  EXPECT_EQ(fifthLine("a\r\n\n\nb\rc\r\r\ne\nf\rg"), "e\nf");  // LFs skipped only after a CR
  EXPECT_EQ(fifthLine(listingText(5, std::string(300, 'x') + "\r\n")), std::string(255, 'x'));
  // Three fillers make the x line the fourth. If the 45 characters beyond 255 wrapped onto a new
  // line, they would be returned instead of Y.
  EXPECT_EQ(fifthLine(listingText(4, std::string(300, 'x') + "\r\nY\r\n")), "Y");  // the rest is dropped

  EXPECT_EQ(fifthLine(listingText(4, "")), std::nullopt);
  // The line feeds after the fourth CR are skipped without setting inLine, so endListing finds no
  // begun line to count.
  EXPECT_EQ(fifthLine("1\r\n2\r\n3\r\n4\r\n\n\n"), std::nullopt);
  EXPECT_EQ(fifthLine(""), std::nullopt);
}

TEST(Listing, ReadsTheColumns) {
  struct Case {
    const char* line;
    float length;
    const char* date;
  } cases[] = {
      {"TEST     COM     1234   5-06-88   2:30p", 1234, "5-06-88"},
      {"TEST     COM     1234  12-24-89  11:05a", 1234, "12-24-89"},
      {"BIG      DAT 16777217   1-01-90  12:00a", 16777216, "1-01-90"},  // single precision
      {"BIG      DAT 16777219   1-01-90  12:00a", 16777220, "1-01-90"},  // ties to even
      {"BIG      DAT 99999999   1-01-90  12:00a", 1e8f, "1-01-90"},
      {"SUBDIR       <DIR>     12-24-89  11:05a", 0, "12-24-89"},
      {"X            abcdefgh    2-03-04", 0, " 2-03-0"},  // one space goes, a second stays
      {"File not found", 0, ""},
      {"Short", 0, ""},
      {"", 0, ""},
      {"123456789012345", 45, ""},
      {"12345678901234567890123", 45678900, ""},
      {"123456789012345678901234", 45678900, "4"},
  };
  // The digit strings show the column positions: characters 14 and 15 of "123456789012345" are
  // "45", and a date needs at least 24 characters, where only the 24th, "4", is present.
  for (const Case& c : cases) {
    EXPECT_EQ(listedLengthOf(c.line), c.length) << c.line;
    EXPECT_EQ(listedDateOf(c.line), c.date) << c.line;
  }
}

TEST(Texts, NumbersFailuresAndTheInterpreter) {
  EXPECT_EQ(numberText(1234), " 1234 ");
  EXPECT_EQ(numberText(0), " 0 ");
  // The sign comes from value < 0, which is false for negative zero, and the digits come from
  // fabs, so no minus sign appears.
  EXPECT_EQ(numberText(-0.0), " 0 ");
  EXPECT_EQ(numberText(-5), "-5 ");
  EXPECT_EQ(numberText(16777216.0f), " 16777216 ");
  // Whole numbers are printed with %.0f; the %.7G used for fractions would turn this one into
  // 1E+08.
  EXPECT_EQ(numberText(1e8f), " 100000000 ");
  EXPECT_EQ(numberText(12.5f), " 12.5 ");

  const std::pair<uint16_t, int> files[] = {{2, 53},  {3, 76},  {4, 67},  {5, 75},  {8, 7},  {15, 53},
                                            {16, 75}, {17, 74}, {18, 53}, {11, 51}, {19, 51}};
  // Codes 11 and 19 have no case of their own and take the default, 51.
  for (auto [error, number] : files) EXPECT_EQ(fileFailure(error), number) << error;
  const std::pair<uint8_t, int> criticals[] = {{0, 70}, {1, 57},  {12, 57}, {2, 71}, {4, 72}, {6, 72}, {7, 72},
                                               {8, 72}, {10, 72}, {11, 72}, {9, 27}, {3, 51}, {5, 51}, {13, 51}};
  // The cast makes a failure message show the code as a number, since a uint8_t would be streamed
  // as a character.
  for (auto [code, number] : criticals) EXPECT_EQ(criticalFailure(code), number) << int(code);

  for (std::string_view name : {"A<B", "A>B", "A|B", "A\tB", "A\rB", "<"})
    EXPECT_TRUE(interpreterWouldMisread(name)) << name;
  // The explicit length keeps the NUL inside the view; built from the literal alone, it would end
  // after the A.
  EXPECT_TRUE(interpreterWouldMisread(std::string_view("A\0B", 3)));
  EXPECT_FALSE(interpreterWouldMisread("A;B&C$(x)`y`'\"*?.\\"));

  EXPECT_EQ(interpreterTail("TEST.COM"), "/C DIR TEST.COM > DIR~.$$$");
  // The fixed parts take 7 + 3 + 8 = 18 characters, so a name of 108 fills the 126 exactly and one
  // of 109 is refused.
  EXPECT_EQ(interpreterTail(std::string(108, 'N'))->size(), kTailRoom);
  EXPECT_EQ(interpreterTail(std::string(109, 'N')), std::nullopt);
}

TEST(Screen, LineEndsAndTheWrapRule) {
  EXPECT_EQ(lineEndFrom(0).row, 1);
  EXPECT_FALSE(lineEndFrom(0).scrolls);
  EXPECT_EQ(lineEndFrom(22).row, 23);
  EXPECT_FALSE(lineEndFrom(22).scrolls);
  EXPECT_EQ(lineEndFrom(23).row, 23);  // the last line of the scrolling area
  EXPECT_TRUE(lineEndFrom(23).scrolls);
  EXPECT_EQ(lineEndFrom(24).row, 23);  // the bottom line lies outside it
  EXPECT_TRUE(lineEndFrom(24).scrolls);

  // An item may end exactly at the right edge: 70 + 10 = 80 still fits, 81 does not.
  EXPECT_FALSE(needsLineEnd(0, 80));
  EXPECT_TRUE(needsLineEnd(0, 81));
  EXPECT_FALSE(needsLineEnd(70, 10));
  EXPECT_TRUE(needsLineEnd(70, 11));
}
