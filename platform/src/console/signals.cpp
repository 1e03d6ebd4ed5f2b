// The console's start and end, Ctrl-Break and the other signals that end a
// run, the bell and the speaker, and DOS's critical-error question.
#include "platform/console.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "console/internal.h"
#include "host/host.h"
#include "platform/cp437.h"
#include "platform/dos.h"

namespace con {

namespace internal {
volatile int inKeyWait = 0;
}

namespace {

volatile sig_atomic_t policy = static_cast<int>(BreakPolicy::System);
volatile sig_atomic_t noted = 0;
volatile sig_atomic_t childActive = 0;
// holdEnding() in force, and the signal it kept (0 for none).
volatile sig_atomic_t holding = 0;
volatile sig_atomic_t kept = 0;
bool interruptIgnored = false;  // SIGINT was ignored when the run began
bool started = false;
bool finished = false;
timespec toneEnd{};

// Takes the terminal's cursor to a line of its own below what the screen
// shows, so that what comes next (the break echo, warnings, the shell's
// lines) stands below it.
void parkSignalSafe() {
  int lines = internal::linesBelowScreen;
  if (lines < 0) return;
  internal::terminalWriteSignalSafe("\r", 1);
  for (int i = 0; i < lines; ++i) internal::terminalWriteSignalSafe("\n", 1);
  internal::linesBelowScreen = 0;
}

void echoBreakSignalSafe() {
  static const char kEcho[] = "^C\r\n";
  ssize_t ignored = ::write(1, kEcho, sizeof kEcho - 1);
  (void)ignored;
}

// Whether a signal that ends the run is kept for letEndingGo().
bool keepWhileHolding(int signal) {
  if (!holding) return false;
  if (kept == 0) kept = signal;
  return true;
}

// Ctrl-Break. Under EndProgram the run ends here with 255; under System
// the signal ends it as it would any host program; under Note it is only
// remembered. What standard output holds goes out first either way.
void onInterrupt(int signal) {
  int savedErrno = errno;
  if (policy == static_cast<int>(BreakPolicy::Note)) {
    if (!childActive) noted = 1;
    errno = savedErrno;
    return;
  }
  if (keepWhileHolding(signal)) {
    errno = savedErrno;
    return;
  }
  if (internal::holdWhileFlushing(signal)) {
    errno = savedErrno;
    return;
  }
  internal::clearProgressSignalSafe();
  internal::flushStandardSignalSafe();
  parkSignalSafe();
  if (internal::inKeyWait) echoBreakSignalSafe();
  internal::terminalRestoreSignalSafe();
  host::showHeldSignalSafe();
  if (policy == static_cast<int>(BreakPolicy::EndProgram)) _exit(255);
  ::signal(signal, SIG_DFL);
  raise(signal);  // delivered as the handler returns
  errno = savedErrno;
}

// SIGTERM and SIGHUP: the output so far and the terminal's modes are put
// right, then the signal takes its usual course.
void onTerminate(int signal) {
  int savedErrno = errno;
  if (keepWhileHolding(signal) || internal::holdWhileFlushing(signal)) {
    errno = savedErrno;
    return;
  }
  internal::clearProgressSignalSafe();
  internal::flushStandardSignalSafe();
  parkSignalSafe();
  internal::terminalRestoreSignalSafe();
  host::showHeldSignalSafe();
  ::signal(signal, SIG_DFL);
  raise(signal);
}

// Ctrl-Z: the shell gets its terminal back as it was while the run is
// stopped, and the run takes its modes up again when it goes on.
void onStop(int signal) {
  int savedErrno = errno;
  // The shell's lines come below what the screen shows.
  parkSignalSafe();
  internal::terminalRestoreSignalSafe();
  ::signal(signal, SIG_DFL);
  raise(signal);  // stops as the handler returns
  errno = savedErrno;
}

void install(int signal, void (*handler)(int), bool keepIgnored);

void onContinue(int) {
  int savedErrno = errno;
  install(SIGTSTP, onStop, false);
  internal::terminalResumeSignalSafe();
  internal::terminalResumed = 1;
  errno = savedErrno;
}

// The terminal's size changed: the next write lays the screen out again.
void onResize(int) { internal::terminalResized = 1; }

// While a child program runs and warnings are held, its standard error is
// kept in a memory file and held with them, so that it is not drawn over.
int savedStandardError = -1;
int childErrors = -1;

void divertChildErrors() {
  if (!host::messagesHeld()) return;
  childErrors = memfd_create("child-stderr", MFD_CLOEXEC);
  if (childErrors < 0) return;
  savedStandardError = fcntl(2, F_DUPFD_CLOEXEC, 3);
  if (savedStandardError < 0 || dup2(childErrors, 2) < 0) {
    if (savedStandardError >= 0) ::close(savedStandardError);
    ::close(childErrors);
    savedStandardError = childErrors = -1;
  }
}

void takeChildErrors() {
  if (childErrors < 0) return;
  dup2(savedStandardError, 2);
  ::close(savedStandardError);
  std::string text;
  char block[4096];
  off_t at = 0;
  for (;;) {
    ssize_t n = pread(childErrors, block, sizeof block, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(block, static_cast<size_t>(n));
    at += n;
  }
  ::close(childErrors);
  savedStandardError = childErrors = -1;
  if (!text.empty() && text.back() != '\n') text += '\n';
  host::holdText(text);
}

void install(int signal, void (*handler)(int), bool keepIgnored) {
  struct sigaction old {};
  sigaction(signal, nullptr, &old);
  if (keepIgnored && old.sa_handler == SIG_IGN) {
    if (signal == SIGINT) interruptIgnored = true;
    return;
  }
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  sigaddset(&action.sa_mask, SIGINT);
  sigaddset(&action.sa_mask, SIGTERM);
  sigaddset(&action.sa_mask, SIGHUP);
  action.sa_flags = 0;  // no SA_RESTART: a key wait sees the interruption
  sigaction(signal, &action, nullptr);
}

void finishAtExit() { internal::finish(); }

void sleepUntil(const timespec& when) {
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &when, nullptr) == EINTR) {
  }
}

}  // namespace

