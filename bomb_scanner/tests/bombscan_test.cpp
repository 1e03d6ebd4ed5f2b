// BOMBSCAN run the way a user runs it: real files on a temporary drive C:,
// the whole output compared byte for byte.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "harness.h"

namespace {

const std::string kNotes =
    "Note that some machine code will print as ASCII characters and\r\n"
    "appear as gibberish....other ASCII strings in the program will\r\n"
    "be readable. Most programs have the code first, followed by data.\r\n";

const std::string kRomWarning =
    "\a\r\n****WARNING****\r\nThis program uses the ROM BIOS routines for direct disk access.\r\n"
    "This program COULD format a disk or write to certain sectors without\r\n"
    "updating the directory or File Allocation Table.\r\n"
    "DO NOT RUN this program until checked by an expert, unless you\r\n"
    "are familiar with the author or company.\r\n";
const std::string kAbsWarning =
    "\a\r\n****WARNING****\r\nThis program writes to absolute sectors.\r\n"
    "The possibility exists to overwrite important data!\r\n";
const std::string kFormatWarning =
    "\a\r\n****WARNING*****\r\nThis program FORMATS a disk!\r\n"
    "All data on the disk could be lost!\r\n";

std::string banner(const std::string& shownName, int64_t size) {
  return "CHECKING FOR BOMBS AND ASCII CHARACTERS IN FILE " + shownName + ".\r\n\r\n" + kNotes + "\r\nCHECKING " +
         std::to_string(size) + " BYTES\r\n\r\n";
}
std::string headerLine(uint32_t headerSize) {
  return "EXE file...skipping header of " + std::to_string(headerSize) + " bytes.\r\n";
}
std::string summary(int64_t size) {
  return "\r\n\r\n<END OF FILE>  " + std::to_string(size) + " Bytes in file were read.\r\n";
}

// A whole run: banner, size line, header line (EXE only), listing,
// warnings, summary.
std::string expectedRun(const std::string& shownName, const std::string& bytes, const std::string& header,
                        const std::string& listing, const std::string& warnings) {
  return banner(shownName, static_cast<int64_t>(bytes.size())) + header + listing + warnings +
         summary(static_cast<int64_t>(bytes.size()));
}

// Runs bombscan with the drive's root as the working directory (so C: is
// current and relative names work).
dostest::RunResult scan(const dostest::TempDrive& drive, const std::vector<std::string>& args,
                        const std::vector<std::string>& env = {}) {
  dostest::RunOptions options;
  options.env = env;
  options.env.push_back(drive.mapping('C'));
  options.workingDirectory = drive.root();
  return dostest::run("bombscan", args, options);
}

// The EXE header word at offset 8 (paragraphs), set in a copy of `bytes`.
std::string withHeaderWord(std::string bytes, uint16_t paragraphs) {
  bytes[8] = static_cast<char>(paragraphs & 0xFF);
  bytes[9] = static_cast<char>(paragraphs >> 8);
  return bytes;
}

TEST(BombscanCommandLine, NoArgumentGivesTheUsageLineWithoutLineEnd) {
  dostest::TempDrive drive;
  auto r = scan(drive, {});
  EXPECT_EQ(r.out, "Please enter filename on command line.");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitCode, 0);
}

TEST(BombscanCommandLine, AFileThatCannotBeOpenedIsNamedAsTyped) {
  dostest::TempDrive drive;
  drive.mkdir("SUBDIR");
  for (const std::string name : {"nosuch.exe", "nodir\\x.com", "subdir"}) {
    auto r = scan(drive, {name});
    EXPECT_EQ(r.out, "Can't Find File " + name + "\r\n") << name;
    EXPECT_EQ(r.exitCode, 0) << name;
  }
}

