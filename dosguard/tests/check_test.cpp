// dosguard check, run as a script runs it: its summary lines and exit code
// over drives that are unchanged, changed, infected or unreadable, its JSON,
// and drives left exactly as SENTRAX's own check run leaves them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "harness.h"

namespace fs = std::filesystem;

namespace {

// An MS-DOS system disk as dosemu2 keeps one: lower-case host names.
void makeMsdosDrive(const dostest::TempDrive& drive) {
  drive.write("io.sys", "IO.SYS of the test drive\r\n");
  drive.write("msdos.sys", "MSDOS.SYS of the test drive\r\n");
  drive.write("command.com", std::string(3000, 'C'));
  drive.write("config.sys", "FILES=20\r\n");
  drive.write("autoexec.bat", "@ECHO OFF\r\n");
  // A fixed time instead of the moment of writing makes two drives built one after the other
  // alike, and lets a test rewrite a file and set the same time again, so that only the contents
  // tell the old file from the new.
  for (const char* name : {"io.sys", "msdos.sys", "command.com", "config.sys", "autoexec.bat"})
    drive.setMtime(name, 600000000);
}

// A FreeDOS-style drive C: only the two files that the user writes.
void makeFreedosDrive(const dostest::TempDrive& drive) {
  drive.write("config.sys", "FILES=20\r\n");
  drive.write("autoexec.bat", "@ECHO OFF\r\n");
}

// Passes just the given mappings on to dosguard, without a key or any other input. The timeout
// check is an EXPECT, so a run that hangs is reported and its result still goes back to the
// caller's own checks.
dostest::RunResult run(const std::vector<std::string>& args, std::vector<std::string> env, const fs::path& from = {}) {
  dostest::RunOptions options;
  options.env = std::move(env);
  options.workingDirectory = from;
  dostest::RunResult result = dostest::run(dostest::binPath("dosguard"), args, options);
  EXPECT_FALSE(result.timedOut);
  return result;
}

// The summary line of a drive ("C:  /path  sentrax: ...").
std::string summaryLine(const std::string& out, char letter) {
  // Two blanks after the colon mark a summary line, since a detail line has one: "C:  /path
  // sentrax: ..." is taken, "C: no MS-DOS ..." is not. The last match wins, and a drive without a
  // summary line gives an empty string, which callers use to show that it was not checked.
  std::string found;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(start, end - start);
    if (line.starts_with(std::string(1, letter) + ":  ")) found = line;
    start = end + 1;
  }
  return found;
}

// The drive is installed as C:, even where a test later maps the same folder as D:. A failed
// ASSERT leaves only this helper, not the test that called it, so the test then goes on with a
// drive that has no TALVOR.
void installTalvor(const dostest::TempDrive& drive) {
  dostest::RunOptions options;
  options.env = {drive.mapping('C'), "DOS_CONSOLE=stdio"};
  options.workingDirectory = drive.root();
  ASSERT_EQ(dostest::run(dostest::binPath("talvor"), {"I"}, options).exitCode, 0);
}

TEST(DosguardCheck, UnchangedDrivesEndWithZeroAndOneLinePerDrive) {
  dostest::TempDrive msdos, freedos;
  makeMsdosDrive(msdos);
  makeFreedosDrive(freedos);
  installTalvor(msdos);
  std::vector<std::string> env = {msdos.mapping('C'), freedos.mapping('D')};

  // SENTRAX has no stored values yet, so it reports "created", which counts as code 0 just as
  // "unchanged" does. This run also stores the values that the next one compares with.
  dostest::RunResult first = run({"check"}, env);
  EXPECT_EQ(first.exitCode, 0) << first.out << first.err;
  EXPECT_EQ(summaryLine(first.out, 'C'), "C:  " + msdos.root().string() + "  sentrax: created  talvor: unchanged");

  dostest::RunResult again = run({"check"}, env);
  EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
  EXPECT_EQ(summaryLine(again.out, 'C'), "C:  " + msdos.root().string() + "  sentrax: unchanged  talvor: unchanged");
  EXPECT_EQ(summaryLine(again.out, 'D'),
            "D:  " + freedos.root().string() + "  sentrax: unchanged  talvor: not installed");
  // The drive without system files is named as such; the other is not.
  EXPECT_NE(again.out.find("D: no MS-DOS or PC DOS system files to protect"), std::string::npos) << again.out;
  EXPECT_EQ(again.out.find("C: no MS-DOS"), std::string::npos) << again.out;
  // What the DOS programs write on standard error is captured and turned into detail lines on
  // standard output, so a good run leaves dosguard's own error stream empty.
  EXPECT_EQ(again.err, "");

  // A drive named alone is the only one checked; "d:" and "D" are one drive.
  dostest::RunResult named = run({"check", "d:", "D"}, env);
  EXPECT_EQ(named.exitCode, 0);
  EXPECT_EQ(summaryLine(named.out, 'C'), "");
  EXPECT_NE(summaryLine(named.out, 'D'), "");
}

