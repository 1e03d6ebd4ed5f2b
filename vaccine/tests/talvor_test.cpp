// TALVOR run the way a user runs it: on a temporary drive C:, without a
// terminal (its console lines read from standard output), and its help page
// on a pseudo-terminal.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "pty_screen.h"
#include "status_record.h"

namespace {

namespace fs = std::filesystem;

// 1988-05-06 14:30:10 UTC, and the same packed the DOS way.
constexpr int64_t kStamp = 578932210;
constexpr uint16_t kStampTime = 14 << 11 | 30 << 5 | 5;
constexpr uint16_t kStampDate = 8 << 9 | 5 << 5 | 6;
// 1989-12-24 11:05:00 UTC.
constexpr int64_t kOtherStamp = 630500700;

const std::string kVersion = "TALVOR Version 1.2\r\n";
const std::string kDanger = "Danger-------------Possible VIRUS!!!!!!!!!!!!!\r\n";

std::string bytes(size_t count, unsigned seed) {
  std::string text(count, '\0');
  for (size_t k = 0; k < count; ++k) text[k] = static_cast<char>((k * 131 + seed * 7 + k / 251) & 0xFF);
  return text;
}

uint32_t littleEndian(const std::string& text, size_t offset, size_t count) {
  uint32_t value = 0;
  for (size_t k = count; k-- > 0;) value = value << 8 | static_cast<uint8_t>(text[offset + k]);
  return value;
}

std::string dots(size_t count) { return "Setting up comparison data" + std::string(count, '.') + "\r\n"; }

class Talvor : public ::testing::Test {
 protected:
  dostest::TempDrive drive;

  dostest::RunResult talvor(const std::vector<std::string>& args, const std::string& from = "",
                            std::vector<std::string> env = {}) {
    dostest::RunOptions options;
    env.push_back(drive.mapping('C'));
    options.env = env;
    options.workingDirectory = from.empty() ? drive.root() : drive.path(from);
    return dostest::run(dostest::binPath("talvor"), args, options);
  }

  void putFile(const std::string& name, const std::string& content, int64_t stamp = kStamp) {
    drive.write(name, content);
    drive.setMtime(name, stamp);
  }

  // The IBM set: a kernel file of 0 bytes, a BIOS interface file of 4096
  // and a command interpreter of 4097.
  void putIbmFiles() {
    putFile("IBMDOS.COM", "");
    putFile("IBMBIO.COM", bytes(4096, 1));
    putFile("COMMAND.COM", bytes(4097, 2));
  }
  void putMsFiles() {
    putFile("MSDOS.SYS", bytes(5000, 3));
    putFile("IO.SYS", bytes(9000, 4));
    putFile("COMMAND.COM", bytes(25307, 5));
  }

  // Installs and gives the comparison directory's name from its line.
  std::string install(const std::string& from = "") {
    dostest::RunResult result = talvor({"I"}, from);
    EXPECT_EQ(result.exitCode, 0) << result.out;
    std::smatch match;
    static const std::regex kCreating("^Creating subdirectory ([A-Z]+)\r\n");
    if (!std::regex_search(result.out, match, kCreating)) {
      ADD_FAILURE() << "no directory line in: " << result.out;
      return "";
    }
    return match[1];
  }

