// doscmd: the DOS 3.3 directory listing and its redirection, run as a user
// or FVERIFY runs it.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include <gtest/gtest.h>
#include "harness.h"
#include "pty_screen.h"

namespace fs = std::filesystem;

namespace {

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find("\r\n", start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return out;
}

// The names (columns 1-12) of a listing's entries, between its header and
// its footer.
std::vector<std::string> entryNames(const std::vector<std::string>& listing) {
  std::vector<std::string> out;
  for (size_t i = 4; i + 1 < listing.size(); ++i) out.push_back(listing[i].substr(0, 12));
  return out;
}

class Doscmd : public ::testing::Test {
 protected:
  dostest::TempDrive c;
  // 1988-05-06 14:30:10 and 1989-12-24 11:05:00 UTC
  static constexpr int64_t kMay88 = 578932210, kDec89 = 630500700;

  // Runs "doscmd /C <command>" in C:\ (or `where`) and gives the listing
  // file's lines, or standard output's when there is no file.
  dostest::RunResult dir(const std::string& command, const std::string& where = "", std::vector<std::string> env = {}) {
    env.push_back(c.mapping('C'));
    dostest::RunOptions options;
    options.env = env;
    options.workingDirectory = where.empty() ? c.root() : c.path(where);
    return dostest::run("doscmd", {"/C", command}, options);
  }
};

TEST_F(Doscmd, FifthLineOfAFile) {
  c.write("TEST.COM", std::string(1234, 'x'));
  c.setMtime("TEST.COM", kMay88);
  c.write("OTHER.TXT", "o");
  auto r = dir("DIR TEST.COM > DIR~.$$$");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "");
  auto listing = lines(c.read("DIR~.$$$"));
  ASSERT_EQ(listing.size(), 6u);
  EXPECT_EQ(listing[0], "");
  EXPECT_EQ(listing[1], " Volume in drive C has no label");
  EXPECT_EQ(listing[2], " Directory of  C:\\");
  EXPECT_EQ(listing[3], "");
  EXPECT_EQ(listing[4], "TEST     COM     1234   5-06-88   2:30p");
  // Length ends in column 21, the date fills columns 24-31.
  EXPECT_EQ(listing[4].substr(13, 8), "    1234");
  EXPECT_EQ(listing[4].substr(23, 8), " 5-06-88");
  EXPECT_EQ(listing[5].substr(0, 17), "        1 File(s)");
  EXPECT_NE(listing[5].find(" bytes free"), std::string::npos);
}

TEST_F(Doscmd, ADirectoryListsDotEntriesFirst) {
  c.mkdir("SUBDIR");
  c.write("SUBDIR/INNER.TXT", "12345");
  c.setMtime("SUBDIR/INNER.TXT", kMay88);
  c.setMtime("SUBDIR", kDec89);
  auto listing = lines(dir("DIR subdir > ZLIST").out.empty() ? c.read("ZLIST") : "");
  ASSERT_EQ(listing.size(), 8u);
  EXPECT_EQ(listing[2], " Directory of  C:\\SUBDIR");
  EXPECT_EQ(listing[4], ".            <DIR>     12-24-89  11:05a");
  EXPECT_EQ(listing[4].substr(13, 5), "<DIR>");
  EXPECT_EQ(listing[5].substr(0, 18), "..           <DIR>");
  EXPECT_EQ(listing[6], "INNER    TXT        5   5-06-88   2:30p");
  EXPECT_EQ(listing[7].substr(0, 17), "        3 File(s)");
  // The root lists a directory as an entry, with no dot entries.
  listing = lines(dir("DIR").out);
  EXPECT_EQ(listing[4], "SUBDIR       <DIR>     12-24-89  11:05a");
}

