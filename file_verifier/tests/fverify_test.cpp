// FVERIFY run the way a batch file runs it: on a temporary drive C:, with
// doscmd as the command interpreter, no terminal, keys on standard input.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "harness.h"

namespace fs = std::filesystem;

namespace {

constexpr int64_t k6May1988 = 578932200;   // 1988-05-06 14:30 UTC
constexpr int64_t k24Dec1989 = 630500700;  // 1989-12-24 11:05 UTC
const std::string kListing = "DIR~.$$$";
const std::string kTestLine = "TEST.COM  length: 1234  date: 5-06-88\r\n";
const std::string kTestWarning =
    "WARNING!!!!! File TEST.COM appears to be CORRUPTED!!!!!\r\nPress ENTER to continue.....\r\n";

class Fverify : public ::testing::Test {
 protected:
  void SetUp() override {
    drive.write("TEST.COM", std::string(1234, 'T'));
    drive.setMtime("TEST.COM", k6May1988);
  }

  // Runs fverify in the root of C: and checks the exit code, 0 on every path.
  dostest::RunResult run(const std::vector<std::string>& args, const std::string& input = "",
                         std::vector<std::string> env = {}) {
    dostest::RunOptions options;
    options.env = {drive.mapping('C')};
    if (withComspec) options.env.push_back("COMSPEC=" + dostest::binPath("doscmd"));
    options.env.insert(options.env.end(), env.begin(), env.end());
    options.input = input;
    options.workingDirectory = drive.root();
    dostest::RunResult result = dostest::run("fverify", args, options);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, 0) << result.out;
    return result;
  }

  // A stand-in interpreter: a host script that gets "/C DIR name > file" as
  // its arguments and runs `body`.
  std::string fakeInterpreter(const std::string& body) {
    drive.write("fake.sh", "#!/bin/sh\n" + body + "\n");
    fs::permissions(drive.path("fake.sh"), fs::perms::owner_all);
    return "COMSPEC=" + drive.path("fake.sh").string();
  }

  static size_t bells(const std::string& out) { return static_cast<size_t>(std::count(out.begin(), out.end(), '\a')); }

  dostest::TempDrive drive;
  bool withComspec = true;
};

TEST_F(Fverify, ParameterErrorsTakeNoListing) {
  // The interpreter would leave a mark: none may appear.
  std::string marker = fakeInterpreter("touch RAN");
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"TEST.COM"},
      {"/i"},
      {"TEST.COM", "/x"},
      {"TEST.COM", "-i"},
      {"TEST.COM", "/info"},
      {"TEST.COM", "0", "5-06-88"},
      {"TEST.COM", "abc", "5-06-88"},
      {"TEST.COM", "+", "5-06-88"},
      {"TEST.COM", "1234E", "5-06-88"},
      {"TEST.COM", "1234567890123456789", "5-06-88"},
      {"TEST.COM", "1234"},
      {"TEST.COM", "1234\t5-06-88"},  // a tab does not separate the date
      {"", "", "TEST.COM", "", ""},
      {"A<B", "/i"},
      {"A>B", "1234", "5-06-88"},
      {"A|B", "/I"},
      {"TEST.COM>X", "/i"},
      {"TEST.COM\tX", "/i"},  // would reach the interpreter as two words
      {"TEST.COM\r", "/i"},
      {std::string(109, 'N'), "/i"},  // "/C DIR <name> > DIR~.$$$" would not fit
  };
  for (const auto& args : cases) {
    std::string shown;
    for (const auto& a : args) shown += "[" + a + "]";
    dostest::RunResult result = run(args, "", {marker});
    EXPECT_EQ(result.out, "PARAMETER ERROR\r\n") << shown;
    EXPECT_FALSE(drive.exists("RAN")) << shown;
    EXPECT_FALSE(drive.exists(kListing)) << shown;
  }
}

