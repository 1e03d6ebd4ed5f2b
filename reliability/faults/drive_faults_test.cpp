// Every program on a write-protected drive C:, against a drive A: with no
// disk in it, and with standard output a pipe whose reader has gone. Each
// run ends by itself, as documented, and leaves the disk as it was (or,
// where it was writing its data when the pipe closed, whole).
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "fixtures.h"
#include "harness.h"
#include "traced_run.h"
#include "tree.h"

namespace {

using dostest::TempDrive;

// What lies on drive C: before the run.
enum class Setup {
  Targets,         // SENTRAX's five files, no SENTRAX.OFI
  ChangedTargets,  // the same with an old SENTRAX.OFI that AUTOEXEC.BAT no longer matches
  SystemFiles,     // TALVOR's three files
  Installed,       // the same, installed
};

struct Case {
  const char* name;
  const char* program;
  std::vector<std::string> args;
  Setup setup;
  const char* keys;
  int exitCode;        // -1: ended by SIGPIPE
  const char* output;  // a text the output holds (when it is read)
};
// Test names and failures show a case by its name.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

void prepare(const TempDrive& drive, Setup setup) {
  if (setup == Setup::Targets || setup == Setup::ChangedTargets) faults::putSentraxTargets(drive);
  if (setup == Setup::SystemFiles || setup == Setup::Installed) faults::putTalvorFiles(drive);
  if (setup == Setup::ChangedTargets) {
    drive.write("SENTRAX.OFI", faults::firstDataFile());
    faults::changeAutoexec(drive);
  }
  if (setup == Setup::Installed) {
    ASSERT_EQ(faults::runOn(drive, "talvor", {"I"}).exitCode, 0);
  }
}

faults::Outcome runCase(const TempDrive& drive, const Case& c, const std::vector<std::string>& env,
                        faults::Run::Output output = faults::Run::Output::File) {
  faults::Run how;
  how.env = env;
  how.env.push_back("COMSPEC=" + dostest::binPath("doscmd"));
  how.input = c.keys;
  how.output = output;
  how.timeoutMs = 10000;
  return faults::runOn(drive, c.program, c.args, how);
}

class WriteProtected : public ::testing::TestWithParam<Case> {};

// Nothing on the disk changes, and a step that would change it is reported.
TEST_P(WriteProtected, ChangesNothing) {
  const Case& c = GetParam();
  TempDrive drive;
  prepare(drive, c.setup);
  reliability::Tree before = reliability::snapshot(drive.root());
  faults::Outcome run = runCase(drive, c, {"DOS_DRIVE_C_OPTIONS=ro"});
  EXPECT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitCode, c.exitCode) << run.out;
  EXPECT_NE(run.out.find(c.output), std::string::npos) << run.out;
  reliability::Tree after = reliability::snapshot(drive.root());
  EXPECT_TRUE(after == before) << reliability::difference(before, after);
}

INSTANTIATE_TEST_SUITE_P(
    Programs, WriteProtected,
    ::testing::Values(
        Case{"SentraxCreates", "sentrax", {"C"}, Setup::Targets, "", 150, "Runtime error 150 at "},
        Case{"SentraxUpdates", "sentrax", {"C"}, Setup::ChangedTargets, "Y", 150, "Runtime error 150 at "},
        Case{"SentraxAttr", "sentrax", {"0"}, Setup::Targets, "C\r", 0, "ATTR"},
        Case{"TalvorInstalls", "talvor", {"I"}, Setup::SystemFiles, "", 150, "Runtime error 150 at "},
        Case{"TalvorChecks", "talvor", {"C"}, Setup::Installed, "", 0, "No problems with COMMAND.COM"},
        Case{"Bombscan", "bombscan", {"IO.SYS"}, Setup::Targets, "", 0, "<END OF FILE>  5000 Bytes"},
        Case{"Fverify", "fverify", {"IO.SYS", "/i"}, Setup::Targets, "", 0, "Error 70  at pgm-ctr:"},
        Case{"Doscmd", "doscmd", {"/C", "DIR", ">", "LIST"}, Setup::Targets, "", 1, "File creation error"}),
    [](const auto& info) { return std::string(info.param.name); });

class NoDiskInA : public ::testing::TestWithParam<Case> {};

// Drive A: is not mapped: a floppy drive with no disk. No run waits for an
// answer that does not come, and drive C: stays as it was.
TEST_P(NoDiskInA, EndsWithItsMessage) {
  const Case& c = GetParam();
  TempDrive drive;
  prepare(drive, c.setup);
  reliability::Tree before = reliability::snapshot(drive.root());
  faults::Outcome run = runCase(drive, c, {});
  EXPECT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitCode, c.exitCode) << run.out;
  EXPECT_NE(run.out.find(c.output), std::string::npos) << run.out;
  reliability::Tree after = reliability::snapshot(drive.root());
  // FVERIFY leaves the listing file of an interpreter that met a critical
  // error where it is: it deletes the listing only after reading it.
  if (std::string(c.program) == "fverify") after.erase("DIR~.$$$");
  EXPECT_TRUE(after == before) << reliability::difference(before, after);
}

