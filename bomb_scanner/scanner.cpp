#include "scanner.h"

namespace bombscan {

void appendMessage(std::string& output, std::string_view text) {
  for (char c : text) {
    if (c == '\n') {
      output += "\r\n";
    } else {
      output += c;
    }
  }
}

void printWarnings(ScanState& state) {
  std::string& out = state.output;
  if (state.flags.romDiskSeen) {
    appendMessage(out, "\a\n****WARNING****\nThis program uses the ROM BIOS routines");
    appendMessage(out, " for direct disk access.\n");
    appendMessage(out, "This program COULD format a disk or write to certain sectors");
    appendMessage(out, " without\nupdating the directory or File Allocation Table.\n");
    appendMessage(out, "DO NOT RUN this program until checked by an expert, unless you\n");
    appendMessage(out, "are familiar with the author or company.\n");
  }
  if (state.flags.absWriteSeen) {
    appendMessage(out, "\a\n****WARNING****\nThis program writes to absolute sectors.\n");
    appendMessage(out, "The possibility exists to overwrite important data!\n");
  }
  if (state.flags.formatSeen) {
    appendMessage(out, "\a\n****WARNING*****\nThis program FORMATS a disk!\n");
    appendMessage(out, "All data on the disk could be lost!\n");
  }
}

}  // namespace bombscan
