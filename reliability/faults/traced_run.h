// Runs a program of the build the way the fault tests need it: without a
// terminal, standard input from a text, standard output to a file, a closed
// pipe or a full disk, and, when asked, traced (ptrace) so that it is
// killed by SIGKILL as it is about to make its N-th call that can change
// the drive.
#pragma once

#include <csignal>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

namespace faults {

struct Run {
  std::vector<std::string> args;
  std::vector<std::string> env;  // added to PATH, TZ=UTC and LC_ALL=C
  std::filesystem::path workingDirectory;
  std::string input;  // standard input
  // Where standard output goes: a file (read back into `out`), a pipe
  // whose reader has already gone, or a full disk (/dev/full).
  enum class Output { File, ClosedPipe, FullDisk } output = Output::File;
  // 0: run to the end. N: traced, and SIGKILL as it is about to make its
  // N-th call that can change something below `watched` (an open for
  // writing, a write, close, rename, unlink, make directory, sync,
  // truncation, attribute, permission or time); kJustCount: traced to the
  // end, counting those calls.
  int killAtCall = 0;
  std::filesystem::path watched;
  // The signal sent at that call. Another than SIGKILL reaches the program
  // as that call returns (the call itself is made), as a Ctrl-Break or a
  // SIGTERM does in the middle of a step, and the run goes on to its end.
  int signalAtCall = SIGKILL;
  int timeoutMs = 20000;
};

inline constexpr int kJustCount = std::numeric_limits<int>::max();

struct Outcome {
  int exitCode = -1;  // -1 when ended by a signal
  int signal = 0;
  bool timedOut = false;
  bool killed = false;  // signalled at the call asked for
  int calls = 0;        // such calls made (up to the kill)
  std::string out;
};

Outcome run(const std::string& program, const Run& how);

}  // namespace faults
