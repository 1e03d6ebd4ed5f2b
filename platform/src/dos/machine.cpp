// The DOS machine of one process: its drives, current drive and
// directories, command tail and environment, the clock, start and end.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "console/internal.h"
#include "dos/internal.h"
#include "fat/disk_format.h"
#include "fat/image_drive.h"
#include "host/host.h"
#include "platform/console.h"
#include "platform/cp437.h"

extern char** environ;

namespace dos {
namespace internal {
namespace {

constexpr int kDrives = 26;
constexpr int kDriveZ = 25;
// The longest path a call accepts, as the host's PATH_MAX.
constexpr size_t kMostPath = 4095;
// The longest single name, as the host's NAME_MAX.
constexpr size_t kMostName = 255;

struct Machine {
  std::array<std::unique_ptr<Drive>, kDrives> drives;
  std::array<Components, kDrives> current;
  // A drive whose current directory names nothing: the host working
  // directory in it was removed. Names relative to it fail with error 3.
  std::array<bool, kDrives> removed{};
  // Where the removed working directory stood is unknown: every name that
  // does not name its drive fails.
  bool nowhere = false;
  int currentDrive = kDriveZ;
  std::string tail;
  std::vector<std::string> environment;
  std::vector<std::string> hostEnvironment;  // the same entries as the host gave them
};

Machine& machine() {
  static Machine m;
  return m;
}

using host::warn;

// Why a DOS_DRIVE_<L> directory cannot be used, in the words of a warning.
std::string hostReason(int error) {
  if (error == ENOENT) return "no such directory";
  std::string reason = std::strerror(error);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return reason;
}

// Reads a whole decimal number; false for anything else.
bool number(std::string_view text, uint64_t& out) {
  if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string_view::npos) return false;
  out = std::strtoull(std::string(text).c_str(), nullptr, 10);
  return true;
}

// DOS_DRIVE_<L>_OPTIONS: `ro` and `free=N` for every drive, `partition=N`,
// `offset=N` and `format=NAME` for disk images. `unusable` says why a value
// of these cannot place a volume or name its format: the image is then no
// drive to write on at all, never the volume the image holds by default.
struct DriveOptions {
  ImageOptions image;
  bool placed = false;     // partition= or offset= given
  bool formatted = false;  // format= given
  std::string unusable;
};

DriveOptions parseOptions(char letter, const char* text) {
  DriveOptions options;
  if (!text) return options;
  std::string variable = std::string("DOS_DRIVE_") + letter + "_OPTIONS";
  auto refuse = [&](std::string why) {
    if (options.unusable.empty()) options.unusable = std::move(why);
  };
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view option = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    while (!option.empty() && option.front() == ' ') option.remove_prefix(1);
    while (!option.empty() && option.back() == ' ') option.remove_suffix(1);
    if (option.empty()) continue;
    if (option == "ro") {
      options.image.readOnly = true;
      continue;
    }
    size_t equals = option.find('=');
    std::string_view key = option.substr(0, equals);
    std::string shown(option);
    uint64_t n = 0;
    bool whole = equals != std::string_view::npos && number(option.substr(equals + 1), n);
    if (whole && key == "free") {
      options.image.freeBytes = n;
      continue;
    }
    if (key == "partition" || key == "offset") {
      options.placed = true;
      if (!whole) {
        refuse(shown + " is not a whole number");
        continue;
      }
      if (key == "partition") {
        if (n == 0) {
          refuse(shown + ": partitions are numbered from 1");
        } else if (n > 0x7FFFFFFF) {
          refuse(shown + ": there is no partition " + std::to_string(n));
        } else if (options.image.partition && *options.image.partition != static_cast<int>(n)) {
          refuse("partition= given twice");
        } else {
          options.image.partition = static_cast<int>(n);
        }
      } else if (n % 512 != 0) {
        refuse(shown + " is not a multiple of the sector size (512)");
      } else if (options.image.offset && *options.image.offset != n) {
        refuse("offset= given twice");
      } else {
        options.image.offset = n;
      }
      continue;
    }
    if (key == "format" && equals != std::string_view::npos) {
      options.formatted = true;
      if (auto format = fat::formatByName(option.substr(equals + 1))) {
        options.image.format = *format;
      } else {
        refuse(shown + " is not one of raw, qcow2, vdi, vmdk, vpc, vhdx");
      }
      continue;
    }
    warn(variable + ": unknown option '" + shown + "' ignored");
  }
  if (options.image.partition && options.image.offset) refuse("partition= and offset= both given");
  return options;
}

// A drive for DOS_DRIVE_<L>: a host directory, or the FAT volume of a disk
// image (a regular file or a block device).
std::unique_ptr<Drive> makeDrive(char letter, const char* root) {
  std::string name = std::string("DOS_DRIVE_") + letter;
  DriveOptions options = parseOptions(letter, std::getenv((name + "_OPTIONS").c_str()));
  struct stat st {};
  bool exists = ::stat(root, &st) == 0;
  if (exists && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) {
    if (!options.unusable.empty()) {
      warn(name + "_OPTIONS: " + options.unusable + " (drive " + letter + ": is unknown media)");
      return makeUnknownMediaDrive();
    }
    return makeImageDrive(root, options.image, name);
  }
  if (options.placed && exists) warn(name + "_OPTIONS: partition= and offset= apply to disk images only, ignored");
  if (options.formatted && exists) warn(name + "_OPTIONS: format= applies to disk images only, ignored");
  auto drive = makeDirectoryDrive(root, {options.image.readOnly, options.image.freeBytes});
  if (!drive) {
    warn(name + ": " + root + ": " + hostReason(errno) + " (drive " + letter + ": has no disk)");
    drive = makeEmptyDrive();
  }
  return drive;
}

void setUpDrives(Machine& m) {
  for (int i = 0; i < kDrives; ++i) {
    m.drives[i].reset();
    m.current[i].clear();
  }
  for (int i = 0; i < kDriveZ; ++i) {
    char letter = static_cast<char>('A' + i);
    const char* root = std::getenv((std::string("DOS_DRIVE_") + letter).c_str());
    if (root && *root) {
      m.drives[i] = makeDrive(letter, root);
    } else if (i < 2) {
      m.drives[i] = makeEmptyDrive();
    }
  }
  m.drives[kDriveZ] = makeDirectoryDrive("/", {});
}

// Where a working directory that getcwd cannot name (it was removed) stood,
// from the kernel's link for it ("/home/u/old (deleted)"); empty when that
// cannot be told.
std::string removedWorkingDirectory() {
  char link[4096];
  ssize_t length = ::readlink("/proc/self/cwd", link, sizeof link);
  if (length <= 0 || static_cast<size_t>(length) >= sizeof link || link[0] != '/') return {};
  std::string here(link, static_cast<size_t>(length));
  constexpr std::string_view kDeleted = " (deleted)";
  if (here.size() > kDeleted.size() && here.compare(here.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
    here.resize(here.size() - kDeleted.size());
  }
  return here;
}

// The current drive is the one whose root holds the working directory most
// closely; its current directory is the rest of the working directory. A
// working directory that was removed is never replaced by another place:
// the current directory of its drive then names nothing.
void setUpCurrentDirectory(Machine& m) {
  m.currentDrive = kDriveZ;
  m.removed.fill(false);
  m.nowhere = false;
  std::string here;
  bool removed = false;
  if (char* cwd = ::getcwd(nullptr, 0)) {
    here = cwd;
    std::free(cwd);
  } else {
    removed = true;
    here = removedWorkingDirectory();
    if (here.empty()) {
      m.removed[kDriveZ] = true;
      m.nowhere = true;
      return;
    }
  }
  // Z: holds every directory; a mapped drive holding it as well wins, the
  // deepest root first.
  long best = -1;
  std::string_view below = here;
  for (int i = 0; i < kDrives; ++i) {
    if (!m.drives[i]) continue;
    std::string root = m.drives[i]->hostRoot();
    if (root.empty()) continue;
    std::string_view prefix = root == "/" ? std::string_view() : std::string_view(root);
    bool holds =
        here.compare(0, prefix.size(), prefix) == 0 && (here.size() == prefix.size() || here[prefix.size()] == '/');
    if (holds && static_cast<long>(prefix.size()) > best) {
      best = static_cast<long>(prefix.size());
      m.currentDrive = i;
      below = std::string_view(here).substr(prefix.size());
    }
  }
  Components components;
  for (size_t start = 0; start < below.size();) {
    size_t slash = below.find('/', start);
    if (slash == std::string_view::npos) slash = below.size();
    if (slash > start) components.push_back(cp437::fromHost(below.substr(start, slash - start)));
    start = slash + 1;
  }
  m.current[m.currentDrive] = std::move(components);
  m.removed[m.currentDrive] = removed;
}

// Whether a DOS_DRIVE_<L> maps the drive (Z: is always there).
bool mapped(int drive) {
  if (drive == kDriveZ) return true;
  const char* value = std::getenv((std::string("DOS_DRIVE_") + static_cast<char>('A' + drive)).c_str());
  return value && *value;
}

// Starts on the drive and directory that `value` names ("C:", "C:\\DOS"):
// the parent's place for a child, else DOS_CURRENT. A mapped drive becomes
// current whatever its state: a drive that cannot be read then fails its
// calls with its own critical error, as DOS does on an unreadable disk,
// and a run never goes on in another place than the one the user named.
// A directory that is not there leaves the drive's root current, with a
// warning unless `quiet`. False when the value names no mapped drive.
bool startAt(Machine& m, const std::string& value, const std::string& shown, bool quiet) {
  if (value.size() < 2 || value[1] != ':') return false;
  auto parsed = parsePath(value);
  if (!parsed.ok() || !mapped(parsed.value.drive)) return false;
  int index = parsed.value.drive;
  Drive& d = *m.drives[index];
  m.currentDrive = index;
  m.nowhere = false;
  // The root of a drive without a host directory (a disk image) is current
  // without asking the drive, which opens an image at its first use only.
  if (parsed.value.components.empty() && d.hostRoot().empty()) {
    m.current[index].clear();
    m.removed[index] = false;
    return true;
  }
  auto place = d.locate(parsed.value.components);
  if (place.ok() && place.value.isDirectory) {
    setCurrentDirectory(index, std::move(place.value));
    return true;
  }
  auto root = d.locate({});
  if (root.ok()) {
    setCurrentDirectory(index, std::move(root.value));
  } else {
    m.current[index].clear();
    m.removed[index] = false;
  }
  // A drive without a usable disk was warned about when it was made.
  if (quiet || parsed.value.components.empty() || !root.ok()) return true;
  char letter = static_cast<char>('A' + index);
  std::string why = place.status.critical >= 0 ? criticalErrorMessage(static_cast<uint8_t>(place.status.critical),
                                                                      place.status.writing, letter)
                                               : std::string(place.ok() ? "not a directory" : "no such directory");
  warn("DOS_CURRENT: " + shown + ": " + why + "; the root of " + letter + ": is the current directory");
  return true;
}

void setUpStartingPlace(Machine& m) {
  if (const char* inherited = std::getenv(kCurrentName);
      inherited && startAt(m, cp437::fromHost(inherited), inherited, true))
    return;
  const char* wanted = std::getenv("DOS_CURRENT");
  if (!wanted || !*wanted) return;
  if (startAt(m, cp437::fromHost(wanted), wanted, false)) return;
  // A letter that nothing maps, or no drive at all.
  char letter = cp437::upper(wanted[0]);
  bool named = wanted[1] == ':' && letter >= 'A' && letter <= 'Y';
  warn(std::string("DOS_CURRENT: ") + wanted + ": " +
       (named ? std::string("no DOS_DRIVE_") + letter + " is set, ignored" : std::string("names no drive, ignored")));
}

}  // namespace

std::string currentPlaceEntry() {
  const Machine& m = machine();
  std::string place = std::string(1, static_cast<char>('A' + m.currentDrive)) + ":";
  for (const auto& name : m.current[m.currentDrive]) place += "\\" + name;
  if (m.current[m.currentDrive].empty()) place += "\\";
  return std::string(kCurrentName) + "=" + cp437::toHostName(place);
}

Drive* drive(int index) { return index >= 0 && index < kDrives ? machine().drives[index].get() : nullptr; }
int currentDriveIndex() { return machine().currentDrive; }
void setCurrentDrive(int index) {
  machine().currentDrive = index;
  machine().nowhere = false;
}
const Components& currentComponents(int drive) { return machine().current[drive]; }
void setCurrentDirectory(int drive, HostPlace place) {
  machine().current[drive] = std::move(place.components);
  machine().removed[drive] = false;
  if (drive == currentDriveIndex()) machine().nowhere = false;
  // The host working directory follows, so that programs started from here
  // start in the same place.
  if (drive == currentDriveIndex() && !place.path.empty()) {
    [[maybe_unused]] int ignored = ::chdir(place.path.c_str());
  }
}

Got<DosPath> parsePath(std::string_view path) {
  // A DOS path ends at its NUL; one with text after a NUL is malformed.
  while (!path.empty() && path.back() == '\0') path.remove_suffix(1);
  if (path.empty() || path.size() > kMostPath || path.find('\0') != std::string_view::npos) {
    return Outcome::fail(kPathNotFound);
  }
  DosPath out;
  out.drive = currentDriveIndex();
  bool fromRoot = false;
  if (path.size() >= 2 && path[1] == ':') {
    char letter = cp437::upper(path[0]);
    if (letter < 'A' || letter > 'Z') return Outcome::fail(kPathNotFound);
    out.drive = letter - 'A';
    path.remove_prefix(2);
    noteDriveNamed(out.drive);
  } else if (path.front() == '/') {
    // A host absolute path is a path on Z:.
    out.drive = kDriveZ;
  } else if (machine().nowhere) {
    return Outcome::fail(kPathNotFound);
  } else if (path.front() == '\\' && out.drive == kDriveZ) {
    notePathFromRootOfZ();
  }
  if (!drive(out.drive)) return Outcome::fail(kPathNotFound);
  if (!path.empty() && (path.front() == '\\' || path.front() == '/')) fromRoot = true;
  // A current directory that names nothing leads nowhere.
  if (!fromRoot && machine().removed[out.drive]) return Outcome::fail(kPathNotFound);
  if (!fromRoot) out.components = currentComponents(out.drive);
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find_first_of("\\/", start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!out.components.empty()) out.components.pop_back();
      continue;
    }
    if (part.size() > kMostName) return Outcome::fail(kPathNotFound);
    out.components.emplace_back(part);
  }
  return out;
}

}  // namespace internal

