// The PC console on a Linux host: standard output, the screen, the keyboard
// and the speaker.
//
// Text is code page 437. Standard output (DOS handles 1 and 2) can be
// redirected; everything else here is "the console itself", the controlling
// terminal (/dev/tty) driven through terminfo. The terminal is touched only
// by the operations that need it: a program that only writes standard
// output sends it nothing else. Whatever was changed (key modes, keypad
// mode, colours) is put back on every way out: the end of the run, a
// runtime error, Ctrl-Break, SIGTERM, SIGHUP, and while stopped by Ctrl-Z.
// A terminal whose terminfo entry cannot place the cursor (TERM=dumb or
// unknown) gets no escape sequence at all, only text.
//
// Without a controlling terminal (a batch run, a pipe, the tests): keys come
// from standard input one byte a key; the end of that input at a key wait,
// a line read or a look for a key acts exactly as Ctrl-Break would there;
// clearing writes nothing; text written at the cursor and the echo of a line
// read go to standard output as their bytes; cursor moves become line ends
// and blanks there; what was stored into screen memory is written to
// standard output as rows at the end of the run.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace con {

// ---- Standard output ---------------------------------------------------

// The bytes go to DOS handle 1 (or 2): in the UTF-8 form of the PC glyphs
// where the locale is UTF-8 (BEL, BS, TAB, LF and CR pass as they are),
// unchanged otherwise. Handle 1 is buffered (a write is an append of a few
// nanoseconds) and flushed when the buffer is full, at every line end when
// it is a terminal, before every key wait and everything drawn on the
// terminal, and on every way out; handle 2 is written at once. Returns a
// DOS error code (6 for a closed handle, 5 access denied, 29 write fault),
// 0 when the bytes were taken; `written` gets the count taken: less than
// asked once a full disk cut the output short. A failure met while the
// buffer went out is reported by the next call. A reader that closed the
// pipe ends the run quietly (by SIGPIPE, the terminal put back first).
uint16_t writeStandard(int handle, std::string_view bytes, uint32_t* written = nullptr);
// Sends out what is buffered. Gives 0 when everything handed to handle 1 so
// far went out, the DOS error code of a write that failed, or
// dos::kRuntimeWriteError (101) when text was cut short by a full disk. A
// reader that closed the pipe ends the run quietly, as for any host tool.
uint16_t flush();

// ---- The console itself ------------------------------------------------

bool hasTerminal();
// Whether standard output is that terminal too, so that what is written
// there is read on the screen (not a file or a pipe).
bool standardOutputIsScreen();

// A video mode other than text modes 0-3 and 7 becomes mode 3 (the BIOS
// data area's mode byte; the host terminal is always in text).
void ensureTextMode();

// Every cell blank in the current attribute (07h), cursor at the top left;
// on a terminal the whole terminal is cleared. 07h is shown in the
// terminal's own colours.
void clearScreen();

// Straight to the screen at the cursor, like the BIOS teletype service:
// characters go into the cells in `attribute` and the cursor moves on; the
// right edge wraps and the bottom line scrolls the whole screen; CR, LF, BS
// and BEL act as on a PC. Cannot be redirected. Without a terminal the
// bytes go to standard output as they are. Returns 0, or a DOS error code
// when that output failed (dos::kRuntimeWriteError, 101, when it was cut
// short by a full disk).
uint16_t writeAtCursor(std::string_view bytes, uint8_t attribute = 0x07);
// Stores the bytes into the cells from the cursor along its row, in
// `attribute`, acting on no control character and never going past
// column 79: no wrap, no scroll. The cursor ends after the last one, at
// most at column 79. Without a terminal the bytes go to standard output as
// writeAtCursor's do. Returns as writeAtCursor does.
uint16_t writeCells(std::string_view bytes, uint8_t attribute = 0x07);

struct Position {
  uint8_t row = 0;     // 0 to 24
  uint8_t column = 0;  // 0 to 79
};
// The screen's cursor. On a terminal the screen is a window of 80 x 25
// cells over it, laid at the first screen operation so that its cursor is
// the terminal's (asked through the cursor position report; row 24 at
// most), and standard output on that terminal is then text at the cursor.
// After a child program ran, a stop or a resize, the terminal is asked
// again.
Position cursor();
// Places the cursor (rows above 24 and columns above 79 are cut to them).
void setCursor(Position where);
// Scrolls rows top..bottom (0-based, inclusive) up by one line and blanks
// the bottom one in `attribute` (video service 06h). The cursor stays.
void scrollUp(uint8_t top, uint8_t bottom, uint8_t attribute);

