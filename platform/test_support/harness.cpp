/*
 * Runs a program as a child process with captured output, and keeps a temporary directory tree for
 * it to work on. A run prepares environment and arguments, forks, then feeds input and drains both
 * outputs in one poll loop until they close or the deadline passes, and collects the exit status
 * last. The tree's mapping string goes into a run's environment entries, which is how the program
 * is told of the tree.
 */
#include "harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace dostest {
namespace fs = std::filesystem;

// The compared name keeps its equals sign, so TZ=UTC looks for TZ= and cannot hit TZDIR=. Only the
// first match is replaced, in its place.
void setEnvironmentEntry(std::vector<std::string>& env, const std::string& entry) {
  auto name = entry.substr(0, entry.find('=') + 1);
  for (auto& existing : env) {
    if (existing.compare(0, name.size(), name) == 0) {
      existing = entry;
      return;
    }
  }
  env.push_back(entry);
}

std::string binPath(const std::string& program) {
  // The unprivileged run (scripts/run-unprivileged) may hand the programs
  // over in a directory of its own.
  const char* moved = std::getenv("DOSGUARD_BIN_DIR");
  return std::string(moved && *moved ? moved : DOSGUARD_BIN_DIR) + "/" + program;
}

double timeScale() {
#ifdef DOSGUARD_SANITIZED
  constexpr double kBuild = 4;
#else
  constexpr double kBuild = 1;
#endif
  // Worked out once per process, so a later change of the variable has no effect. Text that is no
  // number parses as 0 and counts as 1; a setting of 2 in a sanitizer build gives 8.
  static const double scale = [] {
    const char* set = std::getenv("DOSGUARD_TEST_TIME_SCALE");
    double factor = set && *set ? std::strtod(set, nullptr) : 1;
    return kBuild * (factor > 0 ? factor : 1);
  }();
  return scale;
}

// The cap keeps the conversion to int defined however large the factor is.
int scaledMs(int ms) { return static_cast<int>(std::min(ms * timeScale(), double{INT_MAX / 2})); }