TEST(BombscanCommandLine, OnlyTheFirstWordCounts) {
  dostest::TempDrive drive;
  drive.write("PROG.COM", "\x01Hello\x01");
  auto one = scan(drive, {"prog.com"});
  auto three = scan(drive, {"prog.com", "other.exe", "/x"});
  EXPECT_EQ(one.out, expectedRun("PROG.COM", "\x01Hello\x01", "", "\r\nHello", ""));
  EXPECT_EQ(three.out, one.out);
  EXPECT_EQ(three.exitCode, 0);
}

TEST(BombscanCommandLine, NineteenWordsAreRefusedBeforeAnythingElse) {
  dostest::TempDrive drive;
  drive.write("PROG.COM", "Hello");
  std::vector<std::string> words{"prog.com"};
  for (int i = 1; i < 18; ++i) words.push_back("w" + std::to_string(i));
  auto eighteen = scan(drive, words);
  EXPECT_EQ(eighteen.exitCode, 0);
  EXPECT_EQ(eighteen.out, expectedRun("PROG.COM", "Hello", "", "\r\nHello", ""));

  words.push_back("w18");
  auto nineteen = scan(drive, words);
  EXPECT_EQ(nineteen.exitCode, 130);
  EXPECT_EQ(nineteen.out, "");
  EXPECT_EQ(nineteen.err, "\r\nTOO MANY ARGS");

  words[0] = "nosuch.com";
  EXPECT_EQ(scan(drive, words).err, "\r\nTOO MANY ARGS");
}

TEST(BombscanExeNames, UpperCasedAndTestedOnTheirLastThreeLetters) {
  dostest::TempDrive drive;
  // Text in the first bytes shows only when no header is skipped; the
  // header word (offset 8) is 1, so an EXE file skips 16 bytes.
  std::string bytes = withHeaderWord(std::string("HEADTEXT") + std::string(8, '\x01') + "BODY!", 1);
  struct Case {
    std::string name, shown;
    bool exe;
  };
  const Case cases[] = {
      {"test.exe", "TEST.EXE", true}, {"testexe", "TESTEXE", true}, {"Prog.ExE", "PROG.EXE", true},
      {"prog.ex", "PROG.EX", false},  {"ex", "EX", false},          {"exe.com", "EXE.COM", false},
  };
  for (const auto& c : cases) {
    drive.write(c.shown, bytes);
    auto r = scan(drive, {c.name});
    std::string expected = c.exe ? expectedRun(c.shown, bytes, headerLine(16), "\r\nBODY!", "")
                                 : expectedRun(c.shown, bytes, "", "\r\nHEADTEXT\r\nBODY!", "");
    EXPECT_EQ(r.out, expected) << c.name;
  }
}

TEST(BombscanFiles, EmptyFile) {
  dostest::TempDrive drive;
  drive.write("EMPTY.COM", "");
  drive.write("EMPTY.EXE", "");
  EXPECT_EQ(scan(drive, {"empty.com"}).out, expectedRun("EMPTY.COM", "", "", "", ""));
  EXPECT_EQ(scan(drive, {"empty.exe"}).out, expectedRun("EMPTY.EXE", "", headerLine(0), "", ""));
}

TEST(BombscanFiles, AccentedNamesAreFoundThroughDosUpperCase) {
  // Ä.EXE finds the host file ä.exe, in a UTF-8 locale and in the C locale.
  dostest::TempDrive drive;
  std::string bytes = withHeaderWord(std::string(16, '\x01') + "BODY!", 1);
  drive.write("\xc3\xa4.exe", bytes);
  for (const char* locale : {"LC_ALL=C.UTF-8", "LC_ALL=C"}) {
    auto r = scan(drive, {"\xc3\x84.EXE"}, {locale});
    EXPECT_NE(r.out.find(summary(static_cast<int64_t>(bytes.size()))), std::string::npos) << locale << r.out;
    EXPECT_NE(r.out.find(headerLine(16) + "\r\nBODY!"), std::string::npos) << locale;
  }
}

