#include "status_record.h"

#include <algorithm>
#include <cstring>

namespace talvor {

namespace {

void putLittleEndian(uint8_t* bytes, uint32_t value, size_t count) {
  for (size_t k = 0; k < count; ++k) bytes[k] = static_cast<uint8_t>(value >> (8 * k));
}

uint32_t getLittleEndian(const uint8_t* bytes, size_t count) {
  uint32_t value = 0;
  for (size_t k = count; k-- > 0;) value = value << 8 | bytes[k];
  return value;
}

size_t usedLength(const LengthPrefixedName& name) {
  return std::min<size_t>(name.length, kNameCapacity);
}

// Decimal digits of `number` at `out`; gives the end.
char* putDecimal(char* out, uint32_t number) {
  char digits[10];
  size_t count = 0;
  do {
    digits[count++] = static_cast<char>('0' + number % 10);
    number /= 10;
  } while (number != 0);
  while (count > 0) *out++ = digits[--count];
  return out;
}

char* putText(char* out, std::string_view text) {
  std::memcpy(out, text.data(), text.size());
  return out + text.size();
}

}  // namespace

StatusRecord recordOfEntry(const dos::FindData& found) {
  StatusRecord record{};
  record.attribute = found.attribute;
  putLittleEndian(record.time, found.time, 2);
  putLittleEndian(record.date, found.date, 2);
  putLittleEndian(record.size, found.size, 4);
  size_t length = strnlen(found.name, sizeof found.name);
  record.name.length = static_cast<uint8_t>(std::min(length, kNameCapacity));
  std::memcpy(record.name.chars, found.name, record.name.length);
  return record;
}

StatusRecord directoryRecord(std::string_view directoryName) {
  StatusRecord record;
  std::memset(&record, kDirectoryFill, sizeof record);
  record.name.length = static_cast<uint8_t>(std::min(directoryName.size(), kNameCapacity));
  std::memcpy(record.name.chars, directoryName.data(), record.name.length);
  xorName(record.name, kNameScramble);
  return record;
}

void xorName(LengthPrefixedName& name, uint8_t constant) {
  for (size_t k = 0; k < usedLength(name); ++k)
    name.chars[k] = static_cast<char>(static_cast<uint8_t>(name.chars[k]) ^ constant);
}

std::string nameText(const LengthPrefixedName& name) {
  return std::string(name.chars, usedLength(name));
}

uint32_t recordSize(const StatusRecord& record) { return getLittleEndian(record.size, 4); }

uint32_t recordDateTime(const StatusRecord& record) {
  return getLittleEndian(record.date, 2) << 16 | getLittleEndian(record.time, 2);
}

uint32_t entryDateTime(const dos::FindData& entry) {
  return static_cast<uint32_t>(entry.date) << 16 | entry.time;
}

LetterGenerator seedFromClock(const dos::Time& now) {
  // The time of day as one number, spread over the whole state so that
  // clocks a hundredth apart give unrelated names.
  uint64_t seed = ((now.hour * 60u + now.minute) * 60u + now.second) * 100u + now.hundredths;
  LetterGenerator generator{seed * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull};
  return generator;
}

char randomLetter(LetterGenerator& generator) {
  // splitmix64; values in the uneven tail above the last whole multiple of
  // 25 are drawn again so that every letter has the same chance.
  constexpr uint64_t kLimit = UINT64_MAX - UINT64_MAX % 25;
  for (;;) {
    uint64_t z = (generator.state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    if (z < kLimit) return static_cast<char>('A' + z % 25);
  }
}

bool pathStaysInDrive(std::string_view path) {
  if (path.find(':') != std::string_view::npos) return false;
  if (!path.empty() && (path.front() == '\\' || path.front() == '/')) return false;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find_first_of("\\/", start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

std::string decimal(uint32_t number) {
  char digits[10];
  return std::string(digits, putDecimal(digits, number));
}

char* formatDifferenceLine(char* out, uint32_t position, std::string_view name, uint8_t suspect,
                           uint8_t old) {
  out = putText(out, "....Difference in byte ");
  out = putDecimal(out, position);
  out = putText(out, " Suspect ");
  out = putText(out, name);
  *out++ = '=';
  out = putDecimal(out, suspect);
  out = putText(out, " Old ");
  out = putText(out, name);
  *out++ = '=';
  out = putDecimal(out, old);
  *out++ = '\r';
  *out++ = '\n';
  return out;
}

}  // namespace talvor
