// The keyboard: keys from the terminal (its key sequences turned into the
// PC's 0 and scan code), or, without a terminal, from standard input one
// byte a key, a line feed being the Enter key as a Linux user types it. The
// end of that input at a key wait acts as Ctrl-Break there.
#include <errno.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <deque>

#include "console/internal.h"
#include "platform/console.h"

namespace con {
namespace {

constexpr int kNone = -1;        // no key waiting
constexpr int kEndOfInput = -2;  // the key source has ended
// How long the rest of a key sequence may take to arrive after its first
// byte; a lone Esc is the Esc key.
constexpr int kSequenceMs = 100;

std::deque<uint8_t> waiting;  // keys read but not yet taken
// The last byte taken from standard input was a CR: an LF right behind it
// belongs to the same line end, a DOS text's CR LF being one Enter.
bool afterCarriageReturn = false;

int keyFd() { return internal::terminalPresent() ? internal::terminalFd() : 0; }

// One byte from the key source. timeoutMs < 0 waits as long as it takes.
int readByte(int timeoutMs) {
  int fd = keyFd();
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int ready = poll(&p, 1, timeoutMs);
    if (ready < 0 && errno == EINTR) {
      // After a stop or a resize the screen is shown again meanwhile.
      internal::screenCatchUp();
      continue;
    }
    if (ready < 0) return kEndOfInput;
    if (ready == 0) return kNone;
    uint8_t byte;
    ssize_t n = ::read(fd, &byte, 1);
    if (n == 1) return byte;
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return kEndOfInput;
  }
}

bool beginsKey(const std::string& bytes) {
  for (const auto& key : internal::terminalExtendedKeys()) {
    if (key.sequence.size() > bytes.size() && key.sequence.compare(0, bytes.size(), bytes) == 0) return true;
  }
  return false;
}

int scanCodeOf(const std::string& bytes) {
  for (const auto& key : internal::terminalExtendedKeys()) {
    if (key.sequence == bytes) return key.scanCode;
  }
  return -1;
}

// The next key byte; an extended key is 0 here and its scan code next.
int nextKey(int timeoutMs) {
  if (!waiting.empty()) {
    int key = waiting.front();
    waiting.pop_front();
    return key;
  }
  if (internal::terminalPresent() && internal::terminalAnswerLate()) {
    // A cursor answer that came too late may be among the bytes: it is
    // dropped, the keys around it stay.
    std::string typed;
    internal::terminalDropLateAnswer(timeoutMs < 0 ? 24 * 3600 * 1000 : timeoutMs, typed);
    internal::keysTypedAhead(typed);
    if (!waiting.empty()) return nextKey(0);
    if (internal::terminalAnswerLate()) return kNone;
  }
  internal::screenCatchUp();
  int byte = readByte(timeoutMs);
  if (byte < 0) return byte;
  if (!internal::terminalPresent()) {
    bool pairsWithCr = afterCarriageReturn;
    afterCarriageReturn = byte == '\r';
    if (byte != '\n') return byte;
    return pairsWithCr ? nextKey(timeoutMs) : '\r';
  }
  std::string bytes(1, static_cast<char>(byte));
  while (beginsKey(bytes)) {
    int more = readByte(kSequenceMs);
    if (more < 0) break;
    bytes += static_cast<char>(more);
    if (!beginsKey(bytes) && scanCodeOf(bytes) < 0) break;
  }
  if (int scan = scanCodeOf(bytes); scan >= 0) {
    waiting.push_front(static_cast<uint8_t>(scan));
    return 0;
  }
  if (bytes == internal::terminalBackspaceKey()) return '\b';
  for (size_t i = bytes.size(); i > 1; --i) waiting.push_front(static_cast<uint8_t>(bytes[i - 1]));
  return static_cast<uint8_t>(bytes[0]);
}

// A key wait: output is shown first, and on a terminal Ctrl-C is a key.
class KeyWait {
 public:
  KeyWait() {
    flush();
    internal::noteTerminalSize();
    internal::terminalKeyMode();
    internal::inKeyWait = 1;
    internal::terminalWaitMode(true);
  }
  ~KeyWait() {
    internal::inKeyWait = 0;
    internal::terminalWaitMode(false);
  }
};

void echo(std::string_view bytes) {
  writeStandard(1, bytes);
  internal::flushStandard();
}

}  // namespace

namespace internal {
void keysTypedAhead(std::string_view bytes) {
  for (char c : bytes) waiting.push_back(static_cast<uint8_t>(c));
}

int waitForKey() {
  KeyWait wait;
  int key = nextKey(-1);
  return key >= 0 ? key : -1;
}
}  // namespace internal

uint8_t readKey() {
  int key = internal::waitForKey();
  if (key >= 0) return static_cast<uint8_t>(key);
  internal::inKeyWait = 1;
  internal::breakAtKeyWait();
  internal::inKeyWait = 0;
  // Noted only: the PC's keyboard gives 0 and 0 for Ctrl-Break.
  waiting.push_front(0);
  return 0;
}

bool keyWaiting() {
  if (!waiting.empty()) return true;
  flush();
  internal::terminalKeyMode();
  int key = nextKey(0);
  if (key >= 0) {
    waiting.push_front(static_cast<uint8_t>(key));
    return true;
  }
  if (key == kEndOfInput) {
    internal::inKeyWait = 1;
    internal::breakAtKeyWait();
    internal::inKeyWait = 0;
  }
  return false;
}

std::string readLine(size_t maxLength) {
  KeyWait wait;
  std::string line;
  for (;;) {
    int key = nextKey(-1);
    if (key < 0) {
      internal::breakAtKeyWait();
      return line;
    }
    switch (key) {
      case 0: nextKey(-1); break;  // extended keys do nothing here
      case '\r':
      case '\n': echo("\r\n"); return line;
      case '\b':
        if (!line.empty()) {
          line.pop_back();
          echo("\b \b");
        }
        break;
      case 0x1B: {
        std::string erase;
        for (size_t i = 0; i < line.size(); ++i) erase += "\b \b";
        echo(erase);
        line.clear();
        break;
      }
      case 0x03: internal::breakAtKeyWait(); break;
      default:
        if (line.size() >= maxLength) {
          echo("\a");
        } else {
          line += static_cast<char>(key);
          echo(std::string_view(line).substr(line.size() - 1));
        }
    }
  }
}

void dropKeys() {
  waiting.clear();
  if (internal::terminalPresent()) {
    tcflush(internal::terminalFd(), TCIFLUSH);
    return;
  }
  // Without a terminal every key that standard input holds is waiting.
  for (;;) {
    pollfd p{0, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN)) return;
    char block[4096];
    ssize_t n = ::read(0, block, sizeof block);
    if (n <= 0 && !(n < 0 && errno == EINTR)) return;
  }
}

}  // namespace con