INSTANTIATE_TEST_SUITE_P(
    Programs, NoDiskInA,
    ::testing::Values(
        Case{"SentraxChecks", "sentrax", {"A"}, Setup::Targets, " ", 0, "NO DISK PRESENT IN DRIVE A:"},
        Case{"SentraxAttr", "sentrax", {"0"}, Setup::Targets, "A\r ", 0, "ATTR"},
        Case{"Bombscan", "bombscan", {"A:\\X.COM"}, Setup::Targets, "", 0, "Can't Find File A:\\X.COM"},
        Case{"Fverify", "fverify", {"A:X.COM", "/i"}, Setup::Targets, "", 0, "Error 71  at pgm-ctr:"},
        Case{"Doscmd", "doscmd", {"/C", "DIR", "A:"}, Setup::Targets, "", 1, "Not ready error reading drive A"}),
    [](const auto& info) { return std::string(info.param.name); });

class ClosedPipe : public ::testing::TestWithParam<Case> {};

// Standard output is a pipe whose reader has gone: the run ends quietly by
// SIGPIPE, as any host tool does, and the data it keeps are whole: the old
// SENTRAX.OFI when its question could not be shown, and a whole status file
// or none.
TEST_P(ClosedPipe, EndsQuietlyAndKeepsTheDataWhole) {
  const Case& c = GetParam();
  TempDrive drive;
  prepare(drive, c.setup);
  faults::Outcome run = runCase(drive, c, {}, faults::Run::Output::ClosedPipe);
  EXPECT_FALSE(run.timedOut);
  EXPECT_EQ(run.signal, SIGPIPE) << "exit code " << run.exitCode;
  // The old data file, or the one made before the box that says so.
  if (std::string(c.program) == "sentrax") {
    EXPECT_EQ(faults::contentOf(drive, "SENTRAX.OFI"), faults::firstDataFile());
  }
  std::string status = faults::contentOf(drive, "TALVOR");
  EXPECT_TRUE(status == "(absent)" || faults::wholeStatusFile(drive, status));
  EXPECT_FALSE(drive.exists("DIR~.$$$"));
}

INSTANTIATE_TEST_SUITE_P(Programs, ClosedPipe,
                         ::testing::Values(Case{"SentraxCreates", "sentrax", {"C"}, Setup::Targets, "", -1, ""},
                                           Case{"SentraxAsks", "sentrax", {"C"}, Setup::ChangedTargets, "Y", -1, ""},
                                           Case{"TalvorInstalls", "talvor", {"I"}, Setup::SystemFiles, "", -1, ""},
                                           Case{"TalvorChecks", "talvor", {"C"}, Setup::Installed, "", -1, ""},
                                           Case{"Bombscan", "bombscan", {"IO.SYS"}, Setup::Targets, "", -1, ""},
                                           Case{"Fverify", "fverify", {"IO.SYS", "/i"}, Setup::Targets, "", -1, ""},
                                           Case{"Doscmd", "doscmd", {"/C", "DIR"}, Setup::Targets, "", -1, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

// A link beside the data file, under the name the temporary file had in
// earlier versions, pointing at a file of the user's: the program writes
// its data into a new file of its own (made only where no entry stands)
// and leaves the link and the linked file as they were.
struct LinkCase {
  const char* name;
  const char* program;
  const char* mode;
  Setup setup;
  const char* keys;
  const char* temporary;  // where the link lies
  const char* dataFile;
};
void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

class PlantedLink : public ::testing::TestWithParam<LinkCase> {};

TEST_P(PlantedLink, NeverWritesThroughIt) {
  const LinkCase& c = GetParam();
  TempDrive drive;
  prepare(drive, c.setup);
  drive.write("USER.TXT", "the user's own text");
  std::filesystem::create_symlink("USER.TXT", drive.path(c.temporary));
  Case run{c.name, c.program, {c.mode}, c.setup, c.keys, 0, ""};
  faults::Outcome outcome = runCase(drive, run, {});
  EXPECT_EQ(outcome.exitCode, 0) << outcome.out;
  EXPECT_EQ(drive.read("USER.TXT"), "the user's own text");
  EXPECT_FALSE(std::filesystem::is_symlink(drive.path(c.dataFile)));
  EXPECT_TRUE(std::filesystem::is_symlink(drive.path(c.temporary)));
  EXPECT_EQ(faults::strays(drive, {"USER.TXT", c.temporary}), std::vector<std::string>{});
  std::string data = faults::contentOf(drive, c.dataFile);
  if (std::string(c.program) == "sentrax") {
    EXPECT_EQ(data.size(), 50u);
  } else {
    EXPECT_TRUE(faults::wholeStatusFile(drive, data));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Programs, PlantedLink,
    ::testing::Values(LinkCase{"SentraxCreates", "sentrax", "C", Setup::Targets, "", "SENTRAX.$$$", "SENTRAX.OFI"},
                      LinkCase{"SentraxUpdates", "sentrax", "C", Setup::ChangedTargets, "Y", "SENTRAX.$$$",
                               "SENTRAX.OFI"},
                      LinkCase{"TalvorInstalls", "talvor", "I", Setup::SystemFiles, "", "TALVOR.$$$", "TALVOR"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
