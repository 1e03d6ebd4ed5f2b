/*
 * Runs a program on a pseudo-terminal and keeps a picture of its screen by passing what it writes
 * through libvterm. There is no thread behind it: pump() reads the master side, appends to output_
 * and feeds libvterm, whose callbacks fill the scrollback, bell times and cursor flag and send
 * replies back to the program. The waits are loops around pump() that test the screen, the raw
 * output, the terminal modes or the child's end. Between such calls the picture stands still.
 * reap() records the end once, and exited_ then keeps the process number from being used again.
 */
#include "pty_screen.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <stdexcept>

#include <vterm.h>

#include "harness.h"
#include "platform/cp437.h"

namespace dostest {

// What libvterm calls back, with the PtyScreen as `user`. The calls happen inside
// vterm_input_write() and vterm_keyboard_key(), so they run on the caller's thread and change the
// screen object in the middle of a pump() or press().
struct PtyCallbacks {
  static int settermprop(VTermProp prop, VTermValue* value, void* user) {
    if (prop == VTERM_PROP_CURSORVISIBLE) static_cast<PtyScreen*>(user)->cursorVisible_ = value->boolean != 0;
    return 1;
  }
  static int bell(void* user) {
    auto* screen = static_cast<PtyScreen*>(user);
    screen->bellTimes_.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - screen->started_).count());
    return 1;
  }
  static int pushLine(int columns, const VTermScreenCell* cells, void* user) {
    std::string line;
    for (int c = 0; c < columns; ++c) {
      // A cell that was never written holds no character; it becomes a blank so that later columns
      // keep their place.
      if (cells[c].chars[0] == 0) {
        line += ' ';
        continue;
      }
      for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cells[c].chars[i] != 0; ++i)
        line += cp437::utf8Of(cells[c].chars[i]);
    }
    size_t end = line.find_last_not_of(' ');
    static_cast<PtyScreen*>(user)->scrollback_.push_back(end == std::string::npos ? std::string()
                                                                                  : line.substr(0, end + 1));
    return 1;
  }
  // libvterm's answers go to the program as a terminal's would (held back
  // when asked); keys are sent by type() and press().
  static void answer(const char* bytes, size_t length, void* user) {
    auto* screen = static_cast<PtyScreen*>(user);
    // A cursor position report has the form ESC [ row ; column R, recognised here by its first and
    // last byte. It is queued with its due time, and a later pump() sends it.
    if (screen->answerDelayMs_ > 0 && length > 0 && bytes[0] == '\x1b' && bytes[length - 1] == 'R') {
      screen->answers_.emplace_back(
          std::chrono::steady_clock::now() + std::chrono::milliseconds(screen->answerDelayMs_),
          std::string(bytes, length));
      return;
    }
    output(bytes, length, user);
  }
  // Writes to the master side, which the program reads as terminal input. A short write goes on
  // with the rest and EINTR tries again; on another error the remaining bytes are dropped without
  // a report.
  static void output(const char* bytes, size_t length, void* user) {
    int fd = static_cast<PtyScreen*>(user)->master_;
    while (length > 0) {
      ssize_t n = ::write(fd, bytes, length);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      bytes += n;
      length -= static_cast<size_t>(n);
    }
  }
};

