// The BIOS stand-in: the text screen's memory, the BIOS data area, the video
// and system-configuration services and the colour adapter's status port.
//
// The machine answers as a VGA colour PC unless DOS_MACHINE names another:
//
//   machine  model  mode, screen   15h C0h table  1Ah display code  12h EGA info
//   mda      FFh    7, B000h       no             no                no
//   cga      FFh    3, B800h       no             no                no
//   ega      FCh    3, B800h       no             no                yes
//   pcjr     FDh    3, B800h       no             no                no
//   vga      FCh    3, B800h       yes            08h (VGA colour)  yes
//
// (any other value gives vga). What a program stores into screen memory
// (page 0 of the current mode's segment: B000h in mode 7, B800h otherwise)
// is shown on the terminal at its row and column in the 16 PC colours;
// without a terminal the screen's rows down to the last non-blank one go to
// standard output at the end of the run.
#pragma once

#include <cstdint>

namespace bios {

// Registers of a software-interrupt call. Byte halves through the helpers.
struct Registers {
  uint16_t ax = 0, bx = 0, cx = 0, dx = 0, si = 0, di = 0, es = 0;
  bool carry = false;
};
inline uint8_t hi(uint16_t word) { return static_cast<uint8_t>(word >> 8); }
inline uint8_t lo(uint16_t word) { return static_cast<uint8_t>(word & 0xFF); }
inline uint16_t word(uint8_t high, uint8_t low) { return static_cast<uint16_t>(high << 8 | low); }

// ---- Addresses of the machine -------------------------------------------

// The BIOS data area, segment 0040h, and the offsets in it that these
// programs and the BIOS itself use.
inline constexpr uint16_t kDataSegment = 0x0040;
enum : uint16_t {
  kEquipment = 0x10,    // word: equipment list
  kMemorySize = 0x13,   // word: memory in KB
  kVideoMode = 0x49,    // byte: current video mode
  kScreenWidth = 0x4A,  // word: columns of the screen
  kPageSize = 0x4C,     // word: bytes of a display page
  kCursorPage0 = 0x50,  // two bytes: column, row of page 0's cursor
  kCursorShape = 0x60,  // word: start and end line of the cursor
  kActivePage = 0x62,   // byte: the page on display
  kCrtPort = 0x63,      // word: the CRT controller's port
  kTicks = 0x6C,        // double word: timer ticks since midnight
  kRowsLess1 = 0x84,    // byte: rows of the screen less one (EGA and VGA)
  kCharHeight = 0x85,   // word: scan lines of a character (EGA and VGA)
};
// The ROM's model byte at F000:FFFE, and its values on these machines.
inline constexpr uint16_t kRomSegment = 0xF000;
inline constexpr uint16_t kModelByteOffset = 0xFFFE;
enum : uint8_t {
  kModelPc = 0xFF,
  kModelAt = 0xFC,
  kModelPcjr = 0xFD,
  kModelConvertible = 0xF9,
};
// The display adapter's status port (colour and monochrome) and its bits.
inline constexpr uint16_t kColourStatusPort = 0x3DA;
inline constexpr uint16_t kMonoStatusPort = 0x3BA;
inline constexpr uint8_t kStatusHorizontalRetrace = 0x01;  // display enable off
inline constexpr uint8_t kStatusVerticalRetrace = 0x08;
// Where screen memory lies: B000h in mode 7, B800h in the others.
inline constexpr uint16_t kMonochromeSegment = 0xB000;
inline constexpr uint16_t kColourSegment = 0xB800;

// ---- Services --------------------------------------------------------------

// INT 10h, the video services a DOS program of this suite uses: 00h set
// mode (clears the screen unless AL bit 7 is set), 01h cursor shape, 02h
// set cursor (shown when BH is the active page), 03h read cursor and shape,
// 06h scroll up (AL=0 blanks the window), 0Fh get mode, 12h BL=10h EGA
// information and BL=34h cursor emulation (VGA), 1Ah display combination,
// 30h (no display driver: CX:DX 0:0). 15h, physical display, belongs to the
// PC Convertible, which is none of these machines: it is not answered.
void int10(Registers& registers);
// INT 15h, AH=C0h: the system-configuration table (carry set on machines
// that lack it).
void int15(Registers& registers);

// Memory of the real-mode machine as far as these programs look at it:
// the BIOS data area (segment 0040h: equipment at 10h, mode at 49h, width
// at 4Ah, cursor of page 0 at 50h, cursor shape at 60h, page at 62h, CRT
// port at 63h, ticks at 6Ch from dos::biosTicks), the ROM (F000:FFFE model
// byte, the configuration table int15 points to) and screen memory (4000
// bytes of cells, character then attribute).
uint8_t peekByte(uint16_t segment, uint16_t offset);
uint16_t peekWord(uint16_t segment, uint16_t offset);
// Stores into screen memory are shown on the terminal; other stores are
// ignored.
void pokeByte(uint16_t segment, uint16_t offset, uint8_t value);
void pokeWord(uint16_t segment, uint16_t offset, uint16_t value);

// IN from an I/O port. 3DAh, the colour adapter's status (3BAh on mda):
// bit 0 display enable off (horizontal retrace), bit 3 vertical retrace.
// Both toggle as the reads go on (a frame of 100 reads, 8 of them in the
// vertical retrace), so a wait for either always ends. Other ports read
// FFh.
uint8_t inPort(uint16_t port);

// CLI and STI: nothing to do on the host, kept so callers read as on a PC.
inline void disableInterrupts() {}
inline void enableInterrupts() {}

}  // namespace bios