TEST(BombscanFiles, DeviceNamesScanNothing) {
  // NUL is a device in every directory: it reads as an empty file, even
  // where the host holds a file of that name (with code a scan would warn
  // of), and nothing is made on the drive.
  dostest::TempDrive drive;
  drive.write("nul.exe", "\xcd\x13\xcd\x26");
  for (const char* name : {"NUL", "nul.exe", "C:\\NUL"}) {
    std::string shown = name;
    for (char& ch : shown) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    bool exe = shown.ends_with("EXE");
    EXPECT_EQ(scan(drive, {name}).out, expectedRun(shown, "", exe ? headerLine(0) : "", "", "")) << name;
  }
  EXPECT_EQ(scan(drive, {"PRN"}).out, expectedRun("PRN", "", "", "", ""));
  EXPECT_EQ(scan(drive, {"C:\\NODIR\\NUL"}).out, "Can't Find File C:\\NODIR\\NUL\r\n");
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(drive.root())) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"nul.exe"});
}

TEST(BombscanFiles, ShortExeFilesReadTheHeaderWordAsFarAsItGoes) {
  dostest::TempDrive drive;
  // Eight bytes: no header word at all, the scan starts at 0.
  drive.write("EIGHT.EXE", "ABCDEFGH");
  EXPECT_EQ(scan(drive, {"eight.exe"}).out, expectedRun("EIGHT.EXE", "ABCDEFGH", headerLine(0), "\r\nABCDEFGH", ""));
  // Nine bytes: the ninth is the low byte of the word, its high byte is 0.
  drive.write("NINE.EXE", "ABCDEFGH\x01");
  EXPECT_EQ(scan(drive, {"nine.exe"}).out, expectedRun("NINE.EXE", "ABCDEFGH\x01", headerLine(16), "", ""));
}

TEST(BombscanFiles, HeaderAtOrPastTheEndExaminesNothing) {
  dostest::TempDrive drive;
  std::string bytes = std::string(10, 'A') + "\xcd\x13" + std::string(20, 'B');  // 32 bytes
  for (uint16_t paragraphs : {2, 3, 0xFFFF}) {
    std::string file = withHeaderWord(bytes, paragraphs);
    drive.write("HDR.EXE", file);
    EXPECT_EQ(scan(drive, {"hdr.exe"}).out, expectedRun("HDR.EXE", file, headerLine(paragraphs * 16u), "", ""))
        << paragraphs;
  }
}

TEST(BombscanFiles, LargeHeaderIsPrintedInFullAndSkipped) {
  dostest::TempDrive drive;
  std::string bytes(65536 + 100, '\x01');
  bytes.replace(100, 11, "IN HEADER\xcd\x26");
  bytes.replace(65536, 6,
                "\xcd\x13"
                "BODY");
  bytes = withHeaderWord(bytes, 4096);
  drive.write("BIG.EXE", bytes);
  EXPECT_EQ(scan(drive, {"big.exe"}).out, expectedRun("BIG.EXE", bytes, headerLine(65536), "\r\nBODY", kRomWarning));
}

TEST(BombscanFiles, SizeCountsTheHeaderAndTheScanSeesOnlyTheRest) {
  dostest::TempDrive drive;
  // A 1000-byte file with a 512-byte header: text and patterns in the
  // header, and patterns whose first bytes lie in it, are not seen.
  std::string bytes(1000, '\x01');
  bytes.replace(16, 24, "Header text INT 26h:\xcd\x26\x90\x90");
  bytes.replace(509, 7, "\xb4\x05\xcd\x13\xcd\x26\x90");  // B4 05 CD | 13 CD 26 90
  bytes.replace(600, 11, "Body text\r\n");
  bytes = withHeaderWord(bytes, 32);
  drive.write("MIX.EXE", bytes);
  EXPECT_EQ(scan(drive, {"mix.exe"}).out,
            expectedRun("MIX.EXE", bytes, headerLine(512), "\r\nBody text\r\n", kAbsWarning));
}

