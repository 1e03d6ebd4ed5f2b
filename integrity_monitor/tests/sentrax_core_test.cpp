// The pure pieces of SENTRAX: block checksum, record layout, the command-line
// rule, the change report line and the box lines.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "sentrax_core.h"

using namespace sentrax;

namespace {

// Straight from the definition, one position at a time, modulo 65536.
uint16_t referenceChecksum(const std::vector<uint8_t>& bytes, uint16_t count, uint16_t sum) {
  // Casting at every step is the plain form of modulo 65536. k has 16 bits as well, so count must
  // stay below 65535 or the loop would not end.
  for (uint16_t k = 1; k <= count; ++k) sum = static_cast<uint16_t>(sum + (k ^ bytes[k - 1]));
  return sum;
}

}  // namespace

TEST(SentraxChecksumBlock, WorkedValues) {
  std::vector<uint8_t> abc = {'a', 'b', 'c'};
  // 97 XOR 1, 98 XOR 2 and 99 XOR 3 are 96 each, and 3 * 96 = 288.
  EXPECT_EQ(checksumBlock(abc.data(), 3, 0), 288);
  EXPECT_EQ(checksumBlock(abc.data(), 0, 1234), 1234);  // an empty read adds nothing
  // Zero bytes leave each term equal to its position, so a full block adds 1 + 2 + ... + 4096 =
  // 8390656, which is 2048 modulo 65536.
  std::vector<uint8_t> zeros(4096, 0);
  EXPECT_EQ(checksumBlock(zeros.data(), 4096, 0), 2048);
  // 5000 zero bytes: a full block, then 904 bytes with k starting again at 1.
  EXPECT_EQ(checksumBlock(zeros.data(), 904, checksumBlock(zeros.data(), 4096, 0)), 17892);
  // Two full blocks add 2048 each.
  EXPECT_EQ(checksumBlock(zeros.data(), 4096, checksumBlock(zeros.data(), 4096, 0)), 4096);
}

TEST(SentraxChecksumBlock, MatchesTheDefinitionForEveryCount) {
  // A fixed seed gives the same bytes in every run, so a failing count can be repeated.
  std::mt19937 random(7);
  std::vector<uint8_t> bytes(kBlockSize);
  for (auto& b : bytes) b = static_cast<uint8_t>(random());
  // Going through every count from 0 to 4096 meets each possible remainder after the groups of 16,
  // from none to 15 positions.
  for (uint32_t count = 0; count <= kBlockSize; ++count) {
    // Gives each count a different starting sum, so a sum passed in but not carried on would show.
    uint16_t start = static_cast<uint16_t>(count * 977);
    ASSERT_EQ(checksumBlock(bytes.data(), static_cast<uint16_t>(count), start),
              referenceChecksum(bytes, static_cast<uint16_t>(count), start))
        << "count " << count;
  }
  // All FFh bytes make every term large; the sum wraps many times.
  std::vector<uint8_t> high(kBlockSize, 0xFF);
  // Starting at 65535 makes the very first term, 1 XOR 255 = 254, carry past 16 bits.
  EXPECT_EQ(checksumBlock(high.data(), 4096, 65535), referenceChecksum(high, 4096, 65535));
}

TEST(SentraxFingerprintRecord, LittleEndianLayoutAndBack) {
  // Each of the ten bytes has its own value, so any two swapped in the layout would show.
  FingerprintRecord record{0x01020304, 0x0506, 0x0708, 0x090A};
  RecordBytes bytes = encodeRecord(record);
  EXPECT_EQ(bytes, (RecordBytes{0x04, 0x03, 0x02, 0x01, 0x06, 0x05, 0x08, 0x07, 0x0A, 0x09}));
  FingerprintRecord back = decodeRecord(bytes);
  EXPECT_EQ(back.size, record.size);
  EXPECT_EQ(back.time, record.time);
  EXPECT_EQ(back.date, record.date);
  EXPECT_EQ(back.checksum, record.checksum);

  // A size with the top bit set must come back negative. -2 is FFFFFFFEh, so its last byte in the
  // file, index 3, is FFh.
  FingerprintRecord negative{-2, 0xFFFF, 0x8000, 0xABCD};
  EXPECT_EQ(decodeRecord(encodeRecord(negative)).size, -2);
  EXPECT_EQ(encodeRecord(negative)[3], 0xFF);

  std::array<FingerprintRecord, kTargetCount> records{};
  // Index 2 is the third target, so its record fills bytes 20 to 29. Bytes 19 and 30 belong to its
  // empty neighbours and must stay 0.
  records[2] = record;
  auto file = encodeDataFile(records);
  EXPECT_EQ(file.size(), 50u);
  EXPECT_EQ(file[20], 0x04);
  EXPECT_EQ(file[29], 0x09);
  EXPECT_EQ(file[19], 0);
  EXPECT_EQ(file[30], 0);
}

