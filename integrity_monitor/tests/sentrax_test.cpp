// SENTRAX run the way a user runs it: the real binary on temporary drives,
// keys on standard input, everything it writes compared byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "harness.h"
#include "sentrax_core.h"

using dostest::RunResult;
using dostest::TempDrive;
using sentrax::FingerprintRecord;
namespace fs = std::filesystem;

namespace {

// This order is also the order of the records in SENTRAX.OFI and of the values in attributes(),
// setAttributes() and kRestored. The tests tie them together by index alone, so record 2 is
// COMMAND.COM and starts at byte 20.
const char* const kTargets[] = {"IO.SYS", "MSDOS.SYS", "COMMAND.COM", "CONFIG.SYS", "AUTOEXEC.BAT"};

// ---- The screens as the user sees them (no terminal: clearing writes nothing)

std::string rule(int indent, int width, char left, char right) {
  // The width counts the columns between the two corners, so a line is indent + width + 2
  // characters before its CR LF. Indent 0 and width 77 give 79 characters. The corners are passed
  // in because the top, the divider and the bottom use different code page 437 characters.
  return std::string(static_cast<size_t>(indent), ' ') + left + std::string(static_cast<size_t>(width), '\xcd') +
         right + "\r\n";
}
std::string row(int indent, int width, const std::string& text) {
  // A text wider than the box fails the test but does not stop the function, because EXPECT_LE is
  // not fatal. The min() in the padding below is therefore needed: without it the unsigned
  // subtraction would wrap round and ask for a huge string.
  EXPECT_LE(text.size(), static_cast<size_t>(width)) << text;
  return std::string(static_cast<size_t>(indent), ' ') + '\xb3' + text +
         std::string(static_cast<size_t>(width) - std::min(text.size(), static_cast<size_t>(width)), ' ') + "\xb3\r\n";
}
// A box: top, first row, divider, the other rows, bottom.
std::string box(int indent, int width, std::initializer_list<std::string> rows) {
  // The divider goes in once, after the first row, which serves as the title. Two rows thus give
  // top, title, divider, text, bottom, each line ending in CR LF. Whatever a screen sends after
  // its box, such as bells or a blank line, is added by the caller.
  std::string text = rule(indent, width, '\xd5', '\xb8');
  bool first = true;
  for (const auto& r : rows) {
    text += row(indent, width, r);
    if (first) text += rule(indent, width, '\xc6', '\xb5');
    first = false;
  }
  return text + rule(indent, width, '\xd4', '\xbe');
}
std::string sp(int n) { return std::string(static_cast<size_t>(n), ' '); }
std::string d(char drive) { return std::string(1, drive); }

// 59 characters, so row() fills the remaining 8 of a 67-column box. The bytes 0x11 and 0x10 are
// the left and right pointing triangles of code page 437.
const std::string kSmallBanner =
    sp(7) + "\x11 \x11 \x11 \x11" + sp(8) + "S e n t r a x G u a r d" + sp(7) + "\x10 \x10 \x10 \x10";

std::string usageScreen() {
  return "\r\n" +
         box(0, 77,
             {sp(9) + "\x10\x10\x10\x10\x10" + sp(8) + "S e n t r a x G u a r d - U S A G E" + sp(6) +
                  "\x11\x11\x11\x11\x11",
              " FORMAT: SENTRAX <Drive> where drive is the drive letter  { A | B | C | D }",
              sp(25) + "of the drive where antivirus protection is required", sp(25) + "on MS-DOS system files.",
              " ACTION: SENTRAX will check its target files. If the SENTRAX.OFI file exists",
              sp(17) + "in the root directory of the given drive,  a report will be",
              sp(17) + "given. Otherwise the file will be created.", "", " FORMAT: SENTRAX <0>",
              " ACTION: SENTRAX will change the ATTRIBUTE byte of all it`s target files to",
              sp(17) + "NORM regardless of their previous setting."}) +
         "\a\r\n";
}
std::string driveNotSupportedScreen(char drive) {
  // The line is built whole, borders included, and does not go through row(). The drive may be any
  // typed character, even a carriage return, and is placed in the line as it stands.
  std::string line4 =
      "\xb3     DRIVE " + d(drive) + ": is NOT SUPPORTED ! Supported drives are { A | B | C | D }.     \xb3\r\n";
  // 77 columns, two borders and CR LF make 81 bytes, the same as a line from row(0, 77, ...). The
  // check catches an edit to the text that would push the right border out of line.
  EXPECT_EQ(line4.size(), 81u);
  return "\r\n" + rule(0, 77, '\xd5', '\xb8') + row(0, 77, sp(24) + "P R O G R A M   A B O R T E D") +
         rule(0, 77, '\xc6', '\xb5') + line4 + rule(0, 77, '\xd4', '\xbe') + "\a\a\a\r\n";
}
// There is no line end after the bell, since the program waits for a key at this point. What
// follows brings its own: noDiskScreen() starts with CR LF.
std::string insertDisketteScreen(char drive) {
  return box(5, 67,
             {kSmallBanner, " Please insert diskette in DRIVE " + d(drive) + ": and press any key to continue. "}) +
         "\a";
}
std::string targetsMissingScreen(char drive) {
  return box(1, 75,
             {sp(23) + "P R O G R A M   A B O R T E D",
              "       Root directory of DRIVE " + d(drive) + ": does NOT contain the target files.       "}) +
         "\a\a\a\r\n";
}
// The screen for a target missing while the data file is being created. It comes once per missing
// target and each one takes a key from the input, so a test has to supply as many keys as there
// are missing files.
std::string installMissingFileScreen(char drive, const std::string& name) {
  return "W A R N I N G : CANNOT OPEN file " + d(drive) + ":\\" + name + ". FILE DOES NOT EXIST !\r\n\a\r\n" +
         box(1, 76,
             {sp(5) + "\x10\x10\x10" + sp(4) + "FILE NOT FOUND ERROR, AT INSTALLATION OF SentraxGuard" + sp(4) +
                  "\x11\x11\x11",
              " Values for SIZE, DATE/TIME and CHECKSUM for this file, are set to 0 in the",
              " SENTRAX.OFI file. The performance of the program is not affected by this !",
              " Whenever this file is created,  SENTRAX.OFI will be  updated at the user`s", " request.",
              sp(25) + "PRESS ANY KEY TO CONTINUE"}) +
         "\a\a\a\r\n";
}
// The short notice of a later run, when a data file already exists. Unlike the installation screen
// it waits for no key.
std::string missingFileLine(char drive, const std::string& name) {
  return "FILE NOT FOUND : " + d(drive) + ":\\" + name + ". FILE DOES NOT EXIST !\r\n\a";
}
std::string noDiskScreen(char drive) {
  return "\r\n" +
         box(1, 76,
             {sp(24) + "P R O G R A M  A B O R T E D",
              "            WRITE PROTECTED DISK OR NO DISK PRESENT IN DRIVE " + d(drive) + ":             "}) +
         "\a\a\a\r\n";
}
std::string corruptDataFileScreen() {
  return "\r\n" +
         box(1, 76,
             {sp(24) + "P R O G R A M  A B O R T E D",
              sp(5) + "CORRUPTED SENTRAX.OFI DATA FILE ! Erase SENTRAX.OFI and run again."}) +
         "\a\a\a\r\n";
}
std::string noSpaceScreen(const std::string& number, char drive) {
  return "\r\n" + rule(0, 77, '\xd5', '\xb8') + row(0, 77, sp(23) + "P R O G R A M   A B O R T E D") +
         rule(0, 77, '\xc6', '\xb5') + "\xb3 " + number + " bytes left on DRIVE " + d(drive) +
         ":. NOT ENOUGH SPACE TO CREATE SENTRAX.OFI DATA FILE \xb3\r\n" + rule(0, 77, '\xd4', '\xbe') + "\a\a\a\r\n";
}
std::string createdBox() { return box(5, 67, {kSmallBanner, sp(17) + "SENTRAX.OFI  data  file  CREATED !"}) + "\a"; }
std::string updatedBox() { return box(5, 67, {kSmallBanner, sp(17) + "SENTRAX.OFI  data  file  UPDATED !"}) + "\a"; }
std::string unchangedBox() {
  return box(5, 67, {kSmallBanner, sp(3) + "Existing files are unchanged since the last time SENTRAX ran."}) + "\a";
}
// The text is the same whichever files changed, as the names stand in the report lines printed
// before it. It ends at the question with no line end, so updatedBox() or "^C" follows straight
// after the bells.
std::string changeAlertScreen() {
  return "\r\n" +
         box(0, 77,
             {" WARNING  \x10\x10\x10  P O S S I B L E   V I R U S   D E T E C T I O N  \x11\x11\x11  WARNING",
              "SentraxGuard has determined that a change has been made in the file(s) above!", "",
              sp(9) + "IF YOU DID NOT CHANGE THOSE FILES,  IMMEDIATELY REBOOT YOUR",
              sp(23) + "SYSTEM WITH A KNOWN  SAFE DISK!", "",
              "    Insert a DOS disk in DRIVE A: and press <Ctrl> <Alt> <Del>! If the files",
              " IO.SYS or  MSDOS.COM are listed,  execute the MS-DOS command <SYS>.  If the",
              " file COMMAND.COM is listed, copy the COMMAND.COM file from your  BOOT  disk",
              " If the files  CONFIG.SYS  or  AUTOEXEC.BAT  are listed, examine them to see",
              " what changed.  These commands must be executed AFTER you boot from DRIVE A:",
              " with a known safe disk !",
              "    If you made any changes to the listed file(s) and you want to update the",
              " SENTRAX.OFI data file, press <Y> or press <N> to abort save.", "",
              sp(17) + "DO YOU WANT TO SAVE THE NEW VALUES (Y/N) ?"}) +
         "\a\a\a";
}
// Ends at the prompt with no line end. The tests append the echoed answer and its CR LF.
std::string attrPromptScreen() {
  return box(2, 74,
             {sp(8) + "\x11 \x11 \x11 \x11 \x11" + sp(9) + "S e n t r a x G u a r d" + sp(8) +
                  "\x10 \x10 \x10 \x10 \x10",
              " ATTR sub-program invoked. All target files ATTR byte will be set to NORM"}) +
         "\a\r\n" + sp(33) + "ENTER  DRIVE: ";
}
std::string attrDoneScreen(char drive) {
  return "\r\n" +
         box(0, 77,
             {sp(7) + "\x11 \x11 \x11 \x11 \x11" + sp(10) + "S e n t r a x G u a r d" + sp(9) +
                  "\x10 \x10 \x10 \x10 \x10",
              "  ALL TARGET FILES ATTRIBUTE BYTE IN DRIVE " + d(drive) + ": HAVE BEEN SET TO NORM. Execute ",
              "               SENTRAX " + d(drive) + ": to restore previous ATTR settings.                 "}) +
         "\a\r\n";
}
// The fields carry their own spaces, including the one before "error", because the spacing depends
// on which fields are present. The bell comes after the line end.
std::string reportLine(const std::string& fields, char drive, const std::string& name) {
  return "WARNING:" + fields + "error in file " + d(drive) + ":\\" + name + "\r\n\a";
}
// The literals are split because a hex escape takes in all hex digits that follow it: written in
// one piece, "\xaeDATE" would swallow D and A, and "\xaeCHECKSUM" the C. SIZE starts with no hex
// digit and needs no split.
const std::string kAllFields =
    " \xae"
    "DATE/TIME\xaf \xae"
    "CHECKSUM\xaf \xaeSIZE\xaf ";

// ---- Drives and runs --------------------------------------------------

// 1996-05-17 13:45:30 UTC and its DOS packed form.
constexpr int64_t kStamp = 832340730;
// Hours from bit 11, minutes from bit 5, and seconds halved in the low five bits, so 30 seconds
// become 15 and the value is 28079. DOS time counts in steps of two seconds, hence an even second
// in the stamp.
constexpr uint16_t kStampTime = 13 << 11 | 45 << 5 | 15;
// Years since 1980 from bit 9, the month from bit 5 and the day in the low bits: 1996 gives 16,
// and the value is 8369.
constexpr uint16_t kStampDate = 16 << 9 | 5 << 5 | 17;

// Puts a target file on the drive with the fixed time stamp.
void putTarget(const TempDrive& drive, const std::string& name, const std::string& bytes) {
  // The write has to come first, because writing a file renews its modification time. With the
  // stamp fixed, a test can replace a target and see CHECKSUM and SIZE reported without DATE/TIME.
  drive.write(name, bytes);
  drive.setMtime(name, kStamp);
}

// A drive with all five targets, each with different contents.
void putAllTargets(const TempDrive& drive) {
  // The sizes cover the cases of a checksum taken in blocks of 4096 bytes: less than a block,
  // nothing, one byte into the second block, part of a second block, and exactly two blocks.
  putTarget(drive, "IO.SYS", "abc");
  putTarget(drive, "MSDOS.SYS", "");
  putTarget(drive, "COMMAND.COM", std::string(4097, '\0'));
  putTarget(drive, "CONFIG.SYS", std::string(5000, '\0'));
  putTarget(drive, "AUTOEXEC.BAT", std::string(8192, '\0'));
}

// No drive is mapped here. Tests call this directly when they want a letter with nothing behind
// it, or a letter other than C.
RunResult runSentrax(const std::vector<std::string>& args, const std::string& input, std::vector<std::string> env) {
  dostest::RunOptions options;
  options.env = std::move(env);
  options.input = input;
  return dostest::run("sentrax", args, options);
}
RunResult runOn(const TempDrive& drive, const std::vector<std::string>& args, const std::string& input = "",
                std::vector<std::string> env = {}) {
  // The mapping is for C whatever letter the arguments name, so a test that passes "e" still has
  // its files on C. Drive options such as free=60 come in through env beside it.
  env.push_back(drive.mapping('C'));
  return runSentrax(args, input, std::move(env));
}

std::array<FingerprintRecord, 5> readDataFile(const TempDrive& drive) {
  std::string bytes = drive.read("SENTRAX.OFI");
  std::array<FingerprintRecord, 5> records{};
  // Stops at the first record that is not complete: with 34 bytes three are decoded, as the fourth
  // would need 40. The rest stay zero and no error is raised, so a test that cares about the
  // length checks it on the raw bytes.
  for (size_t i = 0; i < 5 && (i + 1) * 10 <= bytes.size(); ++i) {
    sentrax::RecordBytes record{};
    for (size_t b = 0; b < 10; ++b) record[b] = static_cast<uint8_t>(bytes[i * 10 + b]);
    records[i] = sentrax::decodeRecord(record);
  }
  return records;
}
std::string dataFileBytes(const std::array<FingerprintRecord, 5>& records) {
  // The reverse of readDataFile(), used to plant a data file with chosen values.
  auto bytes = sentrax::encodeDataFile(records);
  return std::string(bytes.begin(), bytes.end());
}

std::vector<int> attributes(const TempDrive& drive) {
  std::vector<int> values;
  for (const char* name : kTargets) values.push_back(drive.attribute(name));
  return values;
}
void setAttributes(const TempDrive& drive, std::initializer_list<uint8_t> values) {
  size_t i = 0;
  // The index is not checked against kTargets, so at most five values may be given. With fewer,
  // the later targets keep what they have.
  for (uint8_t value : values) drive.setAttribute(kTargets[i++], value);
}
// DOS attribute bits: 7 is read-only (1) plus hidden (2) plus system (4), for IO.SYS and
// MSDOS.SYS. COMMAND.COM becomes read-only. The zeros of the last two come from a check run first
// making all targets normal, not from the restore, as AnUnsupportedDriveStillGetsTheRestore shows.
const std::vector<int> kRestored = {7, 7, 1, 0, 0};

// The files in the root besides the targets and SENTRAX.OFI: a run leaves
// no file it wrote on the way.
std::vector<std::string> strays(const TempDrive& drive) {
  std::vector<std::string> names = drive.files();
  // An empty result means nothing was left behind. The comparison is of a std::string with a C
  // string, so it is by text and not by pointer.
  std::erase_if(names, [](const std::string& name) {
    return name == "SENTRAX.OFI" || std::find(std::begin(kTargets), std::end(kTargets), name) != std::end(kTargets);
  });
  return names;
}

}  // namespace

