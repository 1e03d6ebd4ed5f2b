#include "status_record.h"

#include <algorithm>
#include <array>
#include <charconv>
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

size_t usedLength(const LengthPrefixedName& name) { return std::min<size_t>(name.length, kNameCapacity); }

// Decimal digits of `number` at `out` (room for ten); gives the end.
char* putDecimal(char* out, uint32_t number) { return std::to_chars(out, out + 10, number).ptr; }

// The decimal digits of every byte value in the low three bytes, their
// count in the top byte: a byte's number is one four-byte store.
constexpr std::array<uint32_t, 256> kByteDigits = [] {
  std::array<uint32_t, 256> table{};
  for (uint32_t b = 0; b < 256; ++b) {
    uint32_t hundreds = b / 100, tens = b / 10 % 10, ones = b % 10;
    if (b >= 100) {
      table[b] = ('0' + hundreds) | ('0' + tens) << 8 | ('0' + ones) << 16 | 3u << 24;
    } else if (b >= 10) {
      table[b] = ('0' + tens) | ('0' + ones) << 8 | 2u << 24;
    } else {
      table[b] = ('0' + ones) | 1u << 24;
    }
  }
  return table;
}();

char* putByteDecimal(char* out, uint8_t byte) {
  uint32_t digits = kByteDigits[byte];
  std::memcpy(out, &digits, 4);  // little-endian: the first digit first
  return out + (digits >> 24);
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

std::string nameText(const LengthPrefixedName& name) { return std::string(name.chars, usedLength(name)); }

uint32_t recordSize(const StatusRecord& record) { return getLittleEndian(record.size, 4); }

uint32_t recordDateTime(const StatusRecord& record) {
  return getLittleEndian(record.date, 2) << 16 | getLittleEndian(record.time, 2);
}

uint32_t entryDateTime(const dos::FindData& entry) { return static_cast<uint32_t>(entry.date) << 16 | entry.time; }

LetterGenerator seedFromClock(const dos::Time& now, uint32_t process) {
  // The time of day in hundredths and the process number as one value,
  // through the finaliser of MurmurHash3: seeds one apart share no run of
  // the generator's states, so one run's letters are never another's
  // shifted by a place.
  uint64_t clock = ((now.hour * 60u + now.minute) * 60u + now.second) * 100u + now.hundredths;
  uint64_t seed = clock | uint64_t{process} << 32;
  seed ^= seed >> 33;
  seed *= 0xFF51AFD7ED558CCDull;
  seed ^= seed >> 33;
  seed *= 0xC4CEB9FE1A85EC53ull;
  seed ^= seed >> 33;
  return LetterGenerator{seed};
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

DifferenceParts differenceParts(std::string_view name) {
  DifferenceParts parts{};
  std::string shown(name.substr(0, kNameCapacity));
  std::string suspect = " Suspect " + shown + "=", old = " Old " + shown + "=";
  std::memcpy(parts.suspect, suspect.data(), suspect.size());
  std::memcpy(parts.old, old.data(), old.size());
  parts.suspectLength = static_cast<uint8_t>(suspect.size());
  parts.oldLength = static_cast<uint8_t>(old.size());
  return parts;
}

char* formatDifferenceLine(char* out, uint32_t position, const DifferenceParts& parts, uint8_t suspect, uint8_t old) {
  static constexpr char kLead[] = "....Difference in byte ";
  std::memcpy(out, kLead, sizeof kLead - 1);
  out = putDecimal(out + sizeof kLead - 1, position);
  std::memcpy(out, parts.suspect, sizeof parts.suspect);
  out = putByteDecimal(out + parts.suspectLength, suspect);
  std::memcpy(out, parts.old, sizeof parts.old);
  out = putByteDecimal(out + parts.oldLength, old);
  std::memcpy(out, "\r\n", 2);
  return out + 2;
}

}  // namespace talvor