  std::string status() const { return drive.read("TALVOR"); }
  // The name of the stored copy of entry i (0 to 2), from the status file.
  std::string copyName(size_t entry) const {
    std::string record = status().substr(entry * 43, 43);
    return record.substr(31, static_cast<uint8_t>(record[30]));
  }
  std::string copyPath(const std::string& directory, size_t entry) const { return directory + "\\" + copyName(entry); }
  std::string hostCopy(const std::string& directory, size_t entry) const { return directory + "/" + copyName(entry); }
  // Replaces the name field of record `index` (0 to 3) by `name`, scrambled
  // with `constant` (0 for none).
  void tamperName(size_t index, const std::string& name, uint8_t constant) {
    std::string file = status();
    file[index * 43 + 30] = static_cast<char>(name.size());
    for (size_t k = 0; k < name.size(); ++k) file[index * 43 + 31 + k] = static_cast<char>(name[k] ^ constant);
    drive.write("TALVOR", file);
  }
  uint8_t scrambleConstant(const std::string& directory) const {
    return static_cast<uint8_t>(status()[3 * 43 + 31] ^ directory[0]);
  }
  std::string checkLines(const std::string& name, const std::string& findings = "") const {
    if (findings.empty()) return "Checking " + name + "\r\nNo problems with " + name + "\r\n";
    return "Checking " + name + "\r\n" + findings + "\a\a\a\a\aProblem with " + name + "\r\n" + kDanger;
  }
  // The files in the root besides the system files and the status file: an
  // install leaves no file it wrote on the way.
  std::vector<std::string> strays() const {
    std::vector<std::string> names = drive.files();
    std::erase_if(names, [](const std::string& name) {
      for (const char* known : {"IBMDOS.COM", "IBMBIO.COM", "MSDOS.SYS", "IO.SYS", "COMMAND.COM", "TALVOR"}) {
        if (name == known) return true;
      }
      return false;
    });
    return names;
  }
  // The directories in the root, in order.
  std::vector<std::string> directories() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(drive.root()))
      if (entry.is_directory()) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string cleanCheck() const {
    return kVersion + checkLines("IBMDOS.COM") + checkLines("IBMBIO.COM") + checkLines("COMMAND.COM");
  }
};

// ---- Command line and system file names ---------------------------------

const char* const kHelpLines[] = {
    "This program will give you some protection against the",
    "recent crop of so-called \"virus\" programs. The program",
    "has only two modes of operation INSTALL and CHECK. To",
    "install the program, copy it to the root directory of",
    "your hard disk.  Run it by typing TALVOR I.  It will",
    "record certain information that it needs to check for",
    "viruses. From now on just type TALVOR C to verify that",
    "operating system files are OK.  You should add the line",
    "TALVOR C to your AUTOEXEC.BAT file.",
};

TEST_F(Talvor, HelpPageWithoutATerminalShowsTheScreenRows) {
  dostest::RunResult result = talvor({});
  EXPECT_EQ(result.exitCode, 0);
  // The rows of screen memory come at the end of the run; the cursor's move
  // to row 23 is all that goes before them, as line ends.
  std::string rows = "\r\n\r\n";
  for (const char* line : kHelpLines) rows += std::string(9, ' ') + line + "\r\n";
  ASSERT_GE(result.out.size(), rows.size());
  EXPECT_EQ(result.out.substr(result.out.size() - rows.size()), rows);
  const std::string before = result.out.substr(0, result.out.size() - rows.size());
  EXPECT_EQ(before.find_first_not_of("\r\n"), std::string::npos) << before;
  EXPECT_FALSE(drive.exists("TALVOR"));
}

class HelpPage : public ::testing::TestWithParam<const char*> {};

TEST_P(HelpPage, NineLinesOnABlueScreenCursorOnRow23) {
  dostest::TempDrive drive;
  dostest::PtyOptions options;
  options.env = {drive.mapping('C'), std::string("DOS_MACHINE=") + GetParam()};
  options.workingDirectory = drive.root();
  dostest::PtyScreen tty("talvor", {}, options);
  ASSERT_TRUE(tty.waitForExit());
  EXPECT_EQ(tty.exitCode(), 0);

  // The shell's prompt goes on a line of its own below the page: the
  // page's first row went up into the terminal's scrollback.
  for (int row = 0; row < 25; ++row) {
    SCOPED_TRACE(row);
    if (row >= 1 && row <= 9)
      EXPECT_EQ(tty.row(row), std::string(9, ' ') + kHelpLines[row - 1]);
    else
      EXPECT_EQ(tty.row(row), "");
  }
  if (std::string(GetParam()) != "mda") {
    for (int row : {0, 1, 9, 23})
      for (int column : {0, 9, 40, 79}) EXPECT_EQ(tty.cell(row, column).attribute(), 0x1F) << row << "," << column;
  }
  EXPECT_EQ(tty.cell(24, 0).attribute(), 0x07);
  EXPECT_EQ(tty.cursor(), (dostest::CursorPosition{24, 0}));
  EXPECT_TRUE(tty.modesRestored());
}

