// TALVOR's comparison data: the 43-byte status record, the scrambled names of
// the comparison directory and the stored copies, the rule that keeps a copy
// path inside the current drive, and the difference line of a check.
//
// Kept apart from the program so the tests can reach it without running it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/dos.h"

namespace talvor {

// The byte every character of the directory name is combined with (by
// exclusive-or) before it goes into the status file.
inline constexpr uint8_t kNameScramble = 0xA5;

inline constexpr size_t kNameCapacity = 12;
inline constexpr size_t kDirectoryNameLength = 7;
inline constexpr uint8_t kDirectoryFill = 0x2B;

#pragma pack(push, 1)
// A name as a length byte and at most twelve characters.
struct LengthPrefixedName {
  uint8_t length;
  char chars[kNameCapacity];
};

// A directory search result with the name turned into a length-prefixed
// text. The numbers are little-endian, whatever the host.
struct StatusRecord {
  uint8_t reserved[21];
  uint8_t attribute;
  uint8_t time[2];
  uint8_t date[2];
  uint8_t size[4];
  LengthPrefixedName name;
};
#pragma pack(pop)
static_assert(sizeof(StatusRecord) == 43);

inline constexpr size_t kStatusRecordSize = sizeof(StatusRecord);
inline constexpr size_t kStatusRecordCount = 4;

// Records 1 to 3: the entry found by a directory search, reserved bytes zero,
// the bytes after the name zero.
StatusRecord recordOfEntry(const dos::FindData& found);
// Record 4: every byte 2Bh, then the directory name in the name field,
// scrambled with kNameScramble.
StatusRecord directoryRecord(std::string_view directoryName);

// Combines characters 1 to n of the name with `constant` (the length byte is
// left alone; a length past the twelve characters counts as twelve).
void xorName(LengthPrefixedName& name, uint8_t constant);
// The characters of the name (at most twelve, whatever its length byte says).
std::string nameText(const LengthPrefixedName& name);

uint32_t recordSize(const StatusRecord& record);
// Time in the low word, date in the high word: compared as one value.
uint32_t recordDateTime(const StatusRecord& record);
uint32_t entryDateTime(const dos::FindData& entry);

// The pseudo-random generator behind every generated name.
struct LetterGenerator {
  uint64_t state = 0;
};
// Seeded from the time of day and the run's process number, mixed so that
// nearby times and runs in one clock tick give unrelated letters.
LetterGenerator seedFromClock(const dos::Time& now, uint32_t process);
// One capital letter from A to Y, each with the same chance.
char randomLetter(LetterGenerator& generator);

// Whether a copy path made from the status file stays inside the current
// drive: no drive letter (no colon anywhere), no leading \ or /, and no
// component "..".
bool pathStaysInDrive(std::string_view path);

// The number in decimal, without leading zeros or blanks.
std::string decimal(uint32_t number);

// The longest difference line, CR LF included, for names of up to twelve
// characters.
inline constexpr size_t kDifferenceLineMax = 23 + 10 + 9 + 12 + 1 + 3 + 5 + 12 + 1 + 3 + 2;
// The room formatDifferenceLine needs at `out`: it stores its parts in
// whole words and moves on by their lengths, so it writes up to this much,
// of which only the line is kept.
inline constexpr size_t kDifferenceLineRoom = kDifferenceLineMax + 32;

// The parts of a difference line that are the same for every line of one
// file: " Suspect NAME=" and " Old NAME=" (of a name's first twelve
// characters), each padded to a whole store.
struct DifferenceParts {
  char suspect[32];
  char old[32];
  uint8_t suspectLength;
  uint8_t oldLength;
};
DifferenceParts differenceParts(std::string_view name);

// Writes "....Difference in byte P Suspect NAME=S Old NAME=O" and CR LF at
// `out` (room for kDifferenceLineRoom bytes) and gives the end of the line.
char* formatDifferenceLine(char* out, uint32_t position, const DifferenceParts& parts, uint8_t suspect, uint8_t old);

}  // namespace talvor