// ---- Command line and usage ---------------------------------------------

TEST(SentraxCommandLine, NoArgumentShowsTheUsageAndTouchesNothing) {
  TempDrive drive;
  putAllTargets(drive);
  // The archive bit differs both from 0, which a run sets before checking, and from the values in
  // kRestored. Either step would show in the comparison at the end.
  setAttributes(drive, {0x20, 0x20, 0x20, 0x20, 0x20});
  RunResult run = runOn(drive, {});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, usageScreen());
  EXPECT_FALSE(drive.exists("SENTRAX.OFI"));
  EXPECT_EQ(attributes(drive), (std::vector<int>{0x20, 0x20, 0x20, 0x20, 0x20}));
}

TEST(SentraxCommandLine, OnlyTheFirstCharacterOfTheFirstArgumentCounts) {
  // A second argument of "E" would be refused if it were looked at. Each case needs a fresh drive,
  // since a second run on the same one would find the data file and print unchangedBox().
  for (std::vector<std::string> args : {std::vector<std::string>{"c"}, {"c:"}, {"CAT"}, {"C", "E"}}) {
    TempDrive drive;
    putAllTargets(drive);
    RunResult run = runOn(drive, args);
    EXPECT_EQ(run.exitCode, 0) << args[0];
    EXPECT_EQ(run.out, createdBox()) << args[0];
    EXPECT_TRUE(drive.exists("SENTRAX.OFI")) << args[0];
  }
}

