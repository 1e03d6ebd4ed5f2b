// What the fuzz targets share: a scratch directory with a DOS drive and a
// tree beside it that no DOS path may reach, and the checks on a run of a
// real program.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "harness.h"
#include "tree.h"

namespace fuzz {

// A scratch directory for one fuzzer process: `drive` is the root of DOS
// drive C:, `outside` a directory beside it. Removed when the process ends.
struct Sandbox {
  dostest::TempDrive base;
  std::filesystem::path drive = base.path("drive");
  std::filesystem::path outside = base.path("outside");
  Sandbox();
  // "DOS_DRIVE_C=<drive>".
  std::string mapping() const { return "DOS_DRIVE_C=" + drive.string(); }
};

// Runs a program of the build on the sandbox's drive C:, without a terminal.
// With FUZZ_SHOW set in the environment, what it wrote goes to standard error.
dostest::RunResult run(const Sandbox& box, const std::string& program, const std::vector<std::string>& args,
                       const std::filesystem::path& workingDirectory, const std::string& input = "");

// The run ended by itself with one of `codes`, within its time, and no
// sanitizer spoke on standard error.
void requireCleanEnd(const dostest::RunResult& result, const std::string& what, std::initializer_list<int> codes);

}  // namespace fuzz