TEST_F(Doscmd, WildcardsAndLongNames) {
  for (const char* name : {"A.COM", "B.COM", "C.EXE", "longfilename.txt"}) {
    c.write(name, "x");
    c.setMtime(name, kMay88);
  }
  auto listing = lines(dir("DIR *.COM").out);
  ASSERT_EQ(listing.size(), 7u);
  EXPECT_EQ(listing[4].substr(0, 12), "A        COM");
  EXPECT_EQ(listing[5].substr(0, 12), "B        COM");
  EXPECT_EQ(lines(dir("DIR ?.EXE").out)[4].substr(0, 12), "C        EXE");
  // A long host name: its 8.3 form, then the full name after the time.
  for (const char* pattern : {"longfilename.txt", "LONGFI~1.TXT", "LONG*.*"}) {
    listing = lines(dir(std::string("DIR ") + pattern).out);
    ASSERT_GE(listing.size(), 5u) << pattern;
    EXPECT_EQ(listing[4], "LONGFI~1 TXT        1   5-06-88   2:30p longfilename.txt") << pattern;
  }
  // Without an extension, DIR lists every extension of the name.
  listing = lines(dir("DIR C").out);
  EXPECT_EQ(listing[4].substr(0, 12), "C        EXE");
}

TEST_F(Doscmd, ANameWithoutExtensionStandsForEveryExtension) {
  for (const char* name : {"COMMAND.COM", "CONFIG.SYS", "COMMAND", "AUTOEXEC.BAT"}) c.write(name, "x");
  c.mkdir("CDIR");
  c.write("CDIR/INSIDE.TXT", "i");
  const std::string command = "COMMAND  COM", config = "CONFIG   SYS", bare = "COMMAND     ", autoexec = "AUTOEXEC BAT",
                    cdir = "CDIR        ";
  struct Case {
    std::string pattern;
    std::vector<std::string> names;
  } cases[] = {
      {"COMM*", {bare, command}},
      {"C*", {cdir, bare, command, config}},
      {"CO?MAND", {bare, command}},
      {"COMMAND", {bare, command}},
      {"*", {autoexec, cdir, bare, command, config}},
      {"*.", {cdir, bare}},
      {"*.*", {autoexec, cdir, bare, command, config}},
      {"C:\\CO*", {bare, command, config}},
      {"CDIR", {".           ", "..          ", "INSIDE   TXT"}},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(entryNames(lines(dir("DIR " + k.pattern).out)), k.names) << k.pattern;
  }
}

TEST_F(Doscmd, WideListingAndSwitchesThatAreNoPaths) {
  for (const char* name : {"A.COM", "B.EXE", "C", "D.TXT", "E.BAT", "F.SYS", "LONGNAME.TXT"}) c.write(name, "x");
  c.mkdir("G");
  auto listing = lines(dir("DIR /W").out);
  ASSERT_EQ(listing.size(), 7u);
  EXPECT_EQ(listing[2], " Directory of  C:\\");
  // Five names to a line, 12 columns each, four blanks between; directories
  // look like files.
  EXPECT_EQ(listing[4], "A        COM    B        EXE    C               D        TXT    E        BAT");
  EXPECT_EQ(listing[5], "F        SYS    G               LONGNAME TXT");
  EXPECT_EQ(listing[6].substr(0, 17), "        8 File(s)");
  // The switches in any case, together, after a name, or on the command
  // word itself; never a host path.
  for (const char* command : {"DIR /w", "DIR/W", "dir /W/P", "DIR /P /W", "DIR *.* /W"}) {
    EXPECT_EQ(lines(dir(command).out), listing) << command;
  }
  EXPECT_EQ(lines(dir("DIR /W *.TXT").out)[4], "D        TXT    LONGNAME TXT");
}

TEST_F(Doscmd, PauseWithoutATerminalDoesNotWait) {
  for (int i = 0; i < 60; ++i) c.write("FILE" + std::to_string(i) + ".TXT", "x");
  auto plain = dir("DIR");
  ASSERT_EQ(lines(plain.out).size(), 65u);
  // No input to give a key, none asked for: the same listing, at once.
  auto paused = dir("DIR /P");
  EXPECT_FALSE(paused.timedOut);
  EXPECT_EQ(paused.exitCode, 0);
  EXPECT_EQ(paused.out, plain.out);
  EXPECT_EQ(dir("DIR *.TXT /P > LIST").exitCode, 0);
  EXPECT_EQ(c.read("LIST"), plain.out);
}

