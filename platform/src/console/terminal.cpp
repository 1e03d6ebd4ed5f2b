// The controlling terminal through terminfo (ncurses' tinfo). This is the
// only file that includes <term.h>: its capability macros (bell, lines,
// columns, ...) would clash with names elsewhere.
#include "console/internal.h"
#include "host/host.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/kd.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include <curses.h>
#include <term.h>
// <term.h> names every capability as a macro; this file only needs the calls.
#undef columns
#undef lines

namespace con::internal {
namespace {

struct State {
  int fd = -1;
  bool opened = false;
  bool terminfo = false;  // setupterm found an entry
  bool addressable = false;
  int rows = 25, columns = 80;
  termios saved{};
  bool haveSaved = false;
  bool inKeyMode = false;
  bool inQuietMode = false;  // no echo (the screen is drawn on)
  bool inWaitMode = false;
  bool keypadSent = false;
  bool coloursUsed = false;
  int colourCount = 0;
  std::vector<ExtendedKey> keys;
  std::string backspace;
  std::array<std::string, 256> colourCache;
  std::array<bool, 256> colourKnown{};
  std::string plain;
  // A cursor report asked for and not come in time: read and dropped when
  // it comes, never echoed or taken as keys.
  bool answerLate = false;
};

// Gives the state without opening anything. Code that must not touch /dev/tty merely by asking,
// such as terminalRestore at the end of a run, uses this and not opened().
State& state() {
  static State s;
  return s;
}

// What restoreSignalSafe writes, kept ready so a signal handler needs no
// allocation: the sequences that undo keypad mode and colours.
char restoreSequence[256];
volatile size_t restoreLength = 0;
// Means something only while modesChanged is set, which needs a successful tcgetattr first.
termios savedForSignal;
volatile bool modesChanged = false;
// Our modes and keypad sequence, for taking them up again after a stop.
termios currentForSignal;
// Tells a stop or a child run from a real end: terminalRestore clears it, while terminalSuspend
// and terminalRestoreSignalSafe leave it set so that the modes can be taken up again.
volatile bool inOurModes = false;
char resumeSequence[64];
volatile size_t resumeLength = 0;
volatile int signalFd = -1;

// tputs takes a bare function pointer with no context argument, so the string being built is
// passed through this global; expand sets it just for the length of one call.
std::string* tputsTarget = nullptr;
int appendChar(int c) {
  tputsTarget->push_back(static_cast<char>(c));
  return c;
}

// A string capability through tputs (which honours padding), or "".
std::string expand(const char* capability) {
  // tigetstr gives -1 as a pointer for a name that is not a string capability, and null for one
  // the terminal lacks.
  if (capability == nullptr || capability == reinterpret_cast<const char*>(-1)) return {};
  std::string out;
  tputsTarget = &out;
  tputs(capability, 1, appendChar);
  tputsTarget = nullptr;
  return out;
}

// Folds both of tigetstr's failure values into null. It opens nothing itself: until opened() has
// loaded a terminfo entry, each capability counts as absent and callers such as terminalMoveTo
// give an empty string.
const char* capability(const char* name) {
  if (!state().terminfo) return nullptr;
  const char* value = tigetstr(name);
  if (value == reinterpret_cast<const char*>(-1)) return nullptr;
  return value;
}

void updateRestoreSequence() {
  State& s = state();
  std::string sequence;
  if (s.keypadSent) sequence += expand(capability("rmkx"));
  if (s.coloursUsed) sequence += s.plain;
  size_t length = std::min(sequence.size(), sizeof restoreSequence);
  restoreLength = 0;
  std::copy_n(sequence.data(), length, restoreSequence);
  restoreLength = length;
}

void loadKeys(State& s) {
  static const struct {
    const char* name;
    uint8_t scan;
  } kKeys[] = {
      {"kcuu1", 0x48}, {"kcud1", 0x50}, {"kcub1", 0x4B}, {"kcuf1", 0x4D}, {"khome", 0x47}, {"kend", 0x4F},
      {"kpp", 0x49},   {"knp", 0x51},   {"kich1", 0x52}, {"kdch1", 0x53}, {"kf1", 0x3B},   {"kf2", 0x3C},
      {"kf3", 0x3D},   {"kf4", 0x3E},   {"kf5", 0x3F},   {"kf6", 0x40},   {"kf7", 0x41},   {"kf8", 0x42},
      {"kf9", 0x43},   {"kf10", 0x44},  {"kf11", 0x85},  {"kf12", 0x86},
  };
  for (const auto& key : kKeys) {
    const char* sequence = capability(key.name);
    if (sequence != nullptr && std::strlen(sequence) > 1) s.keys.push_back({sequence, key.scan});
  }
  if (const char* bs = capability("kbs")) s.backspace = bs;
}

void readSize(State& s) {
  winsize size{};
  if (ioctl(s.fd, TIOCGWINSZ, &size) == 0 && size.ws_row > 0 && size.ws_col > 0) {
    s.rows = size.ws_row;
    s.columns = size.ws_col;
  } else if (s.terminfo) {
    if (tigetnum("lines") > 0) s.rows = tigetnum("lines");
    if (tigetnum("cols") > 0) s.columns = tigetnum("cols");
  }
}

State& opened() {
  State& s = state();
  if (s.opened) return s;
  s.opened = true;
  if (consoleIsStandardStreams()) return s;
  s.fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (s.fd < 0) return s;
  signalFd = s.fd;
  s.haveSaved = tcgetattr(s.fd, &s.saved) == 0;
  savedForSignal = s.saved;
  int error = 0;
  s.terminfo = setupterm(nullptr, s.fd, &error) == OK && error == 1;
  if (s.terminfo) {
    s.addressable = capability("cup") != nullptr;
    s.colourCount = tigetnum("colors");
    s.plain = expand(capability("sgr0"));
    loadKeys(s);
  }
  readSize(s);
  return s;
}

void applyModes() {
  State& s = opened();
  if (!s.haveSaved) return;
  termios t = s.saved;
  if (s.inQuietMode) t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  if (s.inKeyMode) {
    t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    t.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
  }
  if (s.inWaitMode) {
    // Ctrl-C and Ctrl-\ reach the program as keys; Ctrl-Z still suspends
    // the run, as it does everywhere on Linux.
    t.c_cc[VINTR] = _POSIX_VDISABLE;
    t.c_cc[VQUIT] = _POSIX_VDISABLE;
    t.c_iflag &= ~static_cast<tcflag_t>(IXON);
  }
  modesChanged = true;
  currentForSignal = t;
  inOurModes = true;
  tcsetattr(s.fd, TCSANOW, &t);
}

// The PC's colour numbers in ANSI order (blue is 1 on the PC, 4 in ANSI).
constexpr int kAnsiOf[8] = {0, 4, 2, 6, 1, 5, 3, 7};

// Builds the sequence for a PC attribute, starting from plain so that nothing of the previous
// attribute remains. For 0x1F the foreground is 15 and the background 1: with 16 colours that is
// setaf 15 and setab 4, with fewer it is bold, setaf 7 and setab 4. 0x07 gives the terminal's own
// default colours.
std::string colourSequence(uint8_t attribute) {
  State& s = state();
  std::string out = s.plain;
  if (attribute == 0x07) return out;
  int foreground = attribute & 0x0F, background = (attribute >> 4) & 0x07;
  const char* setaf = capability("setaf");
  const char* setab = capability("setab");
  const char* setf = capability("setf");
  const char* setb = capability("setb");
  if (setaf != nullptr && setab != nullptr) {
    bool bright = (foreground & 8) != 0;
    int ansi = kAnsiOf[foreground & 7];
    if (bright && s.colourCount >= 16) {
      out += expand(tiparm(setaf, ansi + 8));
    } else {
      if (bright) out += expand(capability("bold"));
      out += expand(tiparm(setaf, ansi));
    }
    out += expand(tiparm(setab, kAnsiOf[background]));
  } else if (setf != nullptr && setb != nullptr) {
    // setf and setb number the colours the PC way.
    if (foreground & 8) out += expand(capability("bold"));
    out += expand(tiparm(setf, foreground & 7));
    out += expand(tiparm(setb, background));
  } else {
    if (foreground & 8) out += expand(capability("bold"));
    // Without colours only black on a coloured background, such as 0x70, is shown reversed; 0x1F
    // just turns bold.
    if (background != 0 && (foreground & 7) == 0) out += expand(capability("rev"));
  }
  if (attribute & 0x80) out += expand(capability("blink"));
  return out;
}

// Reads what the terminal answers to the cursor question: the format of
// u6 (for example ESC [ %i %d ; %d R) with its numbers filled in.
struct ReportScanner {
  std::string format;
  size_t at = 0;  // place in `format`
  bool oneBased = false;
  int numbers[2] = {0, 0};
  int count = 0;
  bool inNumber = false;

