// Critical errors: the policy that settles them, DOS's message for them,
// and the channel through which a child reports its own.
//
// Under IgnoreAndNote a program started through execute() inherits the
// policy: its environment names the write end of a pipe, and every
// critical-error code the child meets is written there as one byte, which
// the parent notes when the child has ended. Thus a caller learns of the
// critical errors its command interpreter met.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "console/internal.h"
#include "dos/internal.h"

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

int criticalAction(uint8_t function, Where where, const Outcome& outcome) {
  Critical& c = critical();
  auto code = static_cast<uint8_t>(outcome.critical);
  if (c.reportFd >= 0) {
    // The parent reads the channel after the end; a full pipe loses nothing
    // it needs, since it keeps only the first code.
    [[maybe_unused]] ssize_t ignored = ::write(c.reportFd, &code, 1);
  }
  switch (c.policy) {
    case CriticalPolicy::FailCall: return function >= 0x39 ? 150 + code : 0xFFFF;
    case CriticalPolicy::IgnoreAndNote: note(code); return kCriticalErrorBase + code;
    case CriticalPolicy::AskUser: break;
  }
  char letter = static_cast<char>('A' + (where.drive >= 0 && where.drive < 26 ? where.drive : 0));
  std::string message = where.device.empty() ? criticalErrorMessage(code, outcome.writing, letter)
                                             : criticalErrorMessage(code, outcome.writing, where.device);
  switch (con::internal::askCritical(message)) {
    case 'R':
    case 'r': return kRetry;
    case 'A':
    case 'a':
      // Abort ends the program; a batch job sees it failed.
      dos::exit(1);
    default: return kFailedOnCritical;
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
// "Not ready error writing " and the place.
std::string criticalErrorText(uint8_t code, bool writing, std::string_view place) {
  // DOS 3.3's words for the critical-error codes 0 to 12.
  static constexpr std::string_view kNames[] = {
      "Write protect",
      "Unknown unit",
      "Not ready",
      "Unknown command",
      "Data",
      "Bad request structure length",
      "Seek",
      "Unknown media type",
      "Sector not found",
      "Printer out of paper",
      "Write fault",
      "Read fault",
      "General failure",
  };
  std::string_view name = code < std::size(kNames) ? kNames[code] : kNames[kCritGeneralFailure];
  return std::string(name) + " error " + (writing ? "writing " : "reading ") + std::string(place);
}
}  // namespace

std::string criticalErrorMessage(uint8_t code, bool writing, char drive) {
  return criticalErrorText(code, writing, std::string("drive ") + drive);
}

std::string criticalErrorMessage(uint8_t code, bool writing, std::string_view device) {
  return criticalErrorText(code, writing, "device " + std::string(device));
}

}  // namespace dos