TEST_F(Doscmd, PauseOnATerminalWaitsForAKeyPerScreen) {
  for (int i = 0; i < 30; ++i) c.write("FILE" + std::to_string(i) + ".TXT", "x");
  dostest::PtyOptions options;
  options.env = {c.mapping('C')};
  options.workingDirectory = c.root();
  dostest::PtyScreen tty("doscmd", {"/C", "DIR", "/P"}, options);
  ASSERT_TRUE(tty.waitForText("Strike a key when ready . . ."));
  ASSERT_TRUE(tty.waitForKeyWait());
  // 23 lines of the listing came before the pause: the header and 19 names.
  EXPECT_NE(tty.text().find("FILE25"), std::string::npos);
  EXPECT_EQ(tty.text().find("FILE26"), std::string::npos);
  tty.type(" ");
  ASSERT_TRUE(tty.waitForExit());
  EXPECT_EQ(tty.exitCode(), 0);
  EXPECT_NE(tty.text().find("30 File(s)"), std::string::npos);
  // Standard output in a file, the terminal still there: no pause.
  options.stdoutFile = c.root().parent_path() / (c.root().filename().string() + ".out");
  dostest::PtyScreen piped("doscmd", {"/C", "DIR", "/P"}, options);
  ASSERT_TRUE(piped.waitForExit());
  EXPECT_EQ(piped.exitCode(), 0);
  std::string listing = c.read("../" + options.stdoutFile.filename().string());
  EXPECT_EQ(listing.find("Strike a key"), std::string::npos);
  EXPECT_NE(listing.find("30 File(s)"), std::string::npos);
  fs::remove(options.stdoutFile);
}

// Runs a program in C:\GONE after that directory was removed, as from a
// shell that stood in it meanwhile.
dostest::RunResult runInRemoved(const dostest::TempDrive& c, const std::vector<std::string>& command,
                                std::vector<std::string> env = {}) {
  fs::create_directory(c.path("GONE"));
  env.push_back(c.mapping('C'));
  dostest::RunOptions options;
  options.env = env;
  options.workingDirectory = c.path("GONE");
  std::vector<std::string> args = {"-c", "rmdir \"$PWD\" && exec \"$@\"", "sh", dostest::binPath(command[0])};
  args.insert(args.end(), command.begin() + 1, command.end());
  return dostest::run("/bin/sh", args, options);
}

