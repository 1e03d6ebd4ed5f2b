// SENTRAX, the system-file integrity monitor: the run-state record and the
// routines that the run driver (sentrax.cpp) and the screens (screens.cpp)
// share.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/dos.h"
#include "sentrax_core.h"

namespace sentrax {

// Everything one run knows. Made once in main and passed to every routine.
struct RunState {
  std::string argument;                                   // first command-line argument, at most 80 characters
  char modeChar = 0;                                      // its first character, upper-cased
  char driveLetter = 0;                                   // the drive checked (or, in the ATTR run, typed)
  int16_t missingCount = 0;                               // targets the presence test did not find
  bool abortFlag = false;                                 // all five targets missing
  bool noDiskFlag = false;                                // a target could not be opened: no disk, write-protected, ...
  bool changedFlag = false;                               // some field of some target differs from SENTRAX.OFI
  std::array<FingerprintRecord, kTargetCount> current{};  // measured in this run
  std::array<FingerprintRecord, kTargetCount> stored{};   // read from SENTRAX.OFI
  std::string dataFile;                                   // driveLetter + ":\SENTRAX.OFI"
  dos::Handle dataHandle = 0;                             // the data file while compareAndReport reads it
  std::array<uint8_t, kBlockSize> readBuffer{};           // one block of a target file
};

// Where a run stops when a step it cannot go on from fails. The report
// "Runtime error NNN at SSSS:OOOO." names the step by this location.
struct CodeLocation {
  uint16_t segment;
  uint16_t offset;
};
inline constexpr CodeLocation kAtScreenWrite{0x0000, 0x0F2E};
inline constexpr CodeLocation kAtPresenceClose{0x0000, 0x03B1};
inline constexpr CodeLocation kAtProbeClose{0x0000, 0x04C9};
inline constexpr CodeLocation kAtTargetSize{0x0000, 0x0507};
inline constexpr CodeLocation kAtTargetRead{0x0000, 0x0528};
inline constexpr CodeLocation kAtTargetClose{0x0000, 0x0571};
inline constexpr CodeLocation kAtDataCreate{0x0000, 0x06B4};
inline constexpr CodeLocation kAtDataWrite{0x0000, 0x06E1};
inline constexpr CodeLocation kAtDataClose{0x0000, 0x0702};
inline constexpr CodeLocation kAtDataReplace{0x0000, 0x0719};
inline constexpr CodeLocation kAtDataReadClose{0x0000, 0x0833};

[[noreturn]] void stop(uint16_t error, CodeLocation at);

// Free bytes on a drive (A to D), as DOS reports them: -1 for an invalid drive.
int32_t freeBytes(char drive);

// The screens. Each writes its text to standard output in one piece and
// stops the run when that write fails.
void writeText(std::string_view text);
// Puts every screen written so far out before the program waits for the
// user: an answer must never be taken to a question the user was not shown
// (standard output on a full disk stops the run here).
void showScreens();
// The normal end: what standard output still holds must go out too, or the
// run stops like any other failed screen write.
[[noreturn]] void endRun();
void UsageScreen();
void DriveNotSupportedScreen(char drive);
void InsertDisketteScreen(char drive);
void TargetsMissingScreen(char drive);
void InstallMissingFileScreen(char drive, int i);
void MissingFileLine(char drive, int i);
void NoDiskScreen(char drive);
void CorruptDataFileScreen();
void NoSpaceScreen(char drive);
void CreatedBox();
void ChangeReportLine(const Differences& differences, char drive, int i);
uint8_t ChangeAlertScreen();
void UpdatedBox();
void UnchangedBox();
void AttrPromptScreen();
void AttrDoneScreen(char drive);

}  // namespace sentrax
