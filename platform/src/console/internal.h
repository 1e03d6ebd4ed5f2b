// The console room's seam: what its files share with one another, and the
// few calls the DOS and BIOS rooms make into it. Not for programs.
#pragma once

#include <signal.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/host.h"
#include "platform/console.h"

namespace con::internal {

// ---- Start and end, for the DOS room (signals.cpp) -----------------------

// Called by dos::start after the drives are set up: terminal, signals,
// screen memory.
void start();
// Called on every way out (dos::exit, a runtime error, a fatal signal):
// flush standard output, show screen memory, put the terminal back.
void finish();
// DOS's own critical-error question on the console, after DOS's message
// for the error ("Not ready error reading drive A"). Gives 'A' (abort),
// 'R' (retry) or 'F' (fail).
char askCritical(std::string_view message);
// Called by dos::execute around the run of a child program (true before it
// starts, false when it has ended): standard output is flushed and the
// terminal's own modes are back while the child runs, and a Ctrl-Break
// meanwhile belongs to the child (under the Note policy it is not noted).
void childRunning(bool running);

// Blanks out the progress line, where one is shown (progress.cpp); from a
// signal handler too.
void clearProgressSignalSafe();

// ---- Standard output (standard_output.cpp) ------------------------------

// Writes out what is buffered for handle 1. A closed pipe ends the run
// quietly; other failures are kept and reported by the next write.
void flushStandard();
// From a signal handler: writes the buffered bytes with write(2) alone.
void flushStandardSignalSafe();
// From the handler of a signal that ends the run: true when a flush is
// writing the buffer, which then raises the signal again when it is done
// (the handler returns at once).
bool holdWhileFlushing(int signal);
// Whether handle 1 is a terminal (then it is flushed at every line end).
bool standardIsTerminal();
// Text for the terminal: code page 437 in the host's form (UTF-8 glyphs
// where the locale is UTF-8; control characters that act on a screen pass).
std::string screenText(std::string_view bytes);
// One cell's character for the terminal: every byte as its glyph (07h is
// the dot, not the bell). Where the locale is not UTF-8 the upper half
// passes as it is and the control characters show as '?'.
std::string_view cellText(uint8_t character);

// ---- Break handling (signals.cpp) --------------------------------------

// Set while a key wait is in progress (readKey, readLine, the critical
// question): a Ctrl-Break then echoes ^C and a line end first.
extern volatile int inKeyWait;
// A Ctrl-Break met at a key wait without a signal (end of input without a
// terminal, Ctrl-C typed during a line read). Returns only under Note.
void breakAtKeyWait();
// Ends the run from inside the console: flush, restore, exit(code).
[[noreturn]] void endRun(int code);

// Host bytes (already in the locale's form) into the standard-output buffer.
void writeHostText(std::string_view text);

// ---- Keyboard (keyboard.cpp) -------------------------------------------

// Bytes the terminal sent while the console waited for something else
// (the answer to a cursor question): they are keys.
void keysTypedAhead(std::string_view bytes);
// A key wait as readKey's, but the end of input gives -1 instead of acting
// as Ctrl-Break.
int waitForKey();

// ---- Screen (screen.cpp) -----------------------------------------------

// Draws what screen memory changed and puts the terminal's cursor where the
// screen's cursor is. Nothing without a screen-capable terminal.
void syncScreen();
// True when a store into screen memory waits to be drawn (cheap test).
extern bool screenDirty;
// Text that reached the terminal another way (a child program) may have
// moved its cursor: the next screen operation asks where it is.
void cursorMovedElsewhere();
// Set by the signal handlers: the run went on after a stop (the shell wrote
// meanwhile), or the terminal's size changed. The next screen operation
// lays the window over the terminal again.
extern volatile sig_atomic_t terminalResumed;
extern volatile sig_atomic_t terminalResized;
// Line feeds that take the terminal's cursor from the screen's cursor to a
// row of its own below what the screen shows; -1 before anything is shown.
extern volatile sig_atomic_t linesBelowScreen;
// At a key wait: the screen shown again after a stop or a resize.
void screenCatchUp();
// Standard output is the terminal the screen is drawn on, and the screen is
// in use: its text goes to the screen at the cursor, as on a PC.
bool screenTakesStandardOutput();
// The terminal's cursor may stand after text on its line at the end of
// the run (so the lines for standard error start with a line end).
bool lineStarted();
// Whether the last text that standard output sent to a terminal ended its
// line (true before any).
bool standardEndedLine();
// A terminal smaller than the PC screen gives the run's host note on it
// (once), under a program that draws on the screen or waits for keys.
void noteTerminalSize();
// At the end of the run: without a screen-capable terminal, the rows that
// stores made go to standard output.
void showScreenAtEnd();
// Screen memory as the BIOS sees it (the BIOS room uses it).
uint8_t* screenCells();                               // 80 x 25 cells, character then attribute
void screenStored(unsigned offset, unsigned length);  // a store into the cells
void setScreenCursor(Position where);
Position screenCursor();
void scrollWindow(uint8_t top, uint8_t left, uint8_t bottom, uint8_t right, uint8_t lines, uint8_t attribute);
void clearScreenCells(uint8_t attribute);

// ---- The controlling terminal (terminal.cpp) ---------------------------
//
// /dev/tty, its terminfo entry and its modes. Every escape sequence comes
// from terminfo; a terminal whose entry cannot place the cursor (TERM=dumb,
// an unknown TERM) gets none at all, only text. Nothing is sent and no mode
// is changed until an operation needs it, and whatever was changed is put
// back by terminalRestore().

// DOS_CONSOLE=stdio: the run keeps off the controlling terminal, as if it
// had none, so that a script has every line on standard output and gives
// every key on standard input. Another value is warned about once and
// ignored.
bool consoleIsStandardStreams();
// Opens /dev/tty on first use; false without a controlling terminal (or
// under DOS_CONSOLE=stdio).
bool terminalPresent();
// The run has had the terminal open (without opening it now).
bool terminalUsed();
// The terminal can place the cursor: screens are drawn at their cells.
bool terminalAddressable();
int terminalFd();
int terminalRows();
int terminalColumns();

// Sequences, empty where the terminal lacks them.
std::string terminalMoveTo(int row, int column);
// The colours of a PC attribute; 07h is the terminal's own colours.
const std::string& terminalColours(uint8_t attribute);
const std::string& terminalPlain();
// Writing the bottom right cell would scroll the whole terminal.
bool terminalLastCellScrolls();

// Relative cursor moves, empty where the terminal lacks them.
std::string terminalMoveUp(int count);
std::string terminalMoveRight(int count);
std::string terminalMoveLeft(int count);
// Inserts blank lines at the cursor's row (il); the terminal's last rows go.
std::string terminalInsertLines(int count);
// Clears from the cursor to the end of its line (el).
const std::string& terminalClearToEnd();
// Reads the terminal's size again (after SIGWINCH).
void terminalRefreshSize();
// Whether `fd` is the controlling terminal (the same device).
bool terminalIs(int fd);

// Whether terminfo has the cursor question (u7) and its answer (u6).
bool terminalCanAskCursor();
// The cursor's place (0-based row and column) as the terminal reports it,
// or nothing when it cannot say within a short wait. Keys typed meanwhile
// are appended to `typedAhead`. An answer that comes later is dropped
// where it turns up (terminalDropLateAnswer), never echoed.
std::optional<std::pair<int, int>> terminalAskCursor(std::string& typedAhead);
// Reads a late cursor answer for up to `waitMs` and drops it; other bytes
// read are keys, appended to `typedAhead`.
void terminalDropLateAnswer(int waitMs, std::string& typedAhead);
bool terminalAnswerLate();

// Straight to the terminal, all of it. A BEL that follows another within
// 250 ms waits out the rest first, so that every bell is heard.
void terminalWrite(std::string_view bytes);
// The same for another descriptor that is a terminal (standard output).
host::Written writeSpacingBells(int fd, std::string_view bytes);
// The speaker of a Linux virtual console; false elsewhere.
bool terminalSpeakerTone(unsigned hertz, unsigned milliseconds);

// Key mode, from the first key operation to the end of the run: no echo,
// one key at a time, Enter as CR, keypad keys sending what terminfo names.
void terminalKeyMode();
// While the screen is drawn on, keys typed meanwhile are not echoed (they
// would move the terminal's cursor under the screen); they wait to be read.
void terminalQuietMode();
// During a key wait Ctrl-C, Ctrl-S and Ctrl-Q are keys too.
void terminalWaitMode(bool on);
// Puts back every mode and setting that was changed.
void terminalRestore();
// The terminal's own modes for a while (a child program runs), and ours
// again after it.
void terminalSuspend();
void terminalResume();
// Tests that work on the console in their own process: from now on there
// is no terminal, whatever the process has.
void terminalDetach();
void terminalRestoreSignalSafe();
void terminalWriteSignalSafe(const char* bytes, size_t length);
// Our modes again after the terminal had its own (a stop, a child).
void terminalResumeSignalSafe();

struct ExtendedKey {
  std::string sequence;
  uint8_t scanCode;
};
// The terminal's sequences for the keys that give 0 and a scan code.
const std::vector<ExtendedKey>& terminalExtendedKeys();
// What the terminal's Backspace key sends (a PC gives 08h for it).
const std::string& terminalBackspaceKey();

}  // namespace con::internal