INSTANTIATE_TEST_SUITE_P(Machines, HelpPage, ::testing::Values("vga", "cga", "mda"),
                         [](const auto& info) { return std::string(info.param); });

TEST_F(Talvor, ForeignModeLetterWritesNothing) {
  putIbmFiles();
  for (const char* arg : {"x", "Zebra", "1"}) {
    dostest::RunResult result = talvor({arg, "I"});
    EXPECT_EQ(result.exitCode, 0) << arg;
    EXPECT_EQ(result.out, "") << arg;
  }
  EXPECT_FALSE(drive.exists("TALVOR"));
}

TEST_F(Talvor, WithoutKernelFileEveryModeSaysSo) {
  putFile("IBMBIO.COM", "x");
  putFile("COMMAND.COM", "x");
  for (const char* arg : {"I", "c", "x"}) {
    dostest::RunResult result = talvor({arg});
    EXPECT_EQ(result.exitCode, 0) << arg;
    EXPECT_EQ(result.out, "Could not find IBMDOS.COM or MSDOS.SYS at the root.\r\n") << arg;
  }
  EXPECT_FALSE(drive.exists("TALVOR"));
}

struct NameSet {
  bool ibm, ms;
  const char* kernel;
  const char* bios;
};
class TalvorNames : public Talvor, public ::testing::WithParamInterface<NameSet> {};

TEST_P(TalvorNames, FollowTheKernelFileFound) {
  const NameSet& c = GetParam();
  if (c.ibm) putIbmFiles();
  if (c.ms) putMsFiles();
  // Hidden, system and read-only files are found all the same.
  drive.setAttribute(c.kernel, 0x07);
  install();
  dostest::RunResult result = talvor({"check"});
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out, kVersion + checkLines(c.kernel) + checkLines(c.bios) + checkLines("COMMAND.COM"));
}

INSTANTIATE_TEST_SUITE_P(Sets, TalvorNames,
                         ::testing::Values(NameSet{true, false, "IBMDOS.COM", "IBMBIO.COM"},
                                           NameSet{false, true, "MSDOS.SYS", "IO.SYS"},
                                           NameSet{true, true, "IBMDOS.COM", "IBMBIO.COM"}));

// ---- Install ---------------------------------------------------------------