// Every name in a drive, below its root.
std::vector<std::string> everything(const dostest::TempDrive& c) {
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(c.root()))
    names.push_back(fs::relative(e.path(), c.root()).string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(Doscmd, AccentedNamesInALocaleOfAnotherCharacterSet) {
  // An ISO-8859-1 locale, made for this test: its names are Latin-1 bytes,
  // upper-cased through code page 437 as the characters they are (é to É,
  // C9h), never byte by byte (A3h, £, is no ú to become U).
  fs::path locales = c.root().parent_path() / (c.root().filename().string() + "-locales");
  fs::create_directory(locales);
  std::string made =
      "localedef -i en_US -f ISO-8859-1 '" + (locales / "en_US.ISO-8859-1").string() + "' >/dev/null 2>&1";
  if (std::system(made.c_str()) != 0) {
    fs::remove_all(locales);
    GTEST_SKIP() << "no en_US locale source for localedef";
  }
  // (glibc's newlocale loses the memory of its search path when LOCPATH is
  // set, which the leak checker of a sanitizer build would report.)
  std::vector<std::string> latin1 = {"LOCPATH=" + locales.string(), "LC_ALL=en_US.ISO-8859-1",
                                     "ASAN_OPTIONS=detect_leaks=0"};
  c.write("caf\xe9.txt", "x");
  EXPECT_EQ(dir("DIR CAF\xc9.TXT > caf\xe9.lst", "", latin1).exitCode, 0);
  auto listing = lines(c.read("CAF\xc9.LST"));
  ASSERT_EQ(listing.size(), 6u);
  EXPECT_EQ(listing[4].substr(0, 12), "CAF\x90     TXT");
  EXPECT_EQ(dir("DIR > \xa3.lst", "", latin1).exitCode, 0);
  EXPECT_TRUE(c.exists("\xa3.LST"));
  fs::remove_all(locales);
}

TEST_F(Doscmd, ARemovedWorkingDirectoryListsAndCreatesNothing) {
  c.write("F.TXT", "f");
  // A name nobody else uses, to see that nothing reaches the host's root.
  std::string target = "DGRM" + std::to_string(::getpid() % 10000) + ".TXT";
  auto r = runInRemoved(c, {"doscmd", "/C", "DIR", ">", target});
  EXPECT_EQ(r.out, "File creation error\r\n");
  EXPECT_EQ(r.exitCode, 1);
  r = runInRemoved(c, {"doscmd", "/C", "DIR"});
  auto listing = lines(r.out);
  ASSERT_EQ(listing.size(), 5u);
  EXPECT_EQ(listing[2], " Directory of  C:\\GONE");
  EXPECT_EQ(listing[4], "File not found");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(everything(c), std::vector<std::string>{"F.TXT"});
  EXPECT_FALSE(fs::exists("/" + target));
  // A name from the drive's root still works.
  r = runInRemoved(c, {"doscmd", "/C", "DIR", "\\F.TXT", ">", "\\LIST"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(lines(c.read("LIST"))[4].substr(0, 12), "F        TXT");
}

TEST_F(Doscmd, DevicesAreNeverMadeNorListed) {
  c.write("F.TXT", "f");
  c.write("con.txt", "a host file of a device's name");
  c.mkdir("SUB");
  // > NUL discards, in any directory and with any extension.
  for (const char* command : {"DIR > NUL", "DIR >nul", "DIR > nul.lst", "DIR > SUB\\NUL", "DIR >> NUL:"}) {
    auto r = dir(command);
    EXPECT_EQ(r.exitCode, 0) << command;
    EXPECT_EQ(r.out, "") << command;
  }
  // > CON is standard output.
  auto listing = lines(dir("DIR > CON").out);
  ASSERT_EQ(listing.size(), 7u);
  EXPECT_EQ(entryNames(listing), (std::vector<std::string>{"F        TXT", "SUB         "}));
  EXPECT_EQ(lines(dir("DIR CON.TXT").out)[4], "File not found");
  // Nothing is attached to the others.
  auto r = dir("DIR > PRN");
  EXPECT_EQ(r.out, "Not ready error writing device PRN\r\n");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(dir("DIR > sub\\com3.txt").out, "Not ready error writing device COM3\r\n");
  EXPECT_EQ(dir("DIR > NODIR\\NUL").out, "File creation error\r\n");
  EXPECT_EQ(everything(c), (std::vector<std::string>{"F.TXT", "SUB", "con.txt"}));
  EXPECT_EQ(c.read("con.txt"), "a host file of a device's name");
}

TEST_F(Doscmd, MissingFileAndBadCommands) {
  auto r = dir("DIR NOSUCH.TXT > OUT");
  EXPECT_EQ(r.exitCode, 0);
  auto listing = lines(c.read("OUT"));
  ASSERT_EQ(listing.size(), 5u);
  EXPECT_EQ(listing[4], "File not found");
  EXPECT_EQ(lines(dir("DIR NODIR\\X").out)[4], "File not found");

  for (const char* bad : {"COPY A B", "DIRX", "ECHO hi > OUT2", "DIR | MORE"}) {
    r = dir(bad);
    EXPECT_EQ(r.out, "Bad command or file name\r\n") << bad;
    EXPECT_NE(r.exitCode, 0);
  }
  EXPECT_FALSE(c.exists("OUT2"));
  dostest::RunOptions plain;
  plain.env = {c.mapping('C')};
  r = dostest::run("doscmd", {"DIR"}, plain);
  EXPECT_EQ(r.out, "Bad command or file name\r\n");
}

TEST_F(Doscmd, RedirectionReplacesAnExistingFile) {
  c.write("F.TXT", "f");
  c.write("OUT", std::string(5000, 'z'));
  c.setAttribute("OUT", 0x20);
  EXPECT_EQ(dir("DIR F.TXT>OUT").exitCode, 0);
  std::string text = c.read("OUT");
  EXPECT_EQ(text.find('z'), std::string::npos);
  EXPECT_EQ(lines(text)[4].substr(0, 12), "F        TXT");
  // >> appends.
  EXPECT_EQ(dir("DIR F.TXT >> OUT").exitCode, 0);
  EXPECT_EQ(lines(c.read("OUT")).size(), 12u);
}

TEST_F(Doscmd, CriticalErrorsEndTheStepWithoutAQuestion) {
  c.write("F.TXT", "f");
  auto r = dir("DIR > A:\\OUT");
  EXPECT_EQ(r.out, "Not ready error writing drive A\r\nFile creation error\r\n");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_FALSE(r.timedOut);
  r = dir("DIR > OUT", "", {"DOS_DRIVE_C_OPTIONS=ro"});
  EXPECT_EQ(r.out, "Write protect error writing drive C\r\nFile creation error\r\n");
  EXPECT_FALSE(c.exists("OUT"));
  r = dir("DIR B:");
  EXPECT_EQ(r.out, "Not ready error reading drive B\r\n");
  // A full disk: the listing stops short.
  r = dir("DIR > OUT", "", {"DOS_DRIVE_C_OPTIONS=free=40"});
  EXPECT_EQ(r.out, "Insufficient disk space\r\n");
  EXPECT_EQ(c.read("OUT").size(), 40u);
}

TEST_F(Doscmd, ListingIsCodePage437) {
  c.write("caf\xc3\xa9.txt", "x");
  auto r = dir("DIR > OUT", "", {"LC_ALL=C.UTF-8"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(c.read("OUT").find("CAF\x90     TXT"), std::string::npos);
  r = dir("DIR", "", {"LC_ALL=C.UTF-8"});
  EXPECT_NE(r.out.find("CAF\xc3\x89     TXT"), std::string::npos);
}

TEST_F(Doscmd, AccentedNamesAreFoundAndMadeThroughDosUpperCase) {
  // Typed and kept as UTF-8, in a UTF-8 locale and in the C locale alike:
  // CAFÉ.TXT finds café.txt, a new café.lst is CAFÉ.LST, ä.lst is Ä.LST
  // (never å, which its bytes would give upper-cased one by one).
  c.write("caf\xc3\xa9.txt", "x");
  for (const char* locale : {"LC_ALL=C.UTF-8", "LC_ALL=C"}) {
    auto r = dir("DIR CAF\xc3\x89.TXT > caf\xc3\xa9.lst", "", {locale});
    EXPECT_EQ(r.exitCode, 0) << locale;
    auto listing = lines(c.read("CAF\xc3\x89.LST"));
    ASSERT_EQ(listing.size(), 6u) << locale;
    EXPECT_EQ(listing[4].substr(0, 12), "CAF\x90     TXT") << locale;
    EXPECT_EQ(dir("DIR > \xc3\xa4.lst", "", {locale}).exitCode, 0) << locale;
    EXPECT_TRUE(c.exists("\xc3\x84.LST")) << locale;
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(c.root())) names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"caf\xc3\xa9.txt", "CAF\xc3\x89.LST", "\xc3\x84.LST"})) << locale;
    fs::remove(c.path("CAF\xc3\x89.LST"));
    fs::remove(c.path("\xc3\x84.LST"));
  }
}

}  // namespace
