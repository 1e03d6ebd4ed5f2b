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
  bool terminfo = false;   // setupterm found an entry
  bool addressable = false;
  int rows = 25, columns = 80;
  termios saved{};
  bool haveSaved = false;
  bool inKeyMode = false;
  bool inWaitMode = false;
  bool keypadSent = false;
  bool coloursUsed = false;
  int colourCount = 0;
  std::vector<ExtendedKey> keys;
  std::string backspace;
  std::array<std::string, 256> colourCache;
  std::array<bool, 256> colourKnown{};
  std::string plain, scrollForward;
};

State& state() {
  static State s;
  return s;
}

// What restoreSignalSafe writes, kept ready so a signal handler needs no
// allocation: the sequences that undo keypad mode and colours.
char restoreSequence[256];
volatile size_t restoreLength = 0;
termios savedForSignal;
volatile bool modesChanged = false;
// Our modes and keypad sequence, for taking them up again after a stop.
termios currentForSignal;
volatile bool inOurModes = false;
char resumeSequence[64];
volatile size_t resumeLength = 0;
volatile int signalFd = -1;

std::string* tputsTarget = nullptr;
int appendChar(int c) {
  tputsTarget->push_back(static_cast<char>(c));
  return c;
}

// A string capability through tputs (which honours padding), or "".
std::string expand(const char* capability) {
  if (capability == nullptr || capability == reinterpret_cast<const char*>(-1)) return {};
  std::string out;
  tputsTarget = &out;
  tputs(capability, 1, appendChar);
  tputsTarget = nullptr;
  return out;
}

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
      {"kcuu1", 0x48}, {"kcud1", 0x50}, {"kcub1", 0x4B}, {"kcuf1", 0x4D}, {"khome", 0x47},
      {"kend", 0x4F},  {"kpp", 0x49},   {"knp", 0x51},   {"kich1", 0x52}, {"kdch1", 0x53},
      {"kf1", 0x3B},   {"kf2", 0x3C},   {"kf3", 0x3D},   {"kf4", 0x3E},   {"kf5", 0x3F},
      {"kf6", 0x40},   {"kf7", 0x41},   {"kf8", 0x42},   {"kf9", 0x43},   {"kf10", 0x44},
      {"kf11", 0x85},  {"kf12", 0x86},
  };
  for (const auto& key : kKeys) {
    const char* sequence = capability(key.name);
    if (sequence != nullptr && std::strlen(sequence) > 1) s.keys.push_back({sequence, key.scan});
  }
  if (const char* bs = capability("kbs")) s.backspace = bs;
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
    s.scrollForward = expand(capability("ind"));
    loadKeys(s);
  }
  winsize size{};
  if (ioctl(s.fd, TIOCGWINSZ, &size) == 0 && size.ws_row > 0 && size.ws_col > 0) {
    s.rows = size.ws_row;
    s.columns = size.ws_col;
  } else if (s.terminfo) {
    if (tigetnum("lines") > 0) s.rows = tigetnum("lines");
    if (tigetnum("cols") > 0) s.columns = tigetnum("cols");
  }
  return s;
}

void applyModes() {
  State& s = opened();
  if (!s.haveSaved) return;
  termios t = s.saved;
  if (s.inKeyMode) {
    t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    t.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
  }
  if (s.inWaitMode) {
    t.c_lflag &= ~static_cast<tcflag_t>(ISIG);
    t.c_iflag &= ~static_cast<tcflag_t>(IXON);
  }
  modesChanged = true;
  currentForSignal = t;
  inOurModes = true;
  tcsetattr(s.fd, TCSANOW, &t);
}

// The PC's colour numbers in ANSI order (blue is 1 on the PC, 4 in ANSI).
constexpr int kAnsiOf[8] = {0, 4, 2, 6, 1, 5, 3, 7};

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
    if (background != 0 && (foreground & 7) == 0) out += expand(capability("rev"));
  }
  if (attribute & 0x80) out += expand(capability("blink"));
  return out;
}

