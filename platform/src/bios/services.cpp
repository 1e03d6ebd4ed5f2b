// The BIOS of the machine that DOS_MACHINE names: its data area, ROM
// tables, video and system-configuration services, the colour adapter's
// status port, and screen memory, whose page 0 is the console's screen.
//
//   machine  model  video        config (15h C0h)  display code (1Ah)  EGA info (12h)
//   mda      FFh    mode 7 B000h no                no                  no
//   cga      FFh    mode 3 B800h no                no                  no
//   ega      FCh    mode 3 B800h no                no                  yes
//   pcjr     FDh    mode 3 B800h no                no                  no
//   vga      FCh    mode 3 B800h yes (submodel 04) yes, 08h VGA colour  yes
//
// A value of DOS_MACHINE that names none of them gives the VGA machine.
#include "platform/bios.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "bios/internal.h"
#include "console/internal.h"
#include "host/host.h"
#include "platform/console.h"
#include "platform/dos.h"

namespace bios {
namespace {

enum class Machine { Mda, Cga, Ega, Pcjr, Vga };

constexpr uint32_t kBiosData = uint32_t{kDataSegment} << 4;  // its linear address
constexpr uint16_t kConfigTable = 0xE6F5;                    // at F000h, where AT BIOSes keep it
constexpr unsigned kScreenBytes = 80 * 25 * 2;

// The PC's megabyte, in static storage: its pages cost nothing until the
// first store into them, and a run touches only the data area's and the
// ROM's.
constexpr size_t kMegabyte = 0x100000;
uint8_t memoryOfThePc[kMegabyte];

struct Pc {
  Machine machine = Machine::Vga;
  uint8_t model = kModelAt;
  bool configService = false;
  bool displayCombination = false;
  bool egaInfo = false;
  uint16_t cursorShape = 0x0607;
  uint32_t retraceReads = 0;
  uint8_t* memory = memoryOfThePc;
  // For tests (a machine chosen by useMachine): scripted status port
  // values, and a log of the stores, kept only then.
  std::vector<uint8_t> scriptedStatus;
  size_t nextScripted = 0;
  size_t statusReads = 0;
  bool logStores = false;
  std::vector<size_t> storeLog;

