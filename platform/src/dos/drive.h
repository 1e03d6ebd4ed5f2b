// The drive interface: the layer behind the DOS services. Every drive,
// whatever backs it, answers the same calls in DOS terms: paths come as components below the
// drive's root (code page 437, already freed of ".", ".." and separators),
// failures as DOS error codes or critical-error codes. The DOS calls above
// it keep the handle table, the current directories and the critical-error
// policy; nothing above this layer sees a host path or errno.
//
// A new kind of drive implements Drive and File below in a file of its own
// next to directory_drive.cpp, includes only this header, and gets its
// place in setUpDrives() in machine.cpp.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/host.h"
#include "platform/dos.h"

namespace dos::internal {

// How a drive call ended: a DOS error code (0: it worked), or a critical
// error, which the critical-error policy turns into the call's result.
// (The critical-error code comes first: returned in one register, no
// padding lies between the fields that ok() reads, which keeps memory
// checkers from taking a test of that register for a use of padding.)
struct Outcome {
  int critical = -1;  // critical-error code, -1 for none
  uint16_t error = kOk;
  bool writing = false;  // whether the failed step was writing

  bool ok() const { return error == kOk && critical < 0; }
  static Outcome fail(uint16_t error) { return {-1, error, false}; }
  static Outcome crit(uint8_t code, bool writing) { return {code, kOk, writing}; }
};

// A value or the outcome that stopped it.
template <class T>
struct Got {
  using Value = T;
  T value{};
  Outcome status;
  bool ok() const { return status.ok(); }
  Got() = default;
  Got(T v) : value(std::move(v)) {}
  Got(Outcome o) : status(o) {}
};

// A host call on the file or folder `hostPath` of a drive failed with
// `error` (errno): where a permission that the user lacks is the cause, a
// host note names it (host_notes.cpp).
void noteFilePermission(const std::string& hostPath, int error, bool writing);

// The host error of a failed system call as DOS sees it, by the host room's
// one table. `lastComponent` tells whether ENOENT concerns the name itself
// (2) or a directory on the way (3).
inline Outcome fromErrno(int error, bool writing, bool lastComponent = true) {
  host::DosFailure failure = host::dosFailure(error, writing, lastComponent);
  return {failure.critical, failure.error, failure.writing};
}

// A path below a drive's root, each component a DOS name in code page 437.
using Components = std::vector<std::string>;

// An open file of a drive.
class File {
 public:
  virtual ~File() = default;
  virtual Got<uint32_t> read(void* buffer, uint32_t count) = 0;
  // A count of 0 cuts the file at the current position, as DOS does.
  virtual Got<uint32_t> write(const void* data, uint32_t count) = 0;
  virtual Got<int64_t> seek(int64_t offset, SeekFrom from) = 0;
  virtual Got<FileDateTime> dateTime() = 0;
  virtual Outcome setDateTime(FileDateTime stamp) = 0;
  // Which file on the drive this is (two handles on one file give the same
  // value), 0 for a device; and forgetting what was read ahead and writing
  // out what was held back, before and after another handle uses the file.
  virtual uint64_t identity() const { return 0; }
  virtual void forget() {}
  // Writes out what was held back, as DOS does when a handle is closed; a
  // failure of data already reported written shows here.
  virtual Outcome finish() { return {}; }
  // The same while the handle stays open, and the data then on the disk
  // itself where the drive can see to it.
  virtual Outcome sync() { return finish(); }
};

// One entry of a directory as a search reports it.
struct Entry {
  std::string shortName;  // the 8.3 form, upper case ("." and ".." as they are)
  std::string longName;   // the full name in code page 437 when the short name is not its 8.3 form, else empty
  uint8_t attribute = 0;
  FileDateTime stamp;
  uint64_t size = 0;
};

// Where a path leads on the host, for the calls that hand it to the host
// itself (running a program, the process's working directory).
struct HostPlace {
  std::string path;       // absolute host path, links inside the drive resolved; empty on a disk image
  Components components;  // the same below the drive's root, as DOS names
  bool isDirectory = false;
};

// What a create does with an entry already at its name: cut the file to
// nothing (3Ch), or fail with error 80 without touching it (5Ah, 5Bh). The
// second is one step on the disk, so that of runs at the same time only
// one makes a given name.
enum class Existing { Truncate, Fail };

class Drive {
 public:
  virtual ~Drive() = default;

