// DOS services (interrupt 21h) for programs that run on a Linux host.
//
// Every operation speaks DOS: paths are code page 437 byte strings with drive
// letters and backslashes, failures are DOS error codes, dates and times are
// packed the DOS way and attributes are the DOS attribute byte. How drives,
// paths, attributes and errors map onto the host is fixed in one place, the
// drive layer behind these calls; programs never see a host path or errno.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dos {

using Handle = uint16_t;

// Standard handles, open in every program.
inline constexpr Handle kStdin = 0;
inline constexpr Handle kStdout = 1;
inline constexpr Handle kStderr = 2;

// DOS error codes (AX after a call that set the carry flag).
enum : uint16_t {
  kOk = 0,
  kInvalidFunction = 1,
  kFileNotFound = 2,
  kPathNotFound = 3,
  kTooManyOpenFiles = 4,
  kAccessDenied = 5,
  kInvalidHandle = 6,
  kNotEnoughMemory = 8,
  kBadFormat = 11,
  kInvalidAccess = 12,
  kInvalidDrive = 15,
  kCurrentDirectory = 16,
  kNotSameDevice = 17,
  kNoMoreFiles = 18,
  // 19 + a critical-error code: the error of a call that met that critical
  // error and did not ask (19 write-protected, 21 not ready, 29 write fault).
  kCriticalErrorBase = 19,
  kFileExists = 80,
  kFailedOnCritical = 83,  // the user answered Fail to DOS's question
};

// Critical-error codes (what INT 24h is told in the low byte of DI).
enum : uint8_t {
  kCritWriteProtect = 0,
  kCritUnknownUnit = 1,
  kCritNotReady = 2,
  kCritUnknownCommand = 3,
  kCritCrc = 4,
  kCritSeek = 6,
  kCritUnknownMedia = 7,
  kCritSectorNotFound = 8,
  kCritPaperOut = 9,
  kCritWriteFault = 10,
  kCritReadFault = 11,
  kCritGeneralFailure = 12,
};

// What happens when a call meets a critical error (no disk, write-protected
// disk, host I/O fault). Each program picks one at start.
enum class CriticalPolicy {
  // Fail the call: DOS functions 39h and above return error 150 + the
  // critical-error code (150 write-protected, 152 not ready); functions
  // below 39h (only free space, 36h, touches a disk) return FFFFh.
  FailCall,
  // Ignore the error and note its code (takeNotedCriticalError): the call
  // fails with DOS's extended error 19 + the code. Programs started through
  // execute() while this policy is in force inherit it, and the codes they
  // meet are noted in this process too.
  IgnoreAndNote,
  // DOS's own handling: the message naming the drive and "Abort, Retry,
  // Fail?" on the console. Abort ends the program, Retry repeats the call,
  // Fail fails it with kFailedOnCritical.
  AskUser,
};
void setCriticalPolicy(CriticalPolicy policy);
// The policy in force. After start() it is AskUser, or IgnoreAndNote in a
// program started by execute() under IgnoreAndNote: the critical errors
// it meets are then its caller's to report.
CriticalPolicy criticalPolicy();
// The first critical-error code noted under IgnoreAndNote since the last
// call, by this process or a program it started.
std::optional<uint8_t> takeNotedCriticalError();
// DOS's message for a critical error that a step reading or writing drive
// `drive` (its letter) met: "Not ready error reading drive A". Codes above
// 12 read as general failure.
std::string criticalErrorMessage(uint8_t code, bool writing, char drive);
// The same for a character device (`device` as deviceName gives it): "Not
// ready error writing device PRN".
std::string criticalErrorMessage(uint8_t code, bool writing, std::string_view device);

// The result of a call that gives a value: error 0 means the call worked.
template <class T>
struct Result {
  T value{};
  uint16_t error = kOk;
  bool ok() const { return error == kOk; }
};

// ---- Start and end -----------------------------------------------------

// The two Linux options that every program of the suite answers before its
// DOS run starts: `--help` or `--version` as the only argument prints
// `usage` (whole lines, each ending in a line feed) or "NAME VERSION" (the
// suite's version) on standard output and ends the process with 0, or with
// 1 when standard output cannot take it. Any other command line returns at
// once and stays the program's own.
void answerLinuxOptions(int argc, char** argv, std::string_view name, std::string_view usage);