  // Feeds one byte; gives true once the report is complete. Bytes that do
  // not fit start the scan over.
  bool feed(char c, bool& fits) {
    fits = true;
    for (;;) {
      if (at >= format.size()) return true;
      if (format.compare(at, 2, "%i") == 0) {
        oneBased = true;
        at += 2;
        continue;
      }
      if (format.compare(at, 2, "%d") == 0) {
        // The check on count keeps the index within numbers, even if the format holds more than
        // two %d.
        if (c >= '0' && c <= '9' && count < 2) {
          numbers[count] = numbers[count] * 10 + (c - '0');
          inNumber = true;
          return false;
        }
        if (!inNumber) break;
        // A number ends at the first byte that is not a digit, and that same byte is then matched
        // against what follows %d in the format.
        inNumber = false;
        ++count;
        at += 2;
        continue;
      }
      if (format[at] == c) {
        ++at;
        return at >= format.size();
      }
      break;
    }
    fits = false;
    at = 0;
    count = 0;
    inNumber = false;
    numbers[0] = numbers[1] = 0;
    return false;
  }
};

}  // namespace

// Evaluated once, so the warning appears at most once and later changes to the environment have no
// effect.
bool consoleIsStandardStreams() {
  static const bool streams = [] {
    const char* value = std::getenv("DOS_CONSOLE");
    if (value == nullptr || *value == '\0') return false;
    if (std::strcmp(value, "stdio") == 0) return true;
    host::warn(std::string("DOS_CONSOLE: unknown value '") + value + "' ignored (stdio is the one value)");
    return false;
  }();
  return streams;
}

bool terminalPresent() { return opened().fd >= 0; }
// Asks state() so that the question does not open the terminal; finish() uses it to learn whether
// the run ever did.
bool terminalUsed() { return state().opened && state().fd >= 0; }
bool terminalAddressable() { return terminalPresent() && state().addressable; }
int terminalFd() { return opened().fd; }
int terminalRows() { return opened().rows; }
int terminalColumns() { return opened().columns; }

// Row and column count from zero; a terminal that counts from one has %i in its cup string, and
// tiparm adds the one.
std::string terminalMoveTo(int row, int column) {
  const char* cup = capability("cup");
  return cup != nullptr ? expand(tiparm(cup, row, column)) : std::string();
}

const std::string& terminalColours(uint8_t attribute) {
  State& s = opened();
  if (!s.colourKnown[attribute]) {
    s.colourCache[attribute] = colourSequence(attribute);
    s.colourKnown[attribute] = true;
  }
  // Arms the restore sequence before the caller can write the colours. terminalRestore clears
  // coloursUsed, so the next colour arms it again even when its sequence comes from the cache.
  if (!s.coloursUsed && attribute != 0x07) {
    s.coloursUsed = true;
    updateRestoreSequence();
  }
  return s.colourCache[attribute];
}

const std::string& terminalPlain() { return opened().plain; }

// True where a character in the last column wraps at once (am without xenl), so that filling the
// bottom right cell would scroll the screen.
bool terminalLastCellScrolls() { return state().terminfo && tigetflag("am") > 0 && tigetflag("xenl") <= 0; }

namespace {
// A parameterised move (cuu, cud, cuf, cub) by `count`, or its one-step
// form (cuu1, ...) repeated where the entry has only that.
std::string move(const char* many, const char* one, int count) {
  if (count <= 0) return {};
  if (count > 1 || capability(one) == nullptr) {
    if (const char* parm = capability(many)) return expand(tiparm(parm, count));
  }
  std::string step = expand(capability(one));
  if (step.empty()) return {};
  std::string out;
  for (int i = 0; i < count; ++i) out += step;
  return out;
}
}  // namespace

std::string terminalMoveUp(int count) { return move("cuu", "cuu1", count); }
std::string terminalMoveRight(int count) { return move("cuf", "cuf1", count); }
std::string terminalMoveLeft(int count) { return move("cub", "cub1", count); }
std::string terminalInsertLines(int count) { return move("il", "il1", count); }
const std::string& terminalClearToEnd() {
  static const std::string el = expand(capability("el"));
  return el;
}

void terminalRefreshSize() {
  State& s = opened();
  if (s.fd >= 0) readSize(s);
}

bool terminalIs(int fd) {
  // tcgetsid answers only for the process's controlling terminal.
  return opened().fd >= 0 && isatty(fd) == 1 && tcgetsid(fd) >= 0;
}

namespace {

// The terminal's answer to the cursor question in `format` (u6), read from
// the terminal for up to `waitMs`. Bytes that are no part of it are keys
// typed meanwhile and go to `typedAhead`.
// With `untilKey`, a key read ends the wait too.
std::optional<std::pair<int, int>> readReport(State& s, const std::string& format, int waitMs, std::string& typedAhead,
                                              bool untilKey = false) {
  ReportScanner scanner{format};
  std::string pending;  // bytes that may still be the answer
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{s.fd, POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(std::max<long>(0, left.count())));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char c;
    ssize_t n = ::read(s.fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bool fits;
    bool done = scanner.feed(c, fits);
    if (!fits) {
      typedAhead += pending;
      pending.clear();
      // The byte may begin a new answer.
      done = scanner.feed(c, fits);
      if (!fits) {
        typedAhead += c;
        if (untilKey) break;
        continue;
      }
    }
    pending += c;
    if (done) {
      int base = scanner.oneBased ? 1 : 0;
      return std::make_pair(scanner.numbers[0] - base, scanner.numbers[1] - base);
    }
  }
  typedAhead += pending;
  return std::nullopt;
}

// The terminal's modes for reading an answer: no echo, no line editing.
void quietModes(State& s) {
  termios t = s.saved;
  t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  modesChanged = true;
  tcsetattr(s.fd, TCSANOW, &t);
}

}  // namespace

bool terminalCanAskCursor() {
  State& s = opened();
  return s.fd >= 0 && s.haveSaved && capability("u7") != nullptr && capability("u6") != nullptr;
}

std::optional<std::pair<int, int>> terminalAskCursor(std::string& typedAhead) {
  State& s = opened();
  if (!terminalCanAskCursor()) return std::nullopt;
  // An earlier answer that came late must not pass for this one.
  terminalDropLateAnswer(0, typedAhead);
  if (s.answerLate) return std::nullopt;
  bool wasKeyMode = s.inKeyMode;
  // The answer must neither echo nor wait for a line end.
  if (!wasKeyMode) quietModes(s);
  terminalWrite(expand(capability("u7")));
  auto result = readReport(s, capability("u6"), 500, typedAhead);
  if (!result) {
    // It may still come: from now on the terminal does not echo, so that it
    // is never shown, and it is dropped where it turns up.
    s.answerLate = true;
    if (!wasKeyMode) terminalKeyMode();
    return std::nullopt;
  }
  if (!wasKeyMode) applyModes();
  return result;
}

void terminalDropLateAnswer(int waitMs, std::string& typedAhead) {
  State& s = state();
  if (!s.answerLate || s.fd < 0) return;
  if (readReport(s, capability("u6"), waitMs, typedAhead, true)) s.answerLate = false;
}

bool terminalAnswerLate() { return state().answerLate; }

namespace {
// When the last BEL went to the terminal: terminals drop a bell that comes
// too soon after the one before.
timespec lastBell{};
bool bellRung = false;
constexpr long kBellGapNs = 250'000'000L;

void waitForBellGap() {
  if (bellRung) {
    timespec due = lastBell;
    due.tv_nsec += kBellGapNs;
    if (due.tv_nsec >= 1'000'000'000L) {
      due.tv_nsec -= 1'000'000'000L;
      ++due.tv_sec;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) == EINTR) {
    }
  }
  clock_gettime(CLOCK_MONOTONIC, &lastBell);
  bellRung = true;
}
}  // namespace

