// FVERIFY's reading of numbers and of the listing file over arbitrary text.
// A number is read up to the first character that does not fit, so what
// follows never changes its value; a value is never NaN, and a radix number
// is a 16-bit whole number. The listing reads the same however the file
// comes in pieces, and its columns and the shown number keep their forms.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "verifier.h"

using namespace fverify;
using fuzz::require;

namespace {

bool same(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

void checkNumber(std::string_view text, std::string_view rest) {
  double value = numericValue(text);
  require(!std::isnan(value), "NaN from " + fuzz::shown(text));
  require(same(numericValue(" \t\n" + std::string(text)), value), "leading blanks change " + fuzz::shown(text));
  // 'x' fits no number form: reading stops there.
  std::string longer = std::string(text) + "x" + std::string(rest);
  require(same(numericValue(longer), value),
          "what follows changes " + fuzz::shown(text) + " in " + fuzz::shown(longer));

  size_t start = text.find_first_not_of(" \t\n");
  if (start != std::string_view::npos && text[start] == '&') {
    require(value == std::floor(value) && value >= -32768 && value <= 32767,
            "radix value out of 16 bits: " + fuzz::shown(text));
  }
  if (!text.empty() && text.size() <= 15 && text.find_first_not_of("0123456789") == std::string_view::npos) {
    require(value == std::strtod(std::string(text).c_str(), nullptr), "digits misread: " + fuzz::shown(text));
  }
  std::string shownValue = numberText(value);
  require(shownValue.size() >= 3 && (shownValue[0] == ' ' || shownValue[0] == '-') && shownValue.back() == ' ',
          "number shown as " + fuzz::shown(shownValue));
}

ListingReader readWhole(std::string_view bytes, bool& five) {
  ListingReader reader;
  five = readListing(reader, bytes) || endListing(reader);
  return reader;
}

ListingReader readInPieces(std::string_view bytes, unsigned piece, bool& five) {
  ListingReader reader;
  five = false;
  for (size_t at = 0; at < bytes.size() && !five; at += piece) five = readListing(reader, bytes.substr(at, piece));
  if (!five) five = endListing(reader);
  return reader;
}

void checkListing(std::string_view bytes, unsigned piece) {
  bool whole = false, pieces = false;
  ListingReader a = readWhole(bytes, whole);
  ListingReader b = readInPieces(bytes, piece, pieces);
  require(whole == pieces && a.line == b.line && a.lines == b.lines,
          "the listing reads differently in pieces of " + std::to_string(piece));
  require(a.line.size() <= 255 && a.line.find('\r') == std::string::npos, "a listing line of the wrong form");

  float length = listedLengthOf(a.line);
  require(!std::isnan(length), "listed length NaN");
  std::string date = listedDateOf(a.line);
  require(date.size() <= 8, "listed date longer than 8: " + fuzz::shown(date));
  if (a.line.size() >= 24 && a.line[23] != ' ')
    require(date == a.line.substr(23, 8), "listed date cut: " + fuzz::shown(date));
}

// The name as the first word of a command line: what the interpreter is
// handed is refused or fits its tail and names the listing file last.
void checkTail(std::string_view text) {
  std::string rest = commandRestOf(text);
  std::string file = takeWord(rest);
  std::string word = takeWord(rest);
  require(file.find(' ') == std::string::npos && word.find(' ') == std::string::npos, "a word holds a space");
  require(rest.empty() || (rest.front() != ' ' && rest.back() != ' '), "the date keeps blanks at its ends");
  if (interpreterWouldMisread(file)) return;
  auto tail = interpreterTail(file);
  if (!tail) return;
  require(tail->size() <= kTailRoom && tail->starts_with("/C DIR ") && tail->ends_with(" > DIR~.$$$"),
          "interpreter tail " + fuzz::shown(*tail));
  require(tail->find_first_of("<|\r\t") == std::string::npos, "interpreter tail that the interpreter would misread");
}

}  // namespace

// The first byte cuts the rest in two: a text and what follows it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size < 1) return 0;
  std::string_view all(reinterpret_cast<const char*>(bytes + 1), size - 1);
  size_t cut = std::min<size_t>(bytes[0], all.size());
  std::string_view text = all.substr(0, cut), rest = all.substr(cut);
  checkNumber(text, rest);
  checkListing(all, 1u + bytes[0] % 64);
  checkTail(text);
  return 0;
}