TEST_F(Talvor, InstallWritesTheStatusFileAndTheCopies) {
  putIbmFiles();
  drive.setAttribute("IBMBIO.COM", 0x27);
  dostest::RunResult result = talvor({"install"});
  ASSERT_EQ(result.exitCode, 0) << result.out;
  std::smatch match;
  ASSERT_TRUE(std::regex_match(result.out, match, std::regex("Creating subdirectory ([A-Y]{7})\r\n([^]*)")));
  const std::string directory = match[1];
  // One dot per read: 0 bytes, 4096 bytes and 4097 bytes.
  EXPECT_EQ(match[2].str(), kVersion + dots(1) + dots(2) + dots(3));

  const std::string file = status();
  ASSERT_EQ(file.size(), 172u);
  EXPECT_EQ(drive.attribute("TALVOR"), 0);
  const char* names[] = {"IBMDOS.COM", "IBMBIO.COM", "COMMAND.COM"};
  const uint8_t attributes[] = {0x20, 0x27, 0x20};
  const uint32_t sizes[] = {0, 4096, 4097};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(names[i]);
    const std::string record = file.substr(i * 43, 43);
    EXPECT_EQ(record.substr(0, 21), std::string(21, '\0'));
    EXPECT_EQ(static_cast<uint8_t>(record[21]), attributes[i]);
    EXPECT_EQ(littleEndian(record, 22, 2), kStampTime);
    EXPECT_EQ(littleEndian(record, 24, 2), kStampDate);
    EXPECT_EQ(littleEndian(record, 26, 4), sizes[i]);
    const std::string name = names[i];
    ASSERT_EQ(static_cast<uint8_t>(record[30]), name.size());
    for (size_t k = 0; k < name.size(); ++k) {
      if (name[k] == '.')
        EXPECT_EQ(record[31 + k], '.');
      else
        EXPECT_TRUE(record[31 + k] >= 'A' && record[31 + k] <= 'Y') << record.substr(31, 12);
    }
    // The copy holds the file's bytes, under a name that does not give it away.
    EXPECT_EQ(drive.read(hostCopy(directory, i)), drive.read(names[i]));
    EXPECT_EQ(drive.attribute(hostCopy(directory, i)), 0);
  }
  // The directory record: 2Bh everywhere but the scrambled name.
  const std::string record = file.substr(3 * 43);
  EXPECT_EQ(record.substr(0, 30), std::string(30, '\x2B'));
  EXPECT_EQ(record[30], 7);
  EXPECT_EQ(record.substr(38), std::string(5, '\x2B'));
  const uint8_t constant = scrambleConstant(directory);
  EXPECT_NE(constant, 0);
  for (size_t k = 0; k < 7; ++k) EXPECT_EQ(static_cast<uint8_t>(record[31 + k] ^ constant), directory[k]);
  EXPECT_TRUE(fs::is_directory(drive.path(directory)));
  EXPECT_EQ(strays(), std::vector<std::string>{});
}

TEST_F(Talvor, SecondInstallKeepsTheFirstDirectory) {
  putIbmFiles();
  const std::string first = install();
  const std::vector<std::string> firstCopies = {hostCopy(first, 0), hostCopy(first, 1), hostCopy(first, 2)};
  // The names come from the time of day, to the hundredth.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  const std::string second = install();
  ASSERT_NE(first, second);
  for (const std::string& copy : firstCopies) EXPECT_TRUE(drive.exists(copy)) << copy;
  EXPECT_EQ(static_cast<uint8_t>(status()[3 * 43 + 31] ^ scrambleConstant(second)), second[0]);
  for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(drive.exists(hostCopy(second, i)));
  EXPECT_EQ(talvor({"C"}).out, cleanCheck());
}

// With the clock and the process number fixed, every install draws the same
// name first. Where some entry of the root has it already (an earlier
// install's directory, a file), the install draws again: it never fails
// for it and never shares a directory.
TEST_F(Talvor, ANameTakenAlreadyIsDrawnAgain) {
  putIbmFiles();
  constexpr int64_t kMidnight = 1699920000;  // 2023-11-14 00:00 UTC
  const dos::Time at{10, 20, 30, 0};
  const uint32_t process = 4242;
  talvor::LetterGenerator letters = talvor::seedFromClock(at, process);
  std::string first;
  for (size_t k = 0; k < talvor::kDirectoryNameLength; ++k) first += talvor::randomLetter(letters);
  const std::vector<std::string> fixed = {
      "LD_PRELOAD=" + dostest::binPath("libfixed_clock.so"), "ASAN_OPTIONS=verify_asan_link_order=0",
      "DOSGUARD_TEST_TIME=" + std::to_string(kMidnight + (at.hour * 60 + at.minute) * 60 + at.second),
      "DOSGUARD_TEST_PID=" + std::to_string(process)};
  auto install = [&] {
    dostest::RunResult result = talvor({"I"}, "", fixed);
    EXPECT_EQ(result.exitCode, 0) << result.out;
    std::smatch match;
    static const std::regex kCreating("^Creating subdirectory ([A-Y]{7})\r\n");
    EXPECT_TRUE(std::regex_search(result.out, match, kCreating)) << result.out;
    std::string made = match.size() > 1 ? match[1].str() : "";
    EXPECT_EQ(talvor({"C"}).out, cleanCheck()) << made;
    return made;
  };
  auto entries = [&](const std::string& directory) {
    return std::distance(fs::directory_iterator(drive.path(directory)), fs::directory_iterator{});
  };
  ASSERT_EQ(install(), first);
  // The same draw again: the first name is the earlier install's directory.
  std::string second = install();
  EXPECT_NE(second, first);
  EXPECT_EQ(entries(first), 3);
  EXPECT_EQ(entries(second), 3);
  // Then a file of the user's, and the second name is taken too.
  fs::remove_all(drive.path(first));
  drive.write(first, "a file of the user's");
  std::string third = install();
  EXPECT_NE(third, first);
  EXPECT_NE(third, second);
  EXPECT_EQ(drive.read(first), "a file of the user's");
  EXPECT_EQ(entries(second), 3);
}