host::Written writeSpacingBells(int fd, std::string_view bytes) {
  host::Written all{};
  while (!bytes.empty()) {
    size_t bellAt = bytes.find('\a');
    size_t part = bellAt == std::string_view::npos ? bytes.size() : bellAt;
    if (part > 0) {
      host::Written w = host::writeAll(fd, bytes.data(), part);
      all.count += w.count;
      if (w.error != 0) {
        all.error = w.error;
        return all;
      }
    }
    if (bellAt == std::string_view::npos) break;
    waitForBellGap();
    host::Written w = host::writeAll(fd, "\a", 1);
    all.count += w.count;
    if (w.error != 0) {
      all.error = w.error;
      return all;
    }
    bytes.remove_prefix(part + 1);
  }
  return all;
}

void terminalWrite(std::string_view bytes) {
  State& s = opened();
  if (s.fd >= 0) writeSpacingBells(s.fd, bytes);
}

// Packs the length in milliseconds into the high 16 bits and the timer divisor into the low 16:
// 440 Hz gives 1193180 / 440 = 2711. Terminals other than the Linux console refuse the ioctl, and
// startTone rings the bell on false.
bool terminalSpeakerTone(unsigned hertz, unsigned milliseconds) {
  State& s = opened();
  if (s.fd < 0 || hertz == 0) return false;
  unsigned long divisor = 1193180UL / hertz;
  unsigned long argument = (static_cast<unsigned long>(milliseconds) << 16) | (divisor & 0xFFFF);
  return ioctl(s.fd, KDMKTONE, argument) == 0;
}