TEST(SentraxCommandLine, UnsupportedDrivesAreRefusedAndShownAsTyped) {
  // The first pair is spelled out to fix the element type of the list, which the other braces then
  // take. The letter is shown in upper case and other characters as they are. "7" shows that a
  // digit other than 0 does not start the ATTR run.
  for (auto [argument, shown] : {std::pair{"e", 'E'}, {"7", '7'}, {"/", '/'}, {"?x", '?'}}) {
    TempDrive drive;
    putAllTargets(drive);
    RunResult run = runOn(drive, {argument});
    EXPECT_EQ(run.exitCode, 0) << argument;
    EXPECT_EQ(run.out, driveNotSupportedScreen(shown)) << argument;
    EXPECT_FALSE(drive.exists("SENTRAX.OFI"));
  }
}

TEST(SentraxCommandLine, OutputThatCannotBeWrittenStopsTheRun) {
  // Standard output on a full disk: the report line is lost with the rest,
  // the exit code tells.
  TempDrive drive;
  putAllTargets(drive);
  // One case writes the usage screen and the other a check run's result. The space in " C" is part
  // of the value because it is joined directly to the quoted path.
  for (std::string args : {"", " C"}) {
    dostest::RunOptions options;
    options.env = {drive.mapping('C')};
    // A shell is needed for the redirection to /dev/full, where Linux fails writes as on a full
    // disk. With exec the binary takes the shell's place, so the exit code is its own.
    RunResult run =
        dostest::run("/bin/sh", {"-c", "exec '" + dostest::binPath("sentrax") + "'" + args + " >/dev/full"}, options);
    EXPECT_EQ(run.exitCode, 101) << args;
  }
}

