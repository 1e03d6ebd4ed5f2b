// The controlling terminal: /dev/tty, its terminfo entry and its modes.
//
// Every escape sequence comes from terminfo; a terminal whose entry cannot
// place the cursor (TERM=dumb, an unknown TERM) gets none at all, only text.
// Nothing is sent and no mode is changed until an operation needs it, and
// whatever was changed is put back by restore().
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace con::term {

// Opens /dev/tty on first use; false without a controlling terminal.
bool present();
// The terminal can place the cursor: screens are drawn at their cells.
bool addressable();
int fd();
int rows();
int columns();

// Sequences, empty where the terminal lacks them.
std::string clearScreen();
std::string moveTo(int row, int column);
// The colours of a PC attribute; 07h is the terminal's own colours.
const std::string& colours(uint8_t attribute);
const std::string& plain();
std::string scrollRegion(int top, int bottom);
const std::string& scrollForward();
// Writing the bottom right cell would scroll the whole terminal.
bool lastCellScrolls();

// The cursor's place (0-based row and column) as the terminal reports it,
// or nothing when it cannot say. Keys typed meanwhile are appended to
// `typedAhead`.
std::optional<std::pair<int, int>> askCursor(std::string& typedAhead);

// Straight to the terminal, all of it.
void write(std::string_view bytes);
// The speaker of a Linux virtual console; false elsewhere.
bool speakerTone(unsigned hertz, unsigned milliseconds);

// Key mode, from the first key operation to the end of the run: no echo,
// one key at a time, Enter as CR, keypad keys sending what terminfo names.
void keyMode();
// During a key wait Ctrl-C, Ctrl-S and Ctrl-Q are keys too.
void waitMode(bool on);
// Puts back every mode and setting that was changed.
void restore();
// The terminal's own modes for a while (a child program runs), and ours
// again after it.
void suspend();
void resume();
// Tests that work on the console in their own process: from now on there
// is no terminal, whatever the process has.
void detach();
void restoreSignalSafe();
// Our modes again after the terminal had its own (a stop, a child).
void resumeSignalSafe();

struct ExtendedKey {
  std::string sequence;
  uint8_t scanCode;
};
// The terminal's sequences for the keys that give 0 and a scan code.
const std::vector<ExtendedKey>& extendedKeys();
// What the terminal's Backspace key sends (a PC gives 08h for it).
const std::string& backspaceKey();

}  // namespace con::term