void terminalKeyMode() {
  State& s = opened();
  if (s.fd < 0 || s.inKeyMode) return;
  s.inKeyMode = true;
  applyModes();
  if (s.addressable) {
    std::string keypad = expand(capability("smkx"));
    if (!keypad.empty()) {
      s.keypadSent = true;
      // Comes before the write, so a signal that arrives right after it finds rmkx ready to undo
      // the keypad mode.
      updateRestoreSequence();
      resumeLength = std::min(keypad.size(), sizeof resumeSequence);
      std::memcpy(resumeSequence, keypad.data(), resumeLength);
      terminalWrite(keypad);
    }
  }
}

void terminalQuietMode() {
  State& s = opened();
  if (s.fd < 0 || s.inQuietMode) return;
  s.inQuietMode = true;
  applyModes();
}

void terminalWaitMode(bool on) {
  State& s = opened();
  if (s.fd < 0 || s.inWaitMode == on) return;
  s.inWaitMode = on;
  applyModes();
}

void terminalRestore() {
  State& s = state();
  if (!s.opened || s.fd < 0) return;
  // A cursor answer still on its way would reach the shell as typed text.
  if (s.answerLate) {
    std::string ignored;
    terminalDropLateAnswer(500, ignored);
  }
  if (restoreLength > 0) host::writeAll(s.fd, restoreSequence, restoreLength);
  if (modesChanged && s.haveSaved) tcsetattr(s.fd, TCSADRAIN, &s.saved);
  restoreLength = 0;
  resumeLength = 0;
  modesChanged = false;
  inOurModes = false;
  s.keypadSent = false;
  s.coloursUsed = false;
  s.inKeyMode = false;
  s.inQuietMode = false;
  s.inWaitMode = false;
}