// ---- First run: the data file is created ---------------------------------

TEST(SentraxFirstRun, CreatesFiftyBytesInTargetOrderWithTheBlockChecksums) {
  TempDrive drive;
  putAllTargets(drive);
  RunResult run = runOn(drive, {"C"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, createdBox());

  // The length is checked on the raw bytes before decoding, as readDataFile() would turn a short
  // file into zero records without complaint.
  std::string bytes = drive.read("SENTRAX.OFI");
  ASSERT_EQ(bytes.size(), 50u);
  auto records = readDataFile(drive);
  struct Expected {
    int32_t size;
    uint16_t checksum;
  };
  // abc, empty, 4097, 5000 and 8192 zero bytes.
  const Expected expected[] = {{3, 288}, {0, 0}, {4097, 2049}, {5000, 17892}, {8192, 4096}};
  // The checksum adds, for each byte, its position in the block XOR the byte, modulo 65536. For
  // "abc" that is 1^97, 2^98 and 3^99, each 96, so 288. The position starts again at 1 in each
  // 4096-byte block: a block of zeros sums to 8390656, which leaves 2048, and the 4097th byte adds
  // 1, giving 2049.
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(records[i].size, expected[i].size) << kTargets[i];
    EXPECT_EQ(records[i].checksum, expected[i].checksum) << kTargets[i];
    EXPECT_EQ(records[i].time, kStampTime) << kTargets[i];
    EXPECT_EQ(records[i].date, kStampDate) << kTargets[i];
  }
  // The data file itself ends up normal, without the archive bit.
  EXPECT_EQ(drive.attribute("SENTRAX.OFI"), 0);
  EXPECT_EQ(strays(drive), std::vector<std::string>{});
}

TEST(SentraxFirstRun, BlockBoundariesOfLongerFiles) {
  // 4096 bytes take a full read and an empty one; 6000 bytes three reads.
  TempDrive drive;
  putTarget(drive, "IO.SYS", std::string(4096, '\0'));
  putTarget(drive, "MSDOS.SYS", std::string(6000, '\0'));
  std::string pattern;
  // 70000 is beyond 16 bits, so a size cut to a word would show. The division by 300 shifts the
  // pattern slowly; with n * 7 alone the bytes would repeat every 256 and all full blocks would be
  // equal.
  for (int n = 0; n < 70000; ++n) pattern += static_cast<char>(n * 7 + n / 300);
  putTarget(drive, "COMMAND.COM", pattern);
  // CONFIG.SYS and AUTOEXEC.BAT are missing on this drive, so the run waits for two keys.
  ASSERT_EQ(runOn(drive, {"c"}, "kk").exitCode, 0);
  auto records = readDataFile(drive);
  EXPECT_EQ(records[0].checksum, 2048);
  // 6000 zero bytes: 2048 for the first block, 1904 * 1905 / 2 for the second.
  EXPECT_EQ(records[1].checksum, static_cast<uint16_t>(2048 + 1904 * 1905 / 2));
  uint16_t sum = 0;
  // The expected sum is worked out again here from the rule rather than given as a number.
  // Seventeen full blocks take 69632 bytes and the last has 368, where the second condition of the
  // inner loop ends it.
  for (size_t start = 0; start < pattern.size(); start += 4096) {
    // k starts at 1, not 0. The cast to an unsigned byte matters: where char is signed, a value
    // from 0x80 up would be extended with ones and change the high byte of the sum.
    for (size_t k = 1; k <= 4096 && start + k - 1 < pattern.size(); ++k)
      sum = static_cast<uint16_t>(sum + (k ^ static_cast<uint8_t>(pattern[start + k - 1])));
  }
  EXPECT_EQ(records[2].checksum, sum);
  EXPECT_EQ(records[2].size, 70000);
}

TEST(SentraxFirstRun, AMissingTargetIsAZeroRecordAfterAKeyWait) {
  TempDrive drive;
  putAllTargets(drive);
  std::filesystem::remove(drive.path("COMMAND.COM"));
  RunResult run = runOn(drive, {"C"}, "x");
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, installMissingFileScreen('C', "COMMAND.COM") + createdBox());
  std::string bytes = drive.read("SENTRAX.OFI");
  ASSERT_EQ(bytes.size(), 50u);
  // Bytes 20 to 29 are the third record. It is written as zeros and not left out, so the records
  // after it keep their places, as the size of CONFIG.SYS below confirms.
  EXPECT_EQ(bytes.substr(20, 10), std::string(10, '\0'));
  EXPECT_EQ(readDataFile(drive)[3].size, 5000);
}

