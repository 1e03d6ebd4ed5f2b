// What the parts of the console share: the standard-output buffer, the
// terminal, the screen and the keyboard. Not for programs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/console.h"

namespace con::detail {

// ---- Standard output (console_output.cpp) ------------------------------

// Writes out what is buffered for handle 1. A closed pipe ends the run
// quietly; other failures are kept and reported by the next write.
void flushStandard();
// From a signal handler: writes the buffered bytes with write(2) alone.
void flushStandardSignalSafe();
// Whether handle 1 is a terminal (then it is flushed at every line end).
bool standardIsTerminal();
// Text for the terminal: code page 437 in the host's form (UTF-8 glyphs
// where the locale is UTF-8; control characters that act on a screen pass).
std::string screenText(std::string_view bytes);
// One cell's character for the terminal: every byte as its glyph (07h is
// the dot, not the bell). Where the locale is not UTF-8 the upper half
// passes as it is and the control characters show as '?'.
std::string_view cellText(uint8_t character);

// ---- Break handling (console.cpp) --------------------------------------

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
// Text written to the terminal by other paths (standard output on the
// terminal, echo) moves the real cursor: the next cursor question asks it.
void cursorMovedElsewhere();
// At the end of the run: without a screen-capable terminal, the rows that
// stores made go to standard output.
void showScreenAtEnd();
// Screen memory as the BIOS sees it (bios.cpp uses it).
uint8_t* screenCells();            // 80 x 25 cells, character then attribute
void screenStored(unsigned offset, unsigned length);  // a store into the cells
void setScreenCursor(Position where);
Position screenCursor();
void scrollWindow(uint8_t top, uint8_t left, uint8_t bottom, uint8_t right, uint8_t lines,
                  uint8_t attribute);
void clearScreenCells(uint8_t attribute);

}  // namespace con::detail