// Like terminalRestore but keeps the flags and sequences, from which terminalResume takes the
// modes up again after a child has run.
void terminalSuspend() {
  State& s = state();
  if (!s.opened || s.fd < 0) return;
  if (restoreLength > 0) host::writeAll(s.fd, restoreSequence, restoreLength);
  if (modesChanged && s.haveSaved) tcsetattr(s.fd, TCSADRAIN, &s.saved);
}

void terminalResume() { terminalResumeSignalSafe(); }

void terminalDetach() {
  State& s = state();
  terminalRestore();
  if (s.fd >= 0) ::close(s.fd);
  s = State{};
  // Marks the fresh state as opened, so later calls find no terminal instead of opening /dev/tty
  // again.
  s.opened = true;
  signalFd = -1;
}

void terminalWriteSignalSafe(const char* bytes, size_t length) {
  int fd = signalFd;
  if (fd >= 0) host::writeAll(fd, bytes, length);
}

// Reads only the plain globals and leaves them as they are, since after Ctrl-Z the run may go on
// and terminalResumeSignalSafe needs them.
void terminalRestoreSignalSafe() {
  int fd = signalFd;
  if (fd < 0) return;
  if (restoreLength > 0) host::writeAll(fd, restoreSequence, restoreLength);
  if (modesChanged) tcsetattr(fd, TCSANOW, &savedForSignal);
}

void terminalResumeSignalSafe() {
  int fd = signalFd;
  // After SIGCONT a run that never changed the modes, or has already restored them, leaves the
  // terminal alone.
  if (fd < 0 || !inOurModes) return;
  tcsetattr(fd, TCSANOW, &currentForSignal);
  if (resumeLength > 0) host::writeAll(fd, resumeSequence, resumeLength);
}

const std::vector<ExtendedKey>& terminalExtendedKeys() { return opened().keys; }
const std::string& terminalBackspaceKey() { return opened().backspace; }

}  // namespace con::internal