namespace {

using Clock = std::chrono::steady_clock;

// The message takes errno, so call this directly on the result of the system call, with nothing in
// between that could change it.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// The default test comes first because libvterm marks a default colour with a flag beside its
// ordinary colour type; it might otherwise pass for an indexed or RGB colour.
int colourIndex(const VTermColor& colour, bool foreground) {
  if (foreground ? VTERM_COLOR_IS_DEFAULT_FG(&colour) : VTERM_COLOR_IS_DEFAULT_BG(&colour)) return -1;
  if (VTERM_COLOR_IS_INDEXED(&colour)) return colour.indexed.idx;
  return -2;  // an RGB colour: none of the 16
}

// Whole milliseconds, rounded down and never negative: with 0.6 ms to go this gives 0, which the
// waits take as the deadline reached.
int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

// Example: foreground 4, background 1 and bold give 1 | 8 = 9 over 4, so 49h. Foreground 12
// without bold gives the same 9, as its bit 3 is carried over. Indexes outside 0-15, the negative
// ones included, fall back to 7 on 0.
uint8_t Cell::attribute() const {
  // The PC numbers its colours blue-green-red, ANSI red-green-blue; the
  // swap of 1 and 4 (and 3 and 6) maps either way.
  static constexpr int kPcOf[8] = {0, 4, 2, 6, 1, 5, 3, 7};
  auto pc = [](int index, int fallback) {
    if (index < 0 || index > 15) return fallback;
    return kPcOf[index & 7] | (index & 8);
  };
  // The background keeps three bits, since bit 7 of the attribute stands for blinking.
  int fg = pc(foreground, 7), bg = pc(background, 0) & 7;
  if (bold) fg |= 8;
  if (reverse) std::swap(fg, bg);
  return static_cast<uint8_t>((blink ? 0x80 : 0) | bg << 4 | (fg & 0x0F));
}

PtyScreen::PtyScreen(const std::string& program, const std::vector<std::string>& args, const PtyOptions& options)
    : rows_(options.rows), columns_(options.columns) {
  std::vector<std::string> env;
  if (const char* path = getenv("PATH")) env.push_back(std::string("PATH=") + path);
  env.push_back("TZ=UTC");
  env.push_back("LC_ALL=C.UTF-8");
  env.push_back("TERM=xterm-256color");
  // The caller's entries come last so that they can replace the defaults above.
  for (const auto& entry : options.env) setEnvironmentEntry(env, entry);

  std::string exe = program.find('/') == std::string::npos ? binPath(program) : program;
  // execve() wants writable char pointers. They point into argCopies, env and exe, which must not
  // grow or change once the pointers are taken.
  std::vector<std::string> argCopies(args);
  std::vector<char*> argv{exe.data()};
  for (auto& a : argCopies) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  winsize size{};
  size.ws_row = static_cast<unsigned short>(rows_);
  size.ws_col = static_cast<unsigned short>(columns_);
  // The size is set as the pty opens, so the program finds it right from its first query.
  check(openpty(&master_, &slave_, nullptr, nullptr, &size) == 0, "openpty");
  // The program gets the terminal through the dup2() copies, which lose the close-on-exec flag;
  // these two descriptors close at execve().
  fcntl(master_, F_SETFD, FD_CLOEXEC);
  fcntl(slave_, F_SETFD, FD_CLOEXEC);
  check(tcgetattr(slave_, &startModes_) == 0, "tcgetattr");

  vterm_ = vterm_new(rows_, columns_);
  vterm_set_utf8(vterm_, 1);
  vterm_output_set_callback(vterm_, PtyCallbacks::answer, this);
  screen_ = vterm_obtain_screen(vterm_);
  static const VTermScreenCallbacks callbacks = {
      nullptr, nullptr, nullptr, PtyCallbacks::settermprop, PtyCallbacks::bell, nullptr, PtyCallbacks::pushLine,
      nullptr,
  };
  vterm_screen_set_callbacks(screen_, &callbacks, this);
  vterm_screen_reset(screen_, 1);
  started_ = Clock::now();
  answerDelayMs_ = options.answerDelayMs;
  // Fed before the fork, so the cursor is already in place when the program asks for it. This text
  // does not enter output_.
  if (!options.before.empty()) feed(options.before);

  std::string outFile = options.stdoutFile.string();
  std::string inFile = options.stdinFile.string();
  std::string directory = options.workingDirectory.string();
  // Strings and argument arrays are ready before the fork, leaving the child little but system
  // calls. The parent keeps slave_ open, so modes() still works and unread output stays readable
  // after the child has ended.
  pid_ = fork();
  check(pid_ >= 0, "fork");
  if (pid_ == 0) {
    // A process must lead a session without a terminal before TIOCSCTTY can give it one, so
    // setsid() comes first.
    setsid();
    ioctl(slave_, TIOCSCTTY, 0);
    dup2(slave_, 0);
    dup2(slave_, 1);
    dup2(slave_, 2);
    // The files are opened after the terminal is on 0-2, to replace single streams, and before
    // chdir(), so relative paths count from the test's directory.
    if (!outFile.empty()) {
      int fd = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0) _exit(126);
      dup2(fd, 1);
    }
    if (!inFile.empty()) {
      int fd = ::open(inFile.c_str(), O_RDONLY);
      if (fd < 0) _exit(126);
      dup2(fd, 0);
    }
    if (!directory.empty() && chdir(directory.c_str()) != 0) _exit(126);
    ::signal(SIGPIPE, SIG_DFL);
    ::signal(SIGINT, SIG_DFL);
    execve(exe.c_str(), argv.data(), envp.data());
    // Exit code 127 means execve() failed, 126 that a file or directory could not be set up.
    // _exit() keeps the child from running the test's exit handlers and flushing its copied
    // buffers.
    _exit(127);
  }
}

