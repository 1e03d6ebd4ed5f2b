// Critical errors and running other programs.
//
// Under IgnoreAndNote a program started through execute() inherits the
// policy: its environment names the write end of a pipe, and every
// critical-error code the child meets is written there as one byte, which
// the parent notes when the child has ended. Thus a caller learns of the
// critical errors its command interpreter met.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "dos/internal.h"
#include "console/internal.h"
#include "platform/console.h"
#include "platform/cp437.h"

namespace dos {
namespace internal {
namespace {

struct Critical {
  CriticalPolicy policy = CriticalPolicy::AskUser;
  std::optional<uint8_t> noted;
  int reportFd = -1;  // the channel to the parent, -1 for none
};

Critical& critical() {
  static Critical c;
  return c;
}

void note(uint8_t code) {
  if (!critical().noted) critical().noted = code;
}

}  // namespace

int criticalAction(uint8_t function, int drive, const Outcome& outcome) {
  Critical& c = critical();
  auto code = static_cast<uint8_t>(outcome.critical);
  if (c.reportFd >= 0) {
    // The parent reads the channel after the end; a full pipe loses nothing
    // it needs, since it keeps only the first code.
    [[maybe_unused]] ssize_t ignored = ::write(c.reportFd, &code, 1);
  }
  switch (c.policy) {
    case CriticalPolicy::FailCall:
      return function >= 0x39 ? 150 + code : 0xFFFF;
    case CriticalPolicy::IgnoreAndNote:
      note(code);
      return kCriticalErrorBase + code;
    case CriticalPolicy::AskUser:
      break;
  }
  char letter = static_cast<char>('A' + (drive >= 0 && drive < 26 ? drive : 0));
  switch (con::internal::askCritical(letter, code, outcome.writing)) {
    case 'R':
    case 'r':
      return kRetry;
    case 'A':
    case 'a':
      // Abort ends the program; a batch job sees it failed.
      dos::exit(1);
    default:
      return kFailedOnCritical;
  }
}

void setupCriticalChannel(const char* inherited) {
  Critical& c = critical();
  c.policy = CriticalPolicy::AskUser;
  c.noted.reset();
  if (c.reportFd >= 0) ::close(c.reportFd);
  c.reportFd = -1;
  if (!inherited || !*inherited) return;
  char* end = nullptr;
  long fd = std::strtol(inherited, &end, 10);
  struct stat st {};
  if (*end != '\0' || fd < 3 || fd > 65535 || ::fstat(static_cast<int>(fd), &st) != 0 || !S_ISFIFO(st.st_mode)) return;
  c.reportFd = static_cast<int>(fd);
  // Handed on to no one else implicitly: a grandchild gets its own channel.
  ::fcntl(c.reportFd, F_SETFD, FD_CLOEXEC);
  c.policy = CriticalPolicy::IgnoreAndNote;
}

std::string criticalChannelEntry(int fd) { return std::string(kCriticalChannelName) + "=" + std::to_string(fd); }

void takeChildCriticalErrors(int fd) {
  uint8_t codes[256];
  ssize_t n;
  while ((n = ::read(fd, codes, sizeof codes)) > 0) {
    for (ssize_t i = 0; i < n; ++i) note(codes[i]);
  }
}

}  // namespace internal

using namespace internal;

void setCriticalPolicy(CriticalPolicy policy) { critical().policy = policy; }
CriticalPolicy criticalPolicy() { return critical().policy; }

std::optional<uint8_t> takeNotedCriticalError() {
  auto noted = critical().noted;
  critical().noted.reset();
  return noted;
}

namespace {

std::vector<std::string> splitTail(std::string_view tail) {
  std::vector<std::string> words = commandWords(tail);
  for (auto& word : words) word = cp437::toHostName(word);
  return words;
}

// Why a program could not be started, by the host room's table; what DOS
// would meet as a disk's failure is a plain refusal here (5).
uint16_t spawnError(int error) {
  host::DosFailure failure = host::dosFailure(error, false);
  return failure.critical >= 0 ? uint16_t{kAccessDenied} : failure.error;
}

}  // namespace

uint16_t execute(std::string_view programPath, std::string_view commandTail, const std::vector<std::string>& environment) {
  flushAllFiles();  // the program may read what this one wrote
  auto parsed = parsePath(programPath);
  if (!parsed.ok()) return parsed.status.error;
  HostPlace place;
  uint16_t error = settle(0x4B, parsed.value.drive, [&] {
    auto located = drive(parsed.value.drive)->locate(parsed.value.components);
    if (located.ok()) place = std::move(located.value);
    return located.status;
  });
  if (error) return error;
  if (place.isDirectory) return kAccessDenied;
  if (::access(place.path.c_str(), X_OK) != 0) return spawnError(errno);

  std::vector<std::string> args = splitTail(commandTail);
  args.insert(args.begin(), place.path);
  std::vector<std::string> env;
  env.reserve(environment.size() + 1);
  for (const auto& entry : environment) env.push_back(cp437::toHostName(entry));

  // The channel through which the child reports its critical errors.
  int channel[2] = {-1, -1};
  if (critical().policy == CriticalPolicy::IgnoreAndNote && ::pipe2(channel, O_CLOEXEC | O_NONBLOCK) == 0) {
    ::fcntl(channel[1], F_SETFD, 0);
    env.push_back(criticalChannelEntry(channel[1]));
  }

  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGQUIT);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTSTP);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  // A Ctrl-Break while the child runs is the child's: it stays blocked
  // here and is dropped once the child has ended.
  sigset_t interrupt, saved;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  ::sigprocmask(SIG_BLOCK, &interrupt, &saved);
  con::internal::childRunning(true);
  pid_t pid = -1;
  int result = ::posix_spawn(&pid, place.path.c_str(), nullptr, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  if (channel[1] >= 0) ::close(channel[1]);
  if (result == 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  con::internal::childRunning(false);
  timespec now {};
  while (::sigtimedwait(&interrupt, nullptr, &now) == SIGINT) {
  }
  ::sigprocmask(SIG_SETMASK, &saved, nullptr);
  if (channel[0] >= 0) {
    if (result == 0) takeChildCriticalErrors(channel[0]);
    ::close(channel[0]);
  }
  return result == 0 ? uint16_t{kOk} : spawnError(result);
}

}  // namespace dos
