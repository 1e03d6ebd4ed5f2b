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
#include <cstdlib>
#include <deque>

#include "dos/host_file.h"
#include "platform/cp437.h"

namespace dos::internal {
namespace {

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
  return name.empty() ? ::getxattr(path.c_str(), host::kAttributeName, value, size)
                      : ::lgetxattr(path.c_str(), host::kAttributeName, value, size);
}
int writeStored(int directoryFd, const std::string& name, uint8_t attribute) {
  std::string path = procPath(directoryFd, name);
  std::string value = host::attributeValue(attribute);
  return name.empty() ? ::setxattr(path.c_str(), host::kAttributeName, value.data(), value.size(), 0)
                      : ::lsetxattr(path.c_str(), host::kAttributeName, value.data(), value.size(), 0);
}

// The permission bits of a file with DOS attribute `attribute`: read-only
// takes every write bit away, otherwise the owner may write.
mode_t modeFor(uint8_t attribute, mode_t mode) { return attribute & kAttrReadOnly ? mode & ~0222 : mode | 0200; }

// One component still to resolve: a DOS name from the caller, or a host
// name taken from a symbolic link's target.
struct Pending {
  std::string name;
  bool host = false;
};

// Where a path led: the directory that holds the entry and its host name.
struct Place {
  host::UniqueFd dir;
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

class DirectoryDrive : public Drive {
 public:
  DirectoryDrive(std::string root, host::UniqueFd rootFd, DirectoryOptions options)
      : root_(std::move(root)), rootFd_(std::move(rootFd)), limits_{options.readOnly, options.freeBytes} {}

