#include "screen_writer.h"

#include "platform/bios.h"

namespace talvor {

namespace {

using bios::kDataSegment;
constexpr uint16_t kStatusPort = bios::kColourStatusPort;
constexpr uint8_t kHorizontalRetrace = bios::kStatusHorizontalRetrace;
constexpr uint8_t kVerticalRetrace = bios::kStatusVerticalRetrace;
// As many cells as the adapter takes during one vertical retrace.
constexpr unsigned kCellsPerVerticalRetrace = 144;

uint16_t cellOffset(uint8_t row, uint8_t column) {
  unsigned width = bios::peekWord(kDataSegment, bios::kScreenWidth);
  return static_cast<uint16_t>(((row - 1u) * width + (column - 1u)) * 2u);
}

void storeCell(const DisplayState& display, uint16_t offset, uint8_t attribute, uint8_t character) {
  bios::pokeWord(display.screenSegment, offset, bios::word(attribute, character));
}

// Waits until a store cannot snow: gives true when the adapter is in its
// vertical retrace (then more can be stored at once), false at the start of
// a horizontal retrace.
bool waitForRetrace() {
  uint8_t status = bios::inPort(kStatusPort);
  while (!(status & kVerticalRetrace)) {
    if (!(status & kHorizontalRetrace)) {
      // Inside the displayed part of a line: wait for its retrace to begin.
      while (!(bios::inPort(kStatusPort) & kHorizontalRetrace)) {
      }
      return false;
    }
    // Still in the retrace of the line before: too late to start a store.
    status = bios::inPort(kStatusPort);
  }
  return true;
}

}  // namespace

void detectDisplay(DisplayState& display) {
  bios::Registers r;
  r.ax = 0xC000;
  bios::int15(r);
  display.modelByte = r.carry ? bios::peekByte(bios::kRomSegment, bios::kModelByteOffset)
                              : bios::peekByte(r.es, static_cast<uint16_t>(r.bx + 2));

  uint8_t mode = bios::peekByte(kDataSegment, bios::kVideoMode);
  if (mode == 7) {
    display.screenSegment = kMonochromeSegment;
    display.snowAvoidance = false;
  } else {
    display.screenSegment = kColourSegment;
    display.snowAvoidance = mode >= 2 && display.modelByte != bios::kModelPcjr;
  }

  // Any adapter that is not the plain colour one does not snow.
  if (display.modelByte == bios::kModelConvertible) {
    r = {};
    r.ax = 0x1500;  // physical display parameters
    bios::int10(r);
    if (bios::peekWord(r.es, r.di) == 0x5140) display.snowAvoidance = false;
    return;
  }
  r = {};
  r.ax = 0x3000;
  bios::int10(r);
  if ((r.cx != 0 || r.dx != 0) && bios::peekByte(r.cx, static_cast<uint16_t>(r.dx + 2)) != 0xFF) {
    display.snowAvoidance = false;
    return;
  }
  r = {};
  r.ax = 0x1A00;  // display combination code
  bios::int10(r);
  uint8_t activeDisplay = bios::lo(r.bx);
  if (bios::lo(r.ax) == 0x1A && activeDisplay >= 7 && activeDisplay != 0xFF) {
    r = {};
    r.ax = 0x1200;
    r.bx = 0x0034;  // cursor emulation on
    bios::int10(r);
    display.snowAvoidance = false;
    return;
  }
  r = {};
  r.ax = 0x1200;
  r.bx = 0x0010;  // EGA information
  bios::int10(r);
  if (bios::lo(r.bx) != 0x10) display.snowAvoidance = false;
}

void fillArea(const DisplayState& display, uint8_t row, uint8_t column, uint8_t rows, uint8_t columns,
              uint8_t attribute, uint8_t character) {
  if (rows == 0 || columns == 0) return;
  unsigned width = bios::peekWord(kDataSegment, bios::kScreenWidth);
  uint16_t rowStart = cellOffset(row, column);
  for (unsigned r = 0; r < rows; ++r, rowStart = static_cast<uint16_t>(rowStart + width * 2)) {
    for (unsigned c = 0; c < columns; ++c) {
      uint16_t offset = static_cast<uint16_t>(rowStart + c * 2);
      if (!display.snowAvoidance) {
        storeCell(display, offset, attribute, character);
        continue;
      }
      bios::disableInterrupts();
      if (waitForRetrace()) {
        // The rest of the row fits in the vertical retrace.
        for (; c < columns; ++c) storeCell(display, static_cast<uint16_t>(rowStart + c * 2), attribute, character);
      } else {
        storeCell(display, offset, attribute, character);
      }
      bios::enableInterrupts();
    }
  }
}

void writeAt(const DisplayState& display, uint8_t row, uint8_t column, uint8_t attribute, std::string_view text) {
  uint16_t offset = cellOffset(row, column);
  for (size_t k = 0; k < text.size(); ++k, offset = static_cast<uint16_t>(offset + 2)) {
    uint8_t character = static_cast<uint8_t>(text[k]);
    if (!display.snowAvoidance) {
      storeCell(display, offset, attribute, character);
      continue;
    }
    bios::disableInterrupts();
    if (waitForRetrace() && text.size() - k <= kCellsPerVerticalRetrace) {
      for (; k < text.size(); ++k, offset = static_cast<uint16_t>(offset + 2))
        storeCell(display, offset, attribute, static_cast<uint8_t>(text[k]));
      bios::enableInterrupts();
      return;
    }
    storeCell(display, offset, attribute, character);
    bios::enableInterrupts();
  }
}

void placeCursor(uint8_t row, uint8_t column) {
  bios::Registers r;
  r.ax = 0x0200;
  r.bx = bios::word(bios::peekByte(kDataSegment, bios::kActivePage), 0);
  r.dx = bios::word(static_cast<uint8_t>(row - 1), static_cast<uint8_t>(column - 1));
  bios::int10(r);
}

}  // namespace talvor
