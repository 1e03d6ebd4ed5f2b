// Host notes and warnings, seen as a user sees them. A note stands on a
// terminal's standard error only; with standard error a pipe nothing is
// added, and standard output is byte for byte the same either way.
// Warnings about unusable variables are written always.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "fat_images.h"
#include "harness.h"
#include "pty_screen.h"

namespace fs = std::filesystem;

namespace {

struct Streams {
  std::string out;
  std::string err;
  int exitCode = -1;
};

// On a pseudo-terminal, with DOS_CONSOLE=stdio so the program's text goes
// to standard output (a file here) as in the piped run: what reaches the
// terminal is standard error alone.
Streams onTerminal(const std::string& program, const std::vector<std::string>& args, std::vector<std::string> env,
                   const fs::path& from, const std::string& input, const dostest::TempDrive& scratch) {
  scratch.write("stdin", input);
  dostest::PtyOptions options;
  env.push_back("DOS_CONSOLE=stdio");
  options.env = env;
  options.workingDirectory = from;
  options.stdoutFile = scratch.path("stdout");
  options.stdinFile = scratch.path("stdin");
  Streams streams;
  {
    dostest::PtyScreen tty(program, args, options);
    EXPECT_TRUE(tty.waitForExit(10000)) << program;
    streams.err = tty.output();
    streams.exitCode = tty.exitCode();
  }
  streams.out = scratch.read("stdout");
  fs::remove(scratch.path("stdout"));
  return streams;
}

Streams piped(const std::string& program, const std::vector<std::string>& args, std::vector<std::string> env,
              const fs::path& from, const std::string& input = "") {
  dostest::RunOptions options;
  options.input = input;
  env.push_back("LC_ALL=C.UTF-8");
  options.env = env;
  options.workingDirectory = from;
  dostest::RunResult result = dostest::run(program, args, options);
  EXPECT_FALSE(result.timedOut) << program;
  return {result.out, result.err, result.exitCode};
}

class HostNotes : public ::testing::Test {
 protected:
  dostest::TempDrive drive;    // drive C:
  dostest::TempDrive outside;  // a directory in no drive
  dostest::TempDrive scratch;  // where the terminal run's output is kept