// Each finding gives its exit code and names the drive it was found on,
// while the other drive stays unchanged.
TEST(DosguardCheck, AChangeAVirusAndAnUnreadableDriveEachNameTheirDrive) {
  struct Case {
    std::string what;
    int exitCode;
    std::string summary;  // the part of drive D:'s line after the path
    std::string detail;   // a line "D: ..." holds this
  };
  const std::vector<Case> cases = {
      {"changed CONFIG.SYS", 1, "sentrax: changed  talvor: unchanged", "error in file D:\\CONFIG.SYS"},
      {"changed COMMAND.COM, stored by SENTRAX", 1, "sentrax: unchanged  talvor: possible virus",
       "Problem with COMMAND.COM"},
      {"image with no FAT volume", 2, "sentrax: not checked  talvor: not installed", "NO DISK PRESENT IN DRIVE D:"},
      {"folder the user may not read", 2, "sentrax: not checked  talvor: not installed", "you may not read the folder"},
      {"Wine drive_c without start-up files", 2, "sentrax: no start-up files  talvor: not installed",
       "no MS-DOS or PC DOS system files to protect"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.what == "folder the user may not read" && ::geteuid() == 0) continue;  // root reads every folder
    // Each case gets fresh drives, so a change or a stored value from one case cannot reach the
    // next.
    dostest::TempDrive clean, drive, images;
    makeMsdosDrive(clean);
    makeMsdosDrive(drive);
    installTalvor(drive);
    std::string source = drive.root().string();
    std::vector<std::string> env = {clean.mapping('C'), "DOS_DRIVE_D=" + source};
    // Lets SENTRAX store its values for both drives before the case spoils D:. Without this run
    // the next check would say "created" and could not find a change.
    ASSERT_EQ(run({"check"}, env).exitCode, 0);

    if (c.what == "changed CONFIG.SYS") {
      drive.write("config.sys", "FILES=20\r\nDEVICE=C:\\VIRUS.SYS\r\n");
    } else if (c.what.starts_with("changed COMMAND.COM")) {
      // Swaps one byte and sets the old time again, so the file keeps its 3000 bytes and its date
      // and differs in its contents alone.
      std::string bytes = drive.read("command.com");
      bytes[99] = 'X';
      fs::permissions(drive.path("command.com"), fs::perms::owner_write, fs::perm_options::add);
      drive.write("command.com", bytes);
      drive.setMtime("command.com", 600000000);
      dostest::RunOptions options;
      options.env = {"DOS_DRIVE_D=" + source, "DOS_CONSOLE=stdio"};
      // The "y" lets SENTRAX store the altered COMMAND.COM as its new value. The next check then
      // finds SENTRAX content, code 0, and TALVOR alone objecting, code 1; the larger code becomes
      // the exit status.
      options.input = "y";
      ASSERT_EQ(dostest::run(dostest::binPath("sentrax"), {"d"}, options).exitCode, 0);
    } else if (c.what.starts_with("Wine")) {
      // A folder that can be read but holds no start-up file ends on SENTRAX's abort screen. That
      // state still counts as a root that was seen, so the note on missing system files is added,
      // unlike for the image below.
      images.mkdir("windows");
      source = images.root().string();
      env[1] = "DOS_DRIVE_D=" + source;
    } else if (c.what == "image with no FAT volume") {
      images.write("drive.img", std::string(4096, 'x'));
      source = images.path("drive.img").string();
      env[1] = "DOS_DRIVE_D=" + source;
    } else {
      // The folder itself can still be looked up, but not read, so dosguard stops before running
      // either program. TALVOR is installed here, yet the summary says "not installed", because
      // its status file cannot be found in a closed folder.
      fs::permissions(drive.root(), fs::perms::none);
    }
    dostest::RunResult result = run({"check"}, env);
    // Gives the owner access again whatever the case was, so that the folder can be entered once
    // the test is done with it.
    fs::permissions(drive.root(), fs::perms::owner_all);
    EXPECT_EQ(result.exitCode, c.exitCode) << result.out << result.err;
    EXPECT_EQ(summaryLine(result.out, 'C'),
              "C:  " + clean.root().string() + "  sentrax: unchanged  talvor: not installed");
    EXPECT_EQ(summaryLine(result.out, 'D'), "D:  " + source + "  " + c.summary) << result.out;
    bool named = false;
    // Looks at each line that begins with "D: " and skips the same letters in the middle of a
    // line, so a detail given for C: cannot pass as one for D:.
    for (size_t at = result.out.find("D: "); at != std::string::npos; at = result.out.find("D: ", at + 1)) {
      if (at != 0 && result.out[at - 1] != '\n') continue;
      named = named || result.out.substr(at, result.out.find('\n', at) - at).find(c.detail) != std::string::npos;
    }
    EXPECT_TRUE(named) << result.out;
  }
}