// Reads what the terminal answers to the cursor question: the format of
// u6 (for example ESC [ %i %d ; %d R) with its numbers filled in.
struct ReportScanner {
  std::string format;
  size_t at = 0;     // place in `format`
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
        if (c >= '0' && c <= '9' && count < 2) {
          numbers[count] = numbers[count] * 10 + (c - '0');
          inNumber = true;
          return false;
        }
        if (!inNumber) break;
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
bool terminalUsed() { return state().opened && state().fd >= 0; }
bool terminalAddressable() { return terminalPresent() && state().addressable; }
int terminalFd() { return opened().fd; }
int terminalRows() { return opened().rows; }
int terminalColumns() { return opened().columns; }

std::string terminalClearScreen() { return terminalAddressable() ? expand(capability("clear")) : std::string(); }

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
  if (!s.coloursUsed && attribute != 0x07) {
    s.coloursUsed = true;
    updateRestoreSequence();
  }
  return s.colourCache[attribute];
}

const std::string& terminalPlain() { return opened().plain; }

std::string terminalScrollRegion(int top, int bottom) {
  const char* csr = capability("csr");
  return csr != nullptr ? expand(tiparm(csr, top, bottom)) : std::string();
}

const std::string& terminalScrollForward() { return opened().scrollForward; }

bool terminalLastCellScrolls() { return state().terminfo && tigetflag("am") > 0 && tigetflag("xenl") <= 0; }

std::optional<std::pair<int, int>> terminalAskCursor(std::string& typedAhead) {
  State& s = opened();
  const char* u7 = capability("u7");
  const char* u6 = capability("u6");
  if (s.fd < 0 || u7 == nullptr || u6 == nullptr || !s.haveSaved) return std::nullopt;
  bool wasKeyMode = s.inKeyMode;
  if (!wasKeyMode) {
    // The answer must neither echo nor wait for a line end.
    termios t = s.saved;
    t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    modesChanged = true;
    tcsetattr(s.fd, TCSANOW, &t);
  }
  terminalWrite(expand(u7));
  ReportScanner scanner{u6};
  std::string pending;  // bytes that may still be the answer
  std::optional<std::pair<int, int>> result;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  while (!result) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{s.fd, POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(left.count()));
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
        continue;
      }
    }
    pending += c;
    if (done) {
      int base = scanner.oneBased ? 1 : 0;
      result = std::make_pair(scanner.numbers[0] - base, scanner.numbers[1] - base);
    }
  }
  if (!result) typedAhead += pending;
  if (!wasKeyMode) tcsetattr(s.fd, TCSANOW, &s.saved);
  return result;
}

void terminalWrite(std::string_view bytes) {
  State& s = opened();
  if (s.fd >= 0) host::writeAll(s.fd, bytes.data(), bytes.size());
}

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
      updateRestoreSequence();
      resumeLength = std::min(keypad.size(), sizeof resumeSequence);
      std::memcpy(resumeSequence, keypad.data(), resumeLength);
      terminalWrite(keypad);
    }
  }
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
  if (restoreLength > 0) host::writeAll(s.fd, restoreSequence, restoreLength);
  if (modesChanged && s.haveSaved) tcsetattr(s.fd, TCSADRAIN, &s.saved);
  restoreLength = 0;
  resumeLength = 0;
  modesChanged = false;
  inOurModes = false;
  s.keypadSent = false;
  s.coloursUsed = false;
  s.inKeyMode = false;
  s.inWaitMode = false;
}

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
  s.opened = true;
  signalFd = -1;
}

void terminalRestoreSignalSafe() {
  int fd = signalFd;
  if (fd < 0) return;
  if (restoreLength > 0) host::writeAll(fd, restoreSequence, restoreLength);
  if (modesChanged) tcsetattr(fd, TCSANOW, &savedForSignal);
}

void terminalResumeSignalSafe() {
  int fd = signalFd;
  if (fd < 0 || !inOurModes) return;
  tcsetattr(fd, TCSANOW, &currentForSignal);
  if (resumeLength > 0) host::writeAll(fd, resumeSequence, resumeLength);
}

const std::vector<ExtendedKey>& terminalExtendedKeys() { return opened().keys; }
const std::string& terminalBackspaceKey() { return opened().backspace; }

}  // namespace con::internal
