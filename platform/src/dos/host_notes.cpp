// Host notes: the few places where DOS's own message is right but leaves a
// Linux user guessing which variable to set. A drive letter that no
// DOS_DRIVE_<L> maps ("WRITE PROTECTED DISK OR NO DISK PRESENT IN DRIVE
// C:"), a start in no mapped drive (a program looking at "the root" looks at
// the host's /), a COMSPEC that cannot work ("Error 5 at pgm-ctr: 1").
// A drive folder, image or file that the user may not read or write
// ("does NOT contain the target files", "WRITE PROTECTED DISK", error 5).
// The note goes to standard error only when that is a terminal, so what a
// script captures is exactly what the program wrote; it is shown as the run
// ends, so that no screen the program draws covers it.
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdlib>
#include <string>

#include "dos/internal.h"
#include "host/host.h"
#include "platform/cp437.h"

extern char** environ;

namespace dos::internal {
namespace {

// One note a run: the first situation met is the one that explains the
// message the user is looking at.
bool noted() { return !host::notesShown() || host::noteTaken(); }

bool isSet(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

// A path that names its drive and starts at its root, or a host absolute
// path: the same interpreter wherever the program stands.
bool isFullPath(std::string_view path) {
  if (!path.empty() && path.front() == '/') return true;
  return path.size() >= 3 && path[1] == ':' && (path[2] == '\\' || path[2] == '/');
}

// "COMSPEC=/usr/bin/doscmd" for the doscmd installed beside this program,
// else words saying what to put there.
std::string interpreterAdvice() {
  char self[PATH_MAX];
  ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (length > 0) {
    std::string path(self, static_cast<size_t>(length));
    path = path.substr(0, path.rfind('/') + 1) + "doscmd";
    if (::access(path.c_str(), X_OK) == 0) return "set COMSPEC=" + path;
  }
  return "set COMSPEC to the full host path of doscmd";
}

std::string comspecText() {
  const char* value = std::getenv("COMSPEC");
  return std::string("COMSPEC=") + (value ? value : "");
}

// The name of a variable set in the environment that is `name` but for
// case ("DOS_DRIVE_c" for DOS_DRIVE_C), or "".
std::string setInOtherCase(const std::string& name) {
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text = *entry;
    if (text.size() <= name.size() || text[name.size()] != '=') continue;
    std::string_view other = text.substr(0, name.size());
    if (other != name && cp437::sameName(other, name)) return std::string(other);
  }
  return "";
}

// The DOS calls that change a disk: make or remove a directory, create,
// write, delete, set attributes, rename, set a date, create a unique or a
// new file, extended open.
bool changesDisk(uint8_t function) {
  switch (function) {
    case 0x39:
    case 0x3A:
    case 0x3C:
    case 0x40:
    case 0x41:
    case 0x43:
    case 0x56:
    case 0x57:
    case 0x5A:
    case 0x5B:
    case 0x6C: return true;
    default: return false;
  }
}

std::string ownerAdvice(const struct stat& st) { return st.st_uid == ::geteuid() ? "" : ", and you are not its owner"; }

}  // namespace

void noteDrivePermissions(int index, uint8_t function) {
  if (noted() || index < 0 || index >= 25) return;
  char letter = static_cast<char>('A' + index);
  std::string variable = std::string("DOS_DRIVE_") + letter;
  const char* source = std::getenv(variable.c_str());
  struct stat st {};
  if (source == nullptr || *source == '\0' || ::stat(source, &st) != 0) return;
  bool folder = S_ISDIR(st.st_mode);
  std::string what = (folder ? "the folder " : "the image ") + std::string(source) + " (" + variable + ")";
  std::string drive = std::string(1, letter) + ":";
  if (::access(source, folder ? R_OK | X_OK : R_OK) != 0) {
    host::note("you may not read " + what + ": it lacks " + (folder ? "read and search" : "read") +
               " permission for you" + ownerAdvice(st) + ", so drive " + drive + " shows nothing of it");
  } else if (changesDisk(function) && ::access(source, W_OK) != 0) {
    host::note("you may not write " + what + ": it lacks write permission for you" + ownerAdvice(st) +
               ", so nothing on drive " + drive + " can be made or changed");
  }
}

void noteFilePermission(const std::string& hostPath, int error, bool writing) {
  if (noted() || (error != EACCES && error != EPERM)) return;
  struct stat st {};
  if (::lstat(hostPath.c_str(), &st) != 0) return;
  std::string kind = S_ISDIR(st.st_mode) ? "the folder " : "the file ";
  if (!writing || ::access(hostPath.c_str(), R_OK) != 0) {
    if (::access(hostPath.c_str(), R_OK) != 0)
      host::note("you may not read " + kind + hostPath + ": it lacks read permission for you" + ownerAdvice(st));
  } else if (st.st_uid != ::geteuid()) {
    host::note("you may not change " + kind + hostPath + " or its attributes: you are not its owner");
  } else if (::access(hostPath.c_str(), W_OK) != 0) {
    host::note("you may not write " + kind + hostPath + ": it lacks write permission for you");
  }
}

void noteDriveNamed(int index) {
  if (noted() || index < 0 || index >= 25) return;
  char letter = static_cast<char>('A' + index);
  std::string variable = std::string("DOS_DRIVE_") + letter;
  if (isSet(variable.c_str())) return;
  std::string drive = std::string(1, letter) + ":";
  std::string what =
      index < 2 ? "drive " + drive + " is a floppy drive with no disk in it" : "there is no drive " + drive;
  std::string misspelled = setInOtherCase(variable);
  if (!misspelled.empty()) what += " (" + misspelled + " is set, but the name is " + variable + ")";
  host::note("no " + variable + " is set, so " + what + " (set " + variable +
             " to the host directory or disk image that holds the drive)");
}

void notePathFromRootOfZ() {
  if (noted() || isSet("DOS_CURRENT")) return;
  char* cwd = ::getcwd(nullptr, 0);
  std::string here = cwd ? cwd : "the working directory";
  std::free(cwd);
  host::note(here +
             " is in no DOS_DRIVE_<L> directory, so the current drive is Z:, whose root Z:\\ is the host's / "
             "(start in a drive's directory, or set DOS_CURRENT)");
}

void noteInterpreterLookedUp(const std::optional<std::string>& comspec) {
  if (noted()) return;
  if (!comspec) {
    host::note("COMSPEC is not set, so there is no command interpreter to run (" + interpreterAdvice() + ")");
  } else if (!isFullPath(*comspec)) {
    host::note(comspecText() + " is not a full path, so it is looked for in the current directory only (" +
               interpreterAdvice() + ")");
  }
}

void noteInterpreterFailed(std::string_view comspec, uint16_t error) {
  if (noted() || !isFullPath(comspec)) return;
  std::string why = error == kFileNotFound   ? "names no file"
                    : error == kPathNotFound ? "names a directory that does not exist"
                                             : "is not a program this host can run";
  host::note(comspecText() + " " + why + " (" + interpreterAdvice() + ")");
}

}  // namespace dos::internal
