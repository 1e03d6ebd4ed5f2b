// Lines for the user on standard error, each starting with the program's
// name as a Linux tool's do: warnings about this machine's variables, and
// the host note that says in host terms what a DOS message leaves unsaid.
#include <errno.h>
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

std::string pending;  // the note of this run, until the run ends

}  // namespace

void warn(std::string_view text) {
  std::string out = line(text);
  writeAll(2, out.data(), out.size());
}

bool notesShown() {
  static const bool shown = ::isatty(2) == 1;
  return shown;
}

void note(std::string_view text) {
  if (notesShown() && pending.empty()) pending = line(text);
}

bool noteTaken() { return !pending.empty(); }

void showNote(bool onLineOfItsOwn) {
  if (pending.empty()) return;
  if (onLineOfItsOwn) pending.insert(0, "\r\n");
  writeAll(2, pending.data(), pending.size());
  pending.clear();
}

}  // namespace host