TEST(SentraxFirstRun, FourMissingTargetsStillRun) {
  TempDrive drive;
  putTarget(drive, "AUTOEXEC.BAT", "@ECHO OFF\r\n");
  // Four missing files, four keys. With one fewer the input would end at a key wait and the exit
  // code would be 255.
  RunResult run = runOn(drive, {"C"}, "1234");
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, installMissingFileScreen('C', "IO.SYS") + installMissingFileScreen('C', "MSDOS.SYS") +
                         installMissingFileScreen('C', "COMMAND.COM") + installMissingFileScreen('C', "CONFIG.SYS") +
                         createdBox());
  EXPECT_EQ(readDataFile(drive)[4].size, 11);
}

TEST(SentraxFirstRun, NoTargetsAtAllAborts) {
  TempDrive drive;
  drive.write("OTHER.TXT", "x");
  // No input is given: with no target at all the run aborts without asking for a key for each
  // missing file. OTHER.TXT makes the root directory not empty, so it is the targets that count.
  RunResult run = runOn(drive, {"C"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, targetsMissingScreen('C'));
  EXPECT_FALSE(drive.exists("SENTRAX.OFI"));
}

// ---- Later runs: the report ------------------------------------------------

TEST(SentraxReport, NothingChanged) {
  TempDrive drive;
  putAllTargets(drive);
  ASSERT_EQ(runOn(drive, {"C"}).exitCode, 0);
  std::string before = drive.read("SENTRAX.OFI");
  RunResult run = runOn(drive, {"C"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, unchangedBox());
  EXPECT_EQ(drive.read("SENTRAX.OFI"), before);
}

TEST(SentraxReport, EachCombinationOfChangedFieldsHasItsLine) {
  struct Case {
    bool dateTime, checksum, size;
    std::string fields;
  };
  // The spacing differs by case. A missing DATE/TIME takes the space after it along, while a
  // missing CHECKSUM or SIZE leaves its space behind: CHECKSUM alone has one space before it and
  // two after, and DATE/TIME alone has three after. No field changed is left out, as that gives
  // unchangedBox().
  const Case cases[] = {
      {false, false, true, "  \xaeSIZE\xaf "},
      {false, true, false,
       " \xae"
       "CHECKSUM\xaf  "},
      {false, true, true,
       " \xae"
       "CHECKSUM\xaf \xaeSIZE\xaf "},
      {true, false, false,
       " \xae"
       "DATE/TIME\xaf   "},
      {true, false, true,
       " \xae"
       "DATE/TIME\xaf  \xaeSIZE\xaf "},
      {true, true, false,
       " \xae"
       "DATE/TIME\xaf \xae"
       "CHECKSUM\xaf  "},
      {true, true, true, kAllFields},
  };
  TempDrive drive;
  putAllTargets(drive);
  ASSERT_EQ(runOn(drive, {"C"}).exitCode, 0);
  // Each case starts from a copy of these true values, so the changes of one case do not add up
  // with those of the next.
  auto actual = readDataFile(drive);
  for (const Case& c : cases) {
    // The stored record of IO.SYS differs from the file in the chosen fields.
    auto stored = actual;
    // The smallest possible difference, one in the lowest bit. The time alone is altered and the
    // date is left, which must be enough for DATE/TIME to be reported.
    if (c.dateTime) stored[0].time ^= 1;
    if (c.checksum) stored[0].checksum ^= 1;
    if (c.size) stored[0].size += 1;
    drive.write("SENTRAX.OFI", dataFileBytes(stored));
    RunResult run = runOn(drive, {"C"}, "n");
    EXPECT_EQ(run.exitCode, 0) << c.fields;
    EXPECT_EQ(run.out, reportLine(c.fields, 'C', "IO.SYS") + changeAlertScreen()) << c.fields;
    EXPECT_EQ(drive.read("SENTRAX.OFI"), dataFileBytes(stored)) << c.fields;
  }
}

TEST(SentraxReport, OnlyYesStoresTheNewValues) {
  // Escape, Enter, the Ctrl-C character and a space all count as no and the run ends normally. A
  // Ctrl-C byte in the input thus differs from the end of the input, which gives 255.
  for (std::string key : {"Y", "y", "N", "\x1b", "\r", "\x03", " "}) {
    TempDrive drive;
    putAllTargets(drive);
    ASSERT_EQ(runOn(drive, {"C"}).exitCode, 0);
    // Ten bytes in place of 5000, with the same time stamp, so DATE/TIME stays out of the report.
    putTarget(drive, "CONFIG.SYS", "FILES=30\r\n");
    std::string before = drive.read("SENTRAX.OFI");
    RunResult run = runOn(drive, {"C"}, key);
    EXPECT_EQ(run.exitCode, 0);
    std::string report = reportLine(
                             " \xae"
                             "CHECKSUM\xaf \xaeSIZE\xaf ",
                             'C', "CONFIG.SYS") +
                         changeAlertScreen();
    bool yes = key == "Y" || key == "y";
    // The key is printed as a number because several of them are control characters.
    EXPECT_EQ(run.out, yes ? report + updatedBox() : report) << int(key[0]);
    if (yes) {
      EXPECT_EQ(readDataFile(drive)[3].size, 10);
      // A further run confirms that what was stored matches the files, which the size alone would
      // not show.
      EXPECT_EQ(runOn(drive, {"C"}).out, unchangedBox());
    } else {
      EXPECT_EQ(drive.read("SENTRAX.OFI"), before);
    }
    EXPECT_EQ(strays(drive), std::vector<std::string>{});
  }
}

TEST(SentraxReport, ATargetGoneSinceTheLastRun) {
  TempDrive drive;
  putAllTargets(drive);
  ASSERT_EQ(runOn(drive, {"C"}).exitCode, 0);
  std::filesystem::remove(drive.path("IO.SYS"));
  std::filesystem::remove(drive.path("MSDOS.SYS"));  // stored as size 0, checksum 0
  // The single key answers the question at the end. Both missing-file lines come before the first
  // report line, so the targets are all looked at before the comparison starts. A missing file
  // compares as zeros, which for the empty MSDOS.SYS differ from the stored record in date and
  // time alone.
  RunResult run = runOn(drive, {"C"}, "n");
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, missingFileLine('C', "IO.SYS") + missingFileLine('C', "MSDOS.SYS") +
                         reportLine(kAllFields, 'C', "IO.SYS") +
                         reportLine(" \xae"
                                    "DATE/TIME\xaf   ",
                                    'C', "MSDOS.SYS") +
                         changeAlertScreen());
}

TEST(SentraxReport, ShortAndLongDataFiles) {
  TempDrive drive;
  putAllTargets(drive);
  ASSERT_EQ(runOn(drive, {"C"}).exitCode, 0);
  std::string good = drive.read("SENTRAX.OFI");

  // An empty file is not the same as no file: it is reported as corrupt and left as it is, not
  // created anew.
  drive.write("SENTRAX.OFI", "");
  RunResult empty = runOn(drive, {"C"});
  EXPECT_EQ(empty.exitCode, 0);
  EXPECT_EQ(empty.out, corruptDataFileScreen());
  EXPECT_EQ(drive.read("SENTRAX.OFI"), "");

  // 30 bytes with MSDOS.SYS changed: its line, then the short fourth record.
  std::string thirty = good.substr(0, 30);
  // Byte 18 is offset 8 of the second record, inside its checksum.
  thirty[18] ^= 1;
  drive.write("SENTRAX.OFI", thirty);
  // No key is supplied, and none is needed: the run breaks off at the incomplete data before the
  // alert and its question, although a change has already been reported.
  RunResult shortFile = runOn(drive, {"C"});
  EXPECT_EQ(shortFile.exitCode, 0);
  EXPECT_EQ(shortFile.out, reportLine(" \xae"
                                      "CHECKSUM\xaf  ",
                                      'C', "MSDOS.SYS") +
                               corruptDataFileScreen());
  EXPECT_EQ(drive.read("SENTRAX.OFI"), thirty);

  // 60 bytes: the last ten are ignored; an update leaves 50.
  drive.write("SENTRAX.OFI", good + std::string(10, '\x55'));
  // The extra bytes alone are no change, so nothing is written and the file stays at 60 bytes.
  EXPECT_EQ(runOn(drive, {"C"}).out, unchangedBox());
  std::string changed = good + std::string(10, '\x55');
  // The record begins with the size, so this makes the size of IO.SYS differ. The targets
  // themselves are untouched, and the update therefore brings back exactly the first 50 bytes.
  changed[0] ^= 1;
  drive.write("SENTRAX.OFI", changed);
  RunResult updated = runOn(drive, {"C"}, "Y");
  EXPECT_EQ(updated.out, reportLine("  \xaeSIZE\xaf ", 'C', "IO.SYS") + changeAlertScreen() + updatedBox());
  EXPECT_EQ(drive.read("SENTRAX.OFI"), good);
}

// ---- Space, disks and write protection -----------------------------------

TEST(SentraxSpace, SixtyBytesFreeIsNotEnoughSixtyOneIs) {
  TempDrive drive;
  putAllTargets(drive);
  // The limit lies above 60, not at the 50 bytes the file takes.
  RunResult sixty = runOn(drive, {"C"}, "", {"DOS_DRIVE_C_OPTIONS=free=60"});
  EXPECT_EQ(sixty.exitCode, 0);
  EXPECT_EQ(sixty.out, noSpaceScreen("60", 'C'));
  EXPECT_FALSE(drive.exists("SENTRAX.OFI"));
  // This abort comes after the targets were made normal, and the restore still runs.
  EXPECT_EQ(attributes(drive), kRestored);

  RunResult none = runOn(drive, {"C"}, "", {"DOS_DRIVE_C_OPTIONS=free=0"});
  EXPECT_EQ(none.out, noSpaceScreen("0", 'C'));

  // The refused runs left no data file, so this is again a first run on the same drive.
  RunResult sixtyOne = runOn(drive, {"C"}, "", {"DOS_DRIVE_C_OPTIONS=free=61"});
  EXPECT_EQ(sixtyOne.exitCode, 0);
  EXPECT_EQ(sixtyOne.out, createdBox());
  EXPECT_EQ(drive.read("SENTRAX.OFI").size(), 50u);
}

TEST(SentraxSpace, AFullDiskDuringTheUpdateKeepsTheOldDataFile) {
  TempDrive drive;
  putAllTargets(drive);
  ASSERT_EQ(runOn(drive, {"C"}).exitCode, 0);
  putTarget(drive, "AUTOEXEC.BAT", "PATH C:\\DOS\r\n");
  std::string before = drive.read("SENTRAX.OFI");
  // 20 bytes would be refused on a first run, yet the run gets as far as the question: the space
  // limit applies to creating the file, not to updating it. The 50 bytes then do not fit, and the
  // run stops with an error in place of updatedBox().
  RunResult run = runOn(drive, {"C"}, "Y", {"DOS_DRIVE_C_OPTIONS=free=20"});
  EXPECT_EQ(run.exitCode, 101);
  EXPECT_EQ(run.out, reportLine(" \xae"
                                "CHECKSUM\xaf \xaeSIZE\xaf ",
                                'C', "AUTOEXEC.BAT") +
                         changeAlertScreen() + "Runtime error 101 at 0000:06E1.\r\n");
  // The failed write must neither damage the old records nor leave a partial file beside them,
  // which the next line checks.
  EXPECT_EQ(drive.read("SENTRAX.OFI"), before);
  EXPECT_EQ(strays(drive), std::vector<std::string>{});
  // A stop restores no attribute: all five are still normal.
  EXPECT_EQ(attributes(drive), (std::vector<int>{0, 0, 0, 0, 0}));
}

TEST(SentraxDisks, NoDisketteInDriveA) {
  for (char letter : {'A', 'B'}) {
    // Adding 32 turns the ASCII capital into its small letter. The environment maps no drive, and
    // the "k" answers the request for a diskette.
    RunResult run = runSentrax({std::string(1, static_cast<char>(letter + 32))}, "k", {});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, insertDisketteScreen(letter) + noDiskScreen(letter));
  }
}

