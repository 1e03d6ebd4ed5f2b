/*
 * Runs a built program once against the sandbox and judges how it ended; a target passes the
 * result of run to requireCleanEnd, which turns a bad ending into a fuzzer crash.
 */
#include "fuzz_support.h"

#include <cstdio>
#include <cstdlib>

namespace fuzz {
namespace fs = std::filesystem;

Sandbox::Sandbox() {
  // Both paths are set from base before this body runs, so base must stay declared ahead of them.
  fs::create_directories(drive);
  fs::create_directories(outside);
}

dostest::RunResult run(const Sandbox& box, const std::string& program, const std::vector<std::string>& args,
                       const fs::path& workingDirectory, const std::string& input) {
  dostest::RunOptions options;
  // With abort_on_error=0 an ASan finding ends in an exit code, not SIGABRT, so it gets past the
  // signal check and is caught by its text.
  options.env = {box.mapping(), "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0", "UBSAN_OPTIONS=print_stacktrace=1"};
  options.input = input;
  options.workingDirectory = workingDirectory;
  options.timeoutMs = 10000;
  dostest::RunResult result = dostest::run(program, args, options);
  // FUZZ_SHOW=1 shows what each run wrote, to follow a reproduced input.
  if (std::getenv("FUZZ_SHOW")) {
    std::fprintf(stderr, "---- %s exit %d\n%s\n", program.c_str(), result.exitCode, shown(result.out).c_str());
  }
  return result;
}

void requireCleanEnd(const dostest::RunResult& result, const std::string& what, std::initializer_list<int> codes) {
  require(!result.timedOut, what + ": did not end in time");
  require(result.signal == 0, what + ": ended by signal " + std::to_string(result.signal));
  // UBSan by default reports and carries on, so the exit code may still be an expected one. Case
  // matters: talvor's "Runtime error 100 at " does not match.
  bool sanitizer =
      result.err.find("Sanitizer") != std::string::npos || result.err.find("runtime error:") != std::string::npos;
  require(!sanitizer, what + ": a sanitizer reported:\n" + result.err);
  bool expected = false;
  for (int code : codes) expected = expected || result.exitCode == code;
  require(expected, what + ": exit code " + std::to_string(result.exitCode) + "\nstdout: " + shown(result.out) +
                        "\nstderr: " + result.err);
}

}  // namespace fuzz