TEST(DosguardCheck, JsonHoldsOneObjectPerDriveAndParses) {
  dostest::TempDrive msdos, freedos, scratch;
  makeMsdosDrive(msdos);
  makeFreedosDrive(freedos);
  installTalvor(msdos);
  // A path with a quote, a backslash and a tab in it.
  fs::path odd = scratch.path("odd \"drive\"\\\tc");
  fs::create_directory(odd);
  for (const char* name : {"io.sys", "msdos.sys", "command.com", "config.sys", "autoexec.bat"})
    std::ofstream(odd / name) << name;
  std::vector<std::string> env = {msdos.mapping('C'), freedos.mapping('D'), "DOS_DRIVE_E=" + odd.string()};
  // The drives come out in the order given here, not by letter, and "e" counts as E. B has no
  // mapping, which is an error only for that drive: the others are still checked.
  dostest::RunResult result = run({"check", "--json", "C", "D", "e", "B"}, env);
  EXPECT_EQ(result.exitCode, 2) << result.out;  // E: and B: cannot be checked
  scratch.write("out.json", result.out);

  // python3 reads it, and writes back what it read, one line per drive.
  const std::string reader =
      "import json, sys\n"
      "drives = json.load(open(sys.argv[1]))\n"
      "for d in drives:\n"
      "    assert sorted(d) == ['details', 'drive', 'sentrax', 'source', 'talvor'], d\n"
      "    assert all(isinstance(x, str) for x in d['details'])\n"
      "    print(d['drive'], d['source'], d['sentrax'], d['talvor'], len(d['details']) > 0, sep='|')\n";
  dostest::RunResult parsed = dostest::run("/usr/bin/python3", {"-c", reader, scratch.path("out.json").string()});
  ASSERT_EQ(parsed.exitCode, 0) << parsed.err << result.out;
  // Every drive has a detail, C: and D: because SENTRAX.OFI was just created. The source of B: is
  // an empty string in the JSON, where the text summary would show "-".
  EXPECT_EQ(parsed.out, "C:|" + msdos.root().string() + "|created|unchanged|True\n" + "D:|" + freedos.root().string() +
                            "|created|not installed|True\n" + "E:|" + odd.string() +
                            "|not supported|not installed|True\n" + "B:||not checked|not checked|True\n");
}