TEST(BombscanDetector, WarningsComeOnceInTheirFixedOrder) {
  dostest::TempDrive drive;
  struct Case {
    const char* what;
    std::string bytes;
    std::string warnings;
  };
  std::string many;
  for (int i = 0; i < 300; ++i) many += "\xcd\x13\x90";
  const Case cases[] = {
      {"INT 13h as the last two bytes", "\x90\x90\xcd\x13", kRomWarning},
      {"INT 13h as the first two bytes", "\xcd\x13\x90", kRomWarning},
      {"hundreds of INT 13h", many, kRomWarning},
      {"format by AH", "\xb4\x05\xcd\x13", kRomWarning + kFormatWarning},
      {"format by AX", std::string("\xb8\x00\x05\xcd\x13", 5), kRomWarning + kFormatWarning},
      {"AX = 0005h is no format", std::string("\xb8\x05\x00\xcd\x13", 5), kRomWarning},
      {"a byte between load and interrupt", "\xb4\x05\x90\xcd\x13", kRomWarning},
      {"CD CD 13", "\xcd\xcd\x13", kRomWarning},
      {"INT 25h raises nothing", "\xcd\x25\xcd\x25", ""},
      {"INT 26h early, format late", "\xcd\x26" + std::string(5000, '\x90') + "\xb4\x05\xcd\x13",
       kRomWarning + kAbsWarning + kFormatWarning},
  };
  for (const auto& c : cases) {
    drive.write("T.COM", c.bytes);
    EXPECT_EQ(scan(drive, {"t.com"}).out, expectedRun("T.COM", c.bytes, "", "", c.warnings)) << c.what;
  }
}

TEST(BombscanListing, RunsLineEndsTabsCtrlZAndHighBytesAroundWarnings) {
  dostest::TempDrive drive;
  const std::string nul(1, '\0');
  // A run that reaches the last byte, before a warning: the warning's
  // bell and line end put its banner on a fresh line.
  std::string bytes =
      "\x90"
      "ab\tcdef\x1a"
      "ABC" +
      nul + "Hello\r\n\r\nHi\r\nWorld\r\n" +
      "XY\x80"
      "Z\xcd\x26" +
      "\xe9"
      "Last words";
  drive.write("L.COM", bytes);
  EXPECT_EQ(scan(drive, {"l.com"}).out,
            expectedRun("L.COM", bytes, "", "\r\ncdef\r\nABC\r\nHello\r\nWorld\r\nLast words", kAbsWarning));
}

// A small model of the scan, written straight from the rules, one offset
// at a time: the window is read back from the file's bytes (0 before the
// start offset), the listing and the detector look at it, and nothing is
// carried between offsets but the two listing flags and the three
// detector flags.
std::string modelRun(const std::string& shownName, const std::string& bytes, bool exe) {
  int64_t size = static_cast<int64_t>(bytes.size());
  int64_t start = 0;
  std::string header;
  if (exe) {
    unsigned low = size > 8 ? static_cast<uint8_t>(bytes[8]) : 0;
    unsigned high = size > 9 ? static_cast<uint8_t>(bytes[9]) : 0;
    start = (high * 256 + low) * 16;
    header = headerLine(static_cast<uint32_t>(start));
  }
  auto at = [&](int64_t q) -> unsigned { return q >= start ? static_cast<uint8_t>(bytes[q]) : 0; };
  auto printable = [](unsigned b) { return b >= 32 && b <= 126; };
  auto lineEnd = [](unsigned b) { return b == 13 || b == 10 || b == 0; };
  bool inRun = false, lineEnded = false, rom = false, abs = false, format = false;
  std::string listing;
  for (int64_t p = start; p < size; ++p) {
    unsigned c = at(p), p1 = at(p - 1), p2 = at(p - 2), p3 = at(p - 3), p4 = at(p - 4);
    if ((printable(c) || lineEnd(c)) && printable(p1) && printable(p2) && printable(p3)) {
      if (!inRun) {
        if (!lineEnded) listing += "\r\n";
        listing += {static_cast<char>(p3), static_cast<char>(p2), static_cast<char>(p1)};
        inRun = true;
      }
      lineEnded = lineEnd(c);
      listing += lineEnded ? std::string("\r\n") : std::string(1, static_cast<char>(c));
    } else {
      inRun = false;
    }
    rom = rom || (p1 == 0xCD && c == 0x13);
    format = format || (p3 == 0xB4 && p2 == 0x05 && p1 == 0xCD && c == 0x13) ||
             (p4 == 0xB8 && p2 == 0x05 && p1 == 0xCD && c == 0x13);
    abs = abs || (p1 == 0xCD && c == 0x26);
  }
  std::string warnings = (rom ? kRomWarning : "") + (abs ? kAbsWarning : "") + (format ? kFormatWarning : "");
  return expectedRun(shownName, bytes, header, listing, warnings);
}

