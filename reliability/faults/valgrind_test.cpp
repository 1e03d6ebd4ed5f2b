// Each program once end to end under valgrind's memcheck (doscmd as
// FVERIFY's interpreter): no invalid read or write, no use of an
// uninitialised value, no definite leak.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "fixtures.h"
#include "harness.h"

namespace {

using dostest::TempDrive;

struct Case {
  const char* name;
  const char* program;
  std::vector<std::string> args;
  const char* keys;
  const char* shows;  // a text of the run's main path
};
// Test names and failures show a case by its name.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Memcheck : public ::testing::TestWithParam<Case> {};

TEST_P(Memcheck, FindsNoError) {
  const Case& c = GetParam();
  TempDrive drive;
  faults::putSentraxTargets(drive);
  drive.write("SENTRAX.OFI", faults::firstDataFile());
  faults::changeAutoexec(drive);
  drive.write("DOS/FMTTRK.COM",
              "\xb4\x05\xcd\x13\xcd\x20"
              "Formatting track 0 of drive A:\r\n$\xcd\x26");
  drive.write("TEST.COM", std::string(1234, 'x'));
  dostest::TempDrive vaccine;
  faults::putTalvorFiles(vaccine);
  bool talvor = std::string(c.program) == "talvor";
  if (talvor && c.args[0] == "C") {
    ASSERT_EQ(faults::runOn(vaccine, "talvor", {"I"}).exitCode, 0);
  }

  // No gdb server: it would keep its pipes in /tmp.
  std::vector<std::string> args = {"-q",
                                   "--error-exitcode=99",
                                   "--leak-check=full",
                                   "--errors-for-leak-kinds=definite",
                                   "--trace-children=yes",
                                   "--vgdb=no",
                                   dostest::binPath(c.program)};
  args.insert(args.end(), c.args.begin(), c.args.end());
  dostest::RunOptions options;
  const TempDrive& on = talvor ? vaccine : drive;
  options.env = {on.mapping('C'), "COMSPEC=" + dostest::binPath("doscmd")};
  options.workingDirectory = on.root();
  options.input = c.keys;
  options.timeoutMs = 60000;
  dostest::RunResult result = dostest::run(VALGRIND_PATH, args, options);
  EXPECT_EQ(result.exitCode, 0) << result.out;
  EXPECT_EQ(result.err, "");
  EXPECT_NE(result.out.find(c.shows), std::string::npos) << result.out;
}

INSTANTIATE_TEST_SUITE_P(
    Programs, Memcheck,
    ::testing::Values(Case{"SentraxUpdates", "sentrax", {"C"}, "Y", "UPDATED"},
                      Case{"TalvorInstalls", "talvor", {"I"}, "", "Setting up comparison data...\r\n"},
                      Case{"TalvorChecks", "talvor", {"C"}, "", "No problems with COMMAND.COM"},
                      Case{"Bombscan", "bombscan", {"DOS\\FMTTRK.COM"}, "", "This program FORMATS a disk!"},
                      Case{"FverifyWithDoscmd", "fverify", {"TEST.COM", "/i"}, "", "TEST.COM  length: 1234  date: "}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
