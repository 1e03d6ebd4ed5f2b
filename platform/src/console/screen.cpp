// The 80 x 25 text screen: its cells (character and attribute, as screen
// memory holds them) and its cursor, and how they reach the user.
//
// On a terminal that can place the cursor, the screen is a window over the
// terminal, laid where the run starts (the view, below): changed cells are
// drawn where they differ from what the terminal shows, in their colours,
// and the terminal's cursor is left where the screen's cursor is.
// Otherwise (no terminal, or one whose terminfo entry cannot place the
// cursor) text written at the cursor goes out as the bytes themselves,
// cursor moves become line ends and blanks, and the rows that a program
// stored straight into screen memory are shown at the end of the run.
#include <signal.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "console/byte_runs.h"
#include "console/internal.h"
#include "host/host.h"
#include "platform/console.h"
#include "platform/dos.h"

namespace con {

namespace internal {
bool screenDirty = false;
}

namespace {

using internal::flushStandard;
using internal::keysTypedAhead;
using internal::screenText;

constexpr int kRows = 25, kColumns = 80;

struct Screen {
  uint8_t cells[kRows * kColumns * 2];
  Position cursor;
  // Changed cells per row, columns from..to (from > to: none).
  int dirtyFrom[kRows], dirtyTo[kRows];
  bool stored = false;  // the program stored cells straight into memory
  // Where the text stream stands when there is no screen to draw on.
  Position stream;

