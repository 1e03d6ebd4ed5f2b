// Placeholder console: standard output only, until the terminal layer lands.
#include "platform/console.h"

#include <unistd.h>

#include "internal.h"
#include "platform/cp437.h"

namespace con {

uint16_t writeStandard(int handle, std::string_view bytes, uint32_t* written) {
  std::string text = cp437::hostIsUtf8() ? cp437::toUtf8Screen(bytes) : std::string(bytes);
  size_t done = 0;
  // write(2) may take only part of the text; the loop resumes at the first unsent byte.
  while (done < text.size()) {
    ssize_t n = ::write(handle, text.data() + done, text.size() - done);
    if (n <= 0) return 5;
    done += static_cast<size_t>(n);
  }
  // Counts the caller's bytes, since their UTF-8 form can be longer; after an error it is left
  // untouched.
  if (written) *written = static_cast<uint32_t>(bytes.size());
  return 0;
}
void out(std::string_view bytes) { writeStandard(1, bytes); }
// Nothing waits here: writeStandard keeps no buffer between calls.
void flush() {}
bool hasTerminal() { return false; }

}  // namespace con

namespace con::internal {
void start() {}
void finish() {}
// Answers at once, without reading a key.
char askCritical(char, uint8_t, bool) { return 'F'; }
}  // namespace con::internal
