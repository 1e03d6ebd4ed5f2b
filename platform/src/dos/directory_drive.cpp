// A DOS drive backed by a host directory. Paths are resolved one component
// at a time from the drive's root, case-insensitively, through directory
// handles opened without following links; a symbolic link is followed only
// while it stays beneath the root. Every file call then works on the
// directory handle and the host name it found, so nothing a path says can
// lead outside the drive.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <new>

#include "dos/drive.h"
#include "platform/cp437.h"

namespace dos::internal {

Outcome fromErrno(int error, bool writing, bool lastComponent) {
  switch (error) {
    case ENOENT: return Outcome::fail(lastComponent ? kFileNotFound : kPathNotFound);
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP: return Outcome::fail(kPathNotFound);
    case EMFILE:
    case ENFILE: return Outcome::fail(kTooManyOpenFiles);
    case ENOMEM: return Outcome::fail(kNotEnoughMemory);
    case EXDEV: return Outcome::fail(kNotSameDevice);
    case EBADF: return Outcome::fail(kInvalidHandle);
    case EROFS: return Outcome::crit(kCritWriteProtect, true);
    case EIO: return Outcome::crit(writing ? kCritWriteFault : kCritReadFault, writing);
    case ENXIO:
    case ENODEV:
    case ENOMEDIUM: return Outcome::crit(kCritNotReady, writing);
    default: return Outcome::fail(kAccessDenied);  // EACCES, EPERM, EISDIR, EEXIST, ENOTEMPTY, ...
  }
}

namespace {

constexpr const char* kAttributeName = "user.DOSATTRIB";

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (cp437::upper(a[i]) != cp437::upper(b[i])) return false;
  }
  return true;
}