// Everything on a drive after dosguard check: names, contents, modes and
// DOS attributes, but not the times. TALVOR's directory and its copies have
// random names, which its status file holds: the two installs differ there
// alone.
std::string driveState(const dostest::TempDrive& drive) {
  std::vector<std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(drive.root())) {
    std::string relative = fs::relative(entry.path(), drive.root()).string();
    // A directory, or anything inside one, goes by a common label in place of its random name; its
    // mode, attribute and contents are still compared.
    bool talvors = entry.is_directory() || relative.find('/') != std::string::npos;
    std::string line = (talvors ? std::string("(TALVOR's)") : relative) + " mode " +
                       std::to_string(static_cast<int>(entry.status().permissions())) + " attribute " +
                       std::to_string(drive.attribute(relative));
    // The status file's contents are left out because they hold the random names, but the file
    // still has its line, so one that is missing or has another mode shows up.
    if (entry.is_regular_file() && relative != "TALVOR") {
      std::string bytes = drive.read(relative);
      line += " " + std::to_string(bytes.size()) + " bytes, hash " + std::to_string(std::hash<std::string>{}(bytes));
    }
    entries.push_back(line);
  }
  // The order in which a directory is read is not fixed, and sorting keeps it out of the
  // comparison.
  std::sort(entries.begin(), entries.end());
  std::string state;
  for (const std::string& line : entries) state += line + "\n";
  return state;
}

TEST(DosguardCheck, LeavesEveryDriveAsSentraxsOwnCheckRunLeavesIt) {
  // Two drives are prepared by the same steps; then dosguard checks one and SENTRAX, started by
  // hand, the other. Any difference left between them comes from dosguard or from the TALVOR check
  // that it runs as well.
  for (bool changed : {false, true}) {
    SCOPED_TRACE(changed ? "changed drive" : "unchanged drive");
    dostest::TempDrive checked, byHand;
    for (const dostest::TempDrive* drive : {&checked, &byHand}) {
      makeMsdosDrive(*drive);
      drive->setAttribute("io.sys", 0x27);
      installTalvor(*drive);
      dostest::RunOptions options;
      options.env = {drive->mapping('C'), "DOS_CONSOLE=stdio"};
      options.input = "n";
      ASSERT_EQ(dostest::run(dostest::binPath("sentrax"), {"c"}, options).exitCode, 0);
      // sentrax 0 leaves the five normal; the next check puts them back.
      options.input = "C\n";
      ASSERT_EQ(dostest::run(dostest::binPath("sentrax"), {"0"}, options).exitCode, 0);
      if (changed) {
        drive->write("autoexec.bat", "@ECHO OFF\r\nECHO changed\r\n");
        drive->setMtime("autoexec.bat", 600000000);
      }
    }
    dostest::RunResult result = run({"check", "C"}, {checked.mapping('C')});
    EXPECT_EQ(result.exitCode, changed ? 1 : 0) << result.out;
    dostest::RunOptions options;
    options.env = {byHand.mapping('C'), "DOS_CONSOLE=stdio"};
    options.input = "n";
    // SENTRAX ends with 0 on the changed drive too, which is why dosguard has to find a change in
    // its text and not in its exit code.
    ASSERT_EQ(dostest::run(dostest::binPath("sentrax"), {"c"}, options).exitCode, 0);
    EXPECT_EQ(driveState(checked), driveState(byHand));
  }
}

TEST(DosguardCheck, WrongCommandLinesEndWithTwoAndSayWhy) {
  dostest::TempDrive drive;
  makeMsdosDrive(drive);
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string message;
  };
  // All of these fail while the command line is read, before any program starts. "CD" is refused
  // because a second character must be a colon, and Z because the letters end at Y.
  const std::vector<Case> cases = {
      {{}, {drive.mapping('C')}, "dosguard check"},
      {{"verify"}, {drive.mapping('C')}, "dosguard check"},
      {{"check", "Z"}, {drive.mapping('C')}, "`Z` is no drive letter"},
      {{"check", "CD"}, {drive.mapping('C')}, "`CD` is no drive letter"},
      {{"check"}, {}, "no DOS_DRIVE_<L> is set"},
  };
  for (const Case& c : cases) {
    dostest::RunResult result = run(c.args, c.env);
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("dosguard: "), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
  }
  // With no data file on the drive, SENTRAX was not run for any of the wrong commands.
  EXPECT_TRUE(!drive.exists("SENTRAX.OFI"));
}

TEST(DosguardCheck, HelpAndVersion) {
  // These options are answered before the command line is read, so they need neither the word
  // "check" nor a mapped drive.
  dostest::RunResult help = run({"--help"}, {});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_TRUE(help.out.starts_with("usage: dosguard check [--json] [DRIVE...]")) << help.out;
  dostest::RunResult version = run({"--version"}, {});
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_EQ(version.out, std::string("dosguard ") + DOSGUARD_VERSION + "\n");
}

}  // namespace
