#include "verifier.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace fverify {

std::string commandRestOf(std::string_view tail) {
  size_t first = tail.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  size_t last = tail.find_last_not_of(' ');
  return std::string(tail.substr(first, last - first + 1));
}

std::string takeWord(std::string& commandRest) {
  size_t space = commandRest.find(' ');
  if (space == std::string::npos) {
    std::string word = std::move(commandRest);
    commandRest.clear();
    return word;
  }
  std::string word = commandRest.substr(0, space);
  size_t next = commandRest.find_first_not_of(' ', space);
  commandRest.erase(0, next == std::string::npos ? commandRest.size() : next);
  return word;
}

namespace {

constexpr size_t kMostDigits = 18;
constexpr long kMostPower = 306;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The value of a digit in any radix up to 16, or 16 for a character that is
// no digit at all.
unsigned digitValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  return 16;
}

// A radix number after its "&": the radix letter, then the digits as a
// 16-bit two's-complement value.
double radixValue(std::string_view text) {
  unsigned radix = 8;
  size_t i = 0;
  if (!text.empty()) {
    switch (text[0]) {
      case 'H':
      case 'h':
        radix = 16;
        i = 1;
        break;
      case 'O':
      case 'o':
      case 'Q':
      case 'q': i = 1; break;
      case 'B':
      case 'b':
        radix = 2;
        i = 1;
        break;
      default: break;
    }
  }
  uint32_t value = 0;
  size_t digits = 0;
  for (; i < text.size() && digitValue(text[i]) < radix; ++i, ++digits) {
    value = value * radix + digitValue(text[i]);
    if (value > 0xFFFF) return 0;
  }
  if (digits == 0) return 0;
  return value >= 0x8000 ? static_cast<double>(value) - 0x10000 : value;
}

// A decimal number: the syntax is checked here, the conversion is the C
// library's on the accepted digits.
double decimalValue(std::string_view text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  size_t integerStart = i;
  while (i < text.size() && isDigit(text[i])) ++i;
  std::string_view integerDigits = text.substr(integerStart, i - integerStart);
  std::string_view fractionDigits;
  if (i < text.size() && text[i] == '.') {
    size_t fractionStart = ++i;
    while (i < text.size() && isDigit(text[i])) ++i;
    fractionDigits = text.substr(fractionStart, i - fractionStart);
  }
  size_t digits = integerDigits.size() + fractionDigits.size();
  if (digits == 0 || digits > kMostDigits) return 0;

  long exponent = 0;
  if (i < text.size() && (text[i] == 'E' || text[i] == 'e' || text[i] == 'D' || text[i] == 'd')) {
    ++i;
    bool exponentNegative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) exponentNegative = text[i++] == '-';
    if (i >= text.size() || !isDigit(text[i])) return 0;
    for (; i < text.size() && isDigit(text[i]); ++i) {
      // Anything past a few thousand is out of range anyway; stop growing.
      if (exponent < 100000) exponent = exponent * 10 + (text[i] - '0');
    }
    if (exponentNegative) exponent = -exponent;
  }
  long power = exponent - static_cast<long>(fractionDigits.size());
  if (power < -kMostPower || power > kMostPower) return 0;

  std::string accepted = "0";
  accepted.append(integerDigits);
  accepted += '.';
  accepted.append(fractionDigits);
  accepted += 'e';
  accepted += std::to_string(exponent);
  // The C library's conversion (this program keeps the C locale's decimal
  // point), correctly rounded. Only 18 digits times 10^306 can overflow a
  // double; it is then infinity, which no listed length equals.
  double value = std::strtod(accepted.c_str(), nullptr);
  return negative ? -value : value;
}

// Characters `first` (counted from 1) to first + count - 1 of a line, fewer
// when the line is shorter.
std::string_view columns(std::string_view line, size_t first, size_t count) {
  if (line.size() < first) return {};
  return line.substr(first - 1, count);
}

}  // namespace

double numericValue(std::string_view text) {
  size_t start = text.find_first_not_of(" \t\n");
  if (start == std::string_view::npos) return 0;
  text.remove_prefix(start);
  if (text[0] == '&') return radixValue(text.substr(1));
  return decimalValue(text);
}

bool readListing(ListingReader& reader, std::string_view bytes) {
  constexpr size_t kLongestLine = 255;
  for (char c : bytes) {
    if (reader.lines >= kListingLine) break;
    if (reader.afterCarriageReturn && c == '\n') continue;
    reader.afterCarriageReturn = false;
    if (c == '\r') {
      reader.line = std::move(reader.current);
      reader.current.clear();
      reader.inLine = false;
      reader.afterCarriageReturn = true;
      ++reader.lines;
      continue;
    }
    reader.inLine = true;
    if (reader.current.size() < kLongestLine) reader.current += c;
  }
  return reader.lines >= kListingLine;
}

bool endListing(ListingReader& reader) {
  if (reader.lines < kListingLine && reader.inLine) {
    reader.line = std::move(reader.current);
    reader.current.clear();
    reader.inLine = false;
    ++reader.lines;
  }
  return reader.lines >= kListingLine;
}

float listedLengthOf(std::string_view line) {
  // Single precision, rounded to the nearest (ties to even) as IEEE
  // arithmetic converts; a value beyond its range becomes infinite.
  return static_cast<float>(numericValue(columns(line, 14, 8)));
}

std::string listedDateOf(std::string_view line) {
  std::string_view date = columns(line, 24, 8);
  if (!date.empty() && date[0] == ' ') date.remove_prefix(1);
  return std::string(date);
}

std::string numberText(double value) {
  double magnitude = std::fabs(value);
  char digits[400];
  if (std::isfinite(magnitude) && magnitude == std::floor(magnitude)) {
    std::snprintf(digits, sizeof digits, "%.0f", magnitude);
  } else {
    std::snprintf(digits, sizeof digits, "%.7G", magnitude);
  }
  std::string text(1, value < 0 ? '-' : ' ');
  text += digits;
  text += ' ';
  return text;
}

int fileFailure(uint16_t dosError) {
  switch (dosError) {
    case 2:
    case 15:
    case 18: return 53;
    case 3: return 76;
    case 4: return 67;
    case 5:
    case 16: return 75;
    case 8: return 7;
    case 17: return 74;
    default: return 51;
  }
}

int criticalFailure(uint8_t criticalCode) {
  switch (criticalCode) {
    case 0: return 70;
    case 1:
    case 12: return 57;
    case 2: return 71;
    case 4:
    case 6:
    case 7:
    case 8:
    case 10:
    case 11: return 72;
    case 9: return 27;
    default: return 51;
  }
}

bool interpreterWouldMisread(std::string_view fileArg) {
  constexpr std::string_view kMisread("<>|\t\r\0", 6);
  return fileArg.find_first_of(kMisread) != std::string_view::npos;
}

std::optional<std::string> interpreterTail(std::string_view fileArg) {
  std::string tail = "/C DIR ";
  tail.append(fileArg);
  tail += " > ";
  tail.append(kListingFile);
  if (tail.size() > kTailRoom) return std::nullopt;
  return tail;
}

LineEnd lineEndFrom(uint8_t row) {
  if (row >= kLastScrollRow) return {kLastScrollRow, true};
  return {static_cast<uint8_t>(row + 1), false};
}

}  // namespace fverify
