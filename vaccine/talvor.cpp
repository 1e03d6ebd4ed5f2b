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
  kAtCloseCopy = 0x0227,
  kAtReadStatus = 0x0266,
  kAtCloseStatusRead = 0x029A,
  kAtReadSystemFile = 0x02F1,
  kAtReadCopy = 0x0313,
  kAtCloseSystemFile = 0x03C8,
  kAtCloseStoredCopy = 0x03DD,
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
  // The two data buffers, and the difference lines of one block (written
  // before they are read, so not cleared).
  std::vector<uint8_t> first = std::vector<uint8_t>(kBlockSize);
  std::vector<uint8_t> second = std::vector<uint8_t>(kBlockSize);
  std::unique_ptr<char[]> report =
      std::make_unique_for_overwrite<char[]>((kBlockSize - 1) * kDifferenceLineMax + kDifferenceLineRoom);
};

// ---- Console and file steps that end the run when they fail ------------

[[noreturn]] void failAt(uint16_t error, CodeLocation at) {
  dos::runtimeError(error, kCodeSegment, at);
}

void writeText(std::string_view text) {
  if (uint16_t error = con::writeAtCursor(text)) failAt(error, kAtConsoleLine);
}

// Every way out of the run: what is still buffered for the console must
// reach it, or the run ends with the run-time error report instead.
[[noreturn]] void endRun(uint8_t code) {
  if (uint16_t error = con::flush()) failAt(error, kAtConsoleLine);
  dos::exit(code);
}

void writeLine(std::string_view text) {
  std::string line(text);
  line += "\r\n";
  writeText(line);
}

uint32_t readBlock(dos::Handle handle, void* buffer, uint32_t count, CodeLocation at) {
  dos::Result<uint32_t> got = dos::read(handle, buffer, count);
  if (!got.ok()) failAt(got.error, at);
  return got.value;
}

// Every byte must go: a short write means the disk is full.
void writeBlock(dos::Handle handle, const void* data, uint32_t count, CodeLocation at) {
  dos::Result<uint32_t> put = dos::write(handle, data, count);
  if (!put.ok()) failAt(put.error, at);
  if (put.value != count) failAt(dos::kRuntimeWriteError, at);
}

void closeFile(dos::Handle handle, CodeLocation at) {
  if (uint16_t error = dos::close(handle)) failAt(error, at);
}

[[noreturn]] void unableToOpen(std::string_view path, uint16_t error) {
  writeLine(std::string("Unable to open ") + std::string(path) + " Error=" + decimal(error));
  endRun(1);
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
  writeLine("Could not find IBMDOS.COM or MSDOS.SYS at the root.");
  endRun(0);
}

// ---- Install -----------------------------------------------------------

// Writes the four records into a new file beside the status file, under a
// name no other run uses meanwhile, and puts them in its place in one
// step, so the status file is always either the old one or the new one,
// all 172 bytes of it.
void writeStatusFile(RunState& state) {
  dos::Result<dos::UniqueFile> file = dos::createUnique("\\", 0);
  if (!file.ok()) failAt(file.error, kAtCreateStatus);
  const std::string& written = file.value.path;
  uint16_t error = dos::kOk;
  for (const StatusRecord& record : state.records) {
    dos::Result<uint32_t> put = dos::write(file.value.handle, &record, kStatusRecordSize);
    error = !put.ok() ? put.error : put.value != kStatusRecordSize ? dos::kRuntimeWriteError : uint16_t{dos::kOk};
    if (error) break;
  }
  if (error) {
    dos::close(file.value.handle);
    dos::remove(written);
    failAt(error, kAtWriteStatus);
  }
  if (uint16_t closeError = dos::close(file.value.handle)) {
    dos::remove(written);
    failAt(closeError, kAtCloseStatus);
  }
  if (uint16_t replaceError = dos::replace(written, kStatusFile)) {
    dos::remove(written);
    failAt(replaceError, kAtReplaceStatus);
  }
}

void drawDirectoryName(RunState& state) {
  state.directoryName.clear();
  for (size_t k = 0; k < kDirectoryNameLength; ++k)
    state.directoryName += randomLetter(state.letters);
}

// Makes the comparison directory, always a new one: where some entry of the
// root has the name already (an earlier install's directory, a file, an
// install running at the same time), another name is drawn. Gives the
// error of the make-directory call that ended it.
uint16_t makeComparisonDirectory(RunState& state) {
  constexpr int kTries = 100;
  uint16_t error = dos::makeDirectory(state.directoryName);
  dos::Search taken;
  for (int tries = 1; error == dos::kAccessDenied && tries < kTries && foundInRoot(state.directoryName, kAllFiles, taken); ++tries) {
    drawDirectoryName(state);
    error = dos::makeDirectory(state.directoryName);
  }
  return error;
}