  explicit Pc(std::string name) {
    for (auto& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (name == "mda") machine = Machine::Mda;
    if (name == "cga") machine = Machine::Cga;
    if (name == "ega") machine = Machine::Ega;
    if (name == "pcjr") machine = Machine::Pcjr;
    switch (machine) {
      case Machine::Mda:
        model = kModelPc;
        cursorShape = 0x0B0C;
        break;
      case Machine::Cga: model = kModelPc; break;
      case Machine::Ega:
        model = kModelAt;
        egaInfo = true;
        break;
      case Machine::Pcjr: model = kModelPcjr; break;
      case Machine::Vga:
        model = kModelAt;
        configService = displayCombination = egaInfo = true;
        break;
    }
    bool mono = machine == Machine::Mda;
    // The BIOS data area.
    put16(kBiosData + kEquipment, static_cast<uint16_t>(0x41 | (mono ? 0x30 : 0x20)));  // equipment
    put16(kBiosData + kMemorySize, 640);                                                // memory in KB
    memory[kBiosData + kVideoMode] = mono ? 7 : 3;                                      // video mode
    put16(kBiosData + kScreenWidth, 80);                                                // columns
    put16(kBiosData + kPageSize, 0x1000);                                               // page size
    put16(kBiosData + kCursorShape, cursorShape);
    put16(kBiosData + kCrtPort, mono ? 0x3B4 : 0x3D4);  // CRT controller
    if (egaInfo) {
      memory[kBiosData + kRowsLess1] = 24;  // rows - 1
      put16(kBiosData + kCharHeight, machine == Machine::Vga ? 16 : 14);
    }
    // The ROM: model byte, and the configuration table where there is one.
    memory[(uint32_t{kRomSegment} << 4) + kModelByteOffset] = model;
    if (configService) {
      const uint8_t table[] = {8, 0, model, 0x04, 0x00, 0x70, 0, 0, 0, 0};
      std::memcpy(&memory[(uint32_t{kRomSegment} << 4) + kConfigTable], table, sizeof table);
    }
  }
  void put16(uint32_t at, uint16_t value) {
    memory[at] = static_cast<uint8_t>(value);
    memory[at + 1] = static_cast<uint8_t>(value >> 8);
  }
  uint8_t mode() const { return memory[kBiosData + kVideoMode]; }
  uint16_t screenSegment() const { return mode() == 7 ? kMonochromeSegment : kColourSegment; }
};

std::string machineFromEnvironment() {
  const char* value = std::getenv("DOS_MACHINE");
  if (value == nullptr) return "";
  std::string name = value;
  for (auto& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (!name.empty() && name != "mda" && name != "cga" && name != "ega" && name != "pcjr" && name != "vga") {
    host::warn(std::string("DOS_MACHINE: unknown machine '") + value + "' ignored (mda, cga, ega, pcjr or vga)");
  }
  return name;
}

Pc& pc() {
  static Pc machine(machineFromEnvironment());
  return machine;
}

uint32_t linear(uint16_t segment, uint16_t offset) {
  return ((static_cast<uint32_t>(segment) << 4) + offset) & 0xFFFFF;
}

// The byte of page 0 of screen memory at `address`, or -1 when the address
// lies outside it.
int screenOffset(const Pc& p, uint32_t address) {
  uint32_t start = static_cast<uint32_t>(p.screenSegment()) << 4;
  if (address < start || address >= start + kScreenBytes) return -1;
  return static_cast<int>(address - start);
}

void setMode(uint8_t request) {
  Pc& p = pc();
  uint8_t mode = request & 0x7F;
  if (p.machine == Machine::Mda) mode = 7;
  p.memory[kBiosData + kVideoMode] = mode;
  p.put16(kBiosData + kScreenWidth, mode <= 1 || mode == 4 || mode == 5 ? 40 : 80);
  if (!(request & 0x80)) con::internal::clearScreenCells(0x07);
}

}  // namespace

void int10(Registers& r) {
  Pc& p = pc();
  switch (hi(r.ax)) {
    case 0x00: setMode(lo(r.ax)); break;
    case 0x01:
      p.cursorShape = r.cx;
      p.put16(kBiosData + kCursorShape, r.cx);
      break;
    case 0x02:
      if (hi(r.bx) == p.memory[kBiosData + kActivePage]) con::setCursor({hi(r.dx), lo(r.dx)});
      break;
    case 0x03: {
      con::Position at = con::cursor();
      r.dx = word(at.row, at.column);
      r.cx = p.cursorShape;
      break;
    }
    case 0x06: con::internal::scrollWindow(hi(r.cx), lo(r.cx), hi(r.dx), lo(r.dx), lo(r.ax), hi(r.bx)); break;
    case 0x0F:
      r.ax = word(static_cast<uint8_t>(p.memory[kBiosData + kScreenWidth]), p.mode());
      r.bx = word(p.memory[kBiosData + kActivePage], lo(r.bx));
      break;
    case 0x12:
      if (!p.egaInfo) break;
      if (lo(r.bx) == 0x10) {
        r.bx = word(0x00, 0x03);  // colour display, 256K
        r.cx = word(0x00, 0x09);  // feature bits, switches: enhanced colour display
      } else if (lo(r.bx) == 0x34 && p.machine == Machine::Vga) {
        r.ax = word(hi(r.ax), 0x12);  // cursor emulation done
      }
      break;
    case 0x1A:
      if (p.displayCombination && lo(r.ax) == 0x00) {
        r.ax = word(hi(r.ax), 0x1A);
        r.bx = word(0x00, 0x08);  // VGA with analogue colour display
      }
      break;
    case 0x30:  // no display driver installed
      r.cx = 0;
      r.dx = 0;
      break;
    default: break;  // 15h among them: only the PC Convertible answers it
  }
}

void int15(Registers& r) {
  if (hi(r.ax) == 0xC0 && pc().configService) {
    r.es = kRomSegment;
    r.bx = kConfigTable;
    r.ax = word(0x00, lo(r.ax));
    r.carry = false;
    return;
  }
  r.ax = word(0x86, lo(r.ax));  // function not supported
  r.carry = true;
}

uint8_t peekByte(uint16_t segment, uint16_t offset) {
  uint32_t address = linear(segment, offset);
  if (int at = screenOffset(pc(), address); at >= 0) return con::internal::screenCells()[at];
  if (address == kBiosData + kCursorPage0 || address == kBiosData + kCursorPage0 + 1) {
    con::Position at = con::cursor();
    return address == kBiosData + kCursorPage0 ? at.column : at.row;
  }
  if (address >= kBiosData + kTicks && address < kBiosData + kTicks + 4) {
    return static_cast<uint8_t>(dos::biosTicks() >> (8 * (address - kBiosData - kTicks)));
  }
  return pc().memory[address];
}

uint16_t peekWord(uint16_t segment, uint16_t offset) {
  return static_cast<uint16_t>(peekByte(segment, offset) | peekByte(segment, static_cast<uint16_t>(offset + 1)) << 8);
}

namespace {
// Puts the byte into screen memory when the address lies there; gives its
// offset there, or -1.
int storeByte(const Pc& p, uint32_t address, uint8_t value) {
  int at = screenOffset(p, address);
  if (at >= 0) con::internal::screenCells()[at] = value;
  return at;
}

// Tells the screen of the stores at these offsets of screen memory (-1 for
// none), side by side ones at once, and logs them as one store.
void noteStores(Pc& p, int first, int second) {
  if (first < 0 && second < 0) return;
  if (first >= 0 && second == first + 1) {
    con::internal::screenStored(static_cast<unsigned>(first), 2);
  } else {
    if (first >= 0) con::internal::screenStored(static_cast<unsigned>(first), 1);
    if (second >= 0) con::internal::screenStored(static_cast<unsigned>(second), 1);
  }
  if (p.logStores) p.storeLog.push_back(p.statusReads);
}
}  // namespace

void pokeByte(uint16_t segment, uint16_t offset, uint8_t value) {
  Pc& p = pc();
  noteStores(p, storeByte(p, linear(segment, offset), value), -1);
}

void pokeWord(uint16_t segment, uint16_t offset, uint16_t value) {
  Pc& p = pc();
  int low = storeByte(p, linear(segment, offset), lo(value));
  int high = storeByte(p, linear(segment, static_cast<uint16_t>(offset + 1)), hi(value));
  noteStores(p, low, high);
}

uint8_t inPort(uint16_t port) {
  Pc& p = pc();
  bool status = (port == kColourStatusPort && p.machine != Machine::Mda) ||
                (port == kMonoStatusPort && p.machine == Machine::Mda);
  if (!status) return 0xFF;
  ++p.statusReads;
  if (p.nextScripted < p.scriptedStatus.size()) return p.scriptedStatus[p.nextScripted++];
  // A frame of 100 reads: eight in the vertical retrace (bits 3 and 0),
  // then lines whose horizontal retrace (bit 0) comes every other read.
  uint32_t n = p.retraceReads++;
  if (n % 100 < 8) return kStatusVerticalRetrace | kStatusHorizontalRetrace;
  return n & 1 ? kStatusHorizontalRetrace : 0x00;
}

namespace internal {

void useMachine(std::string_view name) {
  con::internal::terminalDetach();
  Pc& p = pc();  // the machine of the start first: it writes into the same memory
  std::memset(memoryOfThePc, 0, kMegabyte);
  p = Pc(std::string(name));
  p.logStores = true;
  con::internal::clearScreenCells(0x07);
}

void scriptStatusPort(std::vector<uint8_t> values) {
  pc().scriptedStatus = std::move(values);
  pc().nextScripted = 0;
}
size_t statusPortReads() { return pc().statusReads; }
size_t screenStores() { return pc().storeLog.size(); }
const std::vector<size_t>& portReadsAtStores() { return pc().storeLog; }

}  // namespace internal
}  // namespace bios

namespace con {

void ensureTextMode() {
  uint8_t mode = bios::peekByte(0x40, 0x49);
  if (mode > 3 && mode != 7) {
    bios::Registers r;
    r.ax = 0x0003;
    bios::int10(r);
  }
}

}  // namespace con
