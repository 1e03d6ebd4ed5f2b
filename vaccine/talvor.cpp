// TALVOR, the boot-file vaccine.
//
// TALVOR I (install) keeps a copy of the three start-up files of the
// operating system that lie in the root of the current drive, under
// scrambled names in a randomly named directory, and records their directory
// entries in the status file \talvor. TALVOR C (check), run from
// AUTOEXEC.BAT, compares each file byte by byte with its copy and its size
// and date/time with the recorded entry, and lists every difference.
// Without an argument it shows its help page.
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/console.h"
#include "platform/cp437.h"
#include "platform/dos.h"
#include "screen_writer.h"
#include "status_record.h"

using namespace talvor;

namespace {

constexpr std::string_view kStatusFile = "\\talvor";
constexpr size_t kBlockSize = 4096;
constexpr uint8_t kAllFiles = 0x3F;
constexpr uint8_t kHelpAttribute = 0x1F;

// Code locations named by the run-time error report, one per step that can
// fail.
constexpr uint16_t kCodeSegment = 0x0000;
enum CodeLocation : uint16_t {
  kAtConsoleLine = 0x0031,
  kAtChangeToRoot = 0x0064,
  kAtMakeDirectory = 0x0112,
  kAtCreateStatus = 0x0140,
  kAtWriteStatus = 0x0158,
  kAtCloseStatus = 0x016E,
  kAtReplaceStatus = 0x0183,
  kAtReadSource = 0x01D9,
  kAtWriteCopy = 0x01F4,
  kAtCloseSource = 0x0212,
  kAtCommitCopy = 0x021C,
  kAtCloseCopy = 0x0227,
  kAtReadStatus = 0x0266,
  kAtCloseStatusRead = 0x029A,
  kAtReadSystemFile = 0x02F1,
  kAtReadCopy = 0x0313,
  kAtCloseSystemFile = 0x03C8,
  kAtCloseStoredCopy = 0x03DD,
};

// What an install has made on the disk that no status file names yet, and
// the files it has open: an install that stops takes it away again
// (undoInstall), so the earlier install stays in force.
struct InstallMade {
  bool directory = false;                  // the comparison directory
  size_t copies = 0;                       // copies created, in entry order (the last may be cut short)
  std::string statusBeside;                // the new status file, until it takes its place
  std::optional<uint8_t> statusAttribute;  // the earlier status file's, once changed
  std::vector<dos::Handle> open;
};

// Everything one run of TALVOR works with.
struct RunState {
  DisplayState display;
  // Kernel file, BIOS interface file, command interpreter.
  std::array<std::string, 3> systemFiles{"IBMDOS.COM", "IBMBIO.COM", "COMMAND.COM"};
  char modeLetter = 0;
  std::string directoryName;
  std::array<StatusRecord, kStatusRecordCount> records{};
  LetterGenerator letters;
  InstallMade made;
  // The two data buffers, and the difference lines of one block (written
  // before they are read, so not cleared).
  std::vector<uint8_t> first = std::vector<uint8_t>(kBlockSize);
  std::vector<uint8_t> second = std::vector<uint8_t>(kBlockSize);
  std::unique_ptr<char[]> report =
      std::make_unique_for_overwrite<char[]>((kBlockSize - 1) * kDifferenceLineMax + kDifferenceLineRoom);
};

// ---- Console and file steps that end the run when they fail ------------

void undoInstall(RunState& state);

// Every way out of the run before its normal end: an install that has not
// finished is undone first.
[[noreturn]] void failAt(RunState& state, uint16_t error, CodeLocation at) {
  undoInstall(state);
  dos::runtimeError(error, kCodeSegment, at);
}

// Every way out of the run: what is still buffered for the console must
// reach it, or the run ends with the run-time error report instead.
[[noreturn]] void endRun(RunState& state, uint8_t code) {
  undoInstall(state);
  if (uint16_t error = con::flush()) failAt(state, error, kAtConsoleLine);
  dos::exit(code);
}

// A Ctrl-Break or SIGTERM held during an install ends the run here, once
// the install is undone.
void endIfSignalled(RunState& state) {
  if (!con::endingHeld()) return;
  undoInstall(state);
  endRun(state, 255);
}

// As DOS looks for Ctrl-Break at console output, so does the install: at
// each line and dot it writes.
void writeText(RunState& state, std::string_view text) {
  endIfSignalled(state);
  if (uint16_t error = con::writeAtCursor(text)) failAt(state, error, kAtConsoleLine);
}

void writeLine(RunState& state, std::string_view text) {
  std::string line(text);
  line += "\r\n";
  writeText(state, line);
}

uint32_t readBlock(RunState& state, dos::Handle handle, void* buffer, uint32_t count, CodeLocation at) {
  dos::Result<uint32_t> got = dos::read(handle, buffer, count);
  if (!got.ok()) failAt(state, got.error, at);
  return got.value;
}

// Every byte must go: a short write means the disk is full.
void writeBlock(RunState& state, dos::Handle handle, const void* data, uint32_t count, CodeLocation at) {
  dos::Result<uint32_t> put = dos::write(handle, data, count);
  if (!put.ok()) failAt(state, put.error, at);
  if (put.value != count) failAt(state, dos::kRuntimeWriteError, at);
}

void closeFile(RunState& state, dos::Handle handle, CodeLocation at) {
  std::erase(state.made.open, handle);
  if (uint16_t error = dos::close(handle)) failAt(state, error, at);
}

[[noreturn]] void unableToOpen(RunState& state, std::string_view path, uint16_t error) {
  writeLine(state, std::string("Unable to open ") + std::string(path) + " Error=" + decimal(error));
  endRun(state, 1);
}

bool foundInRoot(std::string_view name, uint8_t mask, dos::Search& search) {
  return dos::findFirst(name, mask, search) == dos::kOk;
}

// The stored copy of entry i: the comparison directory, a backslash and the
// name field of status record i.
std::string copyPath(const RunState& state, size_t entry) {
  return state.directoryName + "\\" + nameText(state.records[entry].name);
}

// ---- Help page ---------------------------------------------------------

void showHelpPage(const RunState& state) {
  static constexpr std::array<std::string_view, 9> kLines{
      "This program will give you some protection against the",
      "recent crop of so-called \"virus\" programs. The program",
      "has only two modes of operation INSTALL and CHECK. To",
      "install the program, copy it to the root directory of",
      "your hard disk.  Run it by typing TALVOR I.  It will",
      "record certain information that it needs to check for",
      "viruses. From now on just type TALVOR C to verify that",
      "operating system files are OK.  You should add the line",
      "TALVOR C to your AUTOEXEC.BAT file.",
  };
  fillArea(state.display, 1, 1, 25, 80, kHelpAttribute, ' ');
  for (size_t k = 0; k < kLines.size(); ++k)
    writeAt(state.display, static_cast<uint8_t>(3 + k), 10, kHelpAttribute, kLines[k]);
  placeCursor(23, 1);
}

// ---- System files ------------------------------------------------------

// The IBM names, or the MS-DOS names when the root holds MSDOS.SYS but no
// IBMDOS.COM; ends the run when it holds neither.
void findSystemFiles(RunState& state) {
  dos::Search search;
  if (foundInRoot("IBMDOS.COM", kAllFiles, search)) return;
  if (foundInRoot("MSDOS.SYS", kAllFiles, search)) {
    state.systemFiles[0] = "MSDOS.SYS";
    state.systemFiles[1] = "IO.SYS";
    return;
  }
  writeLine(state, "Could not find IBMDOS.COM or MSDOS.SYS at the root.");
  endRun(state, 0);
}

// ---- Install -----------------------------------------------------------
//
// The status file is replaced last, once all three copies are whole on the
// disk (written, closed and committed): until then it names the earlier
// install, which stays in force whatever stops this one.

void drawDirectoryName(RunState& state) {
  state.directoryName.clear();
  for (size_t k = 0; k < kDirectoryNameLength; ++k) state.directoryName += randomLetter(state.letters);
}

// Makes the comparison directory, always a new one: where some entry of the
// root has the name already (an earlier install's directory, a file, an
// install running at the same time), another name is drawn. Gives the
// error of the make-directory call that ended it.
uint16_t makeComparisonDirectory(RunState& state) {
  constexpr int kTries = 100;
  uint16_t error = dos::makeDirectory(state.directoryName);
  dos::Search taken;
  for (int tries = 1;
       error == dos::kAccessDenied && tries < kTries && foundInRoot(state.directoryName, kAllFiles, taken); ++tries) {
    drawDirectoryName(state);
    error = dos::makeDirectory(state.directoryName);
  }
  return error;
}

// Writes the four records into a new file beside the status file, under a
// name no other run uses meanwhile; putStatusInPlace puts it in the status
// file's place in one step, so that the status file is always either the
// old one or the new one, all 172 bytes of it.
void writeStatusBeside(RunState& state) {
  dos::Result<dos::UniqueFile> file = dos::createUnique("\\", 0);
  if (!file.ok()) failAt(state, file.error, kAtCreateStatus);
  state.made.statusBeside = file.value.path;
  state.made.open.push_back(file.value.handle);
  for (const StatusRecord& record : state.records)
    writeBlock(state, file.value.handle, &record, kStatusRecordSize, kAtWriteStatus);
  closeFile(state, file.value.handle, kAtCloseStatus);
}

void prepareInstall(RunState& state) {
  state.letters = seedFromClock(dos::getTime(), dos::processNumber());
  drawDirectoryName(state);

  for (size_t i = 0; i < 3; ++i) {
    dos::Search search;
    if (!foundInRoot(state.systemFiles[i], kAllFiles, search)) {
      writeLine(state, "Could not find " + state.systemFiles[i]);
      writeLine(state, "Cannot give vacination to this machine");
      endRun(state, 0);
    }
    state.records[i] = recordOfEntry(search.data);
  }
  // Each copy's name keeps the dots of its file's name; every other
  // character becomes a random letter.
  for (size_t i = 0; i < 3; ++i) {
    LengthPrefixedName& name = state.records[i].name;
    for (size_t k = 0; k < name.length; ++k)
      if (name.chars[k] != '.') name.chars[k] = randomLetter(state.letters);
  }

  // From the first change on the disk, Ctrl-Break and SIGTERM wait for the
  // next step, so that what was made can be taken away again.
  con::holdEnding();
  // A failed make-directory ends the run in place of the line that follows.
  if (uint16_t makeError = makeComparisonDirectory(state)) failAt(state, makeError, kAtMakeDirectory);
  state.made.directory = true;
  writeLine(state, "Creating subdirectory " + state.directoryName);

  state.records[3] = directoryRecord(state.directoryName);
  writeStatusBeside(state);
}

void copyComparisonFile(RunState& state, const std::string& source, const std::string& copy) {
  dos::Result<dos::Handle> from = dos::open(source, dos::kAccessRead);
  if (!from.ok()) unableToOpen(state, source, from.error);
  state.made.open.push_back(from.value);
  dos::Result<dos::Handle> to = dos::create(copy, 0);
  if (!to.ok()) unableToOpen(state, copy, to.error);
  state.made.open.push_back(to.value);
  ++state.made.copies;

  writeText(state, "Setting up comparison data");
  uint32_t count;
  do {
    count = readBlock(state, from.value, state.first.data(), kBlockSize, kAtReadSource);
    writeText(state, ".");
    if (count > 0) writeBlock(state, to.value, state.first.data(), count, kAtWriteCopy);
  } while (count > 0);
  closeFile(state, from.value, kAtCloseSource);
  closeFile(state, to.value, kAtCloseCopy);
  writeText(state, "\r\n");
}

// The last step of an install, after the copies: the new status file takes
// the place of the earlier one, and the install is done.
void putStatusInPlace(RunState& state) {
  endIfSignalled(state);
  // Each copy is on the disk itself before the status file names it. The
  // three are committed together at the end, so that the disk writes one
  // back while the next is made.
  for (size_t i = 0; i < 3; ++i) {
    dos::Result<dos::Handle> copy = dos::open(copyPath(state, i), dos::kAccessRead);
    if (!copy.ok()) failAt(state, copy.error, kAtCommitCopy);
    state.made.open.push_back(copy.value);
    if (uint16_t error = dos::commit(copy.value)) failAt(state, error, kAtCommitCopy);
    closeFile(state, copy.value, kAtCommitCopy);
  }
  // A status file made read-only, hidden or system is replaced all the
  // same (an install that stops gives it its attribute back).
  dos::Search status;
  if (foundInRoot(kStatusFile, kAllFiles, status)) {
    if (status.data.attribute != dos::kAttrArchive) state.made.statusAttribute = status.data.attribute;
    dos::setAttributes(kStatusFile, dos::kAttrArchive);
  }
  if (uint16_t error = dos::replace(state.made.statusBeside, kStatusFile)) failAt(state, error, kAtReplaceStatus);
  state.made = {};
  con::letEndingGo();
}

// Takes away what an install that stops has made, where the disk lets it:
// its open files are closed, its copies, its comparison directory and its
// new status file removed, and the earlier status file gets its attribute
// back. A Ctrl-Break or SIGTERM held meanwhile then ends the run.
void undoInstall(RunState& state) {
  InstallMade& made = state.made;
  for (dos::Handle handle : made.open) dos::close(handle);
  for (size_t i = 0; i < made.copies; ++i) dos::remove(copyPath(state, i));
  if (made.directory) dos::removeDirectory(state.directoryName);
  if (!made.statusBeside.empty()) dos::remove(made.statusBeside);
  if (made.statusAttribute) dos::setAttributes(kStatusFile, *made.statusAttribute);
  made = {};
  con::letEndingGo();
}

// ---- Check -------------------------------------------------------------

void loadStatusFile(RunState& state) {
  dos::Result<dos::Handle> file = dos::open(kStatusFile, dos::kAccessReadWrite);
  if (!file.ok()) {
    writeLine(state, "Warning! Status file missing or damaged.  Cannot perform");
    writeLine(state, "virus check.  Suggest you install fresh copies of ");
    for (const std::string& name : state.systemFiles) writeLine(state, name);
    writeLine(state, "then re-install talvor program.");
    con::bell();
    con::tone(440, 1000);
    endRun(state, 1);
  }
  for (StatusRecord& record : state.records) {
    if (readBlock(state, file.value, &record, kStatusRecordSize, kAtReadStatus) != kStatusRecordSize)
      failAt(state, dos::kRuntimeReadError, kAtReadStatus);
  }
  LengthPrefixedName directory = state.records[3].name;
  xorName(directory, kNameScramble);
  state.directoryName = nameText(directory);
  closeFile(state, file.value, kAtCloseStatusRead);
}

// Compares one block: a line for every byte of the system file's block that
// differs from the copy's, all written at once.
bool reportDifferences(RunState& state, const DifferenceParts& parts, uint32_t before, uint32_t count) {
  if (std::memcmp(state.first.data(), state.second.data(), count) == 0) return false;
  char* end = state.report.get();
  for (uint32_t k = 0; k < count; ++k) {
    if (state.first[k] != state.second[k])
      end = formatDifferenceLine(end, before + k + 1, parts, state.first[k], state.second[k]);
  }
  writeText(state, std::string_view(state.report.get(), static_cast<size_t>(end - state.report.get())));
  return true;
}

void compareSystemFile(RunState& state, const std::string& name, const std::string& copy, size_t entry) {
  bool ok = true;
  uint32_t byteCount = 0;

  dos::Result<dos::Handle> system = dos::open(name, dos::kAccessRead);
  if (!system.ok()) unableToOpen(state, name, system.error);
  dos::Search current;
  foundInRoot(name, kAllFiles, current);
  // The copy path comes from the status file: it may name nothing outside
  // the current drive.
  if (!pathStaysInDrive(copy)) unableToOpen(state, copy, dos::kPathNotFound);
  dos::Result<dos::Handle> stored = dos::open(copy, dos::kAccessRead);
  if (!stored.ok()) unableToOpen(state, copy, stored.error);

  DifferenceParts parts = differenceParts(name);
  for (;;) {
    uint32_t count = readBlock(state, system.value, state.first.data(), kBlockSize, kAtReadSystemFile);
    if (count == 0) break;
    uint32_t before = byteCount;
    byteCount += count;
    uint32_t storedCount = readBlock(state, stored.value, state.second.data(), kBlockSize, kAtReadCopy);
    // Where the copy has ended, its bytes count as 0.
    if (storedCount < count) std::memset(state.second.data() + storedCount, 0, count - storedCount);
    if (reportDifferences(state, parts, before, count)) ok = false;
  }

  const StatusRecord& recorded = state.records[entry];
  if (recordSize(recorded) != current.data.size) {
    writeLine(state, "Size of " + name + " is WRONG!");
    ok = false;
  }
  if (recordDateTime(recorded) != entryDateTime(current.data)) {
    writeLine(state, "Time/Date of " + name + " is WRONG!");
    ok = false;
  }
  if (ok) {
    writeLine(state, "No problems with " + name);
  } else {
    for (int k = 0; k < 5; ++k) con::bell();
    writeLine(state, "Problem with " + name);
    writeLine(state, "Danger-------------Possible VIRUS!!!!!!!!!!!!!");
  }
  closeFile(state, system.value, kAtCloseSystemFile);
  closeFile(state, stored.value, kAtCloseStoredCopy);
}

// ---- Run driver --------------------------------------------------------

// The first character of the first argument of the command tail; 0 when
// there is no argument.
char firstArgumentLetter() {
  for (char c : dos::commandTail())
    if (static_cast<unsigned char>(c) > ' ') return c;
  return 0;
}

[[noreturn]] void runProgram(RunState& state) {
  con::ensureTextMode();
  detectDisplay(state.display);
  char first = firstArgumentLetter();
  if (first == 0) {
    showHelpPage(state);
    endRun(state, 0);
  }
  state.modeLetter = cp437::upper(first);
  if (uint16_t error = dos::changeDirectory("\\")) failAt(state, error, kAtChangeToRoot);
  findSystemFiles(state);

  if (state.modeLetter == 'I') {
    prepareInstall(state);
    writeLine(state, "TALVOR Version 1.2");
    for (size_t i = 0; i < 3; ++i) copyComparisonFile(state, state.systemFiles[i], copyPath(state, i));
    putStatusInPlace(state);
  } else if (state.modeLetter == 'C') {
    loadStatusFile(state);
    writeLine(state, "TALVOR Version 1.2");
    for (size_t i = 0; i < 3; ++i) {
      writeLine(state, "Checking " + state.systemFiles[i]);
      compareSystemFile(state, state.systemFiles[i], copyPath(state, i), i);
    }
  }
  endRun(state, 0);
}

}  // namespace

int main(int argc, char** argv) {
  dos::answerLinuxOptions(argc, argv, "talvor",
                          "usage: talvor I   install: keep copies of the current drive's system files\n"
                          "       talvor C   check them against the copies\n"
                          "       talvor     show the help page\n"
                          "       talvor --help | --version\n");
  dos::start(argc, argv);
  dos::setCriticalPolicy(dos::CriticalPolicy::FailCall);
  con::setBreakPolicy(con::BreakPolicy::EndProgram);
  RunState state;
  runProgram(state);
}