TEST_F(Talvor, ProtectedStatusFileIsReplaced) {
  putIbmFiles();
  install();
  drive.setAttribute("TALVOR", 0x07);
  const std::string directory = install();
  EXPECT_EQ(status().size(), 172u);
  EXPECT_EQ(drive.attribute("TALVOR"), 0);
  EXPECT_EQ(static_cast<uint8_t>(status()[3 * 43 + 31] ^ scrambleConstant(directory)), directory[0]);
  // The owner, root or not, then checks against the new copies.
  dostest::RunResult check = talvor({"C"});
  EXPECT_EQ(check.exitCode, 0);
  EXPECT_EQ(check.out, cleanCheck());
}

TEST_F(Talvor, InstallWithoutCommandInterpreterLeavesTheDiskAlone) {
  putFile("IBMDOS.COM", "k");
  putFile("IBMBIO.COM", "b");
  dostest::RunResult result = talvor({"i"});
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out, "Could not find COMMAND.COM\r\nCannot give vacination to this machine\r\n");
  size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(drive.root())) ++entries;
  EXPECT_EQ(entries, 2u);
}

TEST_F(Talvor, InstallFromASubdirectoryWorksOnTheRoot) {
  putIbmFiles();
  drive.mkdir("DOS");
  drive.mkdir("DOS/UTIL");
  const std::string directory = install("DOS/UTIL");
  EXPECT_TRUE(drive.exists("TALVOR"));
  EXPECT_TRUE(fs::is_directory(drive.path(directory)));
  EXPECT_EQ(talvor({"C"}, "DOS").out, cleanCheck());
}

TEST_F(Talvor, WriteProtectedDiskEndsInPlaceOfTheDirectoryLine) {
  putIbmFiles();
  dostest::RunResult result = talvor({"I"}, "", {"DOS_DRIVE_C_OPTIONS=ro"});
  EXPECT_EQ(result.exitCode, 150);
  EXPECT_TRUE(std::regex_match(result.out, std::regex("Runtime error 150 at [0-9A-F]{4}:[0-9A-F]{4}\\.\r\n")))
      << result.out;
  EXPECT_FALSE(drive.exists("TALVOR"));
}

// A disk that fills up during a copy ends the run with 101 where it
// stopped; the copies and the directory it made are gone again, and the
// status file is the earlier install's (none at a first install).
TEST_F(Talvor, FullDiskEndsTheCopyWithError101AndKeepsTheEarlierInstall) {
  putFile("IBMDOS.COM", bytes(20000, 6));
  putFile("IBMBIO.COM", "b");
  putFile("COMMAND.COM", "c");
  const std::regex kCutShort("^Creating subdirectory [A-Y]{7}\r\n" + kVersion +
                             "Setting up comparison data\\.+Runtime error 101 at [0-9A-F]{4}:[0-9A-F]{4}\\.\r\n$");
  dostest::RunResult first = talvor({"I"}, "", {"DOS_DRIVE_C_OPTIONS=free=8192"});
  EXPECT_EQ(first.exitCode, 101) << first.out;
  EXPECT_TRUE(std::regex_search(first.out, kCutShort)) << first.out;
  EXPECT_FALSE(drive.exists("TALVOR"));
  EXPECT_EQ(directories(), std::vector<std::string>{});

  const std::string earlier = install();
  const std::string before = status();
  dostest::RunResult second = talvor({"I"}, "", {"DOS_DRIVE_C_OPTIONS=free=8192"});
  EXPECT_EQ(second.exitCode, 101) << second.out;
  EXPECT_TRUE(std::regex_search(second.out, kCutShort)) << second.out;
  EXPECT_EQ(status(), before);
  EXPECT_EQ(directories(), std::vector<std::string>{earlier});
  EXPECT_EQ(strays(), std::vector<std::string>{});
  EXPECT_EQ(talvor({"C"}).out, cleanCheck());
}