TEST_F(Fverify, InformationModeShowsTheListedValues) {
  EXPECT_EQ(run({"TEST.COM", "/i"}).out, kTestLine + "\r\n");
  EXPECT_EQ(run({"TEST.COM", "/I", "more", "words"}).out, kTestLine + "\r\n");
  EXPECT_EQ(run({"test.com", "/i"}).out, "test.com  length: 1234  date: 5-06-88\r\n\r\n");  // as typed
  EXPECT_EQ(run({"", "", "TEST.COM", "", "/i", ""}).out, kTestLine + "\r\n");
  EXPECT_FALSE(drive.exists(kListing));

  drive.write("XMAS.TXT", "merry");
  drive.setMtime("XMAS.TXT", k24Dec1989);
  EXPECT_EQ(run({"XMAS.TXT", "/i"}).out, "XMAS.TXT  length: 5  date: 12-24-89\r\n\r\n");
  // The longest name whose DIR command fits in the interpreter's command
  // tail reaches it whole (and runs over the screen's right edge).
  std::string longName(108, 'L');
  drive.write(longName, "12345");
  drive.setMtime(longName, k6May1988);
  EXPECT_EQ(run({longName, "/i"}).out,
            "\r\n" + longName.substr(0, 80) + "\r\n" + longName.substr(80) + "  length: 5  date: 5-06-88\r\n\r\n");
  // No such file: DIR's fifth line is "File not found", too short for a date.
  EXPECT_EQ(run({"NOFILE.TXT", "/i"}).out, "NOFILE.TXT  length: 0  date: \r\n\r\n");
}

TEST_F(Fverify, VerifiesLengthAndDate) {
  const std::vector<std::vector<std::string>> matching = {
      {"TEST.COM", "1234", "5-06-88"},  {"TEST.COM", "1234.0", "5-06-88"},       {"TEST.COM", "1.234E3", "5-06-88"},
      {"TEST.COM", "&H4D2", "5-06-88"}, {"TEST.COM", "1234", "", "5-06-88", ""},  // spaces around the date
  };
  for (const auto& args : matching) {
    EXPECT_EQ(run(args).out, kTestLine + "File verified!\r\n") << args[1];
  }
  EXPECT_FALSE(drive.exists(kListing));

  drive.write("XMAS.TXT", "merry");
  drive.setMtime("XMAS.TXT", k24Dec1989);
  EXPECT_EQ(run({"XMAS.TXT", "5", "12-24-89"}).out, "XMAS.TXT  length: 5  date: 12-24-89\r\nFile verified!\r\n");
}

TEST_F(Fverify, WarnsOnAnyDifference) {
  const std::vector<std::vector<std::string>> differing = {
      {"TEST.COM", "1235", "5-06-88"},                                            // length
      {"TEST.COM", "1234.5", "5-06-88"},        {"TEST.COM", "1234", "5-07-88"},  // date
      {"TEST.COM", "1234", "05-06-88"},         {"TEST.COM", "1233", "5-06-89"},  // both
      {"TEST.COM", "1234", "5-06-88x"},                                           // an extra character
      {"TEST.COM", "1234", "5-06-88", "2:30p"},                                   // another word
  };
  for (const auto& args : differing) {
    // No input: the end of standard input at the first look ends the alarm.
    dostest::RunResult result = run(args);
    EXPECT_EQ(result.out, kTestLine + kTestWarning) << args[1] << " " << args[2];
  }
  EXPECT_EQ(run({"NOFILE.TXT", "1", "1-01-80"}).out,
            "NOFILE.TXT  length: 0  date: \r\n"
            "WARNING!!!!! File NOFILE.TXT appears to be CORRUPTED!!!!!\r\nPress ENTER to continue.....\r\n");
}