// About `size` bytes of random stretches: random bytes, words and
// sentences, line ends, NULs, tabs, Ctrl-Z, short runs, pattern bytes and
// long stretches of NULs that cross the program's read blocks.
std::string mixedBytes(size_t size, uint32_t seed, bool withPatterns) {
  std::mt19937 random(seed);
  const std::string pieces[] = {
      "Hello, world", "\r\n", std::string(1, '\0'), "\t",      "\x1a", "ab", "abc", "The quick brown fox", "\n",
      "\r",           "x",    "\x7f\xff",           "\xe9\x80"};
  const std::string patterns[] = {"\xb4\x05", "\xcd\x13", "\xcd\x26", "\xb8", "\x05", "\xcd"};
  std::string bytes;
  while (bytes.size() < size) {
    switch (random() % 8) {
      case 0:
      case 1:
        for (int n = random() % 3000; n > 0; --n) bytes += static_cast<char>(random());
        break;
      case 2: bytes += std::string(random() % 150000, '\0'); break;
      case 3:
        if (withPatterns) bytes += patterns[random() % std::size(patterns)];
        break;
      default:
        for (int n = random() % 50; n > 0; --n) bytes += pieces[random() % std::size(pieces)];
    }
  }
  if (!withPatterns) {
    for (char& b : bytes) {
      if (b == '\xcd') b = '\xce';
    }
  }
  return bytes;
}

TEST(BombscanModel, LargeMixedFilesGiveWhatTheModelGives) {
  dostest::TempDrive drive;
  struct Case {
    std::string name;
    bool exe, patterns;
    uint16_t paragraphs;
    uint32_t seed;
  };
  const Case cases[] = {
      {"MIXED.COM", false, true, 0, 1},
      {"QUIET.COM", false, false, 0, 2},
      {"MIXED.EXE", true, true, 0x0123, 3},
  };
  for (const auto& c : cases) {
    std::string bytes = mixedBytes(3 << 20, c.seed, c.patterns);
    if (c.exe) bytes = withHeaderWord(bytes, c.paragraphs);
    drive.write(c.name, bytes);
    std::string expected = modelRun(c.name, bytes, c.exe);
    auto r = scan(drive, {c.name});
    EXPECT_EQ(r.exitCode, 0) << c.name;
    EXPECT_TRUE(r.out == expected)
        << c.name << ": output differs from the model, first at byte "
        << std::mismatch(r.out.begin(), r.out.end(), expected.begin(), expected.end()).first - r.out.begin();
  }
}

