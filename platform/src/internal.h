// The seams between the parts of the platform library; not for programs.
#pragma once

#include <cstdint>

namespace con::internal {
// Called by dos::start after the drives are set up: terminal, signals,
// screen memory.
void start();
// Called on every way out (dos::exit, a runtime error, a fatal signal):
// flush standard output, show screen memory, put the terminal back.
void finish();
// DOS's own critical-error question on the console. `drive` is the letter,
// `writing` whether the call was writing. Gives 'A' (abort), 'R' (retry) or
// 'F' (fail).
char askCritical(char drive, uint8_t code, bool writing);
// Called by dos::execute around the run of a child program (true before it
// starts, false when it has ended): standard output is flushed and the
// terminal's own modes are back while the child runs, and a Ctrl-Break
// meanwhile belongs to the child (under the Note policy it is not noted).
void childRunning(bool running);
}  // namespace con::internal
