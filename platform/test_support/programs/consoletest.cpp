// consoletest: runs console operations named by its arguments, one step per
// argument, so that tests can drive the console the way a program does.
// Results that a step gives are written to standard output in brackets.
//
//   policy:end|note|system   setBreakPolicy
//   out:TEXT  err:TEXT       standard output / standard error (handle 2)
//   try:TEXT                 standard output, the result on stderr -> [error E written N]
//   at:TEXT[:ATTR]           writeAtCursor (ATTR in hex)
//   cells:TEXT               writeCells in attribute 07h
//   clear  bell  drop  ensuretext  flush
//   key                      readKey            -> [XX]
//   waiting                  keyWaiting         -> [waiting 0|1]
//   line[:MAX]               readLine           -> [line TEXT]
//   noted                    breakNoted         -> [noted 0|1]
//   hold  letgo              holdEnding, letEndingGo
//   held                     endingHeld         -> [held 0|1]
//   cursor                   cursor()           -> [cursor R C]
//   move:R:C  scroll:T:B:ATTR
//   tone:HZ:MS  starttone:HZ:MS  waittone  sleep:MS
//   poke:SEG:OFF:VALUE  peek:SEG:OFF -> [XX]   (hex)
//   fill:ATTR:CHAR           stores the whole screen through B800h (hex)
//   text:R:C:ATTR:TEXT       stores TEXT into screen memory at row R, column C
//   int10:AX:BX:CX:DX  int15:AX  -> [ax bx cx dx es carry]   (hex)
//   port:PORT:N              N reads of the port  -> [XX XX ...]
//   critical:DRIVE:CODE:R|W  DOS's critical-error question -> [answer X]
//   copy:PATH                the host file through standard output, in 64 KiB writes
//   copybytes:PATH           the same, one byte a write
//   exit:N                   ends the run with code N (dos::exit)
//   runtime:N                the run-time error report N (dos::runtimeError)
//   quiet:STEP               the step without writing its result
//
// In TEXT, \t \r \n \a \b \e \\ and \xNN stand for those bytes.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "console/internal.h"
#include "platform/bios.h"
#include "platform/console.h"
#include "platform/dos.h"

namespace {

std::string unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    char c = text[++i];
    switch (c) {
      case 'r': out += '\r'; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'e': out += '\x1b'; break;
      case 'x':
        out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
        i += 2;
        break;
      default: out += c;
    }
  }
  return out;
}

std::vector<std::string> fields(const std::string& step) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t colon = step.find(':', start);
    parts.push_back(step.substr(start, colon - start));
    if (colon == std::string::npos) return parts;
    start = colon + 1;
  }
}

unsigned hex(const std::string& text) { return static_cast<unsigned>(std::stoul(text, nullptr, 16)); }
unsigned number(const std::string& text) { return static_cast<unsigned>(std::stoul(text)); }

bool quiet = false;  // the step's result is not written
void report(const std::string& text) {
  if (!quiet) con::writeStandard(1, "[" + text + "]");
}

std::string hex2(unsigned value) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "%02X", value);
  return buffer;
}

std::string registers(const bios::Registers& r) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04X %04X %04X %04X %04X %d", r.ax, r.bx, r.cx, r.dx, r.es, r.carry ? 1 : 0);
  return buffer;
}

void copyFile(const std::string& path, bool byteByByte) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) std::exit(2);
  std::vector<char> block(65536);
  for (;;) {
    ssize_t n = ::read(fd, block.data(), block.size());
    if (n <= 0) break;
    if (!byteByByte) {
      con::writeStandard(1, std::string_view(block.data(), static_cast<size_t>(n)));
      continue;
    }
    for (ssize_t i = 0; i < n; ++i) con::writeStandard(1, std::string_view(&block[static_cast<size_t>(i)], 1));
  }
  ::close(fd);
}