namespace internal {

void breakAtKeyWait() {
  auto current = static_cast<BreakPolicy>(policy);
  if (current == BreakPolicy::Note || (current == BreakPolicy::System && interruptIgnored)) {
    noted = 1;
    return;
  }
  writeStandard(1, "^C\r\n");
  if (current == BreakPolicy::EndProgram) endRun(255);
  internal::finish();
  ::signal(SIGINT, SIG_DFL);
  raise(SIGINT);
  _exit(128 + SIGINT);
}

void endRun(int code) {
  internal::finish();
  std::exit(code);
}

// A reader that went away ends the run quietly, as it ends any host tool
// writing to a pipe.
void endOnClosedPipe() {
  static bool ending = false;
  if (ending) return;
  ending = true;
  internal::terminalRestore();
  host::showHeldSignalSafe();
  ::signal(SIGPIPE, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(SIGPIPE);
  _exit(128 + SIGPIPE);
}

}  // namespace internal

bool hasTerminal() { return internal::terminalPresent(); }
bool standardOutputIsScreen() { return internal::terminalPresent() && internal::standardIsTerminal(); }

void setBreakPolicy(BreakPolicy chosen) { policy = static_cast<int>(chosen); }
bool breakNoted() { return noted != 0; }

void holdEnding() { holding = 1; }
bool endingHeld() { return kept != 0; }

void letEndingGo() {
  holding = 0;
  int signal = kept;
  kept = 0;
  // The handler runs before raise returns, now that nothing holds it.
  if (signal != 0) raise(signal);
}

void bell() {
  if (internal::terminalPresent()) {
    flush();
    internal::terminalWrite("\a");
  } else {
    writeStandard(1, "\a");
  }
}

void startTone(uint16_t hertz, uint16_t milliseconds) {
  flush();
  if (!internal::terminalSpeakerTone(hertz, milliseconds)) bell();
  clock_gettime(CLOCK_MONOTONIC, &toneEnd);
  toneEnd.tv_sec += milliseconds / 1000;
  toneEnd.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
  if (toneEnd.tv_nsec >= 1000000000L) {
    toneEnd.tv_nsec -= 1000000000L;
    ++toneEnd.tv_sec;
  }
}

void waitTone() {
  sleepUntil(toneEnd);
  toneEnd = {};
}

void tone(uint16_t hertz, uint16_t milliseconds) {
  startTone(hertz, milliseconds);
  waitTone();
}

}  // namespace con

namespace con::internal {

void start() {
  if (started) return;
  started = true;
  internal::consoleIsStandardStreams();  // a value it cannot use is warned about now
  install(SIGINT, onInterrupt, true);
  install(SIGHUP, onTerminate, true);
  install(SIGTERM, onTerminate, false);
  install(SIGTSTP, onStop, true);
  install(SIGCONT, onContinue, false);
  {
    // A resize only sets a flag: system calls it interrupts go on.
    struct sigaction action {};
    action.sa_handler = onResize;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGWINCH, &action, nullptr);
  }
  // A closed pipe shows as EPIPE, so the run can end quietly and tidily.
  ::signal(SIGPIPE, SIG_IGN);
  std::atexit(finishAtExit);
}

void finish() {
  if (finished) return;
  finished = true;
  clearProgressSignalSafe();
  waitTone();
  internal::showScreenAtEnd();
  internal::flushStandard();
  internal::terminalRestore();
  // The warnings held and the host note last, on a line of their own below
  // what the program left on the terminal.
  host::showNote(internal::lineStarted());
}

void childRunning(bool running) {
  if (running) {
    flush();
    internal::terminalSuspend();
    divertChildErrors();
    childActive = 1;
  } else {
    childActive = 0;
    takeChildErrors();
    internal::terminalResume();
    internal::cursorMovedElsewhere();
  }
}

char askCritical(std::string_view message) {
  std::string question = std::string(message) + "\r\nAbort, Retry, Fail?";
  // DOS asks on the screen itself; without a terminal the question goes
  // where screen text goes.
  auto say = [](std::string_view text) {
    if (internal::terminalPresent()) {
      writeAtCursor(text);
    } else {
      writeStandard(1, text);
      internal::flushStandard();
    }
  };
  say(question);
  for (;;) {
    // The end of input answers Fail: a batch run goes on with a failed
    // call instead of hanging or ending.
    int key = internal::waitForKey();
    if (key < 0) key = 'F';
    if (key == 0x03) {
      internal::inKeyWait = 1;
      internal::breakAtKeyWait();
      internal::inKeyWait = 0;
      continue;
    }
    char answer = cp437::upper(static_cast<char>(key));
    if (answer == 'A' || answer == 'R' || answer == 'F') {
      say(std::string(1, answer) + "\r\n");
      return answer;
    }
  }
}

}  // namespace con::internal