// Sets up the DOS machine of this process: drives from DOS_DRIVE_<L>, the
// current drive and directory from the host working directory, the command
// tail and environment converted to code page 437, the console. Call it
// first in main().
void start(int argc, char** argv);

// The command tail as DOS hands it over: the arguments joined by single
// blanks with one blank in front, cut to 127 bytes (empty without arguments).
const std::string& commandTail();

// The words of a command tail: the runs of characters other than blank and
// tab, up to a carriage return or NUL, which ends a tail as DOS hands it over.
std::vector<std::string> commandWords(std::string_view tail);

// The environment, "NAME=value" entries in code page 437, host order.
const std::vector<std::string>& environment();
// The value of the first entry whose name is exactly `name`.
std::optional<std::string> environmentValue(std::string_view name);

// 4Ch: flush the console, put the terminal back, end with the exit code.
[[noreturn]] void exit(uint8_t code);

// The run-time error report of a program that stops on an unexpected
// failure: the line "Runtime error NNN at SSSS:OOOO." on standard output,
// then exit with the error number as the exit code. The number is a DOS
// error code, or one of the run-time errors that DOS has no code for:
inline constexpr uint16_t kRuntimeReadError = 100;   // a read gave fewer bytes than the data must hold
inline constexpr uint16_t kRuntimeWriteError = 101;  // a write was cut short: the disk is full
[[noreturn]] void runtimeError(uint16_t number, uint16_t segment, uint16_t offset);

// 30h: the DOS version this machine answers (3.30).
uint8_t versionMajor();
uint8_t versionMinor();

// ---- Files -------------------------------------------------------------

enum : uint8_t { kAccessRead = 0, kAccessWrite = 1, kAccessReadWrite = 2 };
enum class SeekFrom : uint8_t { Start = 0, Current = 1, End = 2 };

struct FileDateTime {
  uint16_t time = 0;  // bits 15-11 hours, 10-5 minutes, 4-0 seconds / 2
  uint16_t date = 0;  // bits 15-9 year - 1980, 8-5 month, 4-0 day
};

Result<Handle> open(std::string_view path, uint8_t access);  // 3Dh
// 3Ch: makes the file, or cuts an existing one to nothing. DOS has no links:
// a host link at the name (a symbolic link, or a name that shares its
// file's data with another) is replaced by a file of its own, and what it
// led to stays as it was.
Result<Handle> create(std::string_view path, uint8_t attribute);
// 5Ah: makes a new file, with attribute `attribute`, in the directory
// `directory` names ("C:\\", "\\DATA\\", "" for the current one) under a
// name that no entry there has: eight hexadecimal digits drawn from the
// clock and the process, without extension. Of runs at the same time, each
// gets a name of its own. Gives the handle and the file's path (the
// directory as given, then the name).
struct UniqueFile {
  Handle handle = 0;
  std::string path;
};
Result<UniqueFile> createUnique(std::string_view directory, uint8_t attribute);
// 3Fh: the count read; fewer than asked only at the end of the file.
Result<uint32_t> read(Handle handle, void* buffer, uint32_t count);
// 40h: the count written; fewer than asked means the disk is full.
Result<uint32_t> write(Handle handle, const void* data, uint32_t count);
// 3Eh: 0 or a DOS error code. DOS's close has no code for a full disk, so
// when data held back for the file found the disk full, the close gives
// kRuntimeWriteError (101) instead: the write cut short is what the caller
// has to hear of. con::flush reports a full disk the same way.
uint16_t close(Handle handle);
// 68h: writes out what is held back for the file and has the host put the
// file's data on its disk (fsync), so that a step after it can count on
// them; 0 or an error code, a full disk met then as 101, as at the close.
uint16_t commit(Handle handle);
// 42h: the new position (0 from the end gives the size).
Result<int64_t> seek(Handle handle, int64_t offset, SeekFrom from);
Result<FileDateTime> getFileDateTime(Handle handle);          // 5700h
uint16_t setFileDateTime(Handle handle, FileDateTime stamp);  // 5701h

// ---- Names and directories ---------------------------------------------

enum : uint8_t {
  kAttrReadOnly = 0x01,
  kAttrHidden = 0x02,
  kAttrSystem = 0x04,
  kAttrVolume = 0x08,
  kAttrDirectory = 0x10,
  kAttrArchive = 0x20,
};

