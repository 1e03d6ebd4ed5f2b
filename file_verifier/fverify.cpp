// FVERIFY: checks that one file still has the length and the date that the
// directory listing showed when the user took note of them.
//
//   FVERIFY name /i              shows the file's length and date
//   FVERIFY name length date     verifies them, or sounds the alarm
//
// The values come from the command interpreter's DIR listing of the file,
// written into DIR~.$$$ in the current directory, read back and deleted.
// All output goes straight to the screen at the cursor; every path ends with
// exit code 0.
#include <chrono>
#include <string>
#include <thread>

#include "platform/console.h"
#include "platform/dos.h"
#include "verifier.h"

using namespace fverify;

namespace {

constexpr uint8_t kAttribute = 0x07;
constexpr uint8_t kEnter = '\r';

// The location shown in a failure report: the step that failed.
enum Step : int {
  kStepFindInterpreter = 1,
  kStepRunInterpreter = 2,
  kStepInterpreterRan = 3,
  kStepOpenListing = 4,
  kStepReadListing = 5,
  kStepDeleteListing = 6,
};

struct RunState {
  std::string commandRest;  // the command line not yet taken apart; the date at last
  std::string fileArg;      // the file, as typed
  std::string wordArg;      // "/i" or the length
  float listedLength = 0;
  std::string listedDate;
  bool terminal = false;  // a screen to write on, or only standard output
  con::Position at;       // where the next output goes
};

// ---- End of the run and the screen ------------------------------------------

[[noreturn]] void endRun(RunState& state) {
  con::waitTone();
  if (state.terminal) con::setCursor(state.at);
  dos::exit(0);
}

void lineEnd(RunState& state) {
  LineEnd next = lineEndFrom(state.at.row);
  state.at = {next.row, 0};
  if (!state.terminal) {
    con::writeAtCursor("\r\n", kAttribute);
    return;
  }
  if (next.scrolls) con::scrollUp(0, kLastScrollRow, kAttribute);
  con::setCursor(state.at);
}

// A piece of text that ends at the right edge at the latest, stored into
// the cells as it stands: the program's own line-end rule, not the
// teletype's, decides what comes after the right edge.
void writePiece(RunState& state, std::string_view piece) {
  if (state.terminal) con::setCursor(state.at);
  con::writeCells(piece, kAttribute);
  state.at.column = static_cast<uint8_t>(state.at.column + piece.size());
}

// Ctrl-Break was typed: nothing more is written, the waiting keys go.
[[noreturn]] void endOnBreak(RunState& state) {
  con::dropKeys();
  endRun(state);
}

// One item, a text or a number: on a new line when it does not fit on this
// one, and on after a line end where it reaches the right edge.
void writeItem(RunState& state, std::string_view text) {
  if (con::breakNoted()) endOnBreak(state);
  if (needsLineEnd(state.at.column, text.size())) lineEnd(state);
  while (!text.empty()) {
    size_t room = kScreenWidth - state.at.column;
    std::string_view piece = text.substr(0, room);
    writePiece(state, piece);
    text.remove_prefix(piece.size());
    if (state.at.column == kScreenWidth) lineEnd(state);
  }
}

void writeNumber(RunState& state, double value) { writeItem(state, numberText(value)); }

void writeLine(RunState& state, std::string_view text) {
  writeItem(state, text);
  lineEnd(state);
}

[[noreturn]] void parameterError(RunState& state) {
  writeLine(state, "PARAMETER ERROR");
  endRun(state);
}

// "Error <number> at pgm-ctr: <step>" on a line of its own.
[[noreturn]] void reportFailure(RunState& state, int number, Step step) {
  if (state.at.column != 0) lineEnd(state);
  writeItem(state, "Error");
  writeNumber(state, number);
  writeItem(state, " at pgm-ctr:");
  writeNumber(state, step);
  lineEnd(state);
  endRun(state);
}

// A file operation of the program failed: a critical error noted on the way
// is reported as such, anything else by its DOS error code.
[[noreturn]] void reportFileFailure(RunState& state, uint16_t dosError, Step step) {
  if (auto critical = dos::takeNotedCriticalError()) reportFailure(state, criticalFailure(*critical), step);
  reportFailure(state, fileFailure(dosError), step);
}

// ---- The listing ----------------------------------------------------------------

// Has the command interpreter that COMSPEC names run the DIR command. It
// starts as a program of its own, with the words of the tail as its
// arguments: no shell sees the name. Critical errors that it meets are
// ignored and noted (the policy passes on to it) and end the run here.
void runInterpreter(RunState& state, const std::string& tail) {
  std::optional<std::string> path = dos::commandInterpreter();
  if (!path) reportFailure(state, 5, kStepFindInterpreter);
  if (state.terminal) con::setCursor(state.at);
  dos::takeNotedCriticalError();
  uint16_t error = dos::execute(*path, tail, dos::environment());
  if (error != dos::kOk) reportFailure(state, fileFailure(error), kStepRunInterpreter);
  if (auto critical = dos::takeNotedCriticalError())
    reportFailure(state, criticalFailure(*critical), kStepInterpreterRan);
}

// The fifth line of the listing file, which is then deleted. A listing that
// ends too soon is left on the disk.
std::string readListingFile(RunState& state) {
  dos::Result<dos::Handle> opened = dos::open(kListingFile, dos::kAccessRead);
  if (!opened.ok()) reportFileFailure(state, opened.error, kStepOpenListing);
  ListingReader reader;
  char buffer[4096];
  for (;;) {
    dos::Result<uint32_t> got = dos::read(opened.value, buffer, sizeof buffer);
    if (!got.ok()) {
      dos::close(opened.value);
      reportFileFailure(state, got.error, kStepReadListing);
    }
    if (got.value == 0) {
      if (endListing(reader)) break;
      dos::close(opened.value);
      reportFailure(state, 62, kStepReadListing);
    }
    if (readListing(reader, std::string_view(buffer, got.value))) break;
  }
  dos::close(opened.value);
  uint16_t error = dos::remove(kListingFile);
  if (error != dos::kOk) reportFileFailure(state, error, kStepDeleteListing);
  return std::move(reader.line);
}

// Takes the file's length and date from its DIR listing and shows them:
// "<name>  length: <length>  date: <date>".
void showListing(RunState& state) {
  if (interpreterWouldMisread(state.fileArg)) parameterError(state);
  std::optional<std::string> tail = interpreterTail(state.fileArg);
  if (!tail) parameterError(state);
  runInterpreter(state, *tail);
  std::string listingLine = readListingFile(state);
  state.listedLength = listedLengthOf(listingLine);
  state.listedDate = listedDateOf(listingLine);
  writeItem(state, state.fileArg);
  writeItem(state, "  length:");
  writeNumber(state, state.listedLength);
  writeItem(state, " date: ");
  writeItem(state, state.listedDate);
  lineEnd(state);
}

// ---- The verdict and the alarm --------------------------------------------------

// Reads a key if one is waiting; an extended key is read whole (0, then its
// scan code) and comes back as 0.
std::optional<uint8_t> lookForKey() {
  if (!con::keyWaiting()) return std::nullopt;
  uint8_t key = con::readKey();
  if (key == 0) con::readKey();
  return key;
}

// The bell character: an 800 Hz tone of a quarter second, played while the
// program goes on.
void soundBell(RunState& state) {
  if (con::breakNoted()) endOnBreak(state);
  con::startTone(800, 250);
}

// One second on the BIOS clock: 18 ticks (18.2 a second, rounded).
void waitOneSecond() {
  constexpr uint32_t kTicks = 18;
  uint32_t last = dos::biosTicks();
  uint32_t passed = 0;
  while (passed < kTicks) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    uint32_t now = dos::biosTicks();
    if (now != last) passed += now > last ? now - last : 1;  // the count restarts at midnight
    last = now;
  }
}