// The names of a directory, "." and ".." left out, in byte order: the
// order in which searches report them and aliases are given out.
std::vector<std::string> readNames(int directoryFd) {
  std::vector<std::string> names;
  int fd = ::openat(directoryFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return names;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return names;
  }
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

// The path through /proc that reaches an entry of a directory handle, for
// the calls that have no *at form (extended attributes).
std::string procPath(int directoryFd, const std::string& name) {
  std::string path = "/proc/self/fd/" + std::to_string(directoryFd);
  if (!name.empty()) path += "/" + name;
  return path;
}

// user.DOSATTRIB of an entry of a directory handle (of the directory
// itself when `name` is empty), read and written without following a link.
ssize_t readStored(int directoryFd, const std::string& name, char* value, size_t size) {
  std::string path = procPath(directoryFd, name);
  return name.empty() ? ::getxattr(path.c_str(), kAttributeName, value, size)
                      : ::lgetxattr(path.c_str(), kAttributeName, value, size);
}
int writeStored(int directoryFd, const std::string& name, uint8_t attribute) {
  std::string path = procPath(directoryFd, name);
  std::string value = attributeValue(attribute);
  return name.empty() ? ::setxattr(path.c_str(), kAttributeName, value.data(), value.size(), 0)
                      : ::lsetxattr(path.c_str(), kAttributeName, value.data(), value.size(), 0);
}

// One component still to resolve: a DOS name from the caller, or a host
// name taken from a symbolic link's target.
struct Pending {
  std::string name;
  bool host = false;
};

// Where a path led: the directory that holds the entry and its host name.
struct Place {
  UniqueFd dir;
  std::string name;  // empty: the directory itself
  bool exists = false;
  struct stat st {};
  std::vector<std::string> hostNames;  // of `dir`, below the root
  bool isRoot() const { return name.empty() && hostNames.empty(); }
  int fd() const { return dir.get(); }
  // The name to hand to *at calls.
  const char* at() const { return name.empty() ? "." : name.c_str(); }
};

enum class Last { Follow, Keep };

class HostDrive;

// A buffer on a page boundary, with a page to spare for the lead below.
struct FreeBuffer {
  void operator()(char* p) const { std::free(p); }
};
using PageBuffer = std::unique_ptr<char[], FreeBuffer>;
constexpr size_t kPage = 4096;
PageBuffer pageBuffer(size_t size) {
  void* p = std::aligned_alloc(kPage, size + kPage);
  if (!p) throw std::bad_alloc();
  return PageBuffer(static_cast<char*>(p));
}

// Where in a buffer its data should start. A copy runs many times slower
// when its source and destination lie a few bytes apart modulo the page
// (the processor takes each load for one that waits on the store just
// made), as a program's 4096-byte buffer 16 bytes short of a page boundary
// would against a buffer on one. The data of a read-ahead or a gathering
// starts at the first lead at which neither the copy to or from the
// program's buffer nor the host's copy from or to the file's page cache
// runs at such a distance.
size_t leadFor(const void* program, off_t filePosition) {
  auto nearAliasing = [](uintptr_t distance) {
    distance %= kPage;
    return distance != 0 && (distance < 64 || distance > kPage - 64);
  };
  uintptr_t programAt = reinterpret_cast<uintptr_t>(program);
  uintptr_t fileAt = filePosition < 0 ? 0 : static_cast<uintptr_t>(filePosition);
  for (size_t lead = 0; lead < kPage; lead += kPage / 4) {
    if (!nearAliasing(programAt - lead) && !nearAliasing(fileAt - lead)) return lead;
  }
  return 0;
}

// An open host file. Reads of a regular file are served from a buffer
// that the host fills in large blocks, so that a program reading in small
// blocks costs few system calls; a write or a seek first puts the host's
// position back where the program's stands.
class HostFile : public File {
 public:
  // `made`: the file was made (or cut to nothing) for this handle.
  HostFile(UniqueFd fd, HostDrive& drive, bool writeProtected, bool made = false)
      : fd_(std::move(fd)), drive_(drive), writeProtected_(writeProtected), made_(made) {
    struct stat st {};
    if (::fstat(fd_.get(), &st) == 0) {
      regular_ = S_ISREG(st.st_mode);
      identity_ = (static_cast<uint64_t>(st.st_dev) << 40) ^ static_cast<uint64_t>(st.st_ino);
    }
  }
  ~HostFile() override {
    flushBehind();
    giveBackReserve();
  }
  Got<uint32_t> read(void* buffer, uint32_t count) override;
  Got<uint32_t> write(const void* data, uint32_t count) override;
  Got<int64_t> seek(int64_t offset, SeekFrom from) override;
  Got<FileDateTime> dateTime() override;
  Outcome setDateTime(FileDateTime stamp) override;
  uint64_t identity() const override { return identity_; }
  void forget() override;
  Outcome finish() override;

 private:
  // Reads are served from a window that the host fills. It starts small
  // and doubles at each refill while the program reads on, so that a long
  // sequential read costs few system calls and a read after a seek little.
  static constexpr size_t kAheadFirst = 64 * 1024;
  static constexpr size_t kAheadMost = 1024 * 1024;
  // Small writes are gathered up to this much before they go to the host,
  // as DOS's buffers gathered them: one host write per 4096-byte DOS write
  // would make a copy several times slower than the disk.
  static constexpr size_t kBehind = 1024 * 1024;
  // A file made for this handle and grown by gathered writes has the space
  // for what is likely to follow reserved on the host ahead of the writes,
  // as much again as it holds up to kReserveMost, without changing its size:
  // the host's file system then allocates it in large pieces rather than
  // page by page, which makes a long copy a fifth faster. What is reserved
  // past the end is given back at the close.
  static constexpr off_t kReserveMost = 8 << 20;
  // One read(2), retried when interrupted.
  ssize_t readOnce(char* into, size_t count);
  // Puts the host position back where the reads so far left it.
  void dropAhead();
  // Writes out the gathered data; false when the host refused some of it,
  // which `deferredErrno_` then keeps for the next write or the close.
  bool flushBehind();
  // Reserves space past `end`, where the gathered data about to be written
  // ends, once the file holds as much as is gathered at a time.
  void reserveAhead(off_t end);
  // Gives back what was reserved past the end, keeping the file's times.
  void giveBackReserve();
  // What a write gives when gathered data could not be written: a short
  // write for a full disk, else the error.
  Got<uint32_t> deferredFailure() const;

  UniqueFd fd_;
  HostDrive& drive_;
  bool writeProtected_;
  bool made_;
  bool regular_ = false;
  uint64_t identity_ = 0;
  PageBuffer ahead_;
  // The read-ahead holds the file's bytes from aheadAt_ to aheadFill_.
  size_t aheadFill_ = 0, aheadAt_ = 0;
  size_t window_ = kAheadFirst;
  PageBuffer behind_;
  // The gathered bytes: behindFill_ of them from behindLead_ on.
  size_t behindLead_ = 0, behindFill_ = 0;
  int deferredErrno_ = 0;
  off_t reservedTo_ = 0;  // 0 while nothing is reserved
};

class HostDrive : public Drive {
 public:
  HostDrive(std::string root, UniqueFd rootFd, DirectoryOptions options)
      : root_(std::move(root)), rootFd_(std::move(rootFd)), options_(options),
        budget_(options.freeBytes.value_or(0)) {}

  bool readOnly() const { return options_.readOnly; }
  // New file data the free=N limit still allows, of `wanted` bytes.
  uint64_t allowance(uint64_t wanted) const { return options_.freeBytes ? std::min(wanted, budget_) : wanted; }
  bool limited() const { return options_.freeBytes.has_value(); }
  void spend(uint64_t bytes) { budget_ -= std::min(bytes, budget_); }

  Got<std::unique_ptr<File>> open(const Components& path, uint8_t access) override {
    uint8_t mode = access & 0x07;
    if (mode > kAccessReadWrite) return Outcome::fail(kInvalidAccess);
    auto place = resolve(path, Last::Follow);
    if (!place.ok()) return place.status;
    Place& p = place.value;
    if (!p.exists) return Outcome::fail(kFileNotFound);
    if (!S_ISREG(p.st.st_mode) && !S_ISCHR(p.st.st_mode) && !S_ISBLK(p.st.st_mode)) return Outcome::fail(kAccessDenied);
    if (mode != kAccessRead && (attributesOf(p) & kAttrReadOnly)) return Outcome::fail(kAccessDenied);
    int flags = (mode == kAccessRead ? O_RDONLY : mode == kAccessWrite ? O_WRONLY : O_RDWR) | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
    UniqueFd fd(::openat(p.fd(), p.at(), flags));
    bool writeProtected = false;
    if (!fd && errno == EROFS) {
      // A write-protected disk still opens for writing; the writes fail.
      fd = UniqueFd(::openat(p.fd(), p.at(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
      writeProtected = true;
    }
    if (!fd) return fromErrno(errno, false);
    return std::unique_ptr<File>(new HostFile(std::move(fd), *this, writeProtected));
  }

  Got<std::unique_ptr<File>> create(const Components& path, uint8_t attribute) override {
    if (readOnly()) return Outcome::crit(kCritWriteProtect, true);
    if (attribute & (kAttrVolume | kAttrDirectory)) return Outcome::fail(kAccessDenied);
    auto place = resolve(path, Last::Follow);
    if (!place.ok()) return place.status;
    Place& p = place.value;
    if (p.exists) {
      if (!S_ISREG(p.st.st_mode)) return Outcome::fail(kAccessDenied);
      if (attributesOf(p) & kAttrReadOnly) return Outcome::fail(kAccessDenied);
    } else if (path.empty() || !validNewName(path.back())) {
      return Outcome::fail(kPathNotFound);
    }
    UniqueFd fd(::openat(p.fd(), p.at(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666));
    if (!fd) return fromErrno(errno, true);
    uint8_t stored = attribute & (kAttrReadOnly | kAttrHidden | kAttrSystem | kAttrArchive);
    std::string value = attributeValue(stored);
    ::fsetxattr(fd.get(), kAttributeName, value.data(), value.size(), 0);
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0) {
      mode_t mode = st.st_mode & 07777;
      mode_t wanted = stored & kAttrReadOnly ? mode & ~0222 : mode | 0200;
      if (wanted != mode) ::fchmod(fd.get(), wanted);
    }
    return std::unique_ptr<File>(new HostFile(std::move(fd), *this, false, true));
  }

  Got<uint8_t> getAttributes(const Components& path) override {
    auto place = resolve(path, Last::Follow);
    if (!place.ok()) return place.status;
    if (!place.value.exists) return Outcome::fail(kFileNotFound);
    return attributesOf(place.value);
  }

  Outcome setAttributes(const Components& path, uint8_t attribute) override {
    if (readOnly()) return Outcome::crit(kCritWriteProtect, true);
    auto place = resolve(path, Last::Follow);
    if (!place.ok()) return place.status;
    Place& p = place.value;
    if (!p.exists) return Outcome::fail(kFileNotFound);
    bool directory = S_ISDIR(p.st.st_mode);
    if ((attribute & kAttrVolume) || (!directory && (attribute & kAttrDirectory)) || p.isRoot()) {
      return Outcome::fail(kAccessDenied);
    }
    uint8_t stored = (attribute & (kAttrReadOnly | kAttrHidden | kAttrSystem | kAttrArchive)) | (directory ? kAttrDirectory : 0);
    if (writeStored(p.fd(), p.name, stored) != 0 && errno != ENOTSUP) {
      return fromErrno(errno, true);
    }
    if (!directory) {
      mode_t mode = p.st.st_mode & 07777;
      mode_t wanted = stored & kAttrReadOnly ? mode & ~0222 : mode | 0200;
      if (wanted != mode && ::fchmodat(p.fd(), p.at(), wanted, 0) != 0) return fromErrno(errno, true);
    }
    return {};
  }

  Outcome remove(const Components& path) override {
    if (readOnly()) return Outcome::crit(kCritWriteProtect, true);
    auto place = resolve(path, Last::Keep);
    if (!place.ok()) return place.status;
    Place& p = place.value;
    if (!p.exists) return Outcome::fail(kFileNotFound);
    if (S_ISDIR(p.st.st_mode)) return Outcome::fail(kAccessDenied);
    if (!S_ISLNK(p.st.st_mode) && (attributesOf(p) & kAttrReadOnly)) return Outcome::fail(kAccessDenied);
    if (::unlinkat(p.fd(), p.at(), 0) != 0) return fromErrno(errno, true);
    return {};
  }

  Outcome rename(const Components& from, const Components& to, bool replace) override {
    if (readOnly()) return Outcome::crit(kCritWriteProtect, true);
    auto source = resolve(from, Last::Keep);
    if (!source.ok()) return source.status;
    if (!source.value.exists || source.value.isRoot()) return Outcome::fail(kFileNotFound);
    auto target = resolve(to, Last::Keep);
    if (!target.ok()) return target.status;
    Place& s = source.value;
    Place& t = target.value;
    if (!t.exists && (to.empty() || !validNewName(to.back()))) return Outcome::fail(kPathNotFound);
    if (t.exists) {
      if (!replace || S_ISDIR(t.st.st_mode) || t.isRoot()) return Outcome::fail(kAccessDenied);
      if (!S_ISLNK(t.st.st_mode) && (attributesOf(t) & kAttrReadOnly)) return Outcome::fail(kAccessDenied);
    }
    if (replace) {
      if (S_ISDIR(s.st.st_mode)) return Outcome::fail(kAccessDenied);
      UniqueFd data(::openat(s.fd(), s.at(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
      if (data && ::fsync(data.get()) != 0 && errno == EIO) return Outcome::crit(kCritWriteFault, true);
    }
    int result = ::renameat2(s.fd(), s.at(), t.fd(), t.at(), replace ? 0 : RENAME_NOREPLACE);
    if (result != 0 && errno == EINVAL && !replace) result = ::renameat(s.fd(), s.at(), t.fd(), t.at());
    if (result != 0) return fromErrno(errno, true);
    if (replace) {
      // The new directory entry itself reaches the disk too.
      UniqueFd directory(::openat(t.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (directory) ::fsync(directory.get());
    }
    return {};
  }

  Outcome makeDirectory(const Components& path) override {
    if (readOnly()) return Outcome::crit(kCritWriteProtect, true);
    auto place = resolve(path, Last::Keep);
    if (!place.ok()) return place.status;
    Place& p = place.value;
    if (p.exists) return Outcome::fail(kAccessDenied);
    if (path.empty() || !validNewName(path.back())) return Outcome::fail(kPathNotFound);
    if (::mkdirat(p.fd(), p.at(), 0777) != 0) return fromErrno(errno, true);
    writeStored(p.fd(), p.name, kAttrDirectory);
    return {};
  }

  Outcome removeDirectory(const Components& path) override {
    if (readOnly()) return Outcome::crit(kCritWriteProtect, true);
    auto place = resolve(path, Last::Keep);
    if (!place.ok()) return place.status;
    Place& p = place.value;
    if (!p.exists || !S_ISDIR(p.st.st_mode)) return Outcome::fail(kPathNotFound);
    if (p.isRoot()) return Outcome::fail(kAccessDenied);
    if (::unlinkat(p.fd(), p.at(), AT_REMOVEDIR) != 0) return fromErrno(errno, true);
    return {};
  }

  Got<std::vector<Entry>> list(const Components& directory) override {
    auto place = resolve(directory, Last::Follow);
    if (!place.ok()) return place.status;
    Place& p = place.value;
    if (!p.exists || !S_ISDIR(p.st.st_mode)) return Outcome::fail(kPathNotFound);
    UniqueFd dirFd(::openat(p.fd(), p.at(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dirFd) return fromErrno(errno, false, false);
    std::vector<std::string> hostNames = readNames(dirFd.get());
    std::vector<std::string> names;
    names.reserve(hostNames.size());
    for (const auto& name : hostNames) names.push_back(cp437::fromHost(name));
    std::vector<std::string> shorts = shortNames(names);

    std::vector<Entry> entries;
    if (!p.isRoot()) {
      entries.push_back(directoryEntry(".", p.st));
      struct stat parent {};
      if (::fstatat(dirFd.get(), "..", &parent, 0) != 0) parent = p.st;
      entries.push_back(directoryEntry("..", parent));
    }
    std::deque<Pending> base;
    for (const auto& name : directory) base.push_back({name, false});
    for (size_t i = 0; i < hostNames.size(); ++i) {
      struct stat st {};
      if (::fstatat(dirFd.get(), hostNames[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      uint8_t attribute;
      if (S_ISLNK(st.st_mode)) {
        // A link shows as what it leads to, and not at all when that lies
        // outside the drive or is missing.
        auto pending = base;
        pending.push_back({hostNames[i], true});
        auto target = resolvePending(std::move(pending), Last::Follow);
        if (!target.ok() || !target.value.exists) continue;
        st = target.value.st;
        attribute = attributesOf(target.value);
      } else {
        attribute = attributesOf(dirFd.get(), hostNames[i], st);
      }
      Entry e;
      e.shortName = shorts[i];
      if (!shortForm(names[i])) e.longName = names[i];
      e.attribute = attribute;
      e.stamp = packTime(st.st_mtime);
      e.size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
      entries.push_back(std::move(e));
    }
    return entries;
  }

  Got<HostPlace> locate(const Components& path) override {
    auto place = resolve(path, Last::Follow);
    if (!place.ok()) return place.status;
    Place& p = place.value;
    if (!p.exists) return Outcome::fail(kFileNotFound);
    HostPlace out;
    out.path = root_ == "/" ? "" : root_;
    for (const auto& name : p.hostNames) {
      out.path += "/" + name;
      out.components.push_back(cp437::fromHost(name));
    }
    if (!p.name.empty()) {
      out.path += "/" + p.name;
      out.components.push_back(cp437::fromHost(p.name));
    }
    if (out.path.empty()) out.path = "/";
    out.isDirectory = S_ISDIR(p.st.st_mode);
    return out;
  }

  std::string hostRoot() const override { return root_; }

  Got<FreeSpace> freeSpace() override {
    struct statvfs vfs {};
    if (::fstatvfs(rootFd_.get(), &vfs) != 0) return fromErrno(errno, false);
    uint64_t total = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
    uint64_t free = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    if (limited()) free = budget_;
    return dosFreeSpace(free, total);
  }

 private:
  static Entry directoryEntry(const char* name, const struct stat& st) {
    Entry e;
    e.shortName = name;
    e.attribute = kAttrDirectory;
    e.stamp = packTime(st.st_mtime);
    return e;
  }

  // The attribute byte of an entry: user.DOSATTRIB where it holds one, the
  // defaults otherwise; a file its owner may not write is read-only either way.
  static uint8_t attributesOf(int directoryFd, const std::string& name, const struct stat& st) {
    bool directory = S_ISDIR(st.st_mode);
    char value[64];
    ssize_t length = readStored(directoryFd, name, value, sizeof value);
    auto stored = length > 0 ? parseAttributeValue(std::string_view(value, static_cast<size_t>(length))) : std::nullopt;
    uint8_t attribute;
    if (stored) {
      attribute = *stored & (kAttrReadOnly | kAttrHidden | kAttrSystem | kAttrArchive);
    } else {
      attribute = directory ? 0 : kAttrArchive;
    }
    if (directory) return attribute | kAttrDirectory;
    if (!(st.st_mode & S_IWUSR)) attribute |= kAttrReadOnly;
    return attribute;
  }
  static uint8_t attributesOf(const Place& p) {
    return p.isRoot() ? uint8_t{kAttrDirectory} : attributesOf(p.fd(), p.name, p.st);
  }

  // Finds the host name of one component in a directory: the exact host
  // name first, then any name that matches without regard to case, then
  // the 8.3 form (which also finds a file by its generated alias).
  std::optional<std::string> lookup(int directoryFd, const Pending& component, struct stat& st) const {
    std::string exact = component.host ? component.name : cp437::toHostName(component.name);
    if (exact.find('\0') == std::string::npos && ::fstatat(directoryFd, exact.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      return exact;
    }
    if (component.host) return std::nullopt;
    std::vector<std::string> hostNames = readNames(directoryFd);
    std::vector<std::string> names;
    names.reserve(hostNames.size());
    for (const auto& name : hostNames) names.push_back(cp437::fromHost(name));
    std::optional<std::string> found;
    // A name that code page 437 cannot hold is found by its alias only.
    for (size_t i = 0; i < names.size() && !found; ++i) {
      if (sameName(names[i], component.name) && cp437::toHostName(names[i]) == hostNames[i]) found = hostNames[i];
    }
    if (!found) {
      if (auto wanted = shortForm(component.name)) {
        std::vector<std::string> shorts = shortNames(names);
        for (size_t i = 0; i < shorts.size() && !found; ++i) {
          if (shorts[i] == *wanted) found = hostNames[i];
        }
      }
    }
    if (found && ::fstatat(directoryFd, found->c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) found.reset();
    return found;
  }

  Got<Place> resolve(const Components& path, Last last) const {
    std::deque<Pending> pending;
    for (const auto& name : path) pending.push_back({name, false});
    return resolvePending(std::move(pending), last);
  }

  Got<Place> resolvePending(std::deque<Pending> pending, Last last) const {
    std::vector<UniqueFd> chain;
    chain.emplace_back(::fcntl(rootFd_.get(), F_DUPFD_CLOEXEC, 0));
    if (!chain.back()) return fromErrno(errno, false);
    std::vector<std::string> names;
    int links = 0;
    // A link that leads out of the drive makes its name not found: the file
    // when it was the path's last name, the path otherwise.
    auto outside = [&] {
      bool more = std::any_of(pending.begin(), pending.end(), [](const Pending& p) { return !p.host; });
      return Outcome::fail(more ? kPathNotFound : kFileNotFound);
    };
    auto finish = [&](std::string name, bool exists, const struct stat& st) {
      Place p;
      p.dir = std::move(chain.back());
      p.name = std::move(name);
      p.exists = exists;
      p.st = st;
      p.hostNames = std::move(names);
      return p;
    };
    while (!pending.empty()) {
      Pending component = std::move(pending.front());
      pending.pop_front();
      bool isLast = pending.empty();
      if (component.host && (component.name.empty() || component.name == ".")) continue;
      if (component.host && component.name == "..") {
        // A link that climbs above the root leads out of the drive.
        if (chain.size() == 1) return outside();
        chain.pop_back();
        names.pop_back();
        continue;
      }
      struct stat st {};
      auto found = lookup(chain.back().get(), component, st);
      if (!found) {
        if (!isLast) return Outcome::fail(kPathNotFound);
        std::string name = component.host ? component.name : cp437::toHostName(upperName(component.name));
        return finish(std::move(name), false, st);
      }
      if (S_ISLNK(st.st_mode) && (!isLast || last == Last::Follow)) {
        if (++links > 40) return Outcome::fail(kPathNotFound);
        char target[4096];
        ssize_t length = ::readlinkat(chain.back().get(), found->c_str(), target, sizeof target - 1);
        if (length <= 0) return outside();
        std::string_view link(target, static_cast<size_t>(length));
        if (link.front() == '/') {
          if (root_ != "/") {
            if (link.substr(0, root_.size()) != root_ || (link.size() > root_.size() && link[root_.size()] != '/')) {
              return outside();
            }
            link.remove_prefix(root_.size());
          }
          chain.resize(1);
          names.clear();
        }
        std::vector<Pending> parts;
        for (size_t start = 0; start <= link.size();) {
          size_t slash = link.find('/', start);
          if (slash == std::string_view::npos) slash = link.size();
          parts.push_back({std::string(link.substr(start, slash - start)), true});
          start = slash + 1;
        }
        pending.insert(pending.begin(), parts.begin(), parts.end());
        continue;
      }
      if (!isLast) {
        if (!S_ISDIR(st.st_mode)) return Outcome::fail(kPathNotFound);
        UniqueFd next(::openat(chain.back().get(), found->c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) return fromErrno(errno, false, false);
        chain.push_back(std::move(next));
        names.push_back(*found);
        continue;
      }
      return finish(std::move(*found), true, st);
    }
    // The path named a directory itself (the root, or a link's target).
    struct stat st {};
    if (::fstat(chain.back().get(), &st) != 0) return fromErrno(errno, false);
    return finish("", true, st);
  }

  std::string root_;
  UniqueFd rootFd_;
  DirectoryOptions options_;
  uint64_t budget_;
};

ssize_t HostFile::readOnce(char* into, size_t count) {
  ssize_t n;
  do n = ::read(fd_.get(), into, count);
  while (n < 0 && errno == EINTR);
  return n;
}

bool isDiskFull(int error) { return error == ENOSPC || error == EDQUOT || error == EFBIG; }

bool HostFile::flushBehind() {
  if (made_ && behindFill_ > 0 && deferredErrno_ == 0) {
    off_t position = ::lseek(fd_.get(), 0, SEEK_CUR);
    if (position >= 0) reserveAhead(position + static_cast<off_t>(behindFill_));
  }
  size_t done = 0;
  while (done < behindFill_ && deferredErrno_ == 0) {
    ssize_t n = ::write(fd_.get(), behind_.get() + behindLead_ + done, behindFill_ - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      deferredErrno_ = n < 0 ? errno : ENOSPC;
      break;
    }
    done += static_cast<size_t>(n);
  }
  behindFill_ = 0;
  return deferredErrno_ == 0;
}

void HostFile::reserveAhead(off_t end) {
  if (end < static_cast<off_t>(kBehind) || end <= reservedTo_ - static_cast<off_t>(kBehind)) return;
  off_t from = std::max(end, reservedTo_);
  off_t to = end + std::min(end, kReserveMost);
  if (to <= from) return;
  // A host that cannot reserve (another file system, a full disk) is asked
  // no more; the writes go on as they would have.
  if (::fallocate(fd_.get(), FALLOC_FL_KEEP_SIZE, from, to - from) != 0 && errno != EINTR) made_ = false;
  reservedTo_ = std::max(reservedTo_, to);
}

void HostFile::giveBackReserve() {
  off_t reserved = reservedTo_;
  reservedTo_ = 0;
  struct stat st {};
  if (reserved == 0 || ::fstat(fd_.get(), &st) != 0 || st.st_size >= reserved) return;
  // Cutting the file at its own size frees what lies past it, and stamps
  // it: the stamp it had is put back.
  if (::ftruncate(fd_.get(), st.st_size) == 0) {
    timespec times[2] = {st.st_atim, st.st_mtim};
    ::futimens(fd_.get(), times);
  }
}

Got<uint32_t> HostFile::deferredFailure() const {
  if (isDiskFull(deferredErrno_)) return 0u;
  return fromErrno(deferredErrno_, true);
}

Outcome HostFile::finish() {
  bool written = flushBehind();
  giveBackReserve();
  if (written) return {};
  // DOS's close has no code for a full disk; the write cut short is what
  // the caller has to hear of.
  if (isDiskFull(deferredErrno_)) return Outcome::fail(101);
  return fromErrno(deferredErrno_, true);
}

void HostFile::dropAhead() {
  if (aheadAt_ < aheadFill_) ::lseek(fd_.get(), -static_cast<off_t>(aheadFill_ - aheadAt_), SEEK_CUR);
  aheadAt_ = aheadFill_ = 0;
  window_ = kAheadFirst;
}

void HostFile::forget() {
  flushBehind();
  dropAhead();
}

Got<uint32_t> HostFile::read(void* buffer, uint32_t count) {
  flushBehind();
  char* into = static_cast<char*>(buffer);
  uint32_t done = 0;
  while (done < count) {
    if (aheadAt_ < aheadFill_) {
      size_t n = std::min<size_t>(aheadFill_ - aheadAt_, count - done);
      std::memcpy(into + done, ahead_.get() + aheadAt_, n);
      aheadAt_ += n;
      done += static_cast<uint32_t>(n);
      continue;
    }
    ssize_t n;
    if (!regular_ || count - done >= window_) {
      n = readOnce(into + done, count - done);
      if (n > 0) done += static_cast<uint32_t>(n);
    } else {
      if (!ahead_) ahead_ = pageBuffer(kAheadMost);
      if (aheadFill_ > 0) window_ = std::min(2 * window_, kAheadMost);
      aheadAt_ = aheadFill_ = leadFor(into + done, ::lseek(fd_.get(), 0, SEEK_CUR));
      n = readOnce(ahead_.get() + aheadAt_, window_);
      if (n > 0) aheadFill_ += static_cast<size_t>(n);
    }
    if (n < 0) {
      if (done > 0) break;
      return fromErrno(errno, false);
    }
    if (n == 0) break;
  }
  return done;
}

Got<uint32_t> HostFile::write(const void* data, uint32_t count) {
  if (drive_.readOnly() || writeProtected_) return Outcome::crit(kCritWriteProtect, true);
  dropAhead();
  if (deferredErrno_ != 0) return deferredFailure();
  // Small writes on drives without a free=N limit are gathered; the limit
  // is kept exactly, at each call, by the direct path below.
  if (regular_ && !drive_.limited() && count > 0 && count < kBehind) {
    if (!behind_) behind_ = pageBuffer(kBehind);
    if (behindFill_ + count > kBehind && !flushBehind()) return deferredFailure();
    if (behindFill_ == 0) behindLead_ = leadFor(data, ::lseek(fd_.get(), 0, SEEK_CUR));
    std::memcpy(behind_.get() + behindLead_ + behindFill_, data, count);
    behindFill_ += count;
    return count;
  }
  // Everything else goes to the host at once, after what was gathered.
  if (!flushBehind()) return deferredFailure();
  if (count == 0) {
    off_t position = ::lseek(fd_.get(), 0, SEEK_CUR);
    if (position >= 0 && ::ftruncate(fd_.get(), position) != 0) return fromErrno(errno, true);
    return 0u;
  }
  // Under free=N only the bytes that the limit still allows go out.
  off_t position = -1;
  uint64_t size = 0;
  uint64_t wanted = count;
  if (drive_.limited()) {
    position = ::lseek(fd_.get(), 0, SEEK_CUR);
    struct stat st {};
    if (position >= 0 && ::fstat(fd_.get(), &st) == 0) {
      size = static_cast<uint64_t>(st.st_size);
      uint64_t end = static_cast<uint64_t>(position) + count;
      uint64_t growth = end > size ? std::min<uint64_t>(count, end - size) : 0;
      wanted = count - (growth - drive_.allowance(growth));
    }
  }
  uint32_t done = 0;
  while (done < wanted) {
    ssize_t n = ::write(fd_.get(), static_cast<const char*>(data) + done, wanted - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A full disk is a short write, never an error.
      if (isDiskFull(errno) || done > 0) break;
      return fromErrno(errno, true);
    }
    done += static_cast<uint32_t>(n);
  }
  if (position >= 0) {
    uint64_t end = static_cast<uint64_t>(position) + done;
    if (end > size) drive_.spend(std::min<uint64_t>(done, end - size));
  }
  return done;
}

Got<int64_t> HostFile::seek(int64_t offset, SeekFrom from) {
  forget();
  int whence = from == SeekFrom::Start ? SEEK_SET : from == SeekFrom::Current ? SEEK_CUR : SEEK_END;
  off_t position = ::lseek(fd_.get(), static_cast<off_t>(offset), whence);
  if (position < 0) return Outcome::fail(errno == EINVAL ? kInvalidFunction : kInvalidHandle);
  return static_cast<int64_t>(position);
}

Got<FileDateTime> HostFile::dateTime() {
  flushBehind();
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return fromErrno(errno, false);
  return packTime(st.st_mtime);
}

Outcome HostFile::setDateTime(FileDateTime stamp) {
  if (drive_.readOnly() || writeProtected_) return Outcome::crit(kCritWriteProtect, true);
  flushBehind();  // a later write would change the stamp again
  giveBackReserve();
  timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(unpackTime(stamp)), 0}};
  if (::futimens(fd_.get(), times) != 0) return fromErrno(errno, true);
  return {};
}

// The floppy drive without a disk.
class EmptyDrive : public Drive {
 public:
  Got<std::unique_ptr<File>> open(const Components&, uint8_t) override { return notReady(false); }
  Got<std::unique_ptr<File>> create(const Components&, uint8_t) override { return notReady(true); }
  Got<uint8_t> getAttributes(const Components&) override { return notReady(false); }
  Outcome setAttributes(const Components&, uint8_t) override { return notReady(true); }
  Outcome remove(const Components&) override { return notReady(true); }
  Outcome rename(const Components&, const Components&, bool) override { return notReady(true); }
  Outcome makeDirectory(const Components&) override { return notReady(true); }
  Outcome removeDirectory(const Components&) override { return notReady(true); }
  Got<std::vector<Entry>> list(const Components&) override { return notReady(false); }
  Got<HostPlace> locate(const Components&) override { return notReady(false); }
  Got<FreeSpace> freeSpace() override { return notReady(false); }

 private:
  static Outcome notReady(bool writing) { return Outcome::crit(kCritNotReady, writing); }
};

}  // namespace

std::unique_ptr<Drive> makeDirectoryDrive(const std::string& root, DirectoryOptions options) {
  UniqueFd fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return nullptr;
  // Links inside the drive are compared with the root as the host sees it.
  char* real = ::realpath(root.c_str(), nullptr);
  std::string resolved = real ? real : root;
  std::free(real);
  return std::make_unique<HostDrive>(resolved, std::move(fd), options);
}

std::unique_ptr<Drive> makeEmptyDrive() { return std::make_unique<EmptyDrive>(); }

}  // namespace dos::internal