TEST_F(Talvor, StatusFileIsWrittenWholeOrNotAtAll) {
  putIbmFiles();
  const std::string earlier = install();
  const std::string before = status();
  // Room for two records only: the new status file cannot be finished.
  dostest::RunResult result = talvor({"I"}, "", {"DOS_DRIVE_C_OPTIONS=free=100"});
  EXPECT_EQ(result.exitCode, 101);
  EXPECT_TRUE(std::regex_match(result.out, std::regex("Creating subdirectory [A-Y]{7}\r\nRuntime error 101 at "
                                                      "[0-9A-F]{4}:[0-9A-F]{4}\\.\r\n")))
      << result.out;
  EXPECT_EQ(status(), before);
  EXPECT_EQ(directories(), std::vector<std::string>{earlier});
  EXPECT_EQ(strays(), std::vector<std::string>{});
  EXPECT_EQ(talvor({"C"}).out, cleanCheck());
}

// ---- Check -----------------------------------------------------------------

TEST_F(Talvor, CheckReportsEveryDifferingByte) {
  putIbmFiles();
  std::string bios = bytes(4096, 1);
  std::string command = bytes(4097, 2);
  bios[0] = static_cast<char>(233);
  putFile("IBMBIO.COM", bios);
  install();

  // The first byte from 233 to 144, byte 4097 of the command interpreter
  // and ten bytes in the second block: one line each, in file order.
  bios[0] = static_cast<char>(144);
  putFile("IBMBIO.COM", bios);
  std::string findings;
  const std::string old4097 = std::to_string(static_cast<uint8_t>(command[4096]));
  command[4096] = static_cast<char>(command[4096] ^ 0x0F);
  findings += "....Difference in byte 4097 Suspect COMMAND.COM=" + std::to_string(static_cast<uint8_t>(command[4096])) +
              " Old COMMAND.COM=" + old4097 + "\r\n";
  putFile("COMMAND.COM", command);

  dostest::RunResult result = talvor({"C"});
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out,
            kVersion + checkLines("IBMDOS.COM") +
                checkLines("IBMBIO.COM", "....Difference in byte 1 Suspect IBMBIO.COM=144 Old IBMBIO.COM=233\r\n") +
                checkLines("COMMAND.COM", findings));

  // Ten differences in the kernel file, now 8192 bytes long after install.
  std::string kernel = bytes(8192, 9);
  putFile("IBMDOS.COM", kernel);
  install();
  std::string lines;
  for (size_t k = 0; k < 10; ++k) {
    size_t at = 100 + k * 811;
    std::string old = std::to_string(static_cast<uint8_t>(kernel[at]));
    kernel[at] = static_cast<char>(~kernel[at]);
    lines += "....Difference in byte " + std::to_string(at + 1) +
             " Suspect IBMDOS.COM=" + std::to_string(static_cast<uint8_t>(kernel[at])) + " Old IBMDOS.COM=" + old +
             "\r\n";
  }
  putFile("IBMDOS.COM", kernel);
  result = talvor({"C"});
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out,
            kVersion + checkLines("IBMDOS.COM", lines) + checkLines("IBMBIO.COM") + checkLines("COMMAND.COM"));
}

