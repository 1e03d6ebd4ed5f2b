// The 80 x 25 text screen: its cells (character and attribute, as screen
// memory holds them) and its cursor, and how they reach the user.
//
// On a terminal that can place the cursor, the screen is a block of 25
// terminal rows from `top`, chosen at first use so that the terminal's
// cursor lies inside it; changed cells are drawn at their place in their
// colours, and the terminal's cursor is left where the screen's cursor is.
// Otherwise (no terminal, or one whose terminfo entry cannot place the
// cursor) text written at the cursor goes out as the bytes themselves,
// cursor moves become line ends and blanks, and the rows that a program
// stored straight into screen memory are shown at the end of the run.
#include <algorithm>
#include <cstring>

#include "console/byte_runs.h"
#include "console/internal.h"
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
  // Terminal rows and columns that show the screen.
  bool placed = false;
  int top = 0;
  bool cursorKnown = false;  // the terminal's cursor is where `cursor` says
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

// The screen's place on the terminal, worked out at first use: the
// terminal's cursor row is kept inside it and the block lies as low as it
// can, so that output near the bottom scrolls the terminal as usual.
void place() {
  Screen& s = screen();
  if (s.placed) return;
  s.placed = true;
  flushStandard();
  std::string typed;
  auto at = internal::terminalAskCursor(typed);
  keysTypedAhead(typed);
  int rows = internal::terminalRows();
  int row = at ? at->first : rows - 1;
  int column = at ? at->second : 0;
  s.top = std::max(0, std::min(row, rows - kRows));
  s.cursor = {static_cast<uint8_t>(std::clamp(row - s.top, 0, kRows - 1)),
              static_cast<uint8_t>(std::clamp(column, 0, kColumns - 1))};
  s.cursorKnown = true;
}

void knowCursor() {
  Screen& s = screen();
  place();
  if (s.cursorKnown) return;
  s.cursorKnown = true;
  std::string typed;
  auto at = internal::terminalAskCursor(typed);
  keysTypedAhead(typed);
  if (!at) return;
  // Text that went out another way may have taken the cursor below the
  // screen's rows (or above them): the screen moves with it.
  if (at->first < s.top || at->first >= s.top + kRows) s.top = std::max(0, std::min(at->first, internal::terminalRows() - kRows));
  s.cursor = {static_cast<uint8_t>(std::clamp(at->first - s.top, 0, kRows - 1)),
              static_cast<uint8_t>(std::clamp(at->second, 0, kColumns - 1))};
}

// The changed cells as terminal output, starting with the cursor placed at
// the first of them.
void drawCells(std::string& out) {
  Screen& s = screen();
  int rows = internal::terminalRows(), columns = std::min(internal::terminalColumns(), kColumns);
  bool lastScrolls = internal::terminalLastCellScrolls();
  int current = -1;
  for (int r = 0; r < kRows; ++r) {
    int from = s.dirtyFrom[r], to = std::min(s.dirtyTo[r], columns - 1);
    s.clean(r);
    int row = s.top + r;
    if (from > to || row >= rows) continue;
    out += internal::terminalMoveTo(row, from);
    for (int c = from; c <= to; ++c) {
      if (lastScrolls && row == rows - 1 && c == internal::terminalColumns() - 1) break;
      const uint8_t* cell = s.cell(r, c);
      if (cell[1] != current) {
        current = cell[1];
        out += internal::terminalColours(cell[1]);
      }
      out += internal::cellText(cell[0]);
    }
  }
  if (current != -1 && current != 0x07) out += internal::terminalPlain();
  internal::screenDirty = false;
}

void drawCursor(std::string& out) {
  Screen& s = screen();
  int row = std::min(s.top + s.cursor.row, internal::terminalRows() - 1);
  int column = std::min<int>(s.cursor.column, internal::terminalColumns() - 1);
  out += internal::terminalMoveTo(row, column);
}

// Shows the changed cells and puts the terminal's cursor on the screen's.
void draw() {
  if (!drawn()) return;
  knowCursor();
  std::string out;
  drawCells(out);
  drawCursor(out);
  internal::terminalWrite(out);
}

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