void step(const std::string& argument) {
  std::vector<std::string> f = fields(argument);
  const std::string& name = f[0];
  auto rest = [&](size_t from) {
    // The text may itself hold colons.
    size_t at = 0;
    for (size_t i = 0; i < from; ++i) at = argument.find(':', at) + 1;
    return unescape(argument.substr(at));
  };
  if (name == "policy") {
    con::setBreakPolicy(f[1] == "end"    ? con::BreakPolicy::EndProgram
                        : f[1] == "note" ? con::BreakPolicy::Note
                                         : con::BreakPolicy::System);
  } else if (name == "out") {
    con::writeStandard(1, rest(1));
  } else if (name == "try") {
    uint32_t written = 0;
    uint16_t error = con::writeStandard(1, rest(1), &written);
    std::fprintf(stderr, "[error %u written %u]", error, written);
  } else if (name == "err") {
    con::writeStandard(2, rest(1));
  } else if (name == "at") {
    if (f.size() > 2) {
      con::writeAtCursor(unescape(f[1]), static_cast<uint8_t>(hex(f[2])));
    } else {
      con::writeAtCursor(rest(1));
    }
  } else if (name == "cells") {
    con::writeCells(rest(1));
  } else if (name == "clear") {
    con::clearScreen();
  } else if (name == "bell") {
    con::bell();
  } else if (name == "drop") {
    con::dropKeys();
  } else if (name == "ensuretext") {
    con::ensureTextMode();
  } else if (name == "flush") {
    con::flush();
  } else if (name == "key") {
    report(hex2(con::readKey()));
  } else if (name == "waiting") {
    report(std::string("waiting ") + (con::keyWaiting() ? "1" : "0"));
  } else if (name == "line") {
    report("line " + (f.size() > 1 ? con::readLine(number(f[1])) : con::readLine()));
  } else if (name == "noted") {
    report(std::string("noted ") + (con::breakNoted() ? "1" : "0"));
  } else if (name == "hold") {
    con::holdEnding();
  } else if (name == "held") {
    report(std::string("held ") + (con::endingHeld() ? "1" : "0"));
  } else if (name == "letgo") {
    con::letEndingGo();
  } else if (name == "cursor") {
    con::Position at = con::cursor();
    report("cursor " + std::to_string(at.row) + " " + std::to_string(at.column));
  } else if (name == "move") {
    con::setCursor({static_cast<uint8_t>(number(f[1])), static_cast<uint8_t>(number(f[2]))});
  } else if (name == "scroll") {
    con::scrollUp(static_cast<uint8_t>(number(f[1])), static_cast<uint8_t>(number(f[2])),
                  static_cast<uint8_t>(hex(f[3])));
  } else if (name == "tone") {
    con::tone(static_cast<uint16_t>(number(f[1])), static_cast<uint16_t>(number(f[2])));
  } else if (name == "starttone") {
    con::startTone(static_cast<uint16_t>(number(f[1])), static_cast<uint16_t>(number(f[2])));
  } else if (name == "waittone") {
    con::waitTone();
  } else if (name == "sleep") {
    usleep(number(f[1]) * 1000);
  } else if (name == "poke") {
    bios::pokeByte(static_cast<uint16_t>(hex(f[1])), static_cast<uint16_t>(hex(f[2])), static_cast<uint8_t>(hex(f[3])));
  } else if (name == "peek") {
    report(hex2(bios::peekByte(static_cast<uint16_t>(hex(f[1])), static_cast<uint16_t>(hex(f[2])))));
  } else if (name == "fill") {
    uint16_t cell = static_cast<uint16_t>(hex(f[1]) << 8 | hex(f[2]));
    for (uint16_t i = 0; i < 2000; ++i) bios::pokeWord(0xB800, static_cast<uint16_t>(i * 2), cell);
  } else if (name == "text") {
    std::string text = rest(4);
    unsigned at = (number(f[1]) * 80 + number(f[2])) * 2;
    for (char c : text) {
      bios::pokeByte(0xB800, static_cast<uint16_t>(at++), static_cast<uint8_t>(c));
      bios::pokeByte(0xB800, static_cast<uint16_t>(at++), static_cast<uint8_t>(hex(f[3])));
    }
  } else if (name == "int10" || name == "int15") {
    bios::Registers r;
    r.ax = static_cast<uint16_t>(hex(f[1]));
    if (f.size() > 2) r.bx = static_cast<uint16_t>(hex(f[2]));
    if (f.size() > 3) r.cx = static_cast<uint16_t>(hex(f[3]));
    if (f.size() > 4) r.dx = static_cast<uint16_t>(hex(f[4]));
    name == "int10" ? bios::int10(r) : bios::int15(r);
    report(registers(r));
  } else if (name == "port") {
    std::string values;
    for (unsigned i = 0; i < number(f[2]); ++i)
      values += (i ? " " : "") + hex2(bios::inPort(static_cast<uint16_t>(hex(f[1]))));
    report(values);
  } else if (name == "critical") {
    char answer =
        con::internal::askCritical(dos::criticalErrorMessage(static_cast<uint8_t>(number(f[2])), f[3] == "W", f[1][0]));
    report(std::string("answer ") + answer);
  } else if (name == "copy" || name == "copybytes") {
    copyFile(f[1], name == "copybytes");
  } else if (name == "exit") {
    dos::exit(static_cast<uint8_t>(number(f[1])));
  } else if (name == "runtime") {
    dos::runtimeError(static_cast<uint16_t>(number(f[1])), 0x1234, 0x5678);
  } else {
    std::fprintf(stderr, "consoletest: unknown step %s\n", argument.c_str());
    std::exit(2);
  }
}

}  // namespace

int main(int argc, char** argv) {
  dos::start(argc, argv);
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i];
    quiet = argument.rfind("quiet:", 0) == 0;
    step(quiet ? argument.substr(6) : argument);
  }
  dos::exit(0);
}
