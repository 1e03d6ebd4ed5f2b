/*
 * Turns arguments into sums, bytes and text, with no state kept between calls. encodeDataFile lays
 * records out through encodeRecord, and decodeRecord reverses that layout, so the two must change
 * together or stored files no longer read back. The Differences from compareRecords are what
 * changeReportText puts into words. The box lines all pass through frameLine, which alone adds the
 * indent, the frame characters and the line end.
 */
#include "sentrax_core.h"

namespace sentrax {

std::string targetPath(char drive, int i) {
  std::string path(1, drive);
  // i counts from 1 and the table from 0: i = 3 takes entry 2, ":\COMMAND.COM".
  path += kTargetTable[static_cast<size_t>(i - 1)];
  return path;
}

RecordBytes encodeRecord(const FingerprintRecord& record) {
  // Taken as unsigned, a negative size is cut into its two's complement bytes: -2 becomes FE FF FF
  // FF.
  auto size = static_cast<uint32_t>(record.size);
  return RecordBytes{
      static_cast<uint8_t>(size),
      static_cast<uint8_t>(size >> 8),
      static_cast<uint8_t>(size >> 16),
      static_cast<uint8_t>(size >> 24),
      static_cast<uint8_t>(record.time),
      static_cast<uint8_t>(record.time >> 8),
      static_cast<uint8_t>(record.date),
      static_cast<uint8_t>(record.date >> 8),
      static_cast<uint8_t>(record.checksum),
      static_cast<uint8_t>(record.checksum >> 8),
  };
}

FingerprintRecord decodeRecord(const RecordBytes& bytes) {
  auto word = [&](size_t at) { return static_cast<uint16_t>(bytes[at] | bytes[at + 1] << 8); };
  FingerprintRecord record;
  // The high word is widened to unsigned before the shift, since a word of 8000h or more would not
  // fit a signed int once moved up 16 bits.
  record.size = static_cast<int32_t>(static_cast<uint32_t>(word(0)) | static_cast<uint32_t>(word(2)) << 16);
  record.time = word(4);
  record.date = word(6);
  record.checksum = word(8);
  return record;
}

std::array<uint8_t, kDataFileSize> encodeDataFile(const std::array<FingerprintRecord, kTargetCount>& records) {
  std::array<uint8_t, kDataFileSize> bytes{};
  for (size_t i = 0; i < records.size(); ++i) {
    RecordBytes record = encodeRecord(records[i]);
    for (size_t b = 0; b < kRecordSize; ++b) bytes[i * kRecordSize + b] = record[b];
  }
  return bytes;
}

uint16_t checksumBlock(const uint8_t* buffer, uint16_t count, uint16_t sum) {
  // The sum is kept in 32 bits and cut to 16 at the end, which gives the
  // same low 16 bits as adding modulo 65536 at every step. Groups of 16
  // positions let the compiler add them side by side.
  uint32_t total = sum;
  uint32_t k = 1;
  // Runs only while a whole group of 16 still fits, so it never reads past count. For count 904 it
  // takes 56 groups, and the loop below adds positions 897 to 904.
  for (; k + 15 <= count; k += 16) {
    uint32_t group = 0;
    for (uint32_t j = 0; j < 16; ++j) group += (k + j) ^ buffer[k - 1 + j];
    total += group;
  }
  for (; k <= count; ++k) total += k ^ buffer[k - 1];
  return static_cast<uint16_t>(total);
}

std::string firstArgument(std::string_view commandTail) {
  // Without the cast, characters from 80h up would be negative where char is signed and would end
  // the argument like a blank.
  auto aboveBlank = [](char c) { return static_cast<unsigned char>(c) > 0x20; };
  size_t start = 0;
  while (start < commandTail.size() && !aboveBlank(commandTail[start])) ++start;
  size_t end = start;
  while (end < commandTail.size() && aboveBlank(commandTail[end]) && end - start < 80) ++end;
  // With no argument, start and end both stand at the end of the tail, and substr gives an empty
  // string there.
  return std::string(commandTail.substr(start, end - start));
}

Differences compareRecords(const FingerprintRecord& stored, const FingerprintRecord& current) {
  Differences differences;
  differences.dateTime = stored.time != current.time || stored.date != current.date;
  differences.checksum = stored.checksum != current.checksum;
  differences.size = stored.size != current.size;
  return differences;
}

std::string changeReportText(const Differences& differences, char drive, int i) {
  // « and » are AEh and AFh; an unset field is a single blank.
  std::string line = "WARNING:";
  // The literals break after \xae because the D of DATE and the C of CHECKSUM are hex digits and
  // would be read as part of the escape.
  line += differences.dateTime ? " \xae"
                                 "DATE/TIME\xaf "
                               : " ";
  line += differences.checksum ? "\xae"
                                 "CHECKSUM\xaf "
                               : " ";
  line += differences.size ? "\xae"
                             "SIZE\xaf "
                           : " ";
  line += "error in file ";
  line += targetPath(drive, i);
  line += kLineEnd;
  line += kBell;
  return line;
}

std::string blanks(int count) { return std::string(static_cast<size_t>(count), ' '); }

namespace {
// Neither fills nor cuts inner; the callers settle its width.
std::string frameLine(BoxSize box, char left, std::string_view inner, char right) {
  std::string line = blanks(box.indent);
  line += left;
  line += inner;
  line += right;
  line += kLineEnd;
  return line;
}
}  // namespace

std::string boxTop(BoxSize box) {
  return frameLine(box, '\xd5', std::string(static_cast<size_t>(box.width), '\xcd'), '\xb8');
}
std::string boxDivider(BoxSize box) {
  return frameLine(box, '\xc6', std::string(static_cast<size_t>(box.width), '\xcd'), '\xb5');
}
std::string boxBottom(BoxSize box) {
  return frameLine(box, '\xd4', std::string(static_cast<size_t>(box.width), '\xcd'), '\xbe');
}

std::string boxText(BoxSize box, std::string_view inner) {
  std::string filled(inner);
  // Text longer than the box is left whole and pushes the right frame out. The test also keeps the
  // unsigned subtraction from wrapping to a huge count.
  if (filled.size() < static_cast<size_t>(box.width))
    filled.append(static_cast<size_t>(box.width) - filled.size(), ' ');
  return frameLine(box, '\xb3', filled, '\xb3');
}

std::string boxTextAsIs(BoxSize box, std::string_view inner) { return frameLine(box, '\xb3', inner, '\xb3'); }

std::string spacedMarks(char mark, int count) {
  std::string marks;
  for (int n = 0; n < count; ++n) {
    // The blank goes before each mark but the first, so none trails: 4 marks give 7 characters.
    if (n > 0) marks += ' ';
    marks += mark;
  }
  return marks;
}

}  // namespace sentrax
