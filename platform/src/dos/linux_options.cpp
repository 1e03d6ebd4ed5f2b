// --help and --version: the only Linux options of the suite's programs. No
// DOS program of the suite takes a word that starts with "--", so these two
// never hide a DOS argument; anything else, even "--help" beside another
// word, goes on to the program.
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "host/host.h"
#include "platform/dos.h"

#ifndef DOSGUARD_VERSION
#error "DOSGUARD_VERSION is set by the build"
#endif

namespace dos {

void answerLinuxOptions(int argc, char** argv, std::string_view name, std::string_view usage) {
  if (argc != 2) return;
  std::string_view option = argv[1];
  std::string text;
  if (option == "--help") {
    text = usage;
  } else if (option == "--version") {
    text = std::string(name) + " " + DOSGUARD_VERSION + "\n";
  } else {
    return;
  }
  host::Written written = host::writeAll(STDOUT_FILENO, text.data(), text.size());
  if (written.error != 0) {
    std::string message = std::string(name) + ": standard output cannot be written\n";
    host::writeAll(STDERR_FILENO, message.data(), message.size());
    std::_Exit(1);
  }
  std::_Exit(0);
}

}  // namespace dos
