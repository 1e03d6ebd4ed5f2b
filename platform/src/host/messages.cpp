// Lines for the user on standard error, each starting with the program's
// name as a Linux tool's do: warnings about this machine's variables, and
// the host note that says in host terms what a DOS message leaves unsaid.
//
// Where standard error is the terminal the program draws on, a warning
// written at once would be cleared or drawn over by the program's first
// screen, so warnings are held until the run ends and shown below its last
// output, the note after them.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "host/host.h"

namespace host {
namespace {

std::string line(std::string_view text) {
  std::string out = program_invocation_short_name;
  out += ": ";
  out += text;
  out += '\n';
  return out;
}

std::string pending;   // the note of this run, until the run ends
std::string fallback;  // the note when the run takes no other

// Held lines in a fixed buffer, so that a signal handler can write them.
char held[8192];
volatile size_t heldLength = 0;

void writeHeld() {
  size_t length = heldLength;
  if (length > 0) writeAll(2, held, length);
  heldLength = 0;
}

void hold(std::string_view text) {
  if (heldLength + text.size() > sizeof held) writeHeld();
  if (text.size() > sizeof held) {
    writeAll(2, text.data(), text.size());
    return;
  }
  memcpy(held + heldLength, text.data(), text.size());
  heldLength = heldLength + text.size();
}

}  // namespace

bool messagesHeld() {
  static const bool heldBack = [] {
    // tcgetpgrp answers only for the process's controlling terminal.
    if (::isatty(2) != 1 || ::tcgetpgrp(2) < 0) return false;
    const char* console = ::getenv("DOS_CONSOLE");
    return console == nullptr || strcmp(console, "stdio") != 0;
  }();
  return heldBack;
}

void warn(std::string_view text) {
  std::string out = line(text);
  if (messagesHeld()) {
    hold(out);
    return;
  }
  writeAll(2, out.data(), out.size());
}

void holdText(std::string_view text) { hold(text); }

bool notesShown() {
  static const bool shown = ::isatty(2) == 1;
  return shown;
}

void note(std::string_view text) {
  if (notesShown() && pending.empty()) pending = line(text);
}

void noteUnlessOther(std::string_view text) {
  if (notesShown() && fallback.empty()) fallback = line(text);
}

bool noteTaken() { return !pending.empty(); }

void showNote(bool onLineOfItsOwn) {
  if (pending.empty()) pending = fallback;
  if (heldLength == 0 && pending.empty()) return;
  if (onLineOfItsOwn) writeAll(2, "\r\n", 2);
  writeHeld();
  writeAll(2, pending.data(), pending.size());
  pending.clear();
  fallback.clear();
}

void showHeldSignalSafe() { writeHeld(); }

}  // namespace host
