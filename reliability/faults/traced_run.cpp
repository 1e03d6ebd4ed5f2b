#include "traced_run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "harness.h"

namespace faults {

namespace {

// The calls at which a kill can leave something half done on a disk.
bool changesDisk(long number) {
  switch (number) {
    case SYS_openat: case SYS_open: case SYS_creat: case SYS_close:
    case SYS_write: case SYS_pwrite64: case SYS_writev:
    case SYS_rename: case SYS_renameat: case SYS_renameat2:
    case SYS_unlink: case SYS_unlinkat: case SYS_mkdir: case SYS_mkdirat: case SYS_rmdir:
    case SYS_fsync: case SYS_fdatasync: case SYS_ftruncate: case SYS_truncate:
    case SYS_setxattr: case SYS_lsetxattr: case SYS_fsetxattr:
    case SYS_removexattr: case SYS_lremovexattr: case SYS_fremovexattr:
    case SYS_chmod: case SYS_fchmod: case SYS_fchmodat: case SYS_utimensat:
      return true;
    default:
      return false;
  }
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
  if (how.output == Run::Output::ClosedPipe) require(::pipe2(pipeFds, O_CLOEXEC) == 0, "pipe");

  std::string exe = dostest::binPath(program);
  std::vector<std::string> env;
  if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
  env.push_back("TZ=UTC");
  env.push_back("LC_ALL=C");
  env.insert(env.end(), how.env.begin(), how.env.end());
  std::vector<char*> argv{exe.data()}, envp;
  std::vector<std::string> args = how.args;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string inPath = scratch.path("in").string(), outPath = scratch.path("out").string();
  bool traced = how.killAtCall > 0;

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
  if (pipeFds[0] >= 0) {
    ::close(pipeFds[0]);  // the reader is gone before the program writes
    ::close(pipeFds[1]);
  }

  Outcome outcome;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(how.timeoutMs);
  int status = 0;
  auto expired = [&] { return std::chrono::steady_clock::now() > deadline; };
  if (traced) {
    require(::waitpid(pid, &status, 0) == pid && WIFSTOPPED(status), "the traced program did not stop");
    ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL | PTRACE_O_TRACEEXEC);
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
        if (started && size > 0 && info.op == PTRACE_SYSCALL_INFO_ENTRY && changesDisk(static_cast<long>(info.entry.nr)) &&
            ++outcome.calls == how.killAtCall) {
          ::kill(pid, SIGKILL);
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
