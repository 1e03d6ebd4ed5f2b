// The drives that the fault tests start from, and what they check after.
#pragma once

#include <string>

#include "harness.h"
#include "traced_run.h"

namespace faults {

// Runs a program on `drive` as C:, from its root unless `how` names a
// working directory; `how.env` adds to the drive's mapping.
Outcome runOn(const dostest::TempDrive& drive, const std::string& program, const std::vector<std::string>& args,
              Run how = {});

// The five start-up files that SENTRAX fingerprints (of one to three
// blocks), each with its own time of last write.
void putSentraxTargets(const dostest::TempDrive& drive);
// A new AUTOEXEC.BAT, with a new time: what SENTRAX then reports.
void changeAutoexec(const dostest::TempDrive& drive);
// SENTRAX.OFI as the first run of SENTRAX on the targets makes it.
std::string firstDataFile();

// The three system files that TALVOR copies: MSDOS.SYS, IO.SYS (two blocks)
// and COMMAND.COM (three).
void putTalvorFiles(const dostest::TempDrive& drive);
// Their sizes together.
inline constexpr size_t kTalvorFileBytes = 3000 + 5000 + 9000;

// The file's content, or "(absent)".
std::string contentOf(const dostest::TempDrive& drive, const std::string& name);

// Whether `status` is a whole TALVOR status file: 172 bytes, three records
// with the sizes of the system files on the drive, and the directory record
// of a name of seven letters from A to Y.
bool wholeStatusFile(const dostest::TempDrive& drive, const std::string& status);

// The directories in the root, in order.
std::vector<std::string> directories(const dostest::TempDrive& drive);
// The comparison directory that a whole status file names.
std::string statusDirectory(const std::string& status);
// The directories in an mdir listing.
size_t directoryCount(const std::string& listing);
// Whether a run of TALVOR C found all three system files unchanged.
bool cleanCheck(const Outcome& check);

// The files in the root besides the start-up files, SENTRAX.OFI, the
// status file and those named in `also`: what a run left that it wrote on
// the way.
std::vector<std::string> strays(const dostest::TempDrive& drive, const std::vector<std::string>& also = {});

}  // namespace faults