// The bell once a second until ENTER. A key typed before the warning is
// dropped unread; the others are looked at once a second.
[[noreturn]] void alarmWait(RunState& state) {
  lookForKey();
  for (;;) {
    if (lookForKey() == kEnter) endRun(state);
    soundBell(state);
    waitOneSecond();
  }
}

[[noreturn]] void verifyFile(RunState& state) {
  showListing(state);
  if (numericValue(state.wordArg) == static_cast<double>(state.listedLength) && state.commandRest == state.listedDate) {
    writeLine(state, "File verified!");
    endRun(state);
  }
  writeItem(state, "WARNING!!!!! File ");
  writeItem(state, state.fileArg);
  writeItem(state, " appears to be CORRUPTED!!!!!");
  lineEnd(state);
  writeLine(state, "Press ENTER to continue.....");
  alarmWait(state);
}

}  // namespace

int main(int argc, char** argv) {
  dos::answerLinuxOptions(argc, argv, "fverify",
                          "usage: fverify FILE /i             show the file's length and date\n"
                          "       fverify FILE LENGTH DATE    check them (COMSPEC names doscmd)\n"
                          "       fverify --help | --version\n");
  dos::start(argc, argv);
  dos::setCriticalPolicy(dos::CriticalPolicy::IgnoreAndNote);
  con::setBreakPolicy(con::BreakPolicy::Note);

  RunState state;
  state.terminal = con::hasTerminal();
  if (state.terminal) state.at = con::cursor();
  if (dos::versionMajor() < 2) {
    writeLine(state, "Requires DOS #2.XX/3.XX");
    endRun(state);
  }

  state.commandRest = commandRestOf(dos::commandTail());
  state.fileArg = takeWord(state.commandRest);
  state.wordArg = takeWord(state.commandRest);

  if (state.wordArg == "/i" || state.wordArg == "/I") {
    con::clearScreen();
    state.at = {0, 0};
    showListing(state);
    lineEnd(state);
    endRun(state);
  }
  if (numericValue(state.wordArg) == 0 || state.commandRest.empty()) parameterError(state);
  verifyFile(state);
}