PtyScreen::~PtyScreen() {
  if (!exited_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    reap(true);
  }
  if (master_ >= 0) close(master_);
  if (slave_ >= 0) close(slave_);
  if (vterm_) vterm_free(vterm_);
}

// Without `wait`, waitpid() gives 0 while the child runs and nothing changes. Once the child is
// collected, exited_ makes further calls return at once. An exit sets exitCode_ and leaves signal_
// at 0; a signal sets signal_ and leaves exitCode_ at -1.
void PtyScreen::reap(bool wait) {
  if (exited_ || pid_ <= 0) return;
  int status = 0;
  pid_t done;
  do {
    done = waitpid(pid_, &status, wait ? 0 : WNOHANG);
  } while (done < 0 && errno == EINTR);
  if (done != pid_) return;
  exited_ = true;
  if (WIFEXITED(status)) exitCode_ = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) signal_ = WTERMSIG(status);
}

void PtyScreen::feed(std::string_view bytes) {
  vterm_input_write(vterm_, bytes.data(), bytes.size());
  vterm_screen_flush_damage(screen_);
}

void PtyScreen::sendAnswers() {
  auto now = Clock::now();
  for (auto it = answers_.begin(); it != answers_.end();) {
    if (it->first > now) {
      ++it;
      continue;
    }
    PtyCallbacks::output(it->second.data(), it->second.size(), this);
    it = answers_.erase(it);
  }
}

std::vector<std::string> PtyScreen::history() const {
  std::vector<std::string> all = scrollback_;
  for (int r = 0; r < rows_; ++r) all.push_back(row(r));
  return all;
}

// One step of the terminal: send answers that are due, wait for output, read at most one buffer.
// False also covers an interrupted poll and a failed read; callers use `while (pump(0))` to empty
// the pty.
bool PtyScreen::pump(int timeoutMs) {
  sendAnswers();
  // With answers queued the poll is kept to 10 ms, so that the loop comes back in time to send
  // them.
  if (!answers_.empty()) timeoutMs = std::min(timeoutMs, 10);
  pollfd p{master_, POLLIN, 0};
  int ready = poll(&p, 1, timeoutMs);
  if (ready <= 0 || !(p.revents & POLLIN)) return false;
  char buffer[16384];
  ssize_t n = ::read(master_, buffer, sizeof buffer);
  if (n <= 0) return false;
  output_.append(buffer, static_cast<size_t>(n));
  vterm_input_write(vterm_, buffer, static_cast<size_t>(n));
  vterm_screen_flush_damage(screen_);
  return true;
}

void PtyScreen::type(std::string_view bytes) { PtyCallbacks::output(bytes.data(), bytes.size(), this); }