namespace {

// Reads errno, so it must follow the failing call directly, before anything else can change it.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

RunResult run(const std::string& program, const std::vector<std::string>& args, const RunOptions& options) {
  std::vector<std::string> env;
  if (const char* path = getenv("PATH")) env.push_back(std::string("PATH=") + path);
  // What a program makes for a moment (the socket of a disk server) goes
  // where the test's own files go.
  if (const char* tmp = getenv("TMPDIR")) env.push_back(std::string("TMPDIR=") + tmp);
  env.push_back("TZ=UTC");
  env.push_back("LC_ALL=C");
  for (const auto& entry : options.env) setEnvironmentEntry(env, entry);

  std::string exe = program.find('/') == std::string::npos ? binPath(program) : program;
  std::vector<char*> argv{exe.data()};
  // argv and envp point into these copies and into env, so neither list may change once the
  // pointers are taken. All of it is ready before the fork, which leaves the child little more
  // than system calls.
  std::vector<std::string> argCopies(args);
  for (auto& a : argCopies) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int in[2], out[2], err[2];
  // Close-on-exec keeps the original pipe ends out of the program, while the copies dup2 makes
  // lose the flag and survive. A stray write end would keep its reader from ever seeing end of
  // file.
  check(pipe2(in, O_CLOEXEC) == 0 && pipe2(out, O_CLOEXEC) == 0 && pipe2(err, O_CLOEXEC) == 0, "pipe");
  pid_t pid = fork();
  check(pid >= 0, "fork");
  if (pid == 0) {
    setsid();
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    if (!options.workingDirectory.empty() && chdir(options.workingDirectory.c_str()) != 0) _exit(126);
    // An ignored signal stays ignored across execve, and the parent ignores SIGPIPE from its first
    // run on.
    signal(SIGPIPE, SIG_DFL);
    execve(exe.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);

  RunResult result;
  size_t inputSent = 0;
  int inFd = in[1];
  bool inputHeld = !options.inputAfterOutput.empty();
  if (options.input.empty() && !inputHeld) {
    close(inFd);
    inFd = -1;
  } else {
    // A blocking write of a large input could stall here while the program is itself stalled on a
    // full output pipe.
    fcntl(inFd, F_SETFL, O_NONBLOCK);
  }
  int limitMs = options.runsUntilKilled ? options.timeoutMs : scaledMs(options.timeoutMs);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  bool outOpen = true, errOpen = true;
  // Writing to a program that has stopped reading then fails with EPIPE instead of killing the
  // test process.
  signal(SIGPIPE, SIG_IGN);
  while (outOpen || errOpen) {
    pollfd fds[3];
    int n = 0;
    int outIndex = -1, errIndex = -1, inIndex = -1;
    if (outOpen) fds[outIndex = n++] = {out[0], POLLIN, 0};
    if (errOpen) fds[errIndex = n++] = {err[0], POLLIN, 0};
    // The search covers all output so far, so a text split over two reads is still found.
    if (inputHeld && result.out.find(options.inputAfterOutput) != std::string::npos) inputHeld = false;
    if (inFd >= 0 && !inputHeld && inputSent < options.input.size()) fds[inIndex = n++] = {inFd, POLLOUT, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      // The status is still collected after the loop: a run killed here has signal 9 and keeps
      // exitCode -1.
      result.timedOut = true;
      kill(pid, SIGKILL);
      break;
    }
    if (poll(fds, n, static_cast<int>(left.count())) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    char buffer[65536];
    auto drain = [&](int index, int fd, std::string& into, bool& open) {
      // A hang-up can arrive with bytes still in the pipe, so the stream counts as closed only
      // once read returns 0 or fails for a reason other than EINTR.
      if (index < 0 || !(fds[index].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got > 0) {
        into.append(buffer, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        open = false;
      }
    };
    drain(outIndex, out[0], result.out, outOpen);
    drain(errIndex, err[0], result.err, errOpen);
    if (inIndex >= 0 && fds[inIndex].revents) {
      ssize_t put = ::write(inFd, options.input.data() + inputSent, options.input.size() - inputSent);
      if (put > 0) inputSent += static_cast<size_t>(put);
      // When the reader is gone the rest counts as sent, which ends the polling for it; EAGAIN
      // waits for the next round.
      if (put < 0 && errno != EAGAIN) inputSent = options.input.size();
      if (inputSent == options.input.size() && options.inputAfterOutput.empty()) {
        close(inFd);
        inFd = -1;
      }
    }
  }
  if (inFd >= 0) close(inFd);
  close(out[0]);
  close(err[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

TempDrive::TempDrive() {
  std::string pattern = (fs::temp_directory_path() / "dosdrive-XXXXXX").string();
  check(mkdtemp(pattern.data()) != nullptr, "mkdtemp");
  root_ = pattern;
}

TempDrive::~TempDrive() {
  // Read-only files and directories would stop the removal of a tree.
  std::error_code ec;
  // The iterator opens a directory only when it moves on, after the chmod below has made that
  // directory readable. The error_code forms keep these calls from throwing out of the destructor.
  for (auto it = fs::recursive_directory_iterator(root_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    chmod(it->path().c_str(), 0755);
  }
  fs::remove_all(root_, ec);
}

std::string TempDrive::mapping(char letter) const { return std::string("DOS_DRIVE_") + letter + "=" + root_.string(); }

void TempDrive::write(const std::string& relative, const std::string& bytes) const {
  auto target = path(relative);
  fs::create_directories(target.parent_path());
  // A file its owner may not write (a program made it read-only) is written
  // as its owner would write it, root or not: with the write permission
  // given for the write and taken away again.
  struct stat st;
  // st is filled only if lstat succeeds, which protectedFile implies. A mode of 0444 becomes 0644
  // for the write and 0444 again afterwards.
  bool protectedFile = lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode) && !(st.st_mode & S_IWUSR);
  if (protectedFile) check(chmod(target.c_str(), (st.st_mode & 07777) | S_IWUSR) == 0, "chmod");
  {
    std::ofstream file(target, std::ios::binary | std::ios::trunc);
    if (!file) throw std::runtime_error("cannot write " + target.string());
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  if (protectedFile) check(chmod(target.c_str(), st.st_mode & 07777) == 0, "chmod");
}

std::string TempDrive::read(const std::string& relative) const {
  std::ifstream file(path(relative), std::ios::binary);
  if (!file) throw std::runtime_error("cannot read " + path(relative).string());
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

bool TempDrive::exists(const std::string& relative) const { return fs::exists(path(relative)); }

std::vector<std::string> TempDrive::files(const std::string& relative) const {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(path(relative))) {
    // is_directory follows links, so a link to a directory is listed only through the second test.
    if (!entry.is_directory() || entry.is_symlink()) names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

void TempDrive::mkdir(const std::string& relative) const { fs::create_directories(path(relative)); }

int TempDrive::attribute(const std::string& relative) const {
  char value[32] = {};
  // The byte held back leaves a closing zero for strtol, which accepts the 0x prefix: 0x21 gives
  // 33. A value over 31 bytes makes getxattr fail and reads as absent.
  ssize_t length = getxattr(path(relative).c_str(), "user.DOSATTRIB", value, sizeof value - 1);
  if (length <= 0) return -1;
  return static_cast<int>(std::strtol(value, nullptr, 16));
}

void TempDrive::setAttribute(const std::string& relative, uint8_t attribute) const {
  char value[8];
  int length = snprintf(value, sizeof value, "0x%x", attribute);
  struct stat st;
  check(stat(path(relative).c_str(), &st) == 0, "stat");
  mode_t mode = st.st_mode & 07777;
  // Only the owner's write permission comes back: 0664 set read-only becomes 0444, and clearing
  // that gives 0644.
  mode = attribute & 0x01 ? mode & ~0222 : mode | 0200;
  // An owner who is not root may write the attribute only while the file
  // is writable: the write permission comes back first and goes last.
  bool readOnly = attribute & 0x01;
  if (!readOnly) check(chmod(path(relative).c_str(), mode) == 0, "chmod");
  // The stored length counts the closing zero, so 0x20 takes five bytes, and storedValue returns
  // all five.
  check(setxattr(path(relative).c_str(), "user.DOSATTRIB", value, static_cast<size_t>(length) + 1, 0) == 0, "setxattr");
  if (readOnly) check(chmod(path(relative).c_str(), mode) == 0, "chmod");
}

std::string TempDrive::storedValue(const std::string& relative) const {
  char value[1024];
  // A value over 1024 bytes makes the call fail and comes back empty, like an absent one.
  ssize_t length = getxattr(path(relative).c_str(), "user.DOSATTRIB", value, sizeof value);
  return length > 0 ? std::string(value, static_cast<size_t>(length)) : std::string();
}

void TempDrive::setStoredValue(const std::string& relative, const std::string& value) const {
  check(setxattr(path(relative).c_str(), "user.DOSATTRIB", value.data(), value.size(), 0) == 0, "setxattr");
}

void TempDrive::setMtime(const std::string& relative, int64_t seconds) const {
  timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
  check(utimensat(AT_FDCWD, path(relative).c_str(), times, 0) == 0, "utimensat");
}

}  // namespace dostest