  Screen() {
    for (size_t i = 0; i < sizeof cells; i += 2) {
      cells[i] = ' ';
      cells[i + 1] = 0x07;
    }
    for (int r = 0; r < kRows; ++r) clean(r);
  }
  void clean(int row) {
    dirtyFrom[row] = kColumns;
    dirtyTo[row] = -1;
  }
  void dirty(int row, int from, int to) {
    dirtyFrom[row] = std::min(dirtyFrom[row], from);
    dirtyTo[row] = std::max(dirtyTo[row], to);
    internal::screenDirty = true;
  }
  uint8_t* cell(int row, int column) { return cells + static_cast<size_t>(row * kColumns + column) * 2; }
};

Screen& screen() {
  static Screen s;
  return s;
}

bool drawn() { return internal::terminalAddressable(); }

void moveCellsUp(int top, int left, int bottom, int right, int lines, uint8_t attribute);

void moveCellsUp(int top, int left, int bottom, int right, int lines, uint8_t attribute) {
  Screen& s = screen();
  int height = bottom - top + 1;
  if (lines <= 0 || lines > height) lines = height;
  int width = right - left + 1;
  for (int r = top; r <= bottom; ++r) {
    uint8_t* to = s.cell(r, left);
    if (r + lines <= bottom) {
      std::memmove(to, s.cell(r + lines, left), static_cast<size_t>(width) * 2);
    } else {
      for (int c = 0; c < 2 * width; c += 2) {
        to[c] = ' ';
        to[c + 1] = attribute;
      }
    }
  }
}

// Whether `bytes` holds at least `count` line feeds.
bool holdsLineFeeds(std::string_view bytes, size_t count) {
  size_t at = 0;
  for (size_t found = 0; found < count; ++found, ++at) {
    at = bytes.find('\n', at);
    if (at == std::string_view::npos) return false;
  }
  return true;
}

// Text stream: what a cursor move looks like where nothing can be placed.
// Going down gives a line end per row; going back (up, or left on the same
// row) starts a new line; then blanks up to the column.
std::string streamMove(Position from, Position to) {
  std::string out;
  int column = from.column;
  if (to.row > from.row) {
    for (int r = from.row; r < to.row; ++r) out += "\r\n";
    column = 0;
  } else if (to.row < from.row || to.column < from.column) {
    out += "\r\n";
    column = 0;
  }
  out.append(static_cast<size_t>(std::max(0, to.column - column)), ' ');
  return out;
}

uint16_t streamOut(std::string_view bytes) {
  if (bytes.empty()) return 0;
  if (internal::terminalPresent()) {
    // A terminal without cursor addressing gets the text itself.
    flushStandard();
    internal::terminalWrite(screenText(bytes));
    return 0;
  }
  uint32_t written = 0;
  uint16_t error = writeStandard(1, bytes, &written);
  return error != 0 ? error : written < bytes.size() ? dos::kRuntimeWriteError : 0;
}

// The text stream goes to where the cursor is, when a scroll left them
// apart.
uint16_t catchUpStream() {
  Screen& s = screen();
  if (s.stream.row == s.cursor.row && s.stream.column == s.cursor.column) return 0;
  uint16_t error = streamOut(streamMove(s.stream, s.cursor));
  s.stream = s.cursor;
  return error;
}

// ---- The view: the PC screen as a window over the terminal ---------------
//
// The window's PC row 0 stands on terminal row `off`: on a terminal of 25
// rows or more the whole window is on it, at the run's rows; on a shorter
// one `off` goes below 0 and the terminal shows the rows around the cursor.
// `shown` is what the terminal shows in each cell of the window, so a
// change is drawn only where the cells differ from it. Rows that showed
// text before the run (the user's command, earlier output: "foreign") are
// left as they are until the program draws there; then the terminal first
// moves them up out of the window, into its scrollback at its top.
//
// Text and line ends go out as they are: a line feed on the window's
// lowest row is a line feed on the terminal, which scrolls the terminal (or,
// while the window has free rows below it, moves the window down). No
// scroll region is set and nothing shown is drawn again, so what a run
// sends grows with what it writes, not with the terminal.

struct View {
  bool placed = false;
  int off = 0;                           // the terminal row of PC row 0
  int rows = kRows, columns = kColumns;  // the terminal's size
  int width = kColumns;                  // the PC columns shown
  uint8_t shown[kRows * kColumns * 2];
  uint8_t foreignUntil[kRows];  // columns below this show text from before
  int row = 0, column = 0;      // the terminal's cursor; -1 where unknown
  uint8_t colours = 0x07;       // the terminal's colours now
  int usedBottom = 0;           // the lowest terminal row that may show text
  int lowest = -1;              // no PC row below this shows anything drawn
  bool check = false;           // text reached the terminal another way
  bool small = false;           // the size note was taken
};

View& view() {
  static View v;
  return v;
}

bool blankCell(const uint8_t* cell) { return (cell[0] == ' ' || cell[0] == 0) && cell[1] == 0x07; }
uint8_t* shownCell(int row, int column) { return view().shown + static_cast<size_t>(row * kColumns + column) * 2; }

int firstVisible() { return std::max(0, -view().off); }
int lastVisible() { return std::min(kRows - 1, view().rows - 1 - view().off); }

void blankShown(int row) {
  for (int c = 0; c < kColumns; ++c) {
    shownCell(row, c)[0] = ' ';
    shownCell(row, c)[1] = 0x07;
  }
  view().foreignUntil[row] = 0;
}

void dirtyRow(int row) { screen().dirty(row, 0, kColumns - 1); }

void colours(std::string& out, uint8_t attribute) {
  View& v = view();
  if (v.colours == attribute) return;
  out += internal::terminalColours(attribute);
  v.colours = attribute;
}

void plain(std::string& out) {
  View& v = view();
  if (v.colours == 0x07) return;
  out += internal::terminalPlain();
  v.colours = 0x07;
}

// Moves the terminal's cursor by relative steps (line feeds going down), so
// that a start row guessed wrong still keeps the text together.
void moveTo(std::string& out, int row, int column) {
  View& v = view();
  std::string up, side;
  if (v.row < 0) {
    out += internal::terminalMoveTo(row, column);
    v.row = row;
    v.column = column;
    v.usedBottom = std::max(v.usedBottom, row);
    return;
  }
  if (v.column < 0 || (v.column != 0 && (column == 0 || row > v.row))) {
    out += '\r';
    v.column = 0;
  }
  if (row > v.row) out.append(static_cast<size_t>(row - v.row), '\n');
  if (row < v.row) {
    up = internal::terminalMoveUp(v.row - row);
    if (up.empty()) {
      v.row = -1;
      moveTo(out, row, column);
      return;
    }
    out += up;
  }
  v.row = row;
  v.usedBottom = std::max(v.usedBottom, row);
  if (column > v.column) side = internal::terminalMoveRight(column - v.column);
  if (column < v.column) side = column == 0 ? "\r" : internal::terminalMoveLeft(v.column - column);
  if (column != v.column && side.empty()) {
    v.row = -1;
    moveTo(out, row, column);
    return;
  }
  out += side;
  v.column = column;
}

// `count` line feeds on the lowest terminal row that shows the window: the
// terminal scrolls, or the cursor goes down while there is room below.
void feedLines(std::string& out, int count) {
  View& v = view();
  plain(out);
  int bottom = v.off + lastVisible();
  moveTo(out, bottom, 0);
  out.append(static_cast<size_t>(count), '\n');
  v.row = std::min(bottom + count, v.rows - 1);
  v.column = 0;
  v.usedBottom = std::max(v.usedBottom, v.row);
}

// After `count` line feeds on the window's lowest row: what the terminal
// shows moved up by `count` under the PC rows; rows that come in are blank.
void shiftShown(int count) {
  View& v = view();
  int last = lastVisible();
  count = std::min(count, kRows);
  for (int r = firstVisible(); r <= last; ++r) {
    if (r + count <= last) {
      std::memcpy(shownCell(r, 0), shownCell(r + count, 0), size_t{kColumns} * 2);
      v.foreignUntil[r] = v.foreignUntil[r + count];
    } else {
      blankShown(r);
      dirtyRow(r);
    }
  }
  v.lowest -= count;
  if (v.rows >= kRows) v.off = std::min(v.off + count, v.rows - kRows);
}

// Moves the rows that show text from before the run up out of the window,
// so that the program can draw there; what it drew is drawn again lower.
void freeForeign(std::string& out) {
  View& v = view();
  int count = 0;
  for (int r = 0; r < kRows; ++r)
    if (v.foreignUntil[r] > 0) count = r + 1;
  if (count == 0) return;
  feedLines(out, count);
  shiftShown(count);
  for (int r = firstVisible(); r <= lastVisible(); ++r) dirtyRow(r);
}

bool rowDiffers(int row, int from, int to) {
  for (int c = from; c <= to; ++c)
    if (std::memcmp(screen().cell(row, c), shownCell(row, c), 2) != 0) return true;
  return false;
}

// Draws every cell that differs from what the terminal shows.
void drawChanges(std::string& out) {
  Screen& s = screen();
  View& v = view();
  if (!internal::screenDirty) return;
  internal::screenDirty = false;
  // A change over text from before the run moves that text away first.
  for (int r = firstVisible(); r <= lastVisible(); ++r) {
    int until = std::min<int>(v.foreignUntil[r] - 1, std::min(s.dirtyTo[r], v.width - 1));
    if (s.dirtyFrom[r] <= until && rowDiffers(r, s.dirtyFrom[r], until)) {
      freeForeign(out);
      break;
    }
  }
  bool lastCellScrolls = internal::terminalLastCellScrolls();
  for (int r = firstVisible(); r <= lastVisible(); ++r) {
    int from = s.dirtyFrom[r], to = std::min(s.dirtyTo[r], v.width - 1);
    s.clean(r);
    if (from > to) continue;
    int row = v.off + r;
    int blankFrom = kColumns;  // from here on the PC row is blank
    while (blankFrom > 0 && blankCell(s.cell(r, blankFrom - 1))) --blankFrom;
    for (int c = from; c <= to; ++c) {
      const uint8_t* cell = s.cell(r, c);
      uint8_t* shown = shownCell(r, c);
      if (std::memcmp(cell, shown, 2) == 0) continue;
      if (c >= blankFrom && !internal::terminalClearToEnd().empty()) {
        moveTo(out, row, c);
        plain(out);
        out += internal::terminalClearToEnd();
        for (int q = c; q < kColumns; ++q) std::memcpy(shownCell(r, q), cell, 2);
        break;
      }
      if (lastCellScrolls && row == v.rows - 1 && c == v.columns - 1) break;
      // A short stretch of cells already right (the blank between two
      // words) goes out again as text rather than as a cursor move.
      if (v.row == row && v.column >= from && c > v.column && c - v.column <= 4) {
        for (int q = v.column; q < c; ++q) {
          colours(out, s.cell(r, q)[1]);
          out += internal::cellText(s.cell(r, q)[0]);
        }
        v.column = c;
      }
      moveTo(out, row, c);
      colours(out, cell[1]);
      out += internal::cellText(cell[0]);
      std::memcpy(shown, cell, 2);
      if (!blankCell(cell)) v.lowest = std::max(v.lowest, r);
      v.column = c + 1;
      // After the last column the cursor waits at the edge (or, where the
      // terminal wraps at once, stands on the next row).
      if (v.column >= v.columns) {
        v.column = -1;
        if (lastCellScrolls) v.row = -1;
      }
    }
  }
  plain(out);
}

// Takes the terminal's cursor to the PC cursor; on a short terminal the
// rows shown follow it first.
void showCursor(std::string& out) {
  Screen& s = screen();
  View& v = view();
  int row = s.cursor.row;
  if (row > lastVisible()) {
    // The terminal scrolls: the window goes up on it, its lower rows come in.
    int count = row - lastVisible();
    int oldLast = lastVisible();
    feedLines(out, count);
    v.off -= count;
    for (int r = oldLast + 1; r <= lastVisible(); ++r) {
      blankShown(r);
      dirtyRow(r);
    }
    drawChanges(out);
  } else if (row < firstVisible()) {
    // Rows gone up past the terminal's top cannot come down again: the
    // terminal's rows are drawn anew from the cursor's row on.
    freeForeign(out);
    v.off = -row;
    plain(out);
    for (int r = firstVisible(); r <= lastVisible(); ++r) {
      moveTo(out, v.off + r, 0);
      out += internal::terminalClearToEnd();
      blankShown(r);
      dirtyRow(r);
    }
    drawChanges(out);
  }
  moveTo(out, v.off + row, std::min<int>(s.cursor.column, v.columns - 1));
}

// Lines the cursor goes down at the end of the run, or when it is stopped,
// so that the shell writes below everything the window shows.
int linesToFreshRow(int lowest) {
  Screen& s = screen();
  View& v = view();
  lowest = std::min(lowest, kRows - 1);
  for (int r = 0; r < kRows; ++r)
    if (v.foreignUntil[r] > 0) lowest = std::max(lowest, r);
  return std::max(lowest + 1, static_cast<int>(s.cursor.row)) - s.cursor.row;
}

}  // namespace

namespace internal {
volatile sig_atomic_t terminalResumed = 0;
volatile sig_atomic_t terminalResized = 0;
// For the stop handler: line feeds from the cursor to a row of its own
// below the window's text (-1: nothing is shown).
volatile sig_atomic_t linesBelowScreen = -1;

void noteTerminalSize() {
  View& v = view();
  if (v.small || !terminalPresent()) return;
  int rows = terminalRows(), columns = terminalColumns();
  if (rows >= kRows && columns >= kColumns) return;
  v.small = true;
  host::noteUnlessOther("the terminal is " + std::to_string(columns) + "x" + std::to_string(rows) +
                        ", smaller than the PC screen's 80x25: it showed the part around the cursor");
}
}  // namespace internal

namespace {

void layOut() {
  View& v = view();
  internal::terminalRefreshSize();
  v.rows = internal::terminalRows();
  v.columns = internal::terminalColumns();
  v.width = std::min(kColumns, v.columns);
  internal::noteTerminalSize();
}

// Where the terminal's cursor is, or (not knowing) the start of its last row.
std::pair<int, int> askCursor() {
  View& v = view();
  std::string typed;
  auto at = internal::terminalAskCursor(typed);
  keysTypedAhead(typed);
  if (!at) return {v.rows - 1, 0};
  return {std::clamp(at->first, 0, v.rows - 1), std::clamp(at->second, 0, v.columns - 1)};
}

// Lays the window over the terminal so that the PC cursor's row stands on
// terminal row `row`: the rows above it keep what the terminal shows, the
// cursor's row and the rows below are drawn from the cells.
void anchor(int row, int column) {
  Screen& s = screen();
  View& v = view();
  int pcRow = s.cursor.row;
  v.row = row;
  v.column = column;
  v.off = row - pcRow;
  if (v.rows >= kRows && v.off < 0) v.off = 0;
  if (v.rows >= kRows && v.off > v.rows - kRows) {
    // Not enough rows below: the terminal scrolls the rest up.
    std::string out;
    int count = v.off - (v.rows - kRows);
    moveTo(out, v.rows - 1, 0);
    out.append(static_cast<size_t>(count), '\n');
    internal::terminalWrite(out);
    v.off = v.rows - kRows;
    row -= count;
  }
  v.usedBottom = std::max(v.usedBottom, row);
  v.lowest = -1;
  for (int r = 0; r < kRows; ++r) {
    blankShown(r);
    if (r < pcRow && v.off + r >= 0) v.foreignUntil[r] = kColumns;
    if (r >= pcRow) dirtyRow(r);
  }
  if (v.off + pcRow == row) v.foreignUntil[pcRow] = static_cast<uint8_t>(std::min(column, kColumns));
}

// At the first screen operation: the PC cursor is where the terminal's is.
void place() {
  Screen& s = screen();
  View& v = view();
  v.placed = true;
  internal::terminalResumed = 0;
  internal::terminalResized = 0;
  layOut();
  auto [row, column] = askCursor();
  internal::terminalQuietMode();
  s.cursor = {static_cast<uint8_t>(std::min(row, kRows - 1)), static_cast<uint8_t>(std::min(column, kColumns - 1))};
  v.usedBottom = row;
  anchor(row, column);
}

// After a stop (`fresh`: the shell wrote meanwhile, the run goes on from a
// line of its own below that) or a resize: the window is laid again at
// the terminal's cursor, its state as it was.
void layAgain(bool fresh) {
  View& v = view();
  layOut();
  auto [row, column] = askCursor();
  v.row = row;
  v.column = column;
  if (fresh && column > 0) {
    std::string out;
    plain(out);
    out += "\r\n";
    internal::terminalWrite(out);
    row = std::min(row + 1, v.rows - 1);
    column = 0;
  }
  v.usedBottom = std::max(v.usedBottom, row);
  anchor(row, column);
}

// Before every screen operation on a terminal.
void begin() {
  View& v = view();
  flushStandard();
  if (!v.placed) {
    place();
    return;
  }
  if (internal::terminalResumed) {
    internal::terminalResumed = 0;
    internal::terminalResized = 0;
    v.check = false;
    layAgain(true);
  } else if (internal::terminalResized) {
    internal::terminalResized = 0;
    v.check = false;
    layAgain(false);
  } else if (v.check) {
    v.check = false;
    if (!internal::terminalCanAskCursor()) return;
    // Another program, or text on the terminal's own way, may have moved
    // the cursor: where it did, the window is laid again there.
    auto [row, column] = askCursor();
    if (row != v.row || column != v.column) {
      v.usedBottom = std::max(v.usedBottom, row);
      anchor(row, column);
    }
  }
}

// Ends a screen operation: changes drawn, the cursor in place.
void finishDrawing(std::string& out) {
  drawChanges(out);
  showCursor(out);
  internal::linesBelowScreen = linesToFreshRow(view().lowest);
  internal::terminalWrite(out);
  out.clear();
}

// Rows 0..bottom scroll up by `count` lines: the terminal's own line feeds
// move them; rows below `bottom` stay and are drawn again where they moved.
void scrollFromTop(std::string& out, int bottom, int count, uint8_t attribute) {
  View& v = view();
  drawChanges(out);
  moveCellsUp(0, 0, bottom, kColumns - 1, count, attribute);
  int fed = std::min(count, bottom + 1);
  feedLines(out, fed);
  shiftShown(fed);
  int first = std::max(0, bottom - fed + 1);  // the scroll's new rows
  std::string insert = bottom < kRows - 1 && v.rows >= kRows ? internal::terminalInsertLines(fed) : std::string();
  if (!insert.empty()) {
    // The rows below the scrolled ones went up with them: blank lines put
    // in above them take them down again (what falls off the terminal's
    // bottom is blank).
    moveTo(out, v.off + first, 0);
    out += insert;
    for (int r = kRows - 1; r > bottom; --r) {
      std::memcpy(shownCell(r, 0), shownCell(r - fed, 0), size_t{kColumns} * 2);
      v.foreignUntil[r] = v.foreignUntil[r - fed];
    }
    for (int r = first; r <= bottom; ++r) blankShown(r);
    v.lowest = std::max(v.lowest, v.lowest + fed);
  }
  for (int r = first; r < kRows; ++r) dirtyRow(r);
}

// The BIOS teletype on the cells: one character at the cursor.
void teletype(std::string& out, uint8_t c, uint8_t attribute) {
  Screen& s = screen();
  auto lineFeed = [&] {
    if (s.cursor.row < kRows - 1) {
      ++s.cursor.row;
    } else {
      scrollFromTop(out, kRows - 1, 1, 0x07);
    }
  };
  switch (c) {
    case '\r': s.cursor.column = 0; return;
    case '\n': lineFeed(); return;
    case '\b':
      if (s.cursor.column > 0) --s.cursor.column;
      return;
    case '\a':
      // Everything before the bell shows before it sounds.
      finishDrawing(out);
      internal::terminalWrite("\a");
      return;
    default: {
      uint8_t* cell = s.cell(s.cursor.row, s.cursor.column);
      cell[0] = c;
      cell[1] = attribute;
      s.dirty(s.cursor.row, s.cursor.column, s.cursor.column);
      if (++s.cursor.column < kColumns) return;
      // The text goes out up to the edge before the line feed that wraps it.
      drawChanges(out);
      s.cursor.column = 0;
      lineFeed();
    }
  }
}

}  // namespace

namespace internal {

uint8_t* screenCells() { return screen().cells; }

void screenStored(unsigned offset, unsigned length) {
  Screen& s = screen();
  s.stored = true;
  if (!drawn()) return;
  // Text written before the store shows before it.
  begin();
  unsigned first = offset / 2, last = (offset + length - 1) / 2;
  for (unsigned cell = first; cell <= last && cell < kRows * kColumns; ++cell) {
    s.dirty(static_cast<int>(cell / kColumns), static_cast<int>(cell % kColumns), static_cast<int>(cell % kColumns));
  }
}

void syncScreen() {
  if (!screenDirty || !drawn()) return;
  begin();
  std::string out;
  finishDrawing(out);
}

void cursorMovedElsewhere() { view().check = view().placed; }

void screenCatchUp() {
  if (!view().placed || !(terminalResumed || terminalResized)) return;
  begin();
  std::string out;
  finishDrawing(out);
}

bool lineStarted() {
  if (view().placed && drawn()) return false;  // the end of the run took the cursor to a line of its own
  if (standardIsTerminal()) return !standardEndedLine();
  return terminalUsed();
}

bool screenTakesStandardOutput() {
  // Asked only once the screen is in use: a program that only writes
  // standard output never opens the terminal for it.
  if (!view().placed || !drawn()) return false;
  static const bool same = terminalIs(1);
  return same;
}

Position screenCursor() {
  if (drawn()) begin();
  return screen().cursor;
}

void setScreenCursor(Position where) {
  Screen& s = screen();
  where.row = std::min<uint8_t>(where.row, kRows - 1);
  where.column = std::min<uint8_t>(where.column, kColumns - 1);
  if (drawn()) {
    begin();
    s.cursor = where;
    std::string out;
    finishDrawing(out);
    return;
  }
  // The stream follows when text comes: a cursor put in place for the
  // prompt after a screen drawn into memory adds no line ends.
  s.cursor = where;
}

void scrollWindow(uint8_t top, uint8_t left, uint8_t bottom, uint8_t right, uint8_t lines, uint8_t attribute) {
  Screen& s = screen();
  bottom = std::min<uint8_t>(bottom, kRows - 1);
  right = std::min<uint8_t>(right, kColumns - 1);
  if (top > bottom || left > right) return;
  int height = bottom - top + 1;
  int count = lines == 0 || lines > height ? height : lines;
  if (!drawn()) {
    moveCellsUp(top, left, bottom, right, count, attribute);
    catchUpStream();
    // On a stream, a scroll over the line the text stands on is a line end.
    if (lines != 0 && s.stream.row >= top && s.stream.row <= bottom + 1) {
      streamOut("\r\n");
      s.stream = {bottom, 0};
    }
    return;
  }
  begin();
  std::string out;
  if (top == 0 && left == 0 && right == kColumns - 1 && lines != 0) {
    // The terminal's own line feeds scroll it, into its scrollback.
    scrollFromTop(out, bottom, count, attribute);
  } else {
    moveCellsUp(top, left, bottom, right, count, attribute);
    for (int r = top; r <= bottom; ++r) s.dirty(r, left, right);
  }
  finishDrawing(out);
}

void clearScreenCells(uint8_t attribute) {
  Screen& s = screen();
  if (drawn()) begin();
  for (size_t i = 0; i < sizeof s.cells; i += 2) {
    s.cells[i] = ' ';
    s.cells[i + 1] = attribute;
  }
  for (int r = 0; r < kRows; ++r) s.clean(r);
  screenDirty = false;
  s.cursor = {0, 0};
  s.stream = {0, 0};
  if (!drawn()) return;
  // What the terminal shows goes up into its scrollback: line feeds on its
  // last row, as many as rows may show text; then the window is its top.
  View& v = view();
  std::string out;
  plain(out);
  out += terminalMoveTo(v.rows - 1, 0);
  out.append(static_cast<size_t>(std::min(v.usedBottom + 1, v.rows)), '\n');
  out += terminalMoveTo(0, 0);
  v.row = v.column = 0;
  v.off = 0;
  v.usedBottom = 0;
  v.lowest = -1;
  for (int r = 0; r < kRows; ++r) blankShown(r);
  if (attribute != 0x07)
    for (int r = 0; r < kRows; ++r) dirtyRow(r);
  finishDrawing(out);
}

void showScreenAtEnd() {
  Screen& s = screen();
  if (drawn()) {
    if (!view().placed) return;
    begin();
    std::string out;
    drawChanges(out);
    showCursor(out);
    // The shell's prompt comes on a line of its own below the window's text.
    int lowest = -1;
    for (int r = lastVisible(); r >= firstVisible() && lowest < 0; --r)
      for (int c = 0; c < view().width; ++c)
        if (!blankCell(shownCell(r, c))) {
          lowest = r;
          break;
        }
    int lines = linesToFreshRow(lowest);
    plain(out);
    if (s.cursor.column != 0 || lines > 0) moveTo(out, view().off + s.cursor.row, 0);
    for (int i = 0; i < lines; ++i) {
      out += '\n';
    }
    terminalWrite(out);
    linesBelowScreen = 0;
    return;
  }
  if (!s.stored) {
    catchUpStream();  // the line end that a last cursor move stands for
    return;
  }
  int last = -1;
  for (int r = 0; r < kRows; ++r) {
    for (int c = 0; c < kColumns; ++c) {
      uint8_t ch = s.cell(r, c)[0];
      if (ch != ' ' && ch != 0) last = r;
    }
  }
  std::string text;
  for (int r = 0; r <= last; ++r) {
    int end = kColumns;
    while (end > 0 && (s.cell(r, end - 1)[0] == ' ' || s.cell(r, end - 1)[0] == 0)) --end;
    for (int c = 0; c < end; ++c) text += cellText(s.cell(r, c)[0]);
    text += "\r\n";
  }
  if (internal::terminalPresent()) {
    flushStandard();
    internal::terminalWrite(text);
  } else {
    writeHostText(text);
  }
}

}  // namespace internal

uint16_t writeAtCursor(std::string_view bytes, uint8_t attribute) {
  Screen& s = screen();
  if (!drawn()) {
    uint16_t error = catchUpStream();
    if (error == 0) error = streamOut(bytes);
    // Only the cursor moves here (the cells written at the cursor are not
    // kept), and the scrolls are applied to screen memory once.
    int row = s.cursor.row, column = s.cursor.column, scrolls = 0;
    auto down = [&](size_t lines) {
      size_t room = static_cast<size_t>(kRows - 1 - row);
      row += static_cast<int>(std::min(lines, room));
      if (lines > room) scrolls += static_cast<int>(std::min<size_t>(lines - room, kRows));
    };
    const auto* text = reinterpret_cast<const uint8_t*>(bytes.data());
    size_t i = 0;
    // Enough line feeds to take the cursor to the bottom row and scroll the
    // whole screen away leave nothing of what came before the last CR:
    // the row is the bottom one, every cell has scrolled off, and the
    // column counts from that CR. Long reports are looked at only there.
    size_t saturating = static_cast<size_t>(kRows - 1 - row) + kRows;
    size_t lastCr = bytes.rfind('\r');
    if (lastCr != std::string_view::npos && holdsLineFeeds(bytes, saturating)) {
      row = kRows - 1;
      scrolls = kRows;
      column = 0;
      i = lastCr + 1;
    }
    while (i < bytes.size()) {
      // Plain text moves the cursor along and wraps at the right edge.
      size_t run = internal::runWithoutControls(text + i, bytes.size() - i);
      if (run > 0) {
        size_t total = static_cast<size_t>(column) + run;
        column = static_cast<int>(total % kColumns);
        down(total / kColumns);
        i += run;
        continue;
      }
      switch (text[i++]) {
        case '\r': column = 0; break;
        case '\b': column -= column > 0; break;
        case '\a': break;
        case '\n': down(1); break;
        default:
          if (++column < kColumns) break;
          column = 0;
          down(1);
      }
    }
    if (scrolls > 0 && s.stored) moveCellsUp(0, 0, kRows - 1, kColumns - 1, std::min(scrolls, kRows), 0x07);
    s.cursor = {static_cast<uint8_t>(row), static_cast<uint8_t>(column)};
    s.stream = s.cursor;
    return error;
  }
  begin();
  std::string out;
  for (char c : bytes) teletype(out, static_cast<uint8_t>(c), attribute);
  finishDrawing(out);
  return 0;
}

uint16_t writeCells(std::string_view bytes, uint8_t attribute) {
  Screen& s = screen();
  if (drawn()) begin();
  size_t room = static_cast<size_t>(kColumns - s.cursor.column);
  bytes = bytes.substr(0, room);
  uint16_t error = 0;
  if (drawn()) {
    for (size_t i = 0; i < bytes.size(); ++i) {
      uint8_t* cell = s.cell(s.cursor.row, s.cursor.column + static_cast<int>(i));
      cell[0] = static_cast<uint8_t>(bytes[i]);
      cell[1] = attribute;
    }
    if (!bytes.empty()) s.dirty(s.cursor.row, s.cursor.column, s.cursor.column + static_cast<int>(bytes.size()) - 1);
  } else {
    error = catchUpStream();
    if (error == 0) error = streamOut(bytes);
  }
  s.cursor.column = static_cast<uint8_t>(std::min<size_t>(s.cursor.column + bytes.size(), kColumns - 1));
  if (drawn()) {
    std::string out;
    finishDrawing(out);
  } else {
    s.stream = s.cursor;
  }
  return error;
}

Position cursor() { return internal::screenCursor(); }
void setCursor(Position where) { internal::setScreenCursor(where); }
void scrollUp(uint8_t top, uint8_t bottom, uint8_t attribute) {
  internal::scrollWindow(top, 0, bottom, kColumns - 1, 1, attribute);
}
void clearScreen() { internal::clearScreenCells(0x07); }

}  // namespace con