void PtyScreen::press(Key key) {
  // Keys are encoded by the terminal as it stands now (keypad mode).
  while (pump(0)) {
  }
  VTermKey code;
  switch (key) {
    case Key::Up: code = VTERM_KEY_UP; break;
    case Key::Down: code = VTERM_KEY_DOWN; break;
    case Key::Left: code = VTERM_KEY_LEFT; break;
    case Key::Right: code = VTERM_KEY_RIGHT; break;
    case Key::Home: code = VTERM_KEY_HOME; break;
    case Key::End: code = VTERM_KEY_END; break;
    case Key::PageUp: code = VTERM_KEY_PAGEUP; break;
    case Key::PageDown: code = VTERM_KEY_PAGEDOWN; break;
    case Key::Insert: code = VTERM_KEY_INS; break;
    case Key::Delete: code = VTERM_KEY_DEL; break;
    case Key::Enter: code = VTERM_KEY_ENTER; break;
    case Key::Escape: code = VTERM_KEY_ESCAPE; break;
    case Key::Backspace: code = VTERM_KEY_BACKSPACE; break;
    case Key::Tab: code = VTERM_KEY_TAB; break;
    // The function keys stand in a row in Key, so F3 gives 1 + 2 = VTERM_KEY_FUNCTION(3). A new
    // key placed outside that row needs a case of its own.
    default: code = static_cast<VTermKey>(VTERM_KEY_FUNCTION(1 + static_cast<int>(key) - static_cast<int>(Key::F1)));
  }
  // The encoded bytes leave through the output callback, PtyCallbacks::answer.
  vterm_keyboard_key(vterm_, code, VTERM_MOD_NONE);
}

void PtyScreen::resize(int rows, int columns) {
  // Output already waiting was written for the old size, so it is laid out before the size
  // changes.
  while (pump(0)) {
  }
  rows_ = rows;
  columns_ = columns;
  vterm_set_size(vterm_, rows, columns);
  vterm_screen_flush_damage(screen_);
  winsize size{};
  size.ws_row = static_cast<unsigned short>(rows);
  size.ws_col = static_cast<unsigned short>(columns);
  // Last, because this raises SIGWINCH: libvterm must have the new size before the program
  // redraws.
  ioctl(master_, TIOCSWINSZ, &size);
}

void PtyScreen::sendSignal(int signal) {
  if (!exited_) kill(pid_, signal);
}

// The condition is tested before the deadline, so even a timeout of 0 checks once. Waiting goes in
// slices of up to 50 ms, so that the end of the program is noticed.
bool PtyScreen::waitUntil(const std::function<bool()>& done, int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(scaledMs(timeoutMs));
  for (;;) {
    if (done()) return true;
    if (msLeft(deadline) == 0) return false;
    if (!pump(std::min(msLeft(deadline), 50))) {
      reap(false);
      // The program may have written between the empty pump and its end. If this read finds
      // something the loop goes round again; otherwise the last test decides.
      if (exited_ && !pump(0)) return done();
    }
  }
}

bool PtyScreen::waitForText(std::string_view text, int timeoutMs) {
  // Rows are joined by line feeds with their trailing blanks dropped, so text that ends in a blank
  // is not found at the end of a row.
  return waitUntil([&] { return this->text().find(text) != std::string::npos; }, timeoutMs);
}

bool PtyScreen::waitForRow(int row, std::string_view text, int timeoutMs) {
  return waitUntil([&] { return this->row(row) == text; }, timeoutMs);
}

bool PtyScreen::waitForOutput(std::string_view bytes, int timeoutMs) {
  // Searches from the start of the run, so bytes that came before the call count too.
  return waitUntil([&] { return output_.find(bytes) != std::string::npos; }, timeoutMs);
}

bool PtyScreen::waitForKeyMode(int timeoutMs) { return waitForModes(false, timeoutMs); }
bool PtyScreen::waitForKeyWait(int timeoutMs) { return waitForModes(true, timeoutMs); }