void prepareInstall(RunState& state) {
  state.letters = seedFromClock(dos::getTime(), dos::processNumber());
  drawDirectoryName(state);

  for (size_t i = 0; i < 3; ++i) {
    dos::Search search;
    if (!foundInRoot(state.systemFiles[i], kAllFiles, search)) {
      writeLine("Could not find " + state.systemFiles[i]);
      writeLine("Cannot give vacination to this machine");
      endRun(0);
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

  // A failed make-directory ends the run in place of the line that follows.
  if (uint16_t makeError = makeComparisonDirectory(state)) failAt(makeError, kAtMakeDirectory);
  writeLine("Creating subdirectory " + state.directoryName);

  // A status file made read-only, hidden or system is replaced all the same.
  dos::Search status;
  if (foundInRoot(kStatusFile, kAllFiles, status)) dos::setAttributes(kStatusFile, dos::kAttrArchive);
  state.records[3] = directoryRecord(state.directoryName);
  writeStatusFile(state);
}

void copyComparisonFile(RunState& state, const std::string& source, const std::string& copy) {
  dos::Result<dos::Handle> from = dos::open(source, dos::kAccessRead);
  if (!from.ok()) unableToOpen(source, from.error);
  dos::Result<dos::Handle> to = dos::create(copy, 0);
  if (!to.ok()) unableToOpen(copy, to.error);

  writeText("Setting up comparison data");
  uint32_t count;
  do {
    count = readBlock(from.value, state.first.data(), kBlockSize, kAtReadSource);
    writeText(".");
    if (count > 0) writeBlock(to.value, state.first.data(), count, kAtWriteCopy);
  } while (count > 0);
  closeFile(from.value, kAtCloseSource);
  closeFile(to.value, kAtCloseCopy);
  writeText("\r\n");
}

// ---- Check -------------------------------------------------------------

void loadStatusFile(RunState& state) {
  dos::Result<dos::Handle> file = dos::open(kStatusFile, dos::kAccessReadWrite);
  if (!file.ok()) {
    writeLine("Warning! Status file missing or damaged.  Cannot perform");
    writeLine("virus check.  Suggest you install fresh copies of ");
    for (const std::string& name : state.systemFiles) writeLine(name);
    writeLine("then re-install talvor program.");
    con::bell();
    con::tone(440, 1000);
    endRun(1);
  }
  for (StatusRecord& record : state.records) {
    if (readBlock(file.value, &record, kStatusRecordSize, kAtReadStatus) != kStatusRecordSize)
      failAt(dos::kRuntimeReadError, kAtReadStatus);
  }
  LengthPrefixedName directory = state.records[3].name;
  xorName(directory, kNameScramble);
  state.directoryName = nameText(directory);
  closeFile(file.value, kAtCloseStatusRead);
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
  writeText(std::string_view(state.report.get(), static_cast<size_t>(end - state.report.get())));
  return true;
}

void compareSystemFile(RunState& state, const std::string& name, const std::string& copy,
                       size_t entry) {
  bool ok = true;
  uint32_t byteCount = 0;

  dos::Result<dos::Handle> system = dos::open(name, dos::kAccessRead);
  if (!system.ok()) unableToOpen(name, system.error);
  dos::Search current;
  foundInRoot(name, kAllFiles, current);
  // The copy path comes from the status file: it may name nothing outside
  // the current drive.
  if (!pathStaysInDrive(copy)) unableToOpen(copy, dos::kPathNotFound);
  dos::Result<dos::Handle> stored = dos::open(copy, dos::kAccessRead);
  if (!stored.ok()) unableToOpen(copy, stored.error);

  DifferenceParts parts = differenceParts(name);
  for (;;) {
    uint32_t count = readBlock(system.value, state.first.data(), kBlockSize, kAtReadSystemFile);
    if (count == 0) break;
    uint32_t before = byteCount;
    byteCount += count;
    uint32_t storedCount = readBlock(stored.value, state.second.data(), kBlockSize, kAtReadCopy);
    // Where the copy has ended, its bytes count as 0.
    if (storedCount < count) std::memset(state.second.data() + storedCount, 0, count - storedCount);
    if (reportDifferences(state, parts, before, count)) ok = false;
  }

  const StatusRecord& recorded = state.records[entry];
  if (recordSize(recorded) != current.data.size) {
    writeLine("Size of " + name + " is WRONG!");
    ok = false;
  }
  if (recordDateTime(recorded) != entryDateTime(current.data)) {
    writeLine("Time/Date of " + name + " is WRONG!");
    ok = false;
  }
  if (ok) {
    writeLine("No problems with " + name);
  } else {
    for (int k = 0; k < 5; ++k) con::bell();
    writeLine("Problem with " + name);
    writeLine("Danger-------------Possible VIRUS!!!!!!!!!!!!!");
  }
  closeFile(system.value, kAtCloseSystemFile);
  closeFile(stored.value, kAtCloseStoredCopy);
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
    endRun(0);
  }
  state.modeLetter = cp437::upper(first);
  if (uint16_t error = dos::changeDirectory("\\")) failAt(error, kAtChangeToRoot);
  findSystemFiles(state);

  if (state.modeLetter == 'I') {
    prepareInstall(state);
    writeLine("TALVOR Version 1.2");
    for (size_t i = 0; i < 3; ++i) copyComparisonFile(state, state.systemFiles[i], copyPath(state, i));
  } else if (state.modeLetter == 'C') {
    loadStatusFile(state);
    writeLine("TALVOR Version 1.2");
    for (size_t i = 0; i < 3; ++i) {
      writeLine("Checking " + state.systemFiles[i]);
      compareSystemFile(state, state.systemFiles[i], copyPath(state, i), i);
    }
  }
  endRun(0);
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
