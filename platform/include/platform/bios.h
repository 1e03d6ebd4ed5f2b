// The BIOS stand-in: the text screen's memory, the BIOS data area, the video
// and system-configuration services and the colour adapter's status port.
//
// The machine answers as a VGA colour PC unless DOS_MACHINE names another
// (mda, cga, ega, pcjr, vga). What a program stores into screen memory
// (segment B800h, or B000h on the monochrome adapter) is shown on the
// terminal at its row and column in the 16 PC colours; without a terminal the
// screen's rows down to the last non-blank one go to standard output at the
// end of the run.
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

// INT 10h, the video services a DOS program of this suite uses: 00h set
// mode, 02h set cursor, 03h read cursor, 06h scroll up, 0Fh get mode,
// 12h BL=10h EGA information and BL=34h cursor emulation, 15h physical
// display (PC Convertible), 1Ah display combination, 30h.
void int10(Registers& registers);
// INT 15h, AH=C0h: the system-configuration table (carry set on machines
// that lack it).
void int15(Registers& registers);

// Memory of the real-mode machine as far as these programs look at it:
// the BIOS data area (segment 0040h: mode at 49h, width at 4Ah, page at 62h,
// ticks at 6Ch), the ROM (F000:FFFE model byte, the tables the services
// above point to) and screen memory (B800h or B000h, 4000 bytes of cells).
uint8_t peekByte(uint16_t segment, uint16_t offset);
uint16_t peekWord(uint16_t segment, uint16_t offset);
// Stores into screen memory are shown on the terminal; other stores are
// ignored.
void pokeByte(uint16_t segment, uint16_t offset, uint8_t value);
void pokeWord(uint16_t segment, uint16_t offset, uint16_t value);

// IN from an I/O port. 3DAh, the colour adapter's status: bit 0 display
// enable off (horizontal retrace), bit 3 vertical retrace; both toggle on a
// machine that needs snow avoidance.
uint8_t inPort(uint16_t port);

// CLI and STI: nothing to do on the host, kept so callers read as on a PC.
inline void disableInterrupts() {}
inline void enableInterrupts() {}

}  // namespace bios