TEST(SentraxDisks, AReadOnlyFirstTargetOnAWriteProtectedDisk) {
  TempDrive drive;
  putAllTargets(drive);
  // The read-only bit on the first target is what decides this case. It cannot be cleared on a
  // protected disk, so the run ends with the abort screen and code 0, before anything is read or
  // restored.
  setAttributes(drive, {0x01, 0x20, 0x20, 0x20, 0x20});
  RunResult run = runOn(drive, {"C"}, "", {"DOS_DRIVE_C_OPTIONS=ro"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, noDiskScreen('C'));
  EXPECT_EQ(attributes(drive), (std::vector<int>{0x01, 0x20, 0x20, 0x20, 0x20}));
  EXPECT_FALSE(drive.exists("SENTRAX.OFI"));
}

TEST(SentraxDisks, CreatingOnAWriteProtectedDiskStops) {
  TempDrive drive;
  putAllTargets(drive);
  // No target is marked read-only here, so the same disk lets the run go on until it creates the
  // data file. There it stops with a runtime error, not with noDiskScreen().
  RunResult run = runOn(drive, {"C"}, "", {"DOS_DRIVE_C_OPTIONS=ro"});
  EXPECT_EQ(run.exitCode, 150);
  EXPECT_EQ(run.out, "Runtime error 150 at 0000:06B4.\r\n");
  EXPECT_FALSE(drive.exists("SENTRAX.OFI"));
}

TEST(SentraxDisks, AReadOnlyDataFileStopsTheRunAndStaysWhole) {
  TempDrive drive;
  putAllTargets(drive);
  ASSERT_EQ(runOn(drive, {"C"}).exitCode, 0);
  std::string before = drive.read("SENTRAX.OFI");
  drive.setAttribute("SENTRAX.OFI", 0x01);
  // Nothing has changed on the drive, yet the run stops: a read-only data file is refused before
  // any comparison is reported. The message shows the code with three digits, 005, while the exit
  // code is 5.
  RunResult run = runOn(drive, {"C"});
  EXPECT_EQ(run.exitCode, 5);
  EXPECT_EQ(run.out, "Runtime error 005 at 0000:0719.\r\n");
  EXPECT_EQ(drive.read("SENTRAX.OFI"), before);
  EXPECT_EQ(drive.attribute("SENTRAX.OFI"), 0x01);
  EXPECT_EQ(strays(drive), std::vector<std::string>{});
}

// ---- Attributes -------------------------------------------------------

TEST(SentraxAttributes, EveryCheckRunEndsWithTheFixedValues) {
  struct Case {
    const char* what;
    std::string dataFile;  // "-" for none
    std::vector<std::string> env;
    std::string input;
  };
  const Case cases[] = {
      {"created", "-", {}, ""},
      {"corrupt data file", "", {}, ""},
      {"no space", "-", {"DOS_DRIVE_C_OPTIONS=free=10"}, ""},
      {"changed, no update", std::string(50, '\0'), {}, "n"},
  };
  for (const Case& c : cases) {
    TempDrive drive;
    putAllTargets(drive);
    // Hidden COMMAND.COM, archive bits elsewhere: the restore does not look.
    setAttributes(drive, {0x20, 0x00, 0x02, 0x20, 0x21});
    // "-" stands for no file because an empty string is itself a case, the data file of no bytes
    // that counts as corrupt. The 50 zero bytes are a complete file whose records all differ from
    // the targets.
    if (c.dataFile != "-") drive.write("SENTRAX.OFI", c.dataFile);
    RunResult run = runOn(drive, {"C"}, c.input, c.env);
    EXPECT_EQ(run.exitCode, 0) << c.what;
    EXPECT_EQ(attributes(drive), kRestored) << c.what;
  }
}

TEST(SentraxAttributes, AnUnsupportedDriveStillGetsTheRestore) {
  TempDrive drive;
  putAllTargets(drive);
  setAttributes(drive, {0x20, 0x20, 0x20, 0x20, 0x20});
  // The drive is mapped as E by hand, since runOn() would map C and the restore would find no
  // files.
  RunResult run = runSentrax({"e"}, "", {"DOS_DRIVE_E=" + drive.root().string()});
  EXPECT_EQ(run.out, driveNotSupportedScreen('E'));
  // The targets were not made normal first on this path, so the restore's own work is visible: it
  // sets the first three and leaves the archive bit of the last two.
  EXPECT_EQ(attributes(drive), (std::vector<int>{7, 7, 1, 0x20, 0x20}));
}

TEST(SentraxAttributes, ARestoreAfterANonLetterNamesNoFile) {
  // ".:\IO.SYS" is no drive path: the restore must not reach a host folder
  // of that name in the current directory.
  TempDrive drive;
  putTarget(drive, ".:/IO.SYS", "x");
  putTarget(drive, ".:/COMMAND.COM", "x");
  dostest::RunOptions options;
  options.env = {drive.mapping('C')};
  // Standing in the drive's root, a relative path ".:/IO.SYS" would reach the files just written.
  // That makes a wrong restore show up here.
  options.workingDirectory = drive.root();
  RunResult run = dostest::run("sentrax", {"."}, options);
  EXPECT_EQ(run.out, driveNotSupportedScreen('.'));
  // -1 differs from 0, 1 and 7, the values that clearing or restoring would leave.
  EXPECT_EQ(drive.attribute(".:/IO.SYS"), -1);
  EXPECT_EQ(drive.attribute(".:/COMMAND.COM"), -1);
}

TEST(SentraxAttributes, AttrRunSetsAllFiveToNormal) {
  // The first character of the answer decides, in either case, as it does for the command-line
  // argument.
  for (std::string answer : {"c\r", "C:\r", "cd\r"}) {
    TempDrive drive;
    putAllTargets(drive);
    setAttributes(drive, {0x07, 0x07, 0x01, 0x20, 0x22});
    // "0X" starts the ATTR run just as "0" does, because the first character alone counts.
    RunResult run = runOn(drive, {"0X"}, answer);
    EXPECT_EQ(run.exitCode, 0) << answer;
    // Without a terminal the typed line is echoed to standard output.
    EXPECT_EQ(run.out, attrPromptScreen() + answer.substr(0, answer.size() - 1) + "\r\n" + attrDoneScreen('C'))
        << answer;
    EXPECT_EQ(attributes(drive), (std::vector<int>{0, 0, 0, 0, 0})) << answer;
    EXPECT_FALSE(drive.exists("SENTRAX.OFI"));
    // The next check run puts the fixed values back.
    ASSERT_EQ(runOn(drive, {"c"}).exitCode, 0);
    EXPECT_EQ(attributes(drive), kRestored);
  }
}

TEST(SentraxAttributes, AttrRunWithEnterAloneChangesNothing) {
  TempDrive drive;
  putAllTargets(drive);
  setAttributes(drive, {0x07, 0x07, 0x01, 0x20, 0x20});
  // The typed line is empty, so the drive character is the carriage return itself. It is refused
  // like any other unsupported character and appears in the screen as it is.
  RunResult run = runOn(drive, {"0"}, "\r");
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, attrPromptScreen() + "\r\n" + driveNotSupportedScreen('\r'));
  EXPECT_EQ(attributes(drive), (std::vector<int>{7, 7, 1, 0x20, 0x20}));
}