  bool readOnly() const { return limits_.readOnly; }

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
    host::UniqueFd fd(::openat(p.fd(), p.at(), flags));
    bool writeProtected = false;
    if (!fd && errno == EROFS) {
      // A write-protected disk still opens for writing; the writes fail.
      fd = host::UniqueFd(::openat(p.fd(), p.at(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
      writeProtected = true;
    }
    if (!fd) return refused(p, mode != kAccessRead);
    return makeHostFile(std::move(fd), limits_, writeProtected);
  }

  Got<std::unique_ptr<File>> create(const Components& path, uint8_t attribute, Existing existing) override {
    if (readOnly()) return Outcome::crit(kCritWriteProtect, true);
    if (attribute & (kAttrVolume | kAttrDirectory)) return Outcome::fail(kAccessDenied);
    auto place = resolve(path, Last::Keep);
    if (!place.ok()) return place.status;
    Place& p = place.value;
    if (p.exists && existing == Existing::Fail) return Outcome::fail(kFileExists);
    // DOS has no links: a create replaces a host link standing at the name
    // (a symbolic link, or a file whose data other names share) with a file
    // of its own, rather than write through it into the file it leads to.
    bool replaceLink = false;
    if (p.exists && S_ISLNK(p.st.st_mode)) {
      auto target = resolve(path, Last::Follow);
      if (target.ok() && target.value.exists && S_ISDIR(target.value.st.st_mode)) return Outcome::fail(kAccessDenied);
      replaceLink = true;
    } else if (p.exists) {
      if (!S_ISREG(p.st.st_mode)) return Outcome::fail(kAccessDenied);
      if (attributesOf(p) & kAttrReadOnly) return Outcome::fail(kAccessDenied);
      replaceLink = p.st.st_nlink > 1;
    } else if (path.empty() || !validNewName(path.back())) {
      return Outcome::fail(kPathNotFound);
    }
    if (replaceLink && ::unlinkat(p.fd(), p.at(), 0) != 0 && errno != ENOENT) return fromErrno(errno, true);
    // Where a link stood, nothing planted meanwhile is written through; a
    // file that must be new is made only where no other run made it first.
    bool exclusive = replaceLink || existing == Existing::Fail;
    int flags = O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | (exclusive ? O_EXCL : O_TRUNC);
    host::UniqueFd fd(::openat(p.fd(), p.at(), flags, 0666));
    if (!fd && errno == EEXIST && existing == Existing::Fail) return Outcome::fail(kFileExists);
    if (!fd) return fromErrno(errno, true);
    uint8_t stored = attribute & (kAttrReadOnly | kAttrHidden | kAttrSystem | kAttrArchive);
    std::string value = host::attributeValue(stored);
    ::fsetxattr(fd.get(), host::kAttributeName, value.data(), value.size(), 0);
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0) {
      mode_t mode = st.st_mode & 07777;
      mode_t wanted = modeFor(stored, mode);
      if (wanted != mode) ::fchmod(fd.get(), wanted);
    }
    return makeHostFile(std::move(fd), limits_, false, true);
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
    if (directory) return storeAttribute(p, stored);
    // An owner without root's privilege may change the extended attribute
    // of a file only while it may write the file: clearing read-only gives
    // the write permission back first, setting it takes it away last.
    mode_t mode = p.st.st_mode & 07777;
    mode_t wanted = modeFor(stored, mode);
    if (wanted == mode) return storeAttribute(p, stored);
    if (!(stored & kAttrReadOnly)) {
      if (::fchmodat(p.fd(), p.at(), wanted, 0) != 0) return refused(p, true);
      Outcome outcome = storeAttribute(p, stored);
      if (!outcome.ok()) ::fchmodat(p.fd(), p.at(), mode, 0);
      return outcome;
    }
    if (Outcome outcome = storeAttribute(p, stored); !outcome.ok()) return outcome;
    if (::fchmodat(p.fd(), p.at(), wanted, 0) != 0) return refused(p, true);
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
      host::UniqueFd data(::openat(s.fd(), s.at(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
      if (data && ::fsync(data.get()) != 0 && errno == EIO) return Outcome::crit(kCritWriteFault, true);
    }
    int result = ::renameat2(s.fd(), s.at(), t.fd(), t.at(), replace ? 0 : RENAME_NOREPLACE);
    if (result != 0 && errno == EINVAL && !replace) result = ::renameat(s.fd(), s.at(), t.fd(), t.at());
    if (result != 0) return fromErrno(errno, true);
    if (replace) {
      // The new directory entry itself reaches the disk too.
      host::UniqueFd directory(::openat(t.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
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
    host::UniqueFd dirFd(::openat(p.fd(), p.at(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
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
      if (shortForm(names[i]) != shorts[i]) e.longName = names[i];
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
    if (limits_.limited()) free = *limits_.budget;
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

  // Writes user.DOSATTRIB of an entry; where the host file system keeps no
  // extended attributes, the permission bits alone carry read-only.
  Outcome storeAttribute(const Place& p, uint8_t stored) const {
    if (writeStored(p.fd(), p.name, stored) != 0 && errno != ENOTSUP) return refused(p, true);
    return {};
  }

  // The host path of a place, for what the user is told.
  std::string hostPathOf(const Place& p) const {
    std::string path = root_ == "/" ? "" : root_;
    for (const auto& name : p.hostNames) path += "/" + name;
    if (!p.name.empty()) path += "/" + p.name;
    return path.empty() ? "/" : path;
  }

  // A host call on an existing entry failed (errno): the DOS outcome, and
  // a note where a permission that the user lacks is the cause.
  Outcome refused(const Place& p, bool writing) const {
    int error = errno;
    noteFilePermission(hostPathOf(p), error, writing);
    return fromErrno(error, writing);
  }

  // The attribute byte of an entry: user.DOSATTRIB where it holds one, the
  // defaults otherwise; a file its owner may not write is read-only either way.
  static uint8_t attributesOf(int directoryFd, const std::string& name, const struct stat& st) {
    bool directory = S_ISDIR(st.st_mode);
    char value[1024];  // Samba's binary form of version 2 carries a name
    ssize_t length = readStored(directoryFd, name, value, sizeof value);
    auto stored = length > 0 ? host::parseAttributeValue(std::string_view(value, static_cast<size_t>(length))) : std::nullopt;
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
    auto exact = component.host ? std::optional(component.name) : cp437::hostName(component.name);
    if (exact && exact->find('\0') == std::string::npos && ::fstatat(directoryFd, exact->c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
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
      if (cp437::sameName(names[i], component.name) && cp437::hostName(names[i]) == hostNames[i]) found = hostNames[i];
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
    std::vector<host::UniqueFd> chain;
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
        auto name = component.host ? std::optional(component.name) : cp437::hostName(upperName(component.name));
        // A name that the host's character set cannot write names nothing.
        if (!name) return Outcome::fail(kPathNotFound);
        return finish(std::move(*name), false, st);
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
        host::UniqueFd next(::openat(chain.back().get(), found->c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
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
  host::UniqueFd rootFd_;
  WriteLimits limits_;
};

}  // namespace

std::unique_ptr<Drive> makeDirectoryDrive(const std::string& root, DirectoryOptions options) {
  host::UniqueFd fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return nullptr;
  // Links inside the drive are compared with the root as the host sees it.
  char* real = ::realpath(root.c_str(), nullptr);
  std::string resolved = real ? real : root;
  std::free(real);
  return std::make_unique<DirectoryDrive>(resolved, std::move(fd), options);
}

}  // namespace dos::internal
