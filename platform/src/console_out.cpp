// con::out: standard output for programs that stop on a failed screen write.
// Kept apart so that a binary that never calls it needs no DOS end path.
#include "platform/console.h"
#include "platform/dos.h"

namespace con {

void out(std::string_view bytes) {
  uint32_t written = 0;
  uint16_t error = writeStandard(1, bytes, &written);
  if (error == 0 && written < bytes.size()) error = 101;  // disk full
  if (error != 0) dos::runtimeError(error, 0, 0);
}

}  // namespace con