TEST_F(Talvor, CheckReportsSizeAndDateChanges) {
  putIbmFiles();
  install();
  // Shorter: the comparison ends with the file, the size line tells.
  putFile("COMMAND.COM", bytes(4000, 2));
  // Same bytes, other date.
  drive.setMtime("IBMBIO.COM", kOtherStamp);
  dostest::RunResult result = talvor({"c"});
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out, kVersion + checkLines("IBMDOS.COM") +
                            checkLines("IBMBIO.COM", "Time/Date of IBMBIO.COM is WRONG!\r\n") +
                            checkLines("COMMAND.COM", "Size of COMMAND.COM is WRONG!\r\n"));

  // Longer, with a new date: the added byte (past the copy's end) shows
  // against 0, then both lines.
  putIbmFiles();
  putFile("IBMDOS.COM", "\x01", kOtherStamp);
  result = talvor({"c"});
  EXPECT_EQ(result.out, kVersion +
                            checkLines("IBMDOS.COM",
                                       "....Difference in byte 1 Suspect IBMDOS.COM=1 Old IBMDOS.COM=0\r\n"
                                       "Size of IBMDOS.COM is WRONG!\r\nTime/Date of IBMDOS.COM is WRONG!\r\n") +
                            checkLines("IBMBIO.COM") + checkLines("COMMAND.COM"));
}

TEST_F(Talvor, MissingOrReadOnlyStatusFileSoundsTheAlarm) {
  putMsFiles();
  const std::string warning =
      "Warning! Status file missing or damaged.  Cannot perform\r\n"
      "virus check.  Suggest you install fresh copies of \r\n"
      "MSDOS.SYS\r\nIO.SYS\r\nCOMMAND.COM\r\nthen re-install talvor program.\r\n"
      // The bell, then the tone (a second bell and the wait, off a console).
      "\a\a";
  dostest::RunResult result = talvor({"C"});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.out, warning);

  install();
  drive.setAttribute("TALVOR", 0x01);
  result = talvor({"C"});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.out, warning);
}

TEST_F(Talvor, ShortStatusFileIsARuntimeError) {
  putIbmFiles();
  install();
  drive.write("TALVOR", status().substr(0, 171));
  dostest::RunResult result = talvor({"C"});
  EXPECT_EQ(result.exitCode, 100);
  EXPECT_TRUE(std::regex_match(result.out, std::regex("Runtime error 100 at [0-9A-F]{4}:[0-9A-F]{4}\\.\r\n")))
      << result.out;
  // More than four records: the rest is not read.
  install();
  drive.write("TALVOR", status() + std::string(43, 'x'));
  EXPECT_EQ(talvor({"C"}).out, cleanCheck());
}

TEST_F(Talvor, MissingCopyOrDirectoryEndsTheCheck) {
  putIbmFiles();
  const std::string directory = install();
  const std::string missingCopy = copyPath(directory, 1);
  fs::remove(drive.path(hostCopy(directory, 1)));
  dostest::RunResult result = talvor({"C"});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.out, kVersion + checkLines("IBMDOS.COM") + "Checking IBMBIO.COM\r\nUnable to open " + missingCopy +
                            " Error=2\r\n");

  fs::remove_all(drive.path(directory));
  result = talvor({"C"});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.out, kVersion + "Checking IBMDOS.COM\r\nUnable to open " + copyPath(directory, 0) + " Error=3\r\n");

  // A system file gone since install.
  install();
  fs::remove(drive.path("IBMBIO.COM"));
  result = talvor({"C"});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.out,
            kVersion + checkLines("IBMDOS.COM") + "Checking IBMBIO.COM\r\nUnable to open IBMBIO.COM Error=2\r\n");
}

TEST_F(Talvor, LostConsoleOutputEndsWithTheErrorNumber) {
  putIbmFiles();
  install();
  dostest::RunOptions options;
  options.env = {drive.mapping('C')};
  options.workingDirectory = drive.root();
  dostest::RunResult result = dostest::run("/bin/sh", {"-c", dostest::binPath("talvor") + " C > /dev/full"}, options);
  EXPECT_EQ(result.exitCode, 101);
}

