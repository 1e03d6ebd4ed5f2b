// A program under a pseudo-terminal, its screen read back through libvterm.
//
// The program runs in a session of its own whose controlling terminal is
// the pty (80 x 25 unless asked otherwise), with TERM=xterm-256color and
// LC_ALL=C.UTF-8, so it sees a real colour terminal. Everything it writes
// feeds a libvterm screen, and libvterm's answers (the cursor position
// report, the keys) go back to it as a terminal's would.
//
//   dostest::PtyOptions options;
//   options.env = {drive.mapping('C')};
//   dostest::PtyScreen tty("sentrax", {"0"}, options);
//   ASSERT_TRUE(tty.waitForText("ENTER  DRIVE:"));
//   tty.type("c\r");
//   ASSERT_TRUE(tty.waitForExit());
//   EXPECT_EQ(tty.exitCode(), 0);
//   EXPECT_EQ(tty.row(0), "╒═══...");
//   EXPECT_EQ(tty.cell(2, 9).attribute(), 0x1F);
//   EXPECT_TRUE(tty.modesRestored());
//
// Keys: type() sends bytes as typed (Ctrl-C is "\x03", Enter "\r"); press()
// sends a named key the way the terminal encodes it at that moment (arrows
// follow the keypad mode the program set). Call waitForKeyMode() before the
// first key, so the program's own key handling gets it. Nothing runs in the background:
// the screen moves on while a wait*() or settle() call reads the output.
// Their timeouts are stretched by dostest::timeScale() (harness.h).
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

struct VTerm;
struct VTermScreen;

namespace dostest {

struct PtyOptions {
  // Added to (or replacing in) the environment, "NAME=value". The child
  // starts from PATH, TZ=UTC, LC_ALL=C.UTF-8 and TERM=xterm-256color.
  std::vector<std::string> env;
  std::filesystem::path workingDirectory;  // empty: the test's own
  // When set, standard output goes to this file instead of the terminal
  // (standard input and error stay on the terminal).
  std::filesystem::path stdoutFile;
  // When set, standard input comes from this file (the terminal stays the
  // controlling terminal).
  std::filesystem::path stdinFile;
  int rows = 25;
  int columns = 80;
  // Text the terminal shows before the program starts (as if a shell had
  // written it), so the program starts with the cursor where it leaves it.
  std::string before;
  // The terminal's answers (the cursor position report) reach the program
  // this late; 0 at once.
  int answerDelayMs = 0;
};

struct Cell {
  std::string text = " ";  // the character, UTF-8
  int foreground = -1;     // terminal colour index 0-255; -1 the default
  int background = -1;
  bool bold = false;
  bool reverse = false;
  bool blink = false;
  // The PC attribute that these colours show: the 16 PC colours from the
  // terminal's 16 (bright from 8-15 or bold); default colours are 07h.
  uint8_t attribute() const;
};

struct CursorPosition {
  int row = 0;
  int column = 0;
  bool operator==(const CursorPosition&) const = default;
};

class PtyScreen {
 public:
  enum class Key {
    Up,
    Down,
    Left,
    Right,
    Home,
    End,
    PageUp,
    PageDown,
    Insert,
    Delete,
    F1,
    F2,
    F3,
    F4,
    F5,
    F6,
    F7,
    F8,
    F9,
    F10,
    F11,
    F12,
    Enter,
    Escape,
    Backspace,
    Tab,
  };

  // `program` is a name in the build's bin directory or a path.
  PtyScreen(const std::string& program, const std::vector<std::string>& args, const PtyOptions& options = {});
  ~PtyScreen();
  PtyScreen(const PtyScreen&) = delete;
  PtyScreen& operator=(const PtyScreen&) = delete;

  void type(std::string_view bytes);
  void press(Key key);
  void sendSignal(int signal);
  // The terminal takes a new size (the program gets SIGWINCH).
  void resize(int rows, int columns);

  // Reads output until `text` (UTF-8) stands somewhere on the screen.
  bool waitForText(std::string_view text, int timeoutMs = 5000);
  // Until row `row` reads exactly `text` (trailing blanks dropped).
  bool waitForRow(int row, std::string_view text, int timeoutMs = 5000);
  // Until the raw output holds `bytes`.
  bool waitForOutput(std::string_view bytes, int timeoutMs = 5000);
  // Until the program reads keys one at a time without echo (its first key
  // operation has begun). Keys typed before that are echoed and line-edited
  // by the terminal itself, as on any Linux terminal, so type after it.
  bool waitForKeyMode(int timeoutMs = 5000);
  // Until the program is inside a key wait (readKey, readLine, the critical
  // question), where Ctrl-C is a key and a SIGINT is a Ctrl-Break at a key
  // wait.
  bool waitForKeyWait(int timeoutMs = 5000);
  // Until the program has ended and everything it wrote is read.
  bool waitForExit(int timeoutMs = 5000);
  // Until the program has written nothing for `quietMs`.
  void settle(int quietMs = 150, int timeoutMs = 5000);

  // Bytes for the terminal as if another program (the shell) wrote them,
  // shown at once.
  void feed(std::string_view bytes);

  std::string row(int row) const;  // trailing blanks dropped
  // The lines that went up past the terminal's top, oldest first (trailing
  // blanks dropped), and those followed by the rows on the screen.
  const std::vector<std::string>& scrollback() const { return scrollback_; }
  std::vector<std::string> history() const;
  // When each BEL reached the terminal, in milliseconds since the start.
  const std::vector<double>& bellTimes() const { return bellTimes_; }
  std::string text() const;  // every row, '\n' after each, empty rows at the end dropped
  Cell cell(int row, int column) const;
  CursorPosition cursor() const;
  bool cursorVisible() const { return cursorVisible_; }
  int rows() const { return rows_; }
  int columns() const { return columns_; }

  bool exited() const { return exited_; }
  int exitCode() const { return exitCode_; }  // -1 when ended by a signal
  int signal() const { return signal_; }
  pid_t pid() const { return pid_; }
  // Every byte the program wrote to the terminal.
  const std::string& output() const { return output_; }
  // The terminal's modes as they were before the program started, and now.
  const termios& modesAtStart() const { return startModes_; }
  termios modes() const;
  // Input, output, control and local modes and the control characters are
  // those from before the start.
  bool modesRestored() const;

 private:
  bool pump(int timeoutMs);  // reads what is there; false when nothing came
  bool waitForModes(bool keyWait, int timeoutMs);
  bool waitUntil(const std::function<bool()>& done, int timeoutMs);
  void reap(bool wait);

  VTerm* vterm_ = nullptr;
  VTermScreen* screen_ = nullptr;
  int master_ = -1, slave_ = -1;
  pid_t pid_ = -1;
  int rows_, columns_;
  bool exited_ = false;
  int exitCode_ = -1, signal_ = 0;
  bool cursorVisible_ = true;
  std::string output_;
  termios startModes_{};
  std::vector<std::string> scrollback_;
  std::vector<double> bellTimes_;
  std::chrono::steady_clock::time_point started_;
  int answerDelayMs_ = 0;
  // Answers held back, with the time they go.
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> answers_;
  void sendAnswers();

  friend struct PtyCallbacks;
};

}  // namespace dostest