TEST_F(Fverify, LengthsAreSinglePrecision) {
  drive.write("BIG.DAT", "");
  fs::resize_file(drive.path("BIG.DAT"), 16777217);
  drive.setMtime("BIG.DAT", k6May1988);
  const std::string line = "BIG.DAT  length: 16777216  date: 5-06-88\r\n";
  EXPECT_EQ(run({"BIG.DAT", "/i"}).out, line + "\r\n");
  EXPECT_EQ(run({"BIG.DAT", "16777216", "5-06-88"}).out, line + "File verified!\r\n");
  EXPECT_EQ(run({"BIG.DAT", "16777217", "5-06-88"}).out,
            line + "WARNING!!!!! File BIG.DAT appears to be CORRUPTED!!!!!\r\nPress ENTER to continue.....\r\n");
}

TEST_F(Fverify, AlarmKeys) {
  const std::string shown = kTestLine + kTestWarning;
  struct Case {
    std::string input;
    size_t bells;
  } cases[] = {
      {"\r", 0},   // typed in advance and dropped; then the input ends
      {"x\r", 0},  // the second key typed in advance is read at once
      {"\r\r", 0},
      {"ab\0;\r", 2},  // b, then an extended key: neither is ENTER
  };
  cases[3].input = std::string("ab\0;\r", 5);
  for (const Case& c : cases) {
    dostest::RunResult result = run({"TEST.COM", "1", "5-06-88"}, c.input);
    std::string out = result.out;
    out.erase(std::remove(out.begin(), out.end(), '\a'), out.end());
    EXPECT_EQ(out, "TEST.COM  length: 1234  date: 5-06-88\r\n" + kTestWarning);
    EXPECT_EQ(bells(result.out), c.bells) << c.input.size();
  }
}

TEST_F(Fverify, LineFeedTypedDuringTheAlarmIsEnter) {
  // Keys that come while the bell rings (after the first bell, so that they
  // are not the key typed before the warning, which is dropped), standard
  // input staying open: a line feed (or a CR LF pair, or a CR) ends the
  // alarm at the next look; another key does not, so its run rings on until
  // it is killed.
  for (std::string enter : {"\n", "\r\n", "\r"}) {
    dostest::RunOptions options;
    options.env = {drive.mapping('C'), "COMSPEC=" + dostest::binPath("doscmd")};
    options.workingDirectory = drive.root();
    options.input = enter;
    options.inputAfterOutput = "\a";
    options.timeoutMs = 5000;
    dostest::RunResult result = dostest::run("fverify", {"TEST.COM", "1", "5-06-88"}, options);
    EXPECT_FALSE(result.timedOut) << enter.size();
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_LE(bells(result.out), 2u);
  }
  dostest::RunOptions options;
  options.env = {drive.mapping('C'), "COMSPEC=" + dostest::binPath("doscmd")};
  options.workingDirectory = drive.root();
  options.input = "y";
  options.inputAfterOutput = "\a";
  options.timeoutMs = 2500;
  options.runsUntilKilled = true;
  EXPECT_TRUE(dostest::run("fverify", {"TEST.COM", "1", "5-06-88"}, options).timedOut);
}

TEST_F(Fverify, ShellCharactersStayInTheName) {
  for (std::string name : {"x;touch${IFS}PWNED", "$(touch${IFS}PWNED)", "`touch${IFS}PWNED`", "y&touch${IFS}PWNED&"}) {
    dostest::RunResult result = run({name, "/i"});
    EXPECT_EQ(result.out, name + "  length: 0  date: \r\n\r\n");
    EXPECT_FALSE(drive.exists("PWNED")) << name;
    EXPECT_FALSE(fs::exists(fs::current_path() / "PWNED")) << name;
    EXPECT_FALSE(drive.exists(kListing));
  }
}