  void SetUp() override {
    drive.write("TEST.COM", std::string(1234, 'T'));
    drive.write("PLAIN.TXT", "not a program");
  }
};

TEST_F(HostNotes, OneNoteOnATerminalNoneOnAPipeAndTheSameOutput) {
  const std::string doscmd = dostest::binPath("doscmd");
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::vector<std::string> env;
    bool inDrive;                   // started in drive C: (else outside it)
    std::vector<std::string> note;  // what the note says; empty for none
    std::string input = "";         // the keys
  };
  const std::vector<Case> cases = {
      {"sentrax", {"c"}, {}, false, {"no DOS_DRIVE_C is set, so there is no drive C:", "set DOS_DRIVE_C"}},
      {"sentrax", {"d"}, {drive.mapping('C')}, true, {"no DOS_DRIVE_D is set", "set DOS_DRIVE_D"}},
      {"sentrax",
       {"d"},
       {drive.mapping('C'), "DOS_drive_d=" + drive.root().string()},
       true,
       {"no DOS_DRIVE_D is set", "DOS_drive_d is set, but the name is DOS_DRIVE_D"}},
      {"sentrax",
       {"a"},
       {drive.mapping('C')},
       true,
       {"drive A: is a floppy drive with no disk", "set DOS_DRIVE_A"},
       "x"},
      {"talvor",
       {"C"},
       {drive.mapping('C')},
       false,
       {outside.root().string() + " is in no DOS_DRIVE_<L> directory", "current drive is Z:", "host's /"}},
      {"fverify", {"TEST.COM", "/i"}, {drive.mapping('C')}, true, {"COMSPEC is not set", "set COMSPEC=" + doscmd}},
      {"fverify",
       {"TEST.COM", "/i"},
       {drive.mapping('C'), "COMSPEC=doscmd"},
       true,
       {"COMSPEC=doscmd is not a full path", "set COMSPEC=" + doscmd}},
      {"fverify",
       {"TEST.COM", "/i"},
       {drive.mapping('C'), "COMSPEC=C:\\NOPE.EXE"},
       true,
       {"COMSPEC=C:\\NOPE.EXE names no file"}},
      {"fverify",
       {"TEST.COM", "/i"},
       {drive.mapping('C'), "COMSPEC=" + drive.path("PLAIN.TXT").string()},
       true,
       {"is not a program this host can run"}},
      {"fverify",
       {"TEST.COM", "/i"},
       {drive.mapping('C'), "COMSPEC=/no/such/dir/doscmd"},
       true,
       {"names a directory that does not exist"}},
      // Nothing to explain: no note.
      {"fverify", {"TEST.COM", "/i"}, {drive.mapping('C'), "COMSPEC=" + doscmd}, true, {}},
      {"talvor", {"X"}, {drive.mapping('C')}, true, {}},
      {"bombscan", {drive.path("TEST.COM").string()}, {drive.mapping('C')}, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program + " " + c.args[0] + " " + (c.env.empty() ? "" : c.env.back()));
    fs::path from = c.inDrive ? drive.root() : outside.root();
    Streams terminal = onTerminal(c.program, c.args, c.env, from, c.input, scratch);
    Streams pipe = piped(c.program, c.args, c.env, from, c.input);
    EXPECT_EQ(terminal.out, pipe.out);
    EXPECT_EQ(terminal.exitCode, pipe.exitCode);
    EXPECT_EQ(pipe.err, "");
    if (c.note.empty()) {
      EXPECT_EQ(terminal.err, "");
      continue;
    }
    // One line, the program's name first.
    EXPECT_EQ(terminal.err.rfind(c.program + ": ", 0), 0u) << terminal.err;
    EXPECT_EQ(std::count(terminal.err.begin(), terminal.err.end(), '\n'), 1) << terminal.err;
    EXPECT_TRUE(terminal.err.ends_with("\r\n")) << terminal.err;
    for (const auto& words : c.note) EXPECT_NE(terminal.err.find(words), std::string::npos) << terminal.err;
  }
}

// A drive folder, image or file that the user may not read or write: DOS
// sees no files, a write-protected disk or error 5, and the note names the
// host path and the permission missing. Root may read and write them all,
// and gets the program's own words alone.
TEST_F(HostNotes, AFolderImageOrFileTheUserMayNotReadOrWriteIsNamed) {
  const bool root = ::geteuid() == 0;
  dostest::TempDrive closed, readOnly, images;
  for (const dostest::TempDrive* d : {&closed, &readOnly}) {
    d->write("io.sys", "IO");
    d->write("msdos.sys", "MSDOS");
    d->write("command.com", "COMMAND");
  }
  drive.write("SECRET.COM", "\xcd\x13");
  fs::permissions(drive.path("SECRET.COM"), fs::perms::none);
  std::string image;
  if (fattest::haveTools()) {
    image = images.path("floppy.img").string();
    fattest::floppy(image, 360);
    fattest::runTool("mcopy", {"-i", image, drive.path("TEST.COM").string(), "::IO.SYS"});
    fs::permissions(image, fs::perms::owner_read | fs::perms::group_read);
  }
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string source;  // DOS_DRIVE_C
    std::string input;
    std::vector<std::string> note;
  };
  std::vector<Case> cases = {
      {"sentrax",
       {"c"},
       closed.root().string(),
       "n",
       {"you may not read the folder " + closed.root().string() + " (DOS_DRIVE_C)", "read and search permission"}},
      {"doscmd",
       {"/C", "DIR"},
       closed.root().string(),
       "",
       {"you may not read the folder " + closed.root().string(), "drive C: shows nothing of it"}},
      {"sentrax",
       {"c"},
       readOnly.root().string(),
       "n",
       {"you may not write the folder " + readOnly.root().string() + " (DOS_DRIVE_C)", "write permission"}},
      {"bombscan",
       {"SECRET.COM"},
       drive.root().string(),
       "",
       {"you may not read the file " + drive.path("SECRET.COM").string(), "read permission"}},
  };
  if (!image.empty()) {
    cases.push_back({"sentrax", {"c"}, image, "n", {"you may not write the image " + image + " (DOS_DRIVE_C)"}});
  }
  fs::permissions(closed.root(), fs::perms::none);
  fs::permissions(readOnly.root(), fs::perms::owner_read | fs::perms::owner_exec);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program + " on " + c.source);
    std::vector<std::string> env = {"DOS_DRIVE_C=" + c.source, "DOS_CURRENT=C:\\"};
    Streams terminal = onTerminal(c.program, c.args, env, outside.root(), c.input, scratch);
    Streams pipe = piped(c.program, c.args, env, outside.root(), c.input);
    EXPECT_EQ(terminal.out, pipe.out);
    EXPECT_EQ(pipe.err, "");
    if (root) {
      EXPECT_EQ(terminal.err, "");
      continue;
    }
    EXPECT_EQ(terminal.err.rfind(c.program + ": ", 0), 0u) << terminal.err;
    EXPECT_EQ(std::count(terminal.err.begin(), terminal.err.end(), '\n'), 1) << terminal.err;
    for (const auto& words : c.note) EXPECT_NE(terminal.err.find(words), std::string::npos) << terminal.err;
  }
  fs::permissions(closed.root(), fs::perms::owner_all);
  fs::permissions(readOnly.root(), fs::perms::owner_all);
  fs::permissions(drive.path("SECRET.COM"), fs::perms::owner_all);
}

