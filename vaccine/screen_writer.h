// TALVOR's direct screen writer: finds out where the text screen lies and
// whether stores into it must wait for the colour adapter's retrace, and
// stores characters and attributes straight into screen memory.
//
// Rows and columns count from 1 at the top left. None of the operations
// moves the cursor (except placeCursor), scrolls or looks at control
// characters.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/bios.h"

namespace talvor {

using bios::kColourSegment;
using bios::kMonochromeSegment;

struct DisplayState {
  uint8_t modelByte = 0;
  uint16_t screenSegment = kColourSegment;
  // Every store waits for a retrace (the plain colour adapter snows).
  bool snowAvoidance = false;
};

void detectDisplay(DisplayState& display);

// The rectangle's cells get `character` in `attribute`; nothing happens when
// either count is 0.
void fillArea(const DisplayState& display, uint8_t row, uint8_t column, uint8_t rows, uint8_t columns,
              uint8_t attribute, uint8_t character);
// The text's characters go into consecutive cells from row, column; a text
// longer than the rest of the row runs on into the next row.
void writeAt(const DisplayState& display, uint8_t row, uint8_t column, uint8_t attribute, std::string_view text);
// The hardware cursor on the active display page.
void placeCursor(uint8_t row, uint8_t column);

}  // namespace talvor