// The done screen only where all five were made normal.
TEST(SentraxAttributes, AttrRunThatChangesNothingSaysSo) {
  // The input is read twice: the line "a" up to the carriage return, then "k" as the key for the
  // diskette request.
  RunResult empty = runSentrax({"0"}, "a\rk", {});
  EXPECT_EQ(empty.exitCode, 0);
  EXPECT_EQ(empty.out, attrPromptScreen() + "a\r\n" + insertDisketteScreen('A') + noDiskScreen('A'));

  TempDrive drive;
  putAllTargets(drive);
  setAttributes(drive, {0x07, 0x07, 0x01, 0x20, 0x20});
  // Clearing fails on the first target, so the run must print the abort screen and not
  // attrDoneScreen(), and leave all five as they were.
  RunResult protectedDisk = runOn(drive, {"0"}, "c\r", {"DOS_DRIVE_C_OPTIONS=ro"});
  EXPECT_EQ(protectedDisk.exitCode, 0);
  EXPECT_EQ(protectedDisk.out, attrPromptScreen() + "c\r\n" + noDiskScreen('C'));
  EXPECT_EQ(attributes(drive), (std::vector<int>{7, 7, 1, 0x20, 0x20}));
}

// What the drive's owner sees, root or not: a check run makes three files
// read-only (without write permission), and later runs and the ATTR run
// still change their attributes.
TEST(SentraxAttributes, TheOwnerRunsItAgainAndAgain) {
  TempDrive drive;
  putAllTargets(drive);
  EXPECT_EQ(runOn(drive, {"C"}).out, createdBox());
  // The read-only attribute also shows as a missing write permission on the host file, which is
  // what could block a later run by the owner.
  EXPECT_EQ(fs::status(drive.path("IO.SYS")).permissions() & fs::perms::owner_write, fs::perms::none);
  // Two rounds, because the second starts from files that a run has already had to make writable
  // and read-only again.
  for (int again = 0; again < 2; ++again) {
    RunResult run = runOn(drive, {"C"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, unchangedBox());
    EXPECT_EQ(attributes(drive), kRestored);
  }
  RunResult attr = runOn(drive, {"0"}, "c\r");
  EXPECT_EQ(attr.out, attrPromptScreen() + "c\r\n" + attrDoneScreen('C'));
  EXPECT_EQ(attributes(drive), (std::vector<int>{0, 0, 0, 0, 0}));
  for (const char* name : kTargets) {
    EXPECT_NE(fs::status(drive.path(name)).permissions() & fs::perms::owner_write, fs::perms::none) << name;
  }
}

// ---- Ctrl-Break ---------------------------------------------------------

TEST(SentraxBreak, EndOfInputAtAKeyWaitEndsWith255) {
  TempDrive drive;
  putAllTargets(drive);
  ASSERT_EQ(runOn(drive, {"C"}).exitCode, 0);
  // One byte changed, with the same length and stamp, so CHECKSUM is the one field reported: the
  // sum goes from 288 to 295.
  putTarget(drive, "IO.SYS", "abd");
  std::string before = drive.read("SENTRAX.OFI");
  // The input is empty, so it ends at the question. That counts as a break and not as a no: exit
  // code 255 and "^C" where an answer would give 0.
  RunResult run = runOn(drive, {"C"});
  EXPECT_EQ(run.exitCode, 255);
  EXPECT_EQ(run.out, reportLine(" \xae"
                                "CHECKSUM\xaf  ",
                                'C', "IO.SYS") +
                         changeAlertScreen() + "^C\r\n");
  EXPECT_EQ(drive.read("SENTRAX.OFI"), before);
  // Ended before the restore.
  EXPECT_EQ(attributes(drive), (std::vector<int>{0, 0, 0, 0, 0}));

  // The wait for a diskette ends in the same way, before the drive is looked at.
  RunResult diskette = runSentrax({"A"}, "", {});
  EXPECT_EQ(diskette.exitCode, 255);
  EXPECT_EQ(diskette.out, insertDisketteScreen('A') + "^C\r\n");
}