  virtual Got<std::unique_ptr<File>> open(const Components& path, uint8_t access) = 0;
  virtual Got<std::unique_ptr<File>> create(const Components& path, uint8_t attribute, Existing existing) = 0;
  virtual Got<uint8_t> getAttributes(const Components& path) = 0;
  virtual Outcome setAttributes(const Components& path, uint8_t attribute) = 0;
  virtual Outcome remove(const Components& path) = 0;
  // `replace` puts `from` over an existing `to` (flushed first); otherwise an
  // existing `to` is error 5.
  virtual Outcome rename(const Components& from, const Components& to, bool replace) = 0;
  virtual Outcome makeDirectory(const Components& path) = 0;
  virtual Outcome removeDirectory(const Components& path) = 0;
  // The entries of a directory, "." and ".." first below the root.
  virtual Got<std::vector<Entry>> list(const Components& directory) = 0;
  // The same, of only the entries that `wanted` picks by their names: a
  // search for one name needs the attribute, date and size of that name
  // only. `wanted` sees an entry's short name and its long name (empty
  // where it has none, as in Entry). By default every entry is listed and
  // those not picked are dropped.
  using NamePick = std::function<bool(std::string_view shortName, std::string_view longName)>;
  virtual Got<std::vector<Entry>> listMatching(const Components& directory, const NamePick& wanted) {
    auto listed = list(directory);
    if (listed.ok()) std::erase_if(listed.value, [&](const Entry& e) { return !wanted(e.shortName, e.longName); });
    return listed;
  }
  // What a search for `shortName` (an 8.3 name in upper case, no
  // wildcards) in `directory` finds first, where the drive can tell
  // without reading the whole directory: `told`, and the entry, or no
  // entry where no name there is that name. Not told where the drive
  // cannot tell (the search then lists the directory), nor on any failure.
  struct FirstMatch {
    bool told = false;
    std::optional<Entry> entry;
  };
  virtual FirstMatch firstNamed(const Components& /*directory*/, const std::string& /*shortName*/) { return {}; }
  // The directory a path names, in the form the current directory keeps.
  virtual Got<HostPlace> locate(const Components& path) = 0;
  virtual Got<FreeSpace> freeSpace() = 0;
  // The host directory that is the drive's root, links resolved; empty for
  // a drive that has none.
  virtual std::string hostRoot() const { return {}; }
  // The volume label of the root, when the disk has one.
  virtual std::optional<std::string> volumeLabel() { return std::nullopt; }

  // What a drive kept in a disk image needs beyond the calls above (the
  // other drives do nothing): writing out what it holds back (its FAT),
  // and letting go of the image while a child program works on it, then
  // taking it back and reading afresh what the child may have changed.
  virtual Outcome flush() { return {}; }
  virtual void releaseForChild() {}
  virtual void retakeAfterChild() {}
};

// A drive backed by a host directory (directory_drive.cpp). `root` is the
// host path of its root.
struct DirectoryOptions {
  bool readOnly = false;
  std::optional<uint64_t> freeBytes;  // free=N
};
std::unique_ptr<Drive> makeDirectoryDrive(const std::string& root, DirectoryOptions options);
// A floppy drive with no disk in it: every call is "drive not ready".
std::unique_ptr<Drive> makeEmptyDrive();
// A drive whose image holds no usable FAT volume: every call is "unknown media".
std::unique_ptr<Drive> makeUnknownMediaDrive();

// ---- Pure helpers of names, dates and free space --------------------------

// The 8.3 form of a name in upper case ("readme.txt" gives "README.TXT",
// "FOO." gives "FOO"), or nothing when the name does not fit 8.3.
std::optional<std::string> shortForm(std::string_view name);
// Short names for a directory's names, in the same order: the 8.3 form
// where a name has one that no name before it took, else a generated alias
// (LONGFI~1.TXT) that no other name of the directory has.
std::vector<std::string> shortNames(const std::vector<std::string>& names);
// Whether a DOS name may be given to a new file or directory.
bool validNewName(std::string_view name);
// The upper-case DOS form of a name, by DOS's table (cp437::dosUpper): the
// form a new file or directory is made with, on every kind of drive.
std::string upperName(std::string_view name);
// Host time (seconds since the epoch) to DOS's packed form in local time,
// clamped to 1980-01-01 00:00:00 .. 2107-12-31 23:59:58, and back.
FileDateTime packTime(int64_t seconds);
int64_t unpackTime(FileDateTime stamp);
// Free and total bytes in DOS form.
FreeSpace dosFreeSpace(uint64_t freeBytes, uint64_t totalBytes);

}  // namespace dos::internal