// Sysfs files report a size of a page. One holds a few bytes: the block
// read comes up short. Another refuses every read: each offset is tried on
// its own and fails. Either way the offsets that cannot be read count as
// bytes that are neither text nor pattern bytes, and the scan goes on to
// the size reported.
TEST(BombscanFiles, OffsetsThatCannotBeReadCountAsNoText) {
  struct Case {
    std::string host, shown;
  };
  const Case cases[] = {
      {"/sys/devices/system/cpu/online", "/SYS/DEVICES/SYSTEM/CPU/ONLINE"},
      {"/sys/class/net/lo/speed", "/SYS/CLASS/NET/LO/SPEED"},
  };
  dostest::TempDrive drive;
  for (const auto& c : cases) {
    // What the file gives up to its end or its first failing read.
    std::string content;
    int fd = ::open(c.host.c_str(), O_RDONLY);
    char piece[4096];
    for (ssize_t n; fd >= 0 && (n = ::read(fd, piece, sizeof piece)) > 0;)
      content.append(piece, static_cast<size_t>(n));
    if (fd >= 0) close(fd);
    struct stat st;
    if (stat(c.host.c_str(), &st) != 0 || st.st_size <= static_cast<off_t>(content.size())) {
      std::cout << "[ SKIPPED  ] " << c.host << " does not report more bytes than it gives here\n";
      continue;
    }
    std::string seen = content + std::string(static_cast<size_t>(st.st_size) - content.size(), '\xff');
    auto r = scan(drive, {c.host});
    EXPECT_EQ(r.exitCode, 0) << c.host;
    EXPECT_EQ(r.out, modelRun(c.shown, seen, false)) << c.host;
  }
}

TEST(BombscanFiles, FileOfTwoGiBOrMoreIsScannedWholeAndItsSizeShown) {
  dostest::TempDrive drive;
  // A sparse file: holes read as NULs, a few real bytes near its end.
  const int64_t size = (int64_t{2} << 30) + 4096 + 37;
  const std::string tail = "\x01Near the end\r\n\xcd\x26";
  {
    int fd = ::open(drive.path("DISK.IMG").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, size), 0);
    ASSERT_EQ(pwrite(fd, tail.data(), tail.size(), size - 100), static_cast<ssize_t>(tail.size()));
    close(fd);
  }
  auto r = scan(drive, {"disk.img"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, banner("DISK.IMG", size) + "\r\nNear the end\r\n" + kAbsWarning + summary(size));
}

// Runs a bash command line in the drive's root with bombscan's path in
// $BOMBSCAN.
dostest::RunResult shell(const dostest::TempDrive& drive, const std::string& command) {
  dostest::RunOptions options;
  options.env = {drive.mapping('C'), "BOMBSCAN=" + dostest::binPath("bombscan")};
  options.workingDirectory = drive.root();
  return dostest::run("/bin/bash", {"-c", command}, options);
}

TEST(BombscanOutput, AClosedPipeOrAFullDiskEndsTheRunQuietly) {
  dostest::TempDrive drive;
  std::string bytes;
  for (int i = 0; i < 200000; ++i) bytes += "Some text " + std::to_string(i) + "\r\n";
  drive.write("TEXT.COM", bytes);

  auto piped = shell(drive, "\"$BOMBSCAN\" text.com | head -c 100 >/dev/null; echo ${PIPESTATUS[0]}");
  EXPECT_EQ(piped.err, "");
  EXPECT_EQ(piped.out, std::to_string(128 + SIGPIPE) + "\n");

  auto full = shell(drive, "\"$BOMBSCAN\" text.com >/dev/full; echo $?");
  EXPECT_EQ(full.err, "");
  EXPECT_EQ(full.out, "1\n");
}

// Ctrl-C in the middle of a long scan (a large sparse disk image, all
// NULs) ends the program the system's way, and the lines it wrote before
// are in the output.
TEST(BombscanOutput, CtrlCKeepsWhatWasWritten) {
  dostest::TempDrive drive;
  const int64_t size = int64_t{64} << 30;
  {
    int fd = ::open(drive.path("DISK.IMG").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, size), 0);
    close(fd);
  }
  auto r = shell(drive, "set -m; \"$BOMBSCAN\" disk.img > out.txt & sleep 0.3; kill -INT $!; wait $!; echo $?");
  EXPECT_EQ(r.out, std::to_string(128 + SIGINT) + "\n");
  EXPECT_EQ(drive.read("out.txt"), banner("DISK.IMG", size));
}

}  // namespace
