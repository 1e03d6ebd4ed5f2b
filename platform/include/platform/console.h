// The PC console on a Linux host: standard output, the screen, the keyboard
// and the speaker.
//
// Text is code page 437. Standard output (DOS handles 1 and 2) can be
// redirected; everything else here is "the console itself", the controlling
// terminal driven through terminfo. Without a controlling terminal, keys come
// from standard input one byte a key, the end of that input acts as
// Ctrl-Break at a key wait, and screen text goes to standard output.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace con {

// ---- Standard output ---------------------------------------------------

// The bytes go to DOS handle 1 (or 2): in the UTF-8 form of the PC glyphs
// where the locale is UTF-8 (BEL, BS, TAB, LF and CR pass as they are),
// unchanged otherwise. Buffered; flushed before every key wait, at the end
// of the run and on every way out. Returns a DOS error code, 0 when the
// bytes were taken; `written` gets the count taken.
uint16_t writeStandard(int handle, std::string_view bytes, uint32_t* written = nullptr);
// Writes `bytes` to handle 1; a failure ends the run (runtime error).
void out(std::string_view bytes);
void flush();

// ---- The console itself ------------------------------------------------

bool hasTerminal();

// At start: a video mode other than text modes 0-3 and 7 becomes mode 3.
void ensureTextMode();

// Every cell blank in the current attribute (07h), cursor at the top left.
void clearScreen();

// Straight to the screen at the cursor, like the BIOS teletype service:
// characters go into the cells in `attribute` and the cursor moves on; the
// right edge wraps and the bottom line scrolls the whole screen; CR, LF, BS
// and BEL act as on a PC. Cannot be redirected. Without a terminal the
// bytes go to standard output as they are. Returns 0, or a DOS error code
// when that output failed (101 when it was cut short by a full disk).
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
Position cursor();
void setCursor(Position where);
// Scrolls rows top..bottom (0-based, inclusive) up by one line and blanks
// the bottom one in `attribute` (video service 06h). The cursor stays.
void scrollUp(uint8_t top, uint8_t bottom, uint8_t attribute);

// Waits for a key, without echo. An extended key gives 0, then its PC scan
// code at the next call (arrows, F1-F10, Home, End, PgUp, PgDn, Ins, Del).
// Ctrl-C typed here is the key 03h.
uint8_t readKey();
// Whether a key is waiting; never waits.
bool keyWaiting();
// DOS buffered line input: echo, Backspace deletes a character, Esc the
// line, Enter ends it and is echoed as a line end. The text comes back
// without the carriage return.
std::string readLine(size_t maxLength = 127);

// The bell character: a beep on the terminal (BEL); without a terminal the
// byte 07h on standard output.
void bell();
// Speaker at `hertz` for `milliseconds`, then off; waits for the end. On a
// Linux virtual console the PC speaker plays it; elsewhere it is one bell
// (as bell() gives it) and the wait.
void tone(uint16_t hertz, uint16_t milliseconds);
// The same, played in the background while the program goes on.
void startTone(uint16_t hertz, uint16_t milliseconds);
// Waits until a tone started in the background has finished.
void waitTone();

// ---- Ctrl-Break (SIGINT) -----------------------------------------------

enum class BreakPolicy {
  // End at once with exit code 255; during a key wait first echo ^C and a
  // line end (SENTRAX, TALVOR).
  EndProgram,
  // Only note it (breakNoted); the program takes its normal end (FVERIFY).
  Note,
  // The host's default: the process is ended by the signal (BOMBSCAN).
  System,
};
void setBreakPolicy(BreakPolicy policy);
bool breakNoted();
// Drops every key that is waiting.
void dropKeys();

}  // namespace con