TEST_F(Talvor, TamperedStatusFileCannotReachOutsideTheDrive) {
  // Each tampered name leads to a faithful copy of the (empty) kernel file
  // planted where the install never wrote: following it would report no
  // problems. Drive D: and the host's /tmp lie outside drive C:.
  dostest::TempDrive outside;
  putIbmFiles();
  const std::string directory = install();
  const uint8_t constant = scrambleConstant(directory);
  const std::string copy = copyName(0);
  const std::string original = status();
  outside.mkdir("SAFE");
  outside.write("SAFE/" + copy, "");
  drive.mkdir("SAFE");
  drive.write("SAFE/" + copy, "");
  drive.write(copy, "");
  drive.write("x", "");
  const fs::path hostTmp = fs::path("/tmp") / copy;
  const bool plantedInTmp = !fs::exists(hostTmp);
  if (plantedInTmp) std::ofstream{hostTmp};

  struct Case {
    size_t record;
    std::string name;
    std::string path;
  };
  const std::vector<Case> cases = {
      {3, "D:\\SAFE", "D:\\SAFE\\" + copy},
      {3, "D:SAFE", "D:SAFE\\" + copy},
      {3, "\\SAFE", "\\SAFE\\" + copy},
      {3, "/tmp", "/tmp\\" + copy},
      {3, "..", "..\\" + copy},
      {0, "..\\..\\x", directory + "\\..\\..\\x"},
      {0, "D:" + copy, directory + "\\D:" + copy},
  };
  for (const Case& c : cases) {
    drive.write("TALVOR", original);
    tamperName(c.record, c.name, c.record == 3 ? constant : 0);
    dostest::RunResult result = talvor({"C"}, "", {outside.mapping('D')});
    EXPECT_EQ(result.exitCode, 1) << c.name;
    EXPECT_EQ(result.out, kVersion + "Checking IBMDOS.COM\r\nUnable to open " + c.path + " Error=3\r\n") << c.name;
  }
  if (plantedInTmp) fs::remove(hostTmp);
}

}  // namespace

namespace {

// ---- DOS_CONSOLE=stdio: a script's run from a terminal ------------------

TEST_F(Talvor, StdioConsoleSendsEveryLineToStandardOutputFromATerminal) {
  putIbmFiles();
  install();
  std::string bios = bytes(4096, 1);
  bios[99] = static_cast<char>(bios[99] ^ 1);
  putFile("IBMBIO.COM", bios);

  // `DOS_CONSOLE=stdio talvor C > file` from a terminal: the lines that a
  // run without a terminal writes, all of them in the file, none on the
  // terminal.
  dostest::RunResult batch = talvor({"C"});
  dostest::TempDrive scratch;
  dostest::PtyOptions options;
  options.env = {drive.mapping('C'), "DOS_CONSOLE=stdio"};
  options.workingDirectory = drive.root();
  options.stdoutFile = scratch.path("out");
  {
    dostest::PtyScreen tty("talvor", {"C"}, options);
    ASSERT_TRUE(tty.waitForExit());
    EXPECT_EQ(tty.exitCode(), 0);
    EXPECT_EQ(tty.output(), "");
  }
  std::string captured = scratch.read("out");
  EXPECT_EQ(captured, batch.out);
  EXPECT_NE(captured.find("Problem with IBMBIO.COM\r\n"), std::string::npos) << captured;
  EXPECT_NE(captured.find("Difference in byte 100"), std::string::npos) << captured;

  // Without it, the same run writes its lines on the terminal itself and
  // the file stays empty.
  options.env.pop_back();
  dostest::PtyScreen tty("talvor", {"C"}, options);
  ASSERT_TRUE(tty.waitForExit());
  EXPECT_NE(tty.text().find("Problem with IBMBIO.COM"), std::string::npos);
  EXPECT_EQ(scratch.read("out"), "");
}

}  // namespace
