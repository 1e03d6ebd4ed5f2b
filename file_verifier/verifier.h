// FVERIFY's pure logic: taking the command line apart, reading numbers,
// reading the directory listing back, and the texts and numbers it shows.
// Nothing here touches the disk or the screen, so the tests reach it as is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fverify {

// The command tail with the spaces at both ends removed (tabs stay).
std::string commandRestOf(std::string_view tail);

// Takes the first space-separated word off the front of `commandRest` and
// the spaces behind it; a tab is part of a word.
std::string takeWord(std::string& commandRest);

// The value of a number written the way the listing and the command line
// write it: decimal (sign, digits, point, E or D exponent) or a 16-bit
// &H, &O, &Q, &B or & (octal) radix number. Anything that is not a number,
// or is written beyond the limits, counts as 0. Never fails.
double numericValue(std::string_view text);

// The listing file, read as DOS text: a line ends at a carriage return, the
// line feeds after it are skipped, and a line keeps its first 255
// characters (the rest of a longer line is dropped).
struct ListingReader {
  int lines = 0;        // complete lines so far
  std::string line;     // the last complete line
  std::string current;  // the line being read
  bool inLine = false;  // `current` has begun
  bool afterCarriageReturn = false;
};
inline constexpr int kListingLine = 5;  // the directory entry's line
// Takes the next bytes of the file; true once the fifth line is complete.
bool readListing(ListingReader& reader, std::string_view bytes);
// At the end of the file, where a last line without a carriage return still
// counts; true when the file held five lines.
bool endListing(ListingReader& reader);

// The length and the date from the columns of the entry's line: the length
// in characters 14 to 21, rounded to single precision; the date in
// characters 24 to 31 without one leading space.
float listedLengthOf(std::string_view line);
std::string listedDateOf(std::string_view line);

// A number as it is shown: a space (or a minus sign), the digits, a space.
std::string numberText(double value);

// The failure numbers of the report for a DOS error code and for a
// critical-error code.
int fileFailure(uint16_t dosError);
int criticalFailure(uint8_t criticalCode);

// Whether the command interpreter would misread the name: <, > and | make a
// redirection or a pipe of it, and a tab or a carriage return would split
// it or end the command tail (the interpreter would then list another file).
bool interpreterWouldMisread(std::string_view fileArg);

// The command tail that has the interpreter list the file into DIR~.$$$:
// "/C DIR <name> > DIR~.$$$". Nothing when it does not fit in the 126
// characters that a command tail holds before its carriage return: a cut
// tail would list another file or write another listing file.
inline constexpr std::string_view kListingFile = "DIR~.$$$";
inline constexpr size_t kTailRoom = 126;
std::optional<std::string> interpreterTail(std::string_view fileArg);

// The screen's line-end rule: rows 0 to 23 scroll, row 24 lies outside the
// scrolling area. A line end on row 23 or 24 scrolls rows 0-23 and goes on
// at the start of row 23.
inline constexpr uint8_t kScreenWidth = 80;
inline constexpr uint8_t kLastScrollRow = 23;
struct LineEnd {
  uint8_t row = 0;       // the row the next line starts on
  bool scrolls = false;  // rows 0-23 scroll up first
};
LineEnd lineEndFrom(uint8_t row);
// Whether an item of `length` characters needs a line end in front of it.
inline bool needsLineEnd(uint8_t column, size_t length) { return column + length > kScreenWidth; }

}  // namespace fverify
