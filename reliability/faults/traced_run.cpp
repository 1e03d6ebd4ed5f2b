#include "traced_run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "harness.h"

namespace faults {

namespace {

// Calls that can change a file or directory, and the argument that names
// it: a descriptor, or a directory descriptor and a path.
enum class Names { Fd, DirAndPath, Path, DirAndPathForWriting };

bool changesFiles(long number, Names& names) {
  switch (number) {
    case SYS_write:
    case SYS_pwrite64:
    case SYS_writev:
    case SYS_close:
    case SYS_fsync:
    case SYS_fdatasync:
    case SYS_ftruncate:
    case SYS_fsetxattr:
    case SYS_fremovexattr:
    case SYS_fchmod: names = Names::Fd; return true;
    case SYS_openat: names = Names::DirAndPathForWriting; return true;
    case SYS_renameat:
    case SYS_renameat2:
    case SYS_unlinkat:
    case SYS_mkdirat:
    case SYS_fchmodat:
    case SYS_utimensat: names = Names::DirAndPath; return true;
    case SYS_rename:
    case SYS_unlink:
    case SYS_mkdir:
    case SYS_rmdir:
    case SYS_truncate:
    case SYS_setxattr:
    case SYS_lsetxattr:
    case SYS_removexattr:
    case SYS_lremovexattr:
    case SYS_chmod: names = Names::Path; return true;
    default: return false;
  }
}

// What a descriptor of the traced process names ("" for none).
std::string fdTarget(pid_t pid, long fd) {
  std::string link = fd == AT_FDCWD ? "/proc/" + std::to_string(pid) + "/cwd"
                                    : "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  std::error_code ec;
  std::filesystem::path target = std::filesystem::read_symlink(link, ec);
  return ec ? std::string() : target.string();
}

// Whether a descriptor of the traced process is open for writing.
bool writable(pid_t pid, long fd) {
  std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
  std::string field;
  while (info >> field) {
    if (field == "flags:") {
      std::string octal;
      info >> octal;
      return (std::strtol(octal.c_str(), nullptr, 8) & O_ACCMODE) != O_RDONLY;
    }
  }
  return false;
}

// A path argument of the traced process, read from its memory.
std::string pathArgument(pid_t pid, uint64_t address) {
  std::string path;
  char chunk[256];
  while (path.size() < 4096) {
    iovec local{chunk, sizeof chunk}, remote{reinterpret_cast<void*>(address + path.size()), sizeof chunk};
    ssize_t got = ::process_vm_readv(pid, &local, 1, &remote, 1, 0);
    if (got <= 0) break;
    size_t end = std::string_view(chunk, static_cast<size_t>(got)).find('\0');
    path.append(chunk, end == std::string_view::npos ? static_cast<size_t>(got) : end);
    if (end != std::string_view::npos) break;
  }
  return path;
}

// A path as the traced process sees it, made absolute: relative to `dir`,
// and /proc/self/fd/N (through which the platform reaches attributes)
// turned into what descriptor N names.
std::string absolute(pid_t pid, const std::string& dir, const std::string& path) {
  if (path.starts_with("/proc/self/fd/")) {
    size_t end = path.find('/', 14);
    std::string fd = path.substr(14, end == std::string::npos ? std::string::npos : end - 14);
    return fdTarget(pid, std::strtol(fd.c_str(), nullptr, 10)) + (end == std::string::npos ? "" : path.substr(end));
  }
  if (path.starts_with("/")) return path;
  return dir + "/" + path;
}

// Whether the call that the traced process is about to make can change
// something below `watched`.
bool changesBelow(pid_t pid, const __ptrace_syscall_info& info, const std::string& watched) {
  Names names;
  if (!changesFiles(static_cast<long>(info.entry.nr), names)) return false;
  const auto* args = info.entry.args;
  std::string target;
  switch (names) {
    case Names::Fd: {
      // Through a descriptor open only for reading (or a directory's), only
      // attributes and permissions change.
      bool attributes =
          info.entry.nr == SYS_fsetxattr || info.entry.nr == SYS_fremovexattr || info.entry.nr == SYS_fchmod;
      if (!attributes && !writable(pid, static_cast<long>(args[0]))) return false;
      target = fdTarget(pid, static_cast<long>(args[0]));
      break;
    }
    case Names::DirAndPathForWriting:
      if (!(args[2] & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC))) return false;
      [[fallthrough]];
    case Names::DirAndPath:
      target = absolute(pid, fdTarget(pid, static_cast<int>(args[0])), pathArgument(pid, args[1]));
      break;
    case Names::Path: target = absolute(pid, fdTarget(pid, AT_FDCWD), pathArgument(pid, args[0])); break;
  }
  return target == watched || target.starts_with(watched + "/");
}

void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

std::string readAll(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

}  // namespace

Outcome run(const std::string& program, const Run& how) {
  dostest::TempDrive scratch;  // standard input and output live here
  std::ofstream(scratch.path("in"), std::ios::binary) << how.input;
  int pipeFds[2] = {-1, -1};
  if (how.output == Run::Output::ClosedPipe) {
    require(::pipe2(pipeFds, O_CLOEXEC) == 0, "pipe");
    // The reader is gone before the program starts, so that its first
    // write already meets the closed pipe (closed after the fork, a fast
    // program could write while this process still held the reader).
    ::close(pipeFds[0]);
    pipeFds[0] = -1;
  }

  std::string exe = dostest::binPath(program);
  std::vector<std::string> env;
  if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
  env.push_back("TZ=UTC");
  env.push_back("LC_ALL=C");
  bool traced = how.killAtCall > 0;
  // LeakSanitizer checks at the end by tracing the process, which it cannot
  // do while this one traces it; the untraced runs look for leaks.
  if (traced) env.push_back("ASAN_OPTIONS=detect_leaks=0");
  env.insert(env.end(), how.env.begin(), how.env.end());
  std::vector<char*> argv{exe.data()}, envp;
  std::vector<std::string> args = how.args;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string inPath = scratch.path("in").string(), outPath = scratch.path("out").string();

  pid_t pid = ::fork();
  require(pid >= 0, "fork");
  if (pid == 0) {
    ::setsid();
    int in = ::open(inPath.c_str(), O_RDONLY);
    int out = how.output == Run::Output::File       ? ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644)
              : how.output == Run::Output::FullDisk ? ::open("/dev/full", O_WRONLY)
                                                    : pipeFds[1];
    ::dup2(in, 0);
    ::dup2(out, 1);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    if (!how.workingDirectory.empty() && ::chdir(how.workingDirectory.c_str()) != 0) ::_exit(126);
    ::signal(SIGPIPE, SIG_DFL);
    if (traced) {
      ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
      ::raise(SIGSTOP);
    }
    ::execve(exe.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  if (pipeFds[1] >= 0) ::close(pipeFds[1]);

  Outcome outcome;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(dostest::scaledMs(how.timeoutMs));
  int status = 0;
  auto expired = [&] { return std::chrono::steady_clock::now() > deadline; };
  if (traced) {
    require(::waitpid(pid, &status, 0) == pid && WIFSTOPPED(status), "the traced program did not stop");
    ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL | PTRACE_O_TRACEEXEC);
    std::error_code ec;
    std::string watched = std::filesystem::canonical(how.watched, ec).string();
    require(!ec && !how.watched.empty(), "a traced run needs the directory it watches");
    bool started = false;  // the calls count from the program's own start
    int deliver = 0;
    for (;;) {
      if (expired()) {
        outcome.timedOut = true;
        ::kill(pid, SIGKILL);
      }
      ::ptrace(PTRACE_SYSCALL, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(deliver)));
      deliver = 0;
      if (::waitpid(pid, &status, 0) != pid) break;
      if (WIFEXITED(status) || WIFSIGNALED(status)) break;
      if (!WIFSTOPPED(status)) continue;
      int stop = WSTOPSIG(status);
      if (stop == SIGTRAP && (status >> 16) == PTRACE_EVENT_EXEC) {
        started = true;
      } else if (stop == (SIGTRAP | 0x80)) {
        __ptrace_syscall_info info{};
        long size = ::ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info);
        if (started && size > 0 && info.op == PTRACE_SYSCALL_INFO_ENTRY && changesBelow(pid, info, watched) &&
            ++outcome.calls == how.killAtCall) {
          ::kill(pid, how.signalAtCall);
          outcome.killed = true;
        }
      } else if (stop != SIGTRAP) {
        deliver = stop;  // the program's own signals go on to it
      }
    }
  } else {
    for (;;) {
      pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid) break;
      if (expired() && !outcome.timedOut) {
        outcome.timedOut = true;
        ::kill(pid, SIGKILL);
      }
      ::usleep(1000);
    }
  }
  if (WIFEXITED(status)) outcome.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
  if (how.output == Run::Output::File) outcome.out = readAll(outPath);
  return outcome;
}

}  // namespace faults