// The BIOS teletype: one character at the cursor. Gives true for a line
// feed on the bottom row, which the caller turns into a scroll.
bool teletype(uint8_t c, uint8_t attribute) {
  Screen& s = screen();
  switch (c) {
    case '\r': s.cursor.column = 0; return false;
    case '\n':
      if (s.cursor.row < kRows - 1) {
        ++s.cursor.row;
        return false;
      }
      return true;
    case '\b':
      if (s.cursor.column > 0) --s.cursor.column;
      return false;
    case '\a': return false;
    default: {
      uint8_t* cell = s.cell(s.cursor.row, s.cursor.column);
      cell[0] = c;
      cell[1] = attribute;
      s.dirty(s.cursor.row, s.cursor.column, s.cursor.column);
      if (++s.cursor.column < kColumns) return false;
      s.cursor.column = 0;
      if (s.cursor.row < kRows - 1) {
        ++s.cursor.row;
        return false;
      }
      return true;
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
  flushStandard();
  unsigned first = offset / 2, last = (offset + length - 1) / 2;
  for (unsigned cell = first; cell <= last && cell < kRows * kColumns; ++cell) {
    s.dirty(static_cast<int>(cell / kColumns), static_cast<int>(cell % kColumns), static_cast<int>(cell % kColumns));
  }
}

void syncScreen() {
  if (screenDirty) draw();
}

void cursorMovedElsewhere() { screen().cursorKnown = false; }

Position screenCursor() {
  if (drawn()) knowCursor();
  return screen().cursor;
}

void setScreenCursor(Position where) {
  Screen& s = screen();
  where.row = std::min<uint8_t>(where.row, kRows - 1);
  where.column = std::min<uint8_t>(where.column, kColumns - 1);
  if (drawn()) {
    flushStandard();
    place();
    s.cursor = where;
    s.cursorKnown = true;
    draw();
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
  flushStandard();
  knowCursor();
  std::string out;
  drawCells(out);  // what changed so far goes up with the rest
  std::string region = internal::terminalScrollRegion(s.top + top, s.top + bottom);
  bool wholeRows = left == 0 && right == kColumns - 1 && internal::terminalColumns() <= kColumns;
  bool wholeScreen = top == 0 && bottom == kRows - 1 && s.top + bottom == internal::terminalRows() - 1;
  if (wholeRows && lines != 0 && !internal::terminalScrollForward().empty() && (wholeScreen || !region.empty()) &&
      s.top + bottom < internal::terminalRows()) {
    // The terminal moves its own rows, so what it showed there before the
    // program started moves up with them. When the screen is the bottom of
    // the terminal, all of the terminal scrolls, as output there always does.
    if (!wholeScreen) out += region;
    out += internal::terminalMoveTo(s.top + bottom, 0);
    for (int i = 0; i < count; ++i) out += internal::terminalScrollForward();
    if (!wholeScreen) out += internal::terminalScrollRegion(0, internal::terminalRows() - 1);
    moveCellsUp(top, left, bottom, right, count, attribute);
    for (int r = bottom - count + 1; r <= bottom; ++r) s.dirty(r, left, right);
  } else {
    moveCellsUp(top, left, bottom, right, count, attribute);
    for (int r = top; r <= bottom; ++r) s.dirty(r, left, right);
  }
  drawCells(out);
  drawCursor(out);
  internal::terminalWrite(out);
}

void clearScreenCells(uint8_t attribute) {
  Screen& s = screen();
  for (size_t i = 0; i < sizeof s.cells; i += 2) {
    s.cells[i] = ' ';
    s.cells[i + 1] = attribute;
  }
  for (int r = 0; r < kRows; ++r) s.clean(r);
  screenDirty = false;
  s.cursor = {0, 0};
  s.stream = {0, 0};
  if (!drawn()) return;
  flushStandard();
  s.placed = true;
  s.top = 0;
  s.cursorKnown = true;
  std::string out = internal::terminalColours(attribute);
  out += internal::terminalClearScreen();
  if (attribute != 0x07) out += internal::terminalPlain();
  internal::terminalWrite(out);
}

void showScreenAtEnd() {
  Screen& s = screen();
  if (drawn()) {
    syncScreen();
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
  flushStandard();
  knowCursor();
  for (char c : bytes) {
    auto byte = static_cast<uint8_t>(c);
    if (byte == '\a') {
      draw();
      internal::terminalWrite("\a");
      continue;
    }
    if (teletype(byte, attribute)) internal::scrollWindow(0, 0, kRows - 1, kColumns - 1, 1, 0x07);
  }
  draw();
  return 0;
}

uint16_t writeCells(std::string_view bytes, uint8_t attribute) {
  Screen& s = screen();
  if (drawn()) {
    flushStandard();
    knowCursor();
  }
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
    draw();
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