// Waits for a key, without echo. An extended key gives 0, then its PC scan
// code at the next call (arrows, F1-F12, Home, End, PgUp, PgDn, Ins, Del,
// as the terminal's terminfo entry names their sequences); the Backspace
// key gives 08h, Enter 0Dh, Esc 1Bh. Ctrl-C typed here is the key 03h. A
// Ctrl-Break under Note is only noted and the wait goes on; at the end of
// the input under Note it gives 0 and then 0, as the PC's Ctrl-Break key.
// Ctrl-Z stops the run here as anywhere. Between key waits the terminal
// reads keys without echo, and Ctrl-C there is Ctrl-Break.
uint8_t readKey();
// Whether a key is waiting; never waits. The key stays for readKey.
bool keyWaiting();
// DOS buffered line input: echo on standard output, Backspace deletes a
// character, Esc the line (both erased from the screen with BS, blank, BS),
// Enter ends it and is echoed as a line end (CR LF). Ctrl-C is Ctrl-Break;
// a character beyond `maxLength` is refused with a bell; extended keys do
// nothing. The text comes back without the carriage return. Without a
// terminal a line feed ends the line too, and the LF of a CR LF pair
// belongs to that line end.
std::string readLine(size_t maxLength = 127);

// The bell character: a beep on the terminal (BEL), 250 ms after the one
// before at the earliest, so that each is heard; without a terminal the
// byte 07h on standard output, at once.
void bell();
// Speaker at `hertz` for `milliseconds`, then off; waits for the end. On a
// Linux virtual console the PC speaker plays it; elsewhere it is one bell
// (as bell() gives it) and the wait.
void tone(uint16_t hertz, uint16_t milliseconds);
// The same, played in the background while the program goes on.
void startTone(uint16_t hertz, uint16_t milliseconds);
// Waits until a tone started in the background has finished.
void waitTone();

// ---- Progress ----------------------------------------------------------

// How far a long run has come, `done` bytes of `total`: shown as one line
// on standard error, rewritten in place, when the run has gone on for more
// than a second and standard error is a terminal while standard output is
// not (a report going to a file); nothing otherwise. Call it as the work
// goes on, from its start.
void showProgress(uint64_t done, uint64_t total);
// Takes the line away again (it goes at the run's end anyway).
void endProgress();

// ---- Ctrl-Break (SIGINT) -----------------------------------------------

// Whatever the policy, standard output written before the break goes out.
enum class BreakPolicy {
  // End at once with exit code 255; during a key wait first echo ^C and a
  // line end on standard output (SENTRAX, TALVOR).
  EndProgram,
  // Only note it (breakNoted); the program takes its normal end (FVERIFY).
  // A break while a child program runs belongs to the child.
  Note,
  // The host's default, and the policy until one is set: the process is
  // ended by the signal, after echoing ^C and a line end when it came at a
  // key wait (BOMBSCAN). A SIGINT ignored when the run began stays ignored.
  System,
};
void setBreakPolicy(BreakPolicy policy);
// Whether a Ctrl-Break was noted under Note (it stays noted).
bool breakNoted();

// Work that must be finished or undone, never cut off in between. From
// holdEnding() on, a Ctrl-Break signal (under EndProgram or System; under
// Note it is noted as always), SIGTERM and SIGHUP do not end the run: the
// first of them is kept. The program looks at endingHeld() between its
// steps; when it is set, it undoes what it had begun and calls
// letEndingGo(), which ends the run as the kept signal would have ended it
// (255, or the signal's own end, standard output written out and the
// terminal put back either way). With none kept, letEndingGo() gives the
// signals their usual course again and returns.
void holdEnding();
bool endingHeld();
void letEndingGo();
// Drops every key that is waiting (typed ahead on the terminal, or what
// standard input holds without one).
void dropKeys();

}  // namespace con