bool PtyScreen::waitForModes(bool keyWait, int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(scaledMs(timeoutMs));
  for (;;) {
    while (pump(0)) {
    }
    // Key mode reads Enter as CR; a cursor question in between (no line
    // mode, no echo for a moment) keeps the CR to LF mapping.
    termios now = modes();
    bool keyMode = !(now.c_lflag & (ICANON | ECHO)) && !(now.c_iflag & ICRNL);
    // At a key wait Ctrl-C is a key: no interrupt character.
    bool ctrlCIsKey = !(now.c_lflag & ISIG) || now.c_cc[VINTR] == _POSIX_VDISABLE;
    if (keyMode && (!keyWait || ctrlCIsKey)) return true;
    reap(false);
    if (exited_ || msLeft(deadline) == 0) return false;
    // A mode change brings no output to wake the poll, so the modes are looked at again at least
    // every 10 ms or so; the pump is also the pause between looks.
    pump(std::min(msLeft(deadline), 10));
  }
}

bool PtyScreen::waitForExit(int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(scaledMs(timeoutMs));
  while (!exited_) {
    if (msLeft(deadline) == 0) return false;
    // Output is read first and the child checked when none came, so a program blocked on a full
    // pty can go on to its end.
    if (!pump(std::min(msLeft(deadline), 20))) reap(false);
  }
  // What it wrote before it ended is still in the pty.
  while (pump(0)) {
  }
  return true;
}

void PtyScreen::settle(int quietMs, int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(scaledMs(timeoutMs));
  // Each piece of output starts the quiet time anew, up to the deadline. quietMs is taken as
  // given, while the timeout is scaled.
  while (msLeft(deadline) > 0 && pump(std::min(quietMs, msLeft(deadline)))) {
  }
  reap(false);
}

Cell PtyScreen::cell(int row, int column) const {
  VTermScreenCell raw;
  Cell cell;
  // A position outside the screen gives the default Cell, a blank in default colours.
  if (!vterm_screen_get_cell(screen_, VTermPos{row, column}, &raw)) return cell;
  if (raw.chars[0] != 0) {
    cell.text.clear();
    for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && raw.chars[i] != 0; ++i) cell.text += cp437::utf8Of(raw.chars[i]);
  }
  cell.foreground = colourIndex(raw.fg, true);
  cell.background = colourIndex(raw.bg, false);
  cell.bold = raw.attrs.bold;
  cell.reverse = raw.attrs.reverse;
  cell.blink = raw.attrs.blink;
  return cell;
}

std::string PtyScreen::row(int row) const {
  std::string line;
  for (int c = 0; c < columns_; ++c) line += cell(row, c).text;
  size_t end = line.find_last_not_of(' ');
  return end == std::string::npos ? std::string() : line.substr(0, end + 1);
}

std::string PtyScreen::text() const {
  std::string all;
  size_t keep = 0;
  for (int r = 0; r < rows_; ++r) {
    all += row(r);
    all += '\n';
    // Looks at the character before the newline just added: another newline means the row was
    // empty. Rows "a", "", "b", "" move keep to 2 and then 5, giving "a\n\nb\n"; the empty row
    // between stays, the last one goes. The size test covers an empty first row.
    if (all.size() > 1 && all[all.size() - 2] != '\n') keep = all.size();
  }
  return all.substr(0, keep);
}

CursorPosition PtyScreen::cursor() const {
  VTermPos at;
  vterm_state_get_cursorpos(vterm_obtain_state(vterm_), &at);
  return {at.row, at.col};
}

termios PtyScreen::modes() const {
  termios now{};
  tcgetattr(slave_, &now);
  return now;
}

bool PtyScreen::modesRestored() const {
  termios now = modes();
  // Compared field by field, which leaves out line speeds and any padding in the structure.
  return now.c_iflag == startModes_.c_iflag && now.c_oflag == startModes_.c_oflag &&
         now.c_cflag == startModes_.c_cflag && now.c_lflag == startModes_.c_lflag &&
         std::memcmp(now.c_cc, startModes_.c_cc, sizeof now.c_cc) == 0;
}

}  // namespace dostest