TEST_F(Fverify, ARemovedWorkingDirectoryVerifiesNothing) {
  // Started where a shell stood in C:\GONE, since removed: the listing
  // cannot be made there nor anywhere else, and the run says so.
  bool stale = fs::exists("/" + kListing);
  dostest::RunOptions options;
  options.env = {drive.mapping('C'), "COMSPEC=" + dostest::binPath("doscmd")};
  options.workingDirectory = drive.path("GONE");
  for (const char* name : {"TEST.COM", "C:\\TEST.COM"}) {
    fs::create_directory(drive.path("GONE"));
    auto r = dostest::run(
        "/bin/sh", {"-c", "rmdir \"$PWD\" && exec \"$@\"", "sh", dostest::binPath("fverify"), name, "1234", "5-06-88"},
        options);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(r.out.ends_with("Error 76  at pgm-ctr: 4 \r\n")) << name << ": " << r.out;
    EXPECT_EQ(r.out.find("verified"), std::string::npos) << name;
  }
  std::vector<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(drive.root())) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"TEST.COM"});
  EXPECT_EQ(fs::exists("/" + kListing), stale);
}

// In a UTF-8 locale, a drive and a COMSPEC whose host paths hold letters
// that code page 437 lacks: the interpreter gets them as the host bytes
// they are. Beside the drive lies a directory of the name they would have
// after a trip through code page 437, and in the drive a stale listing that
// would call the grown file verified: neither is ever used.
TEST_F(Fverify, HostPathsOutsideCodePage437) {
  dostest::TempDrive outer;
  const fs::path root = outer.path("Łódź drive");
  const fs::path bin = outer.path("Żółć bin");
  fs::create_directories(root);
  fs::create_directories(bin);
  fs::create_directories(outer.path("?ód? drive"));
  fs::create_symlink(dostest::binPath("doscmd"), bin / "doscmd");
  outer.write("Łódź drive/TEST.COM", std::string(1234, 'T'));
  outer.setMtime("Łódź drive/TEST.COM", k6May1988);

  dostest::RunOptions options;
  options.env = {"LC_ALL=C.UTF-8", "DOS_DRIVE_C=" + root.string(), "COMSPEC=" + (bin / "doscmd").string()};
  options.workingDirectory = root;
  auto fverify = [&](const std::vector<std::string>& args) {
    dostest::RunResult result = dostest::run("fverify", args, options);
    EXPECT_EQ(result.exitCode, 0) << result.out;
    return result.out;
  };
  // The interpreter there, and (the drive's path alone outside the code
  // page) where the build put it.
  for (const fs::path& interpreter : {bin / "doscmd", fs::path(dostest::binPath("doscmd"))}) {
    dostest::setEnvironmentEntry(options.env, "COMSPEC=" + interpreter.string());
    EXPECT_EQ(fverify({"TEST.COM", "1234", "5-06-88"}), kTestLine + "File verified!\r\n") << interpreter;
    EXPECT_EQ(fverify({"TEST.COM", "1235", "5-06-88"}), kTestLine + kTestWarning) << interpreter;
  }
  dostest::setEnvironmentEntry(options.env, "COMSPEC=" + (bin / "doscmd").string());

  outer.write("Łódź drive/" + kListing,
              "\r\n Volume in drive C has no label\r\n Directory of  C:\\\r\n\r\n"
              "TEST     COM     1234   5-06-88   2:30p\r\n");
  outer.write("Łódź drive/TEST.COM", std::string(2000, 'T'));
  outer.setMtime("Łódź drive/TEST.COM", k6May1988);
  EXPECT_EQ(fverify({"TEST.COM", "1234", "5-06-88"}),
            "TEST.COM  length: 2000  date: 5-06-88\r\nWARNING!!!!! File TEST.COM appears to be CORRUPTED!!!!!\r\n"
            "Press ENTER to continue.....\r\n");

  // Nothing written outside the drive, and nothing left in it.
  std::vector<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(outer.root())) {
    left.push_back(e.path().lexically_relative(outer.root()).string());
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"?ód? drive", "Łódź drive", "Łódź drive/TEST.COM", "Żółć bin",
                                            "Żółć bin/doscmd"}));
}

