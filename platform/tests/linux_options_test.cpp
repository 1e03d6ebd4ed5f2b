// --help and --version, the two Linux options of every program: alone on
// the command line they print on standard output and end with 0, and
// touch no drive; any other command line keeps its DOS meaning.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"

namespace {

const std::vector<std::string> kPrograms = {"sentrax", "talvor", "bombscan", "fverify", "doscmd"};

TEST(LinuxOptions, HelpAndVersionPrintOnStandardOutputAndEndWithZero) {
  dostest::TempDrive drive;
  dostest::RunOptions options;
  options.env = {drive.mapping('C'), "DOS_CONSOLE=stdio"};
  options.workingDirectory = drive.root();
  for (const std::string& program : kPrograms) {
    dostest::RunResult help = dostest::run(dostest::binPath(program), {"--help"}, options);
    EXPECT_EQ(help.exitCode, 0) << program;
    EXPECT_EQ(help.out.rfind("usage: " + program + " ", 0), 0u) << program << ": " << help.out;
    EXPECT_NE(help.out.find(program + " --help | --version\n"), std::string::npos) << program;
    EXPECT_EQ(help.err, "") << program;

    dostest::RunResult version = dostest::run(dostest::binPath(program), {"--version"}, options);
    EXPECT_EQ(version.exitCode, 0) << program;
    EXPECT_EQ(version.out, program + " " + DOSGUARD_VERSION + "\n") << program;
    EXPECT_EQ(version.err, "") << program;
  }
  // Neither option looked at the drive, nor left anything on it.
  EXPECT_TRUE(drive.files().empty());
}

TEST(LinuxOptions, HelpOnAFullStandardOutputFails) {
  dostest::RunOptions options;
  for (const std::string& program : kPrograms) {
    dostest::RunResult result =
        dostest::run("/bin/sh", {"-c", "exec \"$0\" --help > /dev/full", dostest::binPath(program)}, options);
    EXPECT_EQ(result.exitCode, 1) << program;
    EXPECT_NE(result.err.find(program + ": "), std::string::npos) << program << ": " << result.err;
  }
}

// Everything but the option alone is the program's own argument.
TEST(LinuxOptions, OtherArgumentsKeepTheirDosMeaning) {
  dostest::TempDrive drive;
  drive.write("FILE.COM", "abc");
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string expected;  // text in the output
  };
  const std::vector<Case> cases = {
      {"bombscan", {"-X"}, "Can't Find File -X"},
      {"bombscan", {"--HELP"}, "Can't Find File --HELP"},
      {"bombscan", {"--help", "FILE.COM"}, "Can't Find File --help"},
      {"bombscan", {"--versions"}, "Can't Find File --versions"},
      {"sentrax", {"--version", "c"}, "DRIVE -: is NOT SUPPORTED"},
      {"doscmd", {"--help", "/C"}, "Bad command or file name"},
      {"fverify", {"--help", "/i"}, "--help"},
      {"talvor", {"-h"}, "Could not find IBMDOS.COM or MSDOS.SYS"},
  };
  for (const Case& c : cases) {
    dostest::RunOptions options;
    options.env = {drive.mapping('C'), "DOS_CONSOLE=stdio", "COMSPEC=" + dostest::binPath("doscmd")};
    options.workingDirectory = drive.root();
    dostest::RunResult result = dostest::run(dostest::binPath(c.program), c.args, options);
    EXPECT_FALSE(result.timedOut) << c.program;
    EXPECT_NE(result.out.find(c.expected), std::string::npos) << c.program << " " << c.args[0] << ": " << result.out;
    EXPECT_EQ(result.out.find(DOSGUARD_VERSION), std::string::npos) << c.program;
  }
}

}  // namespace