TEST(SentraxFirstArgument, RunsAboveTheBlank) {
  struct Case {
    std::string tail, argument;
  };
  // Tab, 01h and 1Fh separate arguments just as the blank does, while 7Fh and everything from 80h
  // up belong to them. The run of 100 characters checks the cut to 80.
  std::vector<Case> cases = {
      {"", ""},
      {"   ", ""},
      {" C", "C"},
      {" c: D", "c:"},
      {" CAT", "CAT"},
      {"\t0X\x01more", "0X"},
      {" \x1f\x7f", "\x7f"},
      {" \x80\xe9 x", "\x80\xe9"},
      {" " + std::string(100, 'd'), std::string(80, 'd')},
  };
  for (const auto& c : cases) EXPECT_EQ(firstArgument(c.tail), c.argument) << "tail [" << c.tail << "]";
}

TEST(SentraxChangeReport, EveryCombinationOfFields) {
  struct Case {
    Differences differences;
    std::string line;
  };
  // The flags stand in the order date/time, checksum, size. The blanks count: each set field
  // brings one behind it and each unset field leaves one, so date/time alone has three blanks
  // before "error".
  std::vector<Case> cases = {
      {{false, false, true}, "WARNING:  \xaeSIZE\xaf error in file C:\\IO.SYS"},
      {{false, true, false},
       "WARNING: \xae"
       "CHECKSUM\xaf  error in file C:\\IO.SYS"},
      {{false, true, true},
       "WARNING: \xae"
       "CHECKSUM\xaf \xaeSIZE\xaf error in file C:\\IO.SYS"},
      {{true, false, false},
       "WARNING: \xae"
       "DATE/TIME\xaf   error in file C:\\IO.SYS"},
      {{true, false, true},
       "WARNING: \xae"
       "DATE/TIME\xaf  \xaeSIZE\xaf error in file C:\\IO.SYS"},
      {{true, true, false},
       "WARNING: \xae"
       "DATE/TIME\xaf \xae"
       "CHECKSUM\xaf  error in file C:\\IO.SYS"},
      {{true, true, true},
       "WARNING: \xae"
       "DATE/TIME\xaf \xae"
       "CHECKSUM\xaf \xaeSIZE\xaf error in file C:\\IO.SYS"},
  };
  for (const auto& c : cases) EXPECT_EQ(changeReportText(c.differences, 'C', 1), c.line + "\r\n\a");
  // The last target on another drive shows that the letter and the 1-based number both reach the
  // path.
  EXPECT_EQ(changeReportText({false, false, true}, 'A', 5),
            "WARNING:  \xaeSIZE\xaf error in file A:\\AUTOEXEC.BAT\r\n\a");
}

TEST(SentraxChangeReport, DateAndTimeCompareAsOneField) {
  FingerprintRecord stored{10, 0x1000, 0x2000, 7};
  FingerprintRecord current = stored;
  EXPECT_FALSE(compareRecords(stored, current).any());
  // Only the date moves here and only the time below; either one alone must set dateTime.
  current.date = 0x2001;
  Differences onlyDate = compareRecords(stored, current);
  EXPECT_TRUE(onlyDate.dateTime);
  EXPECT_FALSE(onlyDate.checksum || onlyDate.size);
  current = stored;
  current.time = 0;
  EXPECT_TRUE(compareRecords(stored, current).dateTime);
  // A default record is what a missing file has. No stored field is 0 here, so all three
  // differences must be set.
  Differences missing = compareRecords(stored, FingerprintRecord{});
  EXPECT_TRUE(missing.dateTime && missing.checksum && missing.size);
}

TEST(SentraxBox, LinesHaveTheLengthOfTheirSize) {
  struct Case {
    BoxSize box;
    size_t length;
  };
  // The length is indent + width + 2 frame characters, for kBoxS 5 + 67 + 2 = 74.
  for (auto [box, length] : {Case{kBoxW, 79}, Case{kBoxV, 79}, Case{kBoxN, 78}, Case{kBoxA, 78}, Case{kBoxS, 74}}) {
    for (const std::string& line :
         {boxTop(box), boxDivider(box), boxBottom(box), boxText(box, "x"), boxText(box, "")}) {
      // The 2 added are CR and LF. ASSERT leaves the test on a wrong length, before the substr
      // calls below rely on it.
      ASSERT_EQ(line.size(), length + 2) << line;
      EXPECT_EQ(line.substr(line.size() - 2), "\r\n");
      EXPECT_EQ(line.substr(0, static_cast<size_t>(box.indent)), std::string(static_cast<size_t>(box.indent), ' '));
    }
  }
  EXPECT_EQ(boxTop(kBoxS), "     \xd5" + std::string(67, '\xcd') + "\xb8\r\n");
  EXPECT_EQ(boxDivider(kBoxN), " \xc6" + std::string(75, '\xcd') + "\xb5\r\n");
  EXPECT_EQ(boxBottom(kBoxA), "  \xd4" + std::string(74, '\xcd') + "\xbe\r\n");
  // "ab" stands in a literal of its own because a and b are hex digits and would join the \xb3
  // escape. The 75 blanks fill the width of 77.
  EXPECT_EQ(boxText(kBoxW, "ab"),
            "\xb3"
            "ab" +
                std::string(75, ' ') + "\xb3\r\n");
  // The same box is not filled here: the 3 characters stay 3, and the right frame follows at once.
  EXPECT_EQ(boxTextAsIs(kBoxW, " 0 "), "\xb3 0 \xb3\r\n");
  EXPECT_EQ(spacedMarks('\x11', 4), "\x11 \x11 \x11 \x11");
}