TEST_F(Fverify, InterpreterFailures) {
  withComspec = false;
  EXPECT_EQ(run({"TEST.COM", "/i"}).out, "Error 5  at pgm-ctr: 1 \r\n");
  EXPECT_EQ(run({"TEST.COM", "1234", "5-06-88"}).out, "Error 5  at pgm-ctr: 1 \r\n");
  EXPECT_EQ(run({"TEST.COM", "/i"}, "", {"comspec=" + dostest::binPath("doscmd")}).out,
            "Error 5  at pgm-ctr: 1 \r\n");  // the name is upper case only
  EXPECT_EQ(run({"TEST.COM", "/i"}, "", {"COMSPEC=C:\\NOPE.EXE"}).out, "Error 53  at pgm-ctr: 2 \r\n");
  EXPECT_EQ(run({"TEST.COM", "/i"}, "", {"COMSPEC=C:\\NODIR\\NOPE.EXE"}).out, "Error 76  at pgm-ctr: 2 \r\n");
  // Leading spaces before the path are skipped.
  EXPECT_EQ(run({"TEST.COM", "/i"}, "", {"COMSPEC=   " + dostest::binPath("doscmd")}).out, kTestLine + "\r\n");
  EXPECT_FALSE(drive.exists(kListing));

  // The interpreter cannot create the listing on a write-protected disk.
  withComspec = true;
  // (doscmd may say so itself first).
  std::string out = run({"TEST.COM", "/i"}, "", {"DOS_DRIVE_C_OPTIONS=ro"}).out;
  EXPECT_TRUE(out.ends_with("Error 70  at pgm-ctr: 3 \r\n")) << out;
  out = run({"A:TEST.COM", "/i"}).out;  // the floppy drive holds no disk
  EXPECT_TRUE(out.ends_with("Error 71  at pgm-ctr: 3 \r\n")) << out;
  fs::remove(drive.path(kListing));  // the interpreter made it before it failed
  // It runs but writes no listing.
  EXPECT_EQ(run({"TEST.COM", "/i"}, "", {fakeInterpreter("exit 0")}).out, "Error 53  at pgm-ctr: 4 \r\n");
}

TEST_F(Fverify, ShortListingIsLeftBehind) {
  std::string comspec = fakeInterpreter("printf 'one\\r\\ntwo\\r\\n\\r\\nfour\\r\\n' > \"$5\"");
  EXPECT_EQ(run({"TEST.COM", "/i"}, "", {comspec}).out, "Error 62  at pgm-ctr: 5 \r\n");
  EXPECT_EQ(drive.read(kListing), "one\r\ntwo\r\n\r\nfour\r\n");
}

TEST_F(Fverify, ReadsTheListingByItsColumns) {
  // What reaches the interpreter, and a fifth line with text in the length
  // field and a date with a second leading space.
  std::string comspec = fakeInterpreter(
      "printf '%s|' \"$@\" > ARGS.TXT\n"
      "printf '\\r\\n\\r\\n\\r\\n\\r\\nODD      TXT  abcdefg    5-06-88\\r\\n' > \"$5\"");
  EXPECT_EQ(run({"odd.txt", "/i"}, "", {comspec}).out, "odd.txt  length: 0  date:  5-06-8\r\n\r\n");
  EXPECT_EQ(drive.read("ARGS.TXT"), "/C|DIR|odd.txt|>|DIR~.$$$|");
  EXPECT_FALSE(drive.exists(kListing));
}

TEST_F(Fverify, ReplacesAnOldListingFile) {
  drive.write(kListing, "1\r\n2\r\n3\r\n4\r\nOLD      COM     9999   1-01-80  12:00a\r\n");
  EXPECT_EQ(run({"TEST.COM", "1234", "5-06-88"}).out, kTestLine + "File verified!\r\n");
  EXPECT_FALSE(drive.exists(kListing));
}

}  // namespace
