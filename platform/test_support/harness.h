// Test helpers shared by every program's tests: temporary DOS drives on real
// host directories, and running a built binary the way a batch file would,
// without a controlling terminal.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace dostest {

// The path of a program built into the build's bin directory ("sentrax"),
// or into the directory DOSGUARD_BIN_DIR names where it is set.
std::string binPath(const std::string& program);

// The factor by which every time limit of the tests is stretched (a run's
// timeoutMs, the waits of PtyScreen): 4 in a build with the sanitizers,
// whose programs run several times slower, times DOSGUARD_TEST_TIME_SCALE
// where that is set to a number above 0 (a slow or busy machine; the test
// command sets it). A limit is a bound for a program that hangs, never the
// time a test expects a program to take, so stretching it costs nothing
// while every program ends in time.
double timeScale();
// `ms` stretched by timeScale().
int scaledMs(int ms);

// Sets "NAME=value" in an environment list: replaces the entry of that name,
// or appends it.
void setEnvironmentEntry(std::vector<std::string>& env, const std::string& entry);

struct RunOptions {
  // Added to (or replacing in) the child's environment, "NAME=value". The
  // child starts from PATH, TMPDIR, TZ=UTC and LC_ALL=C only, so output is the raw
  // code page 437 bytes unless a test asks for a UTF-8 locale.
  std::vector<std::string> env;
  std::string input;  // standard input (closed after it)
  // When set, `input` is sent only once standard output holds this text,
  // and standard input then stays open until the program ends, as a user
  // typing late at a key wait.
  std::string inputAfterOutput;
  std::filesystem::path workingDirectory;  // empty: the test's own
  int timeoutMs = 20000;                   // killed after that (scaled); `timedOut` tells
  // When set, timeoutMs is how long the run is meant to go on (a program
  // shown to keep waiting) and is not scaled.
  bool runsUntilKilled = false;
};

struct RunResult {
  int exitCode = -1;  // -1 when ended by a signal
  int signal = 0;
  bool timedOut = false;
  std::string out;  // standard output, as bytes
  std::string err;  // standard error
};

// Runs the program in a session of its own (setsid), so it has no
// controlling terminal: keys come from `input`, screen text goes to `out`.
RunResult run(const std::string& program, const std::vector<std::string>& args, const RunOptions& options = {});

// A host directory that serves as the root of a DOS drive for one test.
// Removed, with everything in it, when the object goes.
class TempDrive {
 public:
  TempDrive();
  ~TempDrive();
  TempDrive(const TempDrive&) = delete;
  TempDrive& operator=(const TempDrive&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path path(const std::string& relative) const { return root_ / relative; }

  // "DOS_DRIVE_C=<root>", for RunOptions::env.
  std::string mapping(char letter) const;

  // Writes a file as its owner would, also one without write permission
  // (which keeps its mode).
  void write(const std::string& relative, const std::string& bytes) const;
  std::string read(const std::string& relative) const;
  bool exists(const std::string& relative) const;
  // The names of the files (links included, directories left out) in a
  // directory of the drive, its root by default, sorted.
  std::vector<std::string> files(const std::string& relative = "") const;
  void mkdir(const std::string& relative) const;

  // The DOS attribute kept in user.DOSATTRIB (-1 when absent) and setting it
  // the way Wine and dosemu2 do.
  int attribute(const std::string& relative) const;
  void setAttribute(const std::string& relative, uint8_t attribute) const;
  // user.DOSATTRIB as raw bytes (empty when absent), and storing any bytes
  // there, as Samba stores its binary form.
  std::string storedValue(const std::string& relative) const;
  void setStoredValue(const std::string& relative, const std::string& value) const;

  // Modification time, seconds since the epoch.
  void setMtime(const std::string& relative, int64_t seconds) const;

 private:
  std::filesystem::path root_;
};

}  // namespace dostest
