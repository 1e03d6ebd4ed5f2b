// Running other programs (4B00h): the host executable that a DOS path
// names, with the command tail's words as its arguments, and the channel of
// critical-error codes handed to it under IgnoreAndNote.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "console/internal.h"
#include "dos/internal.h"
#include "host/host.h"
#include "platform/cp437.h"

namespace dos {

using namespace internal;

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

// The interpreter commandInterpreter() last gave: a failure to start it is
// a COMSPEC that cannot work.
std::optional<std::string> interpreter;

uint16_t startError(std::string_view programPath, uint16_t error) {
  if (interpreter && programPath == *interpreter) noteInterpreterFailed(programPath, error);
  return error;
}

}  // namespace

std::optional<std::string> commandInterpreter() {
  interpreter.reset();
  if (auto value = environmentValue("COMSPEC")) {
    size_t start = value->find_first_not_of(' ');
    interpreter = start == std::string::npos ? std::string() : value->substr(start);
  }
  noteInterpreterLookedUp(interpreter);
  return interpreter;
}

namespace {

// Where the program a DOS path names lies on the host. A path taken from
// the environment (COMSPEC) that holds characters code page 437 lacks is
// the host path it was: a host absolute path names Z:, the host's root,
// which no DOS path can leave anyway.
Got<HostPlace> programPlace(std::string_view programPath) {
  if (auto host = hostValueOf(programPath); host && host->front() == '/') {
    struct stat st {};
    if (::stat(host->c_str(), &st) != 0) return fromErrno(errno, false);
    HostPlace place;
    place.path = *host;
    place.isDirectory = S_ISDIR(st.st_mode);
    return place;
  }
  auto parsed = parsePath(programPath);
  if (!parsed.ok()) return parsed.status;
  // A device is no program (nor is a host file of a device's name).
  if (namesDevice(parsed.value)) return Outcome::fail(kFileNotFound);
  auto located =
      settleValue(0x4B, parsed.value.drive, [&] { return drive(parsed.value.drive)->locate(parsed.value.components); });
  if (located.error) return Outcome::fail(located.error);
  return located.value;
}

}  // namespace

uint16_t execute(std::string_view programPath, std::string_view commandTail,
                 const std::vector<std::string>& environment) {
  flushAllFiles();  // the program may read what this one wrote
  auto located = programPlace(programPath);
  if (!located.ok()) return startError(programPath, located.status.error);
  const HostPlace& place = located.value;
  // A directory, or a file on a disk image, which the host cannot run.
  if (place.isDirectory || place.path.empty()) return startError(programPath, kAccessDenied);
  if (::access(place.path.c_str(), X_OK) != 0) return startError(programPath, spawnError(errno));

  std::vector<std::string> args = splitTail(commandTail);
  args.insert(args.begin(), place.path);
  std::vector<std::string> env;
  env.reserve(environment.size() + 2);
  for (const auto& entry : environment) env.push_back(hostEntryOf(entry));
  // The child starts where this program stands: the host working directory
  // says so on a directory drive, this entry on a disk image.
  if (drive(currentDriveIndex())->hostRoot().empty()) env.push_back(currentPlaceEntry());

  // The channel through which the child reports its critical errors.
  int channel[2] = {-1, -1};
  if (criticalPolicy() == CriticalPolicy::IgnoreAndNote && ::pipe2(channel, O_CLOEXEC | O_NONBLOCK) == 0) {
    ::fcntl(channel[1], F_SETFD, 0);
    env.push_back(criticalChannelEntry(channel[1]));
  }

  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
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
  // The child works on the same disks: what the drives hold back goes out
  // first, and the images are the child's while it runs.
  for (int i = 0; i < 26; ++i) {
    if (Drive* d = drive(i)) d->releaseForChild();
  }
  pid_t pid = -1;
  int result = ::posix_spawn(&pid, place.path.c_str(), nullptr, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  if (channel[1] >= 0) ::close(channel[1]);
  if (result == 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  for (int i = 0; i < 26; ++i) {
    if (Drive* d = drive(i)) d->retakeAfterChild();
  }
  flushAllFiles();  // and the open files read afresh what the child wrote
  con::internal::childRunning(false);
  timespec now{};
  while (::sigtimedwait(&interrupt, nullptr, &now) == SIGINT) {
  }
  ::sigprocmask(SIG_SETMASK, &saved, nullptr);
  if (channel[0] >= 0) {
    if (result == 0) takeChildCriticalErrors(channel[0]);
    ::close(channel[0]);
  }
  return result == 0 ? uint16_t{kOk} : startError(programPath, spawnError(result));
}

}  // namespace dos
