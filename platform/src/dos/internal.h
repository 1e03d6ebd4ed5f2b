// The DOS room's seam: the state its calls share (the drives, the current
// drive and directories, the handle table, the critical-error policy) and
// the search rules. Not for programs; drives need only drive.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "dos/drive.h"

namespace dos::internal {

// The drives of this process, 0 = A. Null where there is no drive.
Drive* drive(int index);

// A DOS path taken apart: its drive and its components from the root.
struct DosPath {
  int drive = -1;
  Components components;
};
// Parses a path against the current drive and directory. Malformed paths
// (empty, an embedded NUL, a bad drive letter, an overlong name) give
// error 3, an unknown drive 3 as well (15 is only for calls naming a drive).
Got<DosPath> parsePath(std::string_view path);

// The current drive and the current directory of each drive. The current
// directory of the current drive is the host working directory too, where
// the drive has a host path for it. Where that working directory was
// removed, the current directory names nothing until it is changed: every
// name relative to it is error 3 (parsePath).
int currentDriveIndex();
void setCurrentDrive(int index);
const Components& currentComponents(int drive);
void setCurrentDirectory(int drive, HostPlace place);

// ---- Critical errors -----------------------------------------------------

// A call of DOS function `function` on drive `index` (0 = A) failed: where
// the user may not read the drive's folder or image (or, for a call that
// changes the disk, not write it), a host note says so (host_notes.cpp).
void noteDrivePermissions(int index, uint8_t function);

// Where a critical error was met: a drive (0 = A) or a character device,
// by its name ("PRN"), as DOS's message names them.
struct Where {
  int drive = -1;
  std::string_view device;
  Where(int index) : drive(index) {}
  explicit Where(std::string_view name) : device(name) {}
};

// What the critical-error policy makes of a critical error that a call of
// DOS function `function` met: the error code the call gives, or kRetry to
// repeat it.
constexpr int kRetry = -1;
int criticalAction(uint8_t function, Where where, const Outcome& outcome);

// Runs a drive step under the critical-error policy; the DOS error code.
template <class Op>
uint16_t settle(uint8_t function, Where where, Op&& op) {
  for (;;) {
    Outcome o = op();
    if (!o.ok() && where.drive >= 0) noteDrivePermissions(where.drive, function);
    if (o.critical < 0) return o.error;
    int action = criticalAction(function, where, o);
    if (action != kRetry) return static_cast<uint16_t>(action);
  }
}

// The same for a step that gives a value (a Got): the value where the step
// worked, and the DOS error code.
template <class Op>
auto settleValue(uint8_t function, Where where, Op&& op) {
  Result<typename std::invoke_result_t<Op&>::Value> out;
  out.error = settle(function, where, [&] {
    auto got = op();
    if (got.ok()) out.value = std::move(got.value);
    return got.status;
  });
  return out;
}

// The inherited channel of critical-error codes (a program started by
// execute() under IgnoreAndNote) and the one handed to a child.
void setupCriticalChannel(const char* inherited);
// The environment entry that tells a child where to report, or empty.
std::string criticalChannelEntry(int fd);
inline constexpr const char* kCriticalChannelName = "DOSGUARD_CRITICAL_FD";
// Notes the critical-error codes a child reported through `fd`.
void takeChildCriticalErrors(int fd);

// The environment entry that starts a child where this program stands:
// its current drive and directory (DOS_CURRENT's form), and its name.
std::string currentPlaceEntry();
inline constexpr const char* kCurrentName = "DOSGUARD_CURRENT";

// What a program hands on to a program it starts reaches it as the host
// bytes it came from, also where code page 437 lacks some of their
// characters (a drive path with "Ł" in it). hostEntryOf gives the host form
// of an environment entry: the inherited entry's own bytes where `entry` is
// its code page 437 form. hostValueOf gives the host bytes of an inherited
// value (leading blanks left out) whose code page 437 form is `value`,
// where that form lost characters; nothing otherwise.
std::string hostEntryOf(std::string_view entry);
std::optional<std::string> hostValueOf(std::string_view value);

// The name of a file that createUnique tries (eight hexadecimal digits):
// unrelated from one try, one process and one moment to the next.
std::string uniqueName(uint32_t attempt);

// Closes every handle but the standard ones (a new start).
void resetHandles();
// Writes out what every open file holds back (before another program runs).
void flushAllFiles();

// ---- Host notes (host_notes.cpp) ----------------------------------------
//
// Where the variables are valid but DOS's own message would leave a Linux
// user guessing, one short note on standard error says what to set: only
// when standard error is a terminal, and at most one a run.

// A call named drive `index` (0 = A) by its letter or number.
void noteDriveNamed(int index);
// A path went from the root of the current drive while that is Z:, the
// host's root, because the run started in no mapped drive.
void notePathFromRootOfZ();
// The interpreter that COMSPEC names, as a program looked it up: nothing
// when COMSPEC is unset.
void noteInterpreterLookedUp(const std::optional<std::string>& comspec);
// The interpreter COMSPEC names could not be started: DOS error `error`.
void noteInterpreterFailed(std::string_view comspec, uint16_t error);

// ---- Directory search ----------------------------------------------------

// The 11-character template of a search name (blank-padded name and
// extension, * filled with ?), and whether a short name matches it.
std::string searchTemplate(std::string_view pattern);
bool matchesTemplate(std::string_view shortName, std::string_view templ);
bool hasWildcards(std::string_view name);

// ---- Devices -------------------------------------------------------------

// The DOS devices that every directory holds, whatever the drive: never
// files, never made on a disk, never listed.
enum class DeviceKind {
  Null,     // NUL: reads as empty, swallows what is written
  Console,  // CON: keys in, standard output out
  Absent,   // PRN, LPT1-LPT3, AUX, COM1-COM4: nothing attached
};
struct DeviceName {
  DeviceKind kind;
  std::string name;  // upper case, without extension or colon ("PRN")
};
// The device a name (one component) stands for: its part before the first
// dot, in any case, with or without a closing colon ("nul", "Con.txt",
// "PRN:"); nothing for any other name.
std::optional<DeviceName> deviceNamed(std::string_view name);
// Whether the last component of a path names a device.
inline bool namesDevice(const DosPath& path) {
  return !path.components.empty() && deviceNamed(path.components.back()).has_value();
}

}  // namespace dos::internal
