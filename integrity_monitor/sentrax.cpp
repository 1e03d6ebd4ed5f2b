// SENTRAX: keeps the size, date/time and checksum of the five DOS start-up
// files of a drive in SENTRAX.OFI in its root, and reports every change.
//
//   SENTRAX <drive>   check run of drive A, B, C or D
//   SENTRAX 0         ATTR run: set the attribute byte of the five files to normal
//
// Routines follow the run: the command line and the two runs first, then the
// per-target steps, the data file and the attribute handling.
#include "sentrax.h"
#include "platform/console.h"
#include "platform/cp437.h"
#include "platform/dos.h"

namespace sentrax {

void stop(uint16_t error, CodeLocation at) { dos::runtimeError(error, at.segment, at.offset); }

namespace {

void checkTargetPresence(RunState& state, int i);
void fingerprintTarget(RunState& state, int i);
void compareAndReport(RunState& state);
void createDataFile(RunState& state);
void promptAttrDrive(RunState& state);
bool normaliseAttribute(const RunState& state, int i);
void restoreAttribute(const RunState& state, int i);

bool isSupportedDrive(char drive) { return drive >= 'A' && drive <= 'D'; }
bool isDisketteDrive(char drive) { return drive == 'A' || drive == 'B'; }

// ---- The two runs ------------------------------------------------------

// The check of a drive: the diskette prompt, the targets' presence, each
// target's attribute made plain and its fingerprint taken, then the data
// file compared against or made. Every way out of here leads to the
// attribute restore.
void checkDrive(RunState& state) {
  if (isDisketteDrive(state.driveLetter)) InsertDisketteScreen(state.driveLetter);
  for (int i = 1; i <= kTargetCount; ++i) checkTargetPresence(state, i);
  if (state.abortFlag) return;

  state.dataFile = std::string(1, state.driveLetter) + ":\\SENTRAX.OFI";
  for (int i = 1; i <= kTargetCount && !state.noDiskFlag; ++i) {
    normaliseAttribute(state, i);
    fingerprintTarget(state, i);
  }
  if (state.noDiskFlag) return;

  // Any failure to open (absent, read-only, ...) counts as no data file yet.
  auto opened = dos::open(state.dataFile, dos::kAccessReadWrite);
  if (opened.ok()) {
    state.dataHandle = opened.value;
    compareAndReport(state);
  } else {
    createDataFile(state);
  }
}

void checkRun(RunState& state) {
  state.driveLetter = state.modeChar;
  if (isSupportedDrive(state.driveLetter)) {
    checkDrive(state);
  } else {
    DriveNotSupportedScreen(state.driveLetter);
  }
  // Last on every path, abort screens included.
  for (int i = 1; i <= kTargetCount; ++i) restoreAttribute(state, i);
}

void attrRun(RunState& state) {
  promptAttrDrive(state);
  if (!isSupportedDrive(state.driveLetter)) {
    DriveNotSupportedScreen(state.driveLetter);
    return;
  }
  if (isDisketteDrive(state.driveLetter)) InsertDisketteScreen(state.driveLetter);
  for (int i = 1; i <= kTargetCount; ++i) checkTargetPresence(state, i);
  if (state.abortFlag) return;
  // The done screen tells that all five are normal: only what was made so
  // may show it. A target that is missing has nothing to change.
  bool allNormal = true;
  for (int i = 1; i <= kTargetCount; ++i) allNormal = normaliseAttribute(state, i) && allNormal;
  if (allNormal) {
    AttrDoneScreen(state.driveLetter);
  } else {
    NoDiskScreen(state.driveLetter);
  }
}

// ---- Target files and fingerprints --------------------------------------

void closeOrStop(dos::Handle handle, CodeLocation at) {
  if (uint16_t error = dos::close(handle)) stop(error, at);
}

// Only "file not found" makes a target missing; any other failure to open
// counts as present, and the fingerprint step meets it again.
void checkTargetPresence(RunState& state, int i) {
  auto opened = dos::open(targetPath(state.driveLetter, i), dos::kAccessReadWrite);
  if (opened.ok()) {
    closeOrStop(opened.value, kAtPresenceClose);
  } else if (opened.error == dos::kFileNotFound) {
    ++state.missingCount;
  }
  if (state.missingCount > kTargetCount - 1) {
    state.abortFlag = true;
    TargetsMissingScreen(state.driveLetter);
  }
}

// A missing target gets an all-zero record: on a drive without a data file
// the user is told and asked for a key, otherwise one line is written.
void recordMissingTarget(RunState& state, int i) {
  state.current[static_cast<size_t>(i - 1)] = FingerprintRecord{};
  auto probe = dos::open(state.dataFile, dos::kAccessReadWrite);
  if (probe.ok()) closeOrStop(probe.value, kAtProbeClose);
  if (probe.error == dos::kFileNotFound) {
    InstallMissingFileScreen(state.driveLetter, i);
  } else {
    MissingFileLine(state.driveLetter, i);
  }
}

void fingerprintTarget(RunState& state, int i) {
  auto opened = dos::open(targetPath(state.driveLetter, i), dos::kAccessReadWrite);
  // A check run of the same drive at the same time may have put the fixed
  // attributes back between this run's normalising and its open: the
  // target is made normal again and opened again, a few times.
  constexpr int kTries = 10;
  for (int again = 1; opened.error == dos::kAccessDenied && again < kTries; ++again) {
    normaliseAttribute(state, i);
    opened = dos::open(targetPath(state.driveLetter, i), dos::kAccessReadWrite);
  }
  if (opened.error == dos::kFileNotFound) {
    recordMissingTarget(state, i);
    return;
  }
  // Any other failure (no disk 152, write-protected 150, a read-only file 5,
  // ...) leaves no open file to take the size of: no disk.
  if (!opened.ok()) {
    state.noDiskFlag = true;
    NoDiskScreen(state.driveLetter);
    return;
  }
  dos::Handle file = opened.value;
  FingerprintRecord& record = state.current[static_cast<size_t>(i - 1)];

  auto end = dos::seek(file, 0, dos::SeekFrom::End);
  if (!end.ok()) stop(end.error, kAtTargetSize);
  if (auto start = dos::seek(file, 0, dos::SeekFrom::Start); !start.ok()) stop(start.error, kAtTargetSize);
  record.size = static_cast<int32_t>(static_cast<uint32_t>(end.value));

  auto stamp = dos::getFileDateTime(file);
  record.time = stamp.ok() ? stamp.value.time : 0;
  record.date = stamp.ok() ? stamp.value.date : 0;

  // DOS reads fewer bytes than asked only at the end of the file; a last
  // block of 1024 bytes or more is followed by one more, empty read.
  uint16_t checksum = 0;
  uint32_t count = 0;
  do {
    auto got = dos::read(file, state.readBuffer.data(), kBlockSize);
    if (!got.ok()) stop(got.error, kAtTargetRead);
    count = got.value;
    checksum = checksumBlock(state.readBuffer.data(), static_cast<uint16_t>(count), checksum);
  } while (count >= 1024);
  record.checksum = checksum;
  closeOrStop(file, kAtTargetClose);
}

// ---- The data file ----------------------------------------------------

// Writes the 50 bytes of `current` into a new file beside the data file and
// puts them in its place in one step, so that the drive holds the old data
// file or the new one, never a torn one. The new file's name is one that no
// other run on the drive uses meanwhile. A failure removes it and stops
// the run.
void writeDataFile(const RunState& state) {
  auto created = dos::createUnique(std::string(1, state.driveLetter) + ":\\", 0);
  if (!created.ok()) stop(created.error, kAtDataCreate);
  dos::Handle file = created.value.handle;
  const std::string& temporary = created.value.path;

  auto bytes = encodeDataFile(state.current);
  auto written = dos::write(file, bytes.data(), kDataFileSize);
  if (!written.ok() || written.value < kDataFileSize) {
    dos::close(file);
    dos::remove(temporary);
    stop(written.ok() ? dos::kRuntimeWriteError : written.error, kAtDataWrite);
  }
  if (uint16_t error = dos::close(file)) {
    dos::remove(temporary);
    stop(error, kAtDataClose);
  }
  // A read-only data file is refused here with error 5.
  if (uint16_t error = dos::replace(temporary, state.dataFile)) {
    dos::remove(temporary);
    stop(error, kAtDataReplace);
  }
}

// Needs more than 60 bytes free on the drive.
void createDataFile(RunState& state) {
  if (freeBytes(state.driveLetter) > 60) {
    writeDataFile(state);
    CreatedBox();
  } else {
    NoSpaceScreen(state.driveLetter);
  }
}

void updateDataFile(RunState& state) {
  writeDataFile(state);
  UpdatedBox();
}

void compareAndReport(RunState& state) {
  state.changedFlag = false;
  for (int i = 1; i <= kTargetCount; ++i) {
    RecordBytes bytes{};
    auto got = dos::read(state.dataHandle, bytes.data(), kRecordSize);
    if (!got.ok() || got.value < kRecordSize) {
      closeOrStop(state.dataHandle, kAtDataReadClose);
      CorruptDataFileScreen();
      return;
    }
    size_t at = static_cast<size_t>(i - 1);
    state.stored[at] = decodeRecord(bytes);
    Differences differences = compareRecords(state.stored[at], state.current[at]);
    if (differences.any()) {
      state.changedFlag = true;
      ChangeReportLine(differences, state.driveLetter, i);
    }
  }
  closeOrStop(state.dataHandle, kAtDataReadClose);

  if (!state.changedFlag) {
    UnchangedBox();
    return;
  }
  if (cp437::upper(static_cast<char>(ChangeAlertScreen())) == 'Y') updateDataFile(state);
}

// ---- Attributes -------------------------------------------------------

void promptAttrDrive(RunState& state) {
  AttrPromptScreen();
  showScreens();
  std::string line = con::readLine();
  state.driveLetter = line.empty() ? '\r' : cp437::upper(line[0]);
}

// Whether target i is normal now or missing. The check run ignores a
// failure (no disk, a write-protected disk): the open that follows meets it.
bool normaliseAttribute(const RunState& state, int i) {
  uint16_t error = dos::setAttributes(targetPath(state.driveLetter, i), 0);
  return error == dos::kOk || error == dos::kFileNotFound;
}

// The fixed values set at the end of every check run, whatever the files had
// before: IO.SYS and MSDOS.SYS read-only, hidden and system, COMMAND.COM
// read-only; CONFIG.SYS and AUTOEXEC.BAT keep the normal attribute.
constexpr std::array<int, kTargetCount> kRestoredAttribute = {0x07, 0x07, 0x01, -1, -1};

// After an unsupported drive such as E the restore still runs on that
// letter; for a character that is no drive (1, /, ?) the call just fails.
void restoreAttribute(const RunState& state, int i) {
  int attribute = kRestoredAttribute[static_cast<size_t>(i - 1)];
  if (attribute >= 0) dos::setAttributes(targetPath(state.driveLetter, i), static_cast<uint8_t>(attribute));
}

}  // namespace

int32_t freeBytes(char drive) {
  dos::FreeSpace space = dos::getFreeSpace(static_cast<uint8_t>(drive - 'A' + 1));
  if (space.sectorsPerCluster == 0xFFFF) return -1;
  int64_t bytes = int64_t{space.sectorsPerCluster} * space.freeClusters * space.bytesPerSector;
  return static_cast<int32_t>(static_cast<uint32_t>(bytes));
}

}  // namespace sentrax

int main(int argc, char** argv) {
  using namespace sentrax;
  dos::answerLinuxOptions(argc, argv, "sentrax",
                          "usage: sentrax DRIVE   check the start-up files of drive A, B, C or D\n"
                          "       sentrax 0       set their attributes to normal (asks for the drive)\n"
                          "       sentrax --help | --version\n");
  dos::start(argc, argv);
  con::ensureTextMode();
  dos::setCriticalPolicy(dos::CriticalPolicy::FailCall);
  con::setBreakPolicy(con::BreakPolicy::EndProgram);

  RunState state;
  state.argument = firstArgument(dos::commandTail());
  if (state.argument.empty()) {
    UsageScreen();
    endRun();
  }
  state.modeChar = cp437::upper(state.argument[0]);
  if (state.modeChar == '0') {
    attrRun(state);
  } else {
    checkRun(state);
  }
  endRun();
}