Result<uint8_t> getAttributes(std::string_view path);              // 4300h
uint16_t setAttributes(std::string_view path, uint8_t attribute);  // 4301h
uint16_t remove(std::string_view path);                            // 41h
uint16_t rename(std::string_view from, std::string_view to);       // 56h: error 5 if `to` exists
// Puts the file `from` in the place of `to` in one step (the host's
// rename), after flushing it to the disk, so that `to` is always either the
// old file or the new one. A read-only `to` is refused with error 5, as DOS
// refuses to create over it; a write-protected disk gives the critical error.
uint16_t replace(std::string_view from, std::string_view to);
uint16_t makeDirectory(std::string_view path);    // 39h
uint16_t removeDirectory(std::string_view path);  // 3Ah
uint16_t changeDirectory(std::string_view path);  // 3Bh

// 60h: the full form of a path: its drive, the root, every directory, "."
// and ".." worked out, 8.3 names in upper case ("c:dos\..\x" gives
// "C:\X"). Only the text is looked at, not the disk: error 3 for a
// malformed path or an unknown drive.
Result<std::string> trueName(std::string_view path);

// The DOS device that a path's last name stands for in every directory
// (NUL, CON, PRN, LPT1-LPT3, AUX, COM1-COM4; in any case, with or without
// an extension or a closing colon), by its name in upper case; nothing for
// the name of a file. Only the text is looked at. Opening or creating such
// a name opens the device; it is never made on a drive, and no search finds it.
std::optional<std::string> deviceName(std::string_view path);

uint8_t currentDrive();  // 19h: 0 = A
// 47h: the current directory of a drive (0 = default, 1 = A) without drive
// or leading backslash; the empty text at the root.
Result<std::string> currentDirectory(uint8_t drive);

#pragma pack(push, 1)
// The 43-byte result of a directory search, as DOS leaves it in the DTA.
struct FindData {
  uint8_t reserved[21];
  uint8_t attribute;
  uint16_t time;
  uint16_t date;
  uint32_t size;  // 4 GiB and more reads as FFFFFFFFh
  char name[13];  // 8.3 form, upper case, NUL-terminated
};
#pragma pack(pop)
static_assert(sizeof(FindData) == 43);

// One directory search (1Ah, 4Eh, 4Fh). `data` holds the current match;
// `longName` its full host name in code page 437 when that is not 8.3.
struct Search {
  FindData data{};
  std::string longName;
  struct State;
  std::shared_ptr<State> state;  // the matches still to come
};
// 4Eh: error 2 (no match), 3 (no such directory) or 18 (no more files).
// Wildcards * and ? in the last component match the 8.3 form. Hidden,
// system and directory entries are found only when the mask asks for them.
uint16_t findFirst(std::string_view pattern, uint8_t attributeMask, Search& search);
uint16_t findNext(Search& search);  // 4Fh: 18 at the end

// ---- Disk, clock, programs ----------------------------------------------

struct FreeSpace {
  uint16_t sectorsPerCluster = 0;  // FFFFh: invalid drive
  uint16_t freeClusters = 0;
  uint16_t bytesPerSector = 0;
  uint16_t totalClusters = 0;
};
FreeSpace getFreeSpace(uint8_t drive);  // 36h: 0 = default, 1 = A

struct Time {
  uint8_t hour = 0, minute = 0, second = 0, hundredths = 0;
};
Time getTime();  // 2Ch

// The number of this run among the programs running on the host (its
// process ID): what tells apart two runs started within one clock tick.
uint32_t processNumber();

// The BIOS tick count at 0040:006Ch: about 18.2065 ticks a second since
// midnight, from the host's monotonic clock.
uint32_t biosTicks();

// The command interpreter that COMSPEC names, as a program that starts one
// looks it up: the value without its leading blanks (empty when COMSPEC is
// empty), nothing when COMSPEC is not set.
std::optional<std::string> commandInterpreter();

// 4B00h: run the host executable that the DOS path names and wait for it.
// The tail (without count byte and closing CR) is split at blanks into the
// program's arguments; no host shell sees it. Errors: 2, 3, 5, 8, 11.
uint16_t execute(std::string_view programPath, std::string_view commandTail,
                 const std::vector<std::string>& environment);

}  // namespace dos