using namespace internal;

void start(int argc, char** argv) {
  Machine& m = machine();
  resetHandles();
  setUpDrives(m);
  setUpCurrentDirectory(m);
  setUpStartingPlace(m);

  m.tail.clear();
  for (int i = 1; i < argc; ++i) {
    m.tail += ' ';
    m.tail += cp437::fromHost(argv[i]);
  }
  if (m.tail.size() > 127) m.tail.resize(127);

  m.environment.clear();
  m.hostEnvironment.clear();
  const char* inherited = nullptr;
  std::string channel = std::string(kCriticalChannelName) + "=";
  for (char** entry = environ; entry && *entry; ++entry) {
    if (std::strncmp(*entry, channel.c_str(), channel.size()) == 0) {
      inherited = *entry + channel.size();
      continue;
    }
    // What one DOS machine hands to the next stays between them.
    if (std::strncmp(*entry, "DOSGUARD_", 9) == 0) continue;
    m.environment.push_back(cp437::fromHost(*entry));
    m.hostEnvironment.emplace_back(*entry);
  }
  setupCriticalChannel(inherited);
  con::internal::start();
}

namespace internal {

std::string hostEntryOf(std::string_view entry) {
  const Machine& m = machine();
  for (size_t k = 0; k < m.environment.size(); ++k) {
    if (m.environment[k] == entry) return m.hostEnvironment[k];
  }
  return cp437::toHostName(entry);
}

std::optional<std::string> hostValueOf(std::string_view value) {
  const Machine& m = machine();
  for (size_t k = 0; k < m.environment.size(); ++k) {
    // The value after the name, leading blanks left out on both sides:
    // they are ASCII, the same in both forms.
    std::string_view dos = m.environment[k], host = m.hostEnvironment[k];
    size_t dosStart = dos.find('='), hostStart = host.find('=');
    if (dosStart == std::string_view::npos || hostStart == std::string_view::npos) continue;
    dos = dos.substr(std::min(dos.find_first_not_of(' ', dosStart + 1), dos.size()));
    host = host.substr(std::min(host.find_first_not_of(' ', hostStart + 1), host.size()));
    if (dos == value && host != cp437::toHostName(dos)) return std::string(host);
  }
  return std::nullopt;
}

}  // namespace internal

