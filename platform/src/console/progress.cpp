// The progress line: for a long run whose standard output goes to a file or
// a pipe while a person watches standard error on a terminal, one line
// there that tells how far the run has come ("bombscan: 1048576 of 3221225472
// bytes (0%)"). It appears only once the run has gone on for a second, is
// rewritten in place at most ten times a second, and is blanked out when
// the run ends, by whatever way. Plain characters only: a carriage return
// goes back to the start of the line and blanks cover what was there, so
// the terminal needs no control sequence of its own.
#include <errno.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <string>

#include "console/internal.h"
#include "host/host.h"

namespace con {
namespace {

bool decided = false;
bool wanted = false;
timespec started{};
timespec lastShown{};
// What stands on the terminal now: its length, and blanks to cover it that
// a signal handler can write as they are.
volatile sig_atomic_t shownLength = 0;
char cover[256];

double secondsSince(const timespec& then, const timespec& now) {
  return static_cast<double>(now.tv_sec - then.tv_sec) + static_cast<double>(now.tv_nsec - then.tv_nsec) / 1e9;
}

}  // namespace

void showProgress(uint64_t done, uint64_t total) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  if (!decided) {
    decided = true;
    wanted = ::isatty(STDERR_FILENO) == 1 && ::isatty(STDOUT_FILENO) != 1;
    started = now;
    return;
  }
  if (!wanted || secondsSince(started, now) < 1.0) return;
  if (shownLength > 0 && secondsSince(lastShown, now) < 0.1) return;
  lastShown = now;
  unsigned percent = total == 0 ? 100 : static_cast<unsigned>(std::min<uint64_t>(done, total) * 100 / total);
  std::string text = std::string(program_invocation_short_name) + ": " + std::to_string(done) + " of " +
                     std::to_string(total) + " bytes (" + std::to_string(percent) + "%)";
  text.resize(std::min(text.size(), sizeof cover - 2));
  std::string line = "\r" + text;
  if (static_cast<size_t>(shownLength) > text.size()) line.append(static_cast<size_t>(shownLength) - text.size(), ' ');
  // The blanks that cover it are ready before the line is out.
  size_t length = std::max(text.size(), static_cast<size_t>(shownLength));
  cover[0] = '\r';
  std::memset(cover + 1, ' ', length);
  cover[length + 1] = '\r';
  shownLength = static_cast<sig_atomic_t>(length);
  host::writeAll(STDERR_FILENO, line.data(), line.size());
}

void endProgress() {
  internal::clearProgressSignalSafe();
  wanted = false;
}

namespace internal {

void clearProgressSignalSafe() {
  if (shownLength <= 0) return;
  size_t length = static_cast<size_t>(shownLength);
  shownLength = 0;
  int savedErrno = errno;
  host::writeAll(STDERR_FILENO, cover, length + 2);
  errno = savedErrno;
}

}  // namespace internal
}  // namespace con
