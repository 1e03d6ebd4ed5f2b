// SENTRAX's pure pieces: the target table, the fingerprint record and its
// 10-byte form, the block checksum, the command-line rule, the change report
// line and the lines of the framed boxes. Nothing here touches a disk or the
// console, so the program and its tests compile the same code.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace sentrax {

// The five start-up files, in the order used everywhere (records of
// SENTRAX.OFI, reports). The full path is the drive letter and the entry.
inline constexpr int kTargetCount = 5;
inline constexpr std::array<std::string_view, kTargetCount> kTargetTable = {
    ":\\IO.SYS", ":\\MSDOS.SYS", ":\\COMMAND.COM", ":\\CONFIG.SYS", ":\\AUTOEXEC.BAT",
};
// Target i (1 to 5) on drive `drive`, for example "C:\IO.SYS".
std::string targetPath(char drive, int i);

// The fingerprint of one target file; a missing file has an all-zero record.
struct FingerprintRecord {
  int32_t size = 0;
  uint16_t time = 0;  // DOS packed time of last write
  uint16_t date = 0;  // DOS packed date of last write
  uint16_t checksum = 0;
};
inline constexpr uint32_t kRecordSize = 10;
inline constexpr uint32_t kDataFileSize = kRecordSize * kTargetCount;
using RecordBytes = std::array<uint8_t, kRecordSize>;

// The little-endian 10-byte form: size, time, date, checksum.
RecordBytes encodeRecord(const FingerprintRecord& record);
FingerprintRecord decodeRecord(const RecordBytes& bytes);
// The 50 bytes of a data file holding `records` in target order.
std::array<uint8_t, kDataFileSize> encodeDataFile(const std::array<FingerprintRecord, kTargetCount>& records);

// The checksum of one block: for k = 1 to count, sum += k XOR byte k-1,
// modulo 65536. The position k restarts at 1 in every block, so the block
// size (4096) is part of the stored checksums.
inline constexpr uint32_t kBlockSize = 4096;
uint16_t checksumBlock(const uint8_t* buffer, uint16_t count, uint16_t sum);

// The first argument of a command tail: the first run of characters above
// the blank, cut to 80 characters; empty when there is none.
std::string firstArgument(std::string_view commandTail);

// Which fields of a target differ between the stored and the current record.
struct Differences {
  bool dateTime = false;
  bool checksum = false;
  bool size = false;
  bool any() const { return dateTime || checksum || size; }
};
Differences compareRecords(const FingerprintRecord& stored, const FingerprintRecord& current);
// "WARNING:", the three fields, "error in file " and the path, a line end
// and a beep.
std::string changeReportText(const Differences& differences, char drive, int i);

// Line drawing in code page 437.
inline constexpr char kMarkRight = '\x10';  // ►
inline constexpr char kMarkLeft = '\x11';   // ◄
inline constexpr char kBell = '\x07';
inline constexpr std::string_view kLineEnd = "\r\n";

// A box of lines with one indent and one inner width.
struct BoxSize {
  int indent;
  int width;
};
inline constexpr BoxSize kBoxW{0, 77};
inline constexpr BoxSize kBoxV{1, 76};
inline constexpr BoxSize kBoxN{1, 75};
inline constexpr BoxSize kBoxA{2, 74};
inline constexpr BoxSize kBoxS{5, 67};

// Each line ends with CR LF.
std::string boxTop(BoxSize box);
std::string boxDivider(BoxSize box);
std::string boxBottom(BoxSize box);
// The inner text filled with blanks on the right to the inner width.
std::string boxText(BoxSize box, std::string_view inner);
// The inner text as it stands between the two frame characters, for a line
// whose variable part may leave it shorter or longer than the box.
std::string boxTextAsIs(BoxSize box, std::string_view inner);
// `count` copies of `mark` with a blank between each ("◄ ◄ ◄ ◄").
std::string spacedMarks(char mark, int count);
// `count` blanks.
std::string blanks(int count);

}  // namespace sentrax