const std::string& commandTail() { return machine().tail; }
const std::vector<std::string>& environment() { return machine().environment; }

std::optional<std::string> environmentValue(std::string_view name) {
  for (const auto& entry : machine().environment) {
    if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=') {
      return entry.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

void exit(uint8_t code) {
  con::internal::finish();
  std::exit(code);
}

void runtimeError(uint16_t number, uint16_t segment, uint16_t offset) {
  char line[48];
  int length = std::snprintf(line, sizeof line, "Runtime error %03u at %04X:%04X.\r\n", number, segment, offset);
  con::writeStandard(kStdout, std::string_view(line, static_cast<size_t>(length)));
  exit(static_cast<uint8_t>(number));
}

uint8_t versionMajor() { return 3; }
uint8_t versionMinor() { return 30; }

uint8_t currentDrive() { return static_cast<uint8_t>(currentDriveIndex()); }

Time getTime() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  struct tm local {};
  localtime_r(&now.tv_sec, &local);
  Time out;
  out.hour = static_cast<uint8_t>(local.tm_hour);
  out.minute = static_cast<uint8_t>(local.tm_min);
  out.second = static_cast<uint8_t>(std::min(local.tm_sec, 59));
  out.hundredths = static_cast<uint8_t>(now.tv_nsec / 10000000);
  return out;
}

uint32_t processNumber() { return static_cast<uint32_t>(::getpid()); }

namespace internal {

std::string uniqueName(uint32_t attempt) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // The process, the moment and the try mixed into 32 bits (the finaliser
  // of MurmurHash3), so that nearby values give unrelated names.
  uint64_t value = (uint64_t{processNumber()} << 32 | attempt) ^
                   (static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec));
  value ^= value >> 33;
  value *= 0xFF51AFD7ED558CCDull;
  value ^= value >> 33;
  value *= 0xC4CEB9FE1A85EC53ull;
  value ^= value >> 33;
  char name[9];
  std::snprintf(name, sizeof name, "%08X", static_cast<uint32_t>(value));
  return name;
}

}  // namespace internal

uint32_t biosTicks() {
  // The timer chip's 1193180 Hz divided by 65536: 18.2065 ticks a second.
  constexpr double kTicksPerSecond = 1193180.0 / 65536.0;
  constexpr uint32_t kTicksPerDay = 0x1800B0;
  static const double startOfDay = [] {
    time_t now = ::time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    return static_cast<double>(local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec);
  }();
  static const double base = [] {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
  }();
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  double elapsed = static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9 - base;
  auto ticks = static_cast<uint64_t>((startOfDay + elapsed) * kTicksPerSecond);
  return static_cast<uint32_t>(ticks % kTicksPerDay);
}

}  // namespace dos