TEST_F(HostNotes, TheNoteStandsBelowTheScreenAProgramLeaves) {
  // SENTRAX draws its own screens on the terminal; the note comes after
  // them and stays in sight.
  dostest::PtyOptions options;
  options.workingDirectory = outside.root();
  options.stdinFile = "/dev/null";
  dostest::PtyScreen tty("sentrax", {"c"}, options);
  ASSERT_TRUE(tty.waitForExit(10000));
  EXPECT_NE(tty.text().find("WRITE PROTECTED DISK OR NO DISK PRESENT IN DRIVE C:"), std::string::npos) << tty.text();
  EXPECT_NE(tty.text().find("sentrax: no DOS_DRIVE_C is set"), std::string::npos) << tty.text();
}

TEST_F(HostNotes, WarningsNameTheVariableAlways) {
  struct Case {
    std::string program;
    std::vector<std::string> env;
    std::string warning;
  };
  const std::string file = drive.path("TEST.COM").string();
  const std::vector<Case> cases = {
      {"bombscan",
       {"DOS_DRIVE_C=/no/such/drive"},
       "bombscan: DOS_DRIVE_C: /no/such/drive: no such directory (drive C: has no disk)\n"},
      {"bombscan",
       {drive.mapping('C'), "DOS_DRIVE_C_OPTIONS=ro,fast"},
       "bombscan: DOS_DRIVE_C_OPTIONS: unknown option 'fast' ignored\n"},
      {"bombscan",
       {"DOS_CONSOLE=tty"},
       "bombscan: DOS_CONSOLE: unknown value 'tty' ignored (stdio is the one value)\n"},
      // TALVOR's help page asks the BIOS which display it has.
      {"talvor",
       {"DOS_MACHINE=xt"},
       "talvor: DOS_MACHINE: unknown machine 'xt' ignored (mda, cga, ega, pcjr or vga)\n"},
  };
  for (const Case& c : cases) {
    Streams pipe =
        piped(c.program, c.program == "bombscan" ? std::vector<std::string>{file} : std::vector<std::string>{}, c.env,
              outside.root());
    EXPECT_EQ(pipe.err, c.warning);
    EXPECT_EQ(pipe.exitCode, 0);
  }
}

}  // namespace
