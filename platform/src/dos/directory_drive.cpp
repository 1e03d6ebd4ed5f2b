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
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <unordered_map>

#include "dos/host_file.h"
#include "platform/cp437.h"

namespace dos::internal {
namespace {

// Whether a host name is ASCII, which code page 437 holds as it is.
bool isAscii(std::string_view name) {
  return std::all_of(name.begin(), name.end(), [](char c) { return static_cast<uint8_t>(c) < 0x80; });
}

// Whether the host writes a name back as it has it once the name went
// through code page 437 (`dos`): a name that code page 437 cannot hold is
// found by its alias only.
bool writesBackAs(const std::string& host, const std::string& dos) {
  return isAscii(host) || cp437::hostName(dos) == host;
}

// The names of one directory, "." and ".." left out, as listings and
// lookups need them: in byte order, the order in which searches report
// them and aliases are given out.
struct DirectoryNames {
  std::vector<std::string> host;  // as the host has them
  std::vector<uint8_t> types;     // their dirent types (DT_UNKNOWN where the host gives none)
  std::vector<std::string> dos;   // in code page 437

  // Their short names (shortNames), made when first asked for.
  const std::vector<std::string>& shorts() {
    if (!shortened_) {
      shorts_ = shortNames(dos);
      showsLong_.resize(dos.size());
      for (size_t i = 0; i < dos.size(); ++i) showsLong_[i] = shortForm(dos[i]) != shorts_[i];
      shortened_ = true;
    }
    return shorts_;
  }
  // The long name a search shows beside name i's short name: none where
  // that is its own 8.3 form.
  std::string_view longName(size_t i) {
    shorts();
    return showsLong_[i] ? std::string_view(dos[i]) : std::string_view();
  }
  // The first name (in byte order) that is `name` without regard to case
  // and that the host writes back as it has it (a name that code page 437
  // cannot hold is found by its alias only).
  std::optional<size_t> named(std::string_view name) {
    if (!byUpper_.made) {
      byUpper_.made = true;
      for (size_t i = 0; i < dos.size(); ++i) {
        if (writesBack(i)) byUpper_.at.try_emplace(upperName(dos[i]), i);
      }
    }
    auto found = byUpper_.at.find(upperName(name));
    return found == byUpper_.at.end() ? std::nullopt : std::optional(found->second);
  }
  // The name whose short name is `shortName`. Every alias has a tilde: a
  // short name without one is the 8.3 form of the first name of that form,
  // found without making the aliases.
  std::optional<size_t> withShortName(const std::string& shortName) {
    bool alias = shortName.find('~') != std::string::npos;
    auto& index = alias ? byShort_ : byShortForm_;
    if (!index.made) {
      index.made = true;
      if (alias) {
        const auto& all = shorts();
        for (size_t i = 0; i < all.size(); ++i) index.at.emplace(all[i], i);
      } else {
        for (size_t i = 0; i < dos.size(); ++i) {
          if (auto form = shortForm(dos[i])) index.at.try_emplace(std::move(*form), i);
        }
      }
    }
    auto found = index.at.find(shortName);
    return found == index.at.end() ? std::nullopt : std::optional(found->second);
  }

 private:
  bool writesBack(size_t i) const { return writesBackAs(host[i], dos[i]); }
  // A name's place by a form of it, made when first asked.
  struct Index {
    bool made = false;
    std::unordered_map<std::string, size_t> at;
  };
  bool shortened_ = false;
  std::vector<std::string> shorts_;
  std::vector<bool> showsLong_;
  Index byUpper_, byShort_, byShortForm_;
};

// The names of a directory as one walk of it gave them, "." and ".." left
// out, in the host's order: one block of bytes, each name ended by a NUL,
// so that the walk costs one copy of each name and nothing more.
struct RawNames {
  std::string bytes;
  std::vector<size_t> starts;  // where each name begins in `bytes`
  std::vector<uint8_t> types;  // their dirent types
  std::vector<bool> ascii;     // whether each is ASCII
  std::string_view name(size_t i) const {
    size_t end = i + 1 < starts.size() ? starts[i + 1] - 1 : bytes.size() - 1;
    return std::string_view(bytes).substr(starts[i], end - starts[i]);
  }
};

// Walks the directory a handle is on. An unreadable directory has no
// names.
RawNames readRawNames(int directoryFd) {
  RawNames raw;
  int fd = ::openat(directoryFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return raw;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return raw;
  }
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    raw.starts.push_back(raw.bytes.size());
    raw.bytes += name;
    raw.bytes += '\0';
    raw.types.push_back(entry->d_type);
    raw.ascii.push_back(isAscii(name));
  }
  ::closedir(dir);
  return raw;
}

// The names of a walk in byte order, with their code page 437 forms.
DirectoryNames namesFrom(const RawNames& raw) {
  std::vector<size_t> order(raw.starts.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return raw.name(a) < raw.name(b); });
  DirectoryNames names;
  names.host.reserve(order.size());
  names.types.reserve(order.size());
  names.dos.reserve(order.size());
  for (size_t i : order) {
    names.host.emplace_back(raw.name(i));
    names.dos.push_back(cp437::fromHost(names.host.back()));
    names.types.push_back(raw.types[i]);
  }
  return names;
}

// The names of a walk that are the DOS name `upper` (in upper case)
// without regard to case, in byte order: an ASCII name is compared as it
// is, only a name outside ASCII is turned into code page 437 first. This
// is what a lookup of one name needs, without the sorting and aliases of
// a whole listing.
std::vector<std::string> variantsIn(const RawNames& raw, std::string_view upper) {
  std::vector<std::string> found;
  for (size_t i = 0; i < raw.starts.size(); ++i) {
    std::string_view name = raw.name(i);
    // Each character takes at least one byte of a host name, an ASCII
    // character exactly one.
    if (name.size() < upper.size() || (raw.ascii[i] && name.size() != upper.size())) continue;
    bool same = raw.ascii[i] ? cp437::sameName(name, upper) : upperName(cp437::fromHost(name)) == upper;
    if (same) found.emplace_back(name);
  }
  std::sort(found.begin(), found.end());
  return found;
}

// What tells whether a directory changed since its names were read: the
// directory itself and its change and modification times (every entry
// made, removed or renamed there sets both), its link count and size.
struct Stamp {
  dev_t dev = 0;
  ino_t ino = 0;
  int64_t changed = 0, modified = 0;  // in nanoseconds
  nlink_t links = 0;
  off_t size = 0;
  bool operator==(const Stamp&) const = default;
};
int64_t nanoseconds(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }
Stamp stampOf(const struct stat& st) {
  return {st.st_dev, st.st_ino, nanoseconds(st.st_ctim), nanoseconds(st.st_mtim), st.st_nlink, st.st_size};
}

// The names of the directories a run has read, kept while each directory
// stays unchanged, so that a run reads a directory once however often it
// looks up names in it or lists it. A directory changed shortly before
// its names were read may change again within the same tick of the
// host's file times, which the stamp would not show: such names serve
// the call that read them only. The drive forgets a directory whenever it
// changes one of its names itself.
class NameCache {
 public:
  // The names of the directory a handle is on.
  std::shared_ptr<DirectoryNames> namesOf(int directoryFd) {
    Kept* kept = keptFor(directoryFd);
    if (!kept) return std::make_shared<DirectoryNames>(namesFrom(readRawNames(directoryFd)));
    makeWhole(*kept, directoryFd);
    return kept->names;
  }
  // The host names there that are the DOS name `upper` without regard to
  // case, in byte order (variantsIn), from one walk of the directory;
  // nothing where its names are made whole, which answer every lookup at
  // once. After a few such names in one directory, its names are made
  // whole instead.
  std::optional<std::vector<std::string>> variantsOf(int directoryFd, const std::string& upper) {
    Kept* kept = keptFor(directoryFd);
    if (!kept) return variantsIn(readRawNames(directoryFd), upper);
    if (kept->names) return std::nullopt;
    auto known = kept->variants.find(upper);
    if (known != kept->variants.end()) return known->second;
    if (kept->variants.size() >= kMostVariants) {
      makeWhole(*kept, directoryFd);
      return std::nullopt;
    }
    if (!kept->raw) kept->raw = readRawNames(directoryFd);
    return kept->variants.emplace(upper, variantsIn(*kept->raw, upper)).first->second;
  }
  // Forgets the names of the directory a handle is on.
  void forget(int directoryFd) {
    struct stat st {};
    if (::fstat(directoryFd, &st) == 0) kept_.erase({st.st_dev, st.st_ino});
  }
  void clear() { kept_.clear(); }

 private:
  using Key = std::pair<dev_t, ino_t>;
  // What is known of one directory: its names once a call needed them
  // whole; before that the walk and the case forms of the names looked up
  // there.
  struct Kept {
    std::shared_ptr<DirectoryNames> names;
    std::optional<RawNames> raw;
    std::map<std::string, std::vector<std::string>> variants;
    Stamp stamp;
    uint64_t used = 0;
  };
  // Makes a directory's whole names, from its walk where there is one.
  static void makeWhole(Kept& kept, int directoryFd) {
    if (kept.names) return;
    if (!kept.raw) kept.raw = readRawNames(directoryFd);
    kept.names = std::make_shared<DirectoryNames>(namesFrom(*kept.raw));
    kept.raw.reset();
    kept.variants.clear();
  }
  // What is kept of the directory a handle is on, made afresh where the
  // directory changed since; a fresh one that only serves the call that
  // made it where the directory changed too lately to be kept. Nothing
  // where the directory cannot be asked.
  Kept* keptFor(int directoryFd) {
    struct stat st {};
    if (::fstat(directoryFd, &st) != 0) return nullptr;
    Stamp stamp = stampOf(st);
    Key key{stamp.dev, stamp.ino};
    auto kept = kept_.find(key);
    if (kept != kept_.end() && kept->second.stamp == stamp) {
      kept->second.used = ++uses_;
      return &kept->second;
    }
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    bool settled = std::max(stamp.changed, stamp.modified) <= nanoseconds(now) - kSettledAfter;
    if (!settled) {
      unsettled_ = Kept{};
      return &unsettled_;
    }
    if (kept_.size() >= kMostDirectories && kept == kept_.end()) {
      kept_.erase(std::min_element(kept_.begin(), kept_.end(),
                                   [](const auto& a, const auto& b) { return a.second.used < b.second.used; }));
    }
    Kept& fresh = kept_[key];
    fresh = Kept{};
    fresh.stamp = stamp;
    fresh.used = ++uses_;
    return &fresh;
  }
  // A run that walks a tree keeps the directories on its way; a bound on
  // them bounds the memory.
  static constexpr size_t kMostDirectories = 64;
  // Each name looked up without the whole names costs a pass over the
  // walk: past this many, the whole names are cheaper.
  static constexpr size_t kMostVariants = 8;
  // Longer than a tick of the host's file times (a few milliseconds on a
  // local disk, two seconds on an msdos file system).
  static constexpr int64_t kSettledAfter = 2'000'000'000;
  std::map<Key, Kept> kept_;
  Kept unsettled_;
  uint64_t uses_ = 0;
};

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
    int flags = (mode == kAccessRead    ? O_RDONLY
                 : mode == kAccessWrite ? O_WRONLY
                                        : O_RDWR) |
                O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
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
    // Whatever happens next, the names of the directory may change.
    names_.forget(p.fd());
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
    uint8_t stored =
        (attribute & (kAttrReadOnly | kAttrHidden | kAttrSystem | kAttrArchive)) | (directory ? kAttrDirectory : 0);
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
    names_.forget(p.fd());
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
    names_.forget(s.fd());
    names_.forget(t.fd());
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
    names_.forget(p.fd());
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
    names_.forget(p.fd());
    if (::unlinkat(p.fd(), p.at(), AT_REMOVEDIR) != 0) return fromErrno(errno, true);
    return {};
  }

  Got<std::vector<Entry>> list(const Components& directory) override {
    return listMatching(directory, [](std::string_view, std::string_view) { return true; });
  }

  Got<std::vector<Entry>> listMatching(const Components& directory, const NamePick& wanted) override {
    auto place = resolve(directory, Last::Follow);
    if (!place.ok()) return place.status;
    Place& p = place.value;
    if (!p.exists || !S_ISDIR(p.st.st_mode)) return Outcome::fail(kPathNotFound);
    host::UniqueFd dirFd(::openat(p.fd(), p.at(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dirFd) return fromErrno(errno, false, false);
    std::shared_ptr<DirectoryNames> names = names_.namesOf(dirFd.get());
    const std::vector<std::string>& shorts = names->shorts();

    std::vector<Entry> entries;
    if (!p.isRoot()) {
      if (wanted(".", "")) entries.push_back(directoryEntry(".", p.st));
      if (wanted("..", "")) {
        struct stat parent {};
        if (::fstatat(dirFd.get(), "..", &parent, 0) != 0) parent = p.st;
        entries.push_back(directoryEntry("..", parent));
      }
    }
    // The file system of a name whose attribute the host keeps nowhere
    // (it has no extended attributes): no other name there is asked.
    std::optional<dev_t> keepsNone;
    for (size_t i = 0; i < names->host.size(); ++i) {
      std::string_view longName = names->longName(i);
      if (!wanted(shorts[i], longName)) continue;
      auto e = entryOf(dirFd.get(), directory, names->host[i], names->types[i], keepsNone);
      if (!e) continue;
      e->shortName = shorts[i];
      e->longName = longName;
      entries.push_back(std::move(*e));
    }
    return entries;
  }

  // The upper-case host form of the name, where it is there and comes
  // first; otherwise the first of its case forms in byte order (a name
  // without a tilde matches no other name, see lookup), which is the first
  // match when its 8.3 form is the name, so that it shows no long name.
  FirstMatch firstNamed(const Components& directory, const std::string& shortName) override {
    auto place = resolve(directory, Last::Follow);
    if (!place.ok() || !place.value.exists || !S_ISDIR(place.value.st.st_mode)) return {};
    Place& p = place.value;
    host::UniqueFd dirFd(::openat(p.fd(), p.at(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dirFd) return {};
    std::optional<dev_t> keepsNone;
    auto found = [&](const std::string& hostName) -> FirstMatch {
      auto e = entryOf(dirFd.get(), directory, hostName, DT_UNKNOWN, keepsNone);
      if (!e) return {};
      e->shortName = shortName;
      return {true, std::move(e)};
    };
    if (upperComesFirst(shortName)) {
      auto hostName = cp437::hostName(shortName);
      struct stat st {};
      if (hostName && hostName->find('\0') == std::string::npos &&
          ::fstatat(dirFd.get(), hostName->c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        return found(*hostName);
      }
    }
    if (shortName.find('~') != std::string::npos) return {};
    auto variants = names_.variantsOf(dirFd.get(), shortName);
    if (!variants) return {};
    if (variants->empty()) return {true, std::nullopt};
    if (shortForm(cp437::fromHost(variants->front())) != shortName) return {};
    return found(variants->front());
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

  // A child program may change any directory; its changes are read
  // afresh.
  void retakeAfterChild() override { names_.clear(); }

  Got<FreeSpace> freeSpace() override {
    struct statvfs vfs {};
    if (::fstatvfs(rootFd_.get(), &vfs) != 0) return fromErrno(errno, false);
    uint64_t total = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
    uint64_t free = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    if (limits_.limited()) free = *limits_.budget;
    return dosFreeSpace(free, total);
  }

 private:
  // The attribute, date and size of the entry `hostName` of the directory
  // `directory` (open as `dirFd`); nothing where it went, or where it is a
  // link that leads out of the drive or to nothing. A link shows as what it
  // leads to. `type` is its dirent type, where known. `keepsNone` is the
  // file system, once met, where the host keeps no extended attributes.
  std::optional<Entry> entryOf(int dirFd, const Components& directory, const std::string& hostName, uint8_t type,
                               std::optional<dev_t>& keepsNone) const {
    Entry e;
    struct stat st {};
    bool link = type == DT_LNK;
    if (!link) {
      if (::fstatat(dirFd, hostName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
      link = S_ISLNK(st.st_mode);
    }
    if (link) {
      std::deque<Pending> pending;
      for (const auto& name : directory) pending.push_back({name, false});
      pending.push_back({hostName, true});
      auto target = resolvePending(std::move(pending), Last::Follow);
      if (!target.ok() || !target.value.exists) return std::nullopt;
      st = target.value.st;
      e.attribute = attributesOf(target.value);
    } else if (keepsNone == st.st_dev) {
      e.attribute = defaultAttributes(st);
    } else {
      bool kept = true;
      e.attribute = attributesOf(dirFd, hostName, st, &kept);
      if (!kept) keepsNone = st.st_dev;
    }
    e.stamp = packTime(st.st_mtime);
    e.size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
    return e;
  }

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
  // defaults otherwise; a file its owner may not write is read-only either
  // way. `kept` turns false where the host file system keeps no extended
  // attributes.
  static uint8_t attributesOf(int directoryFd, const std::string& name, const struct stat& st, bool* kept = nullptr) {
    std::optional<uint8_t> stored;
    // Only a regular file or a directory can hold a user.* attribute (the
    // kernel refuses one on anything else), so nothing else is asked.
    if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) {
      char value[1024];  // Samba's binary form of version 2 carries a name
      ssize_t length = readStored(directoryFd, name, value, sizeof value);
      if (length > 0) stored = host::parseAttributeValue(std::string_view(value, static_cast<size_t>(length)));
      if (length < 0 && errno == ENOTSUP && kept) *kept = false;
    }
    return attributeByte(stored, st);
  }
  static uint8_t defaultAttributes(const struct stat& st) { return attributeByte(std::nullopt, st); }
  static uint8_t attributeByte(std::optional<uint8_t> stored, const struct stat& st) {
    bool directory = S_ISDIR(st.st_mode);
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
  // name first, then the first name in byte order that matches without
  // regard to case, then the 8.3 form (which also finds a file by its
  // generated alias). A name there as given, or in upper case, is found
  // without reading the directory: the upper-case form of a name comes
  // before every other case of it in byte order (A-Z before a-z, É before
  // é, a plain capital before every accented letter). Any other name
  // without a tilde is one of its own case forms or nothing (its 8.3 form
  // is its upper case, and every alias has a tilde), so one walk of the
  // directory for its case forms finds it (ibmdos.com for IBMDOS.COM)
  // without a whole listing.
  std::optional<std::string> lookup(int directoryFd, const Pending& component, struct stat& st) const {
    auto exact = component.host ? std::optional(component.name) : cp437::hostName(component.name);
    if (exact && exact->find('\0') == std::string::npos &&
        ::fstatat(directoryFd, exact->c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      return exact;
    }
    if (component.host) return std::nullopt;
    std::string upper = upperName(component.name);
    if (upper != component.name && upperComesFirst(upper)) {
      auto host = cp437::hostName(upper);
      if (host && host->find('\0') == std::string::npos &&
          ::fstatat(directoryFd, host->c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        return host;
      }
    }
    if (component.name.find('~') == std::string::npos) {
      if (auto variants = names_.variantsOf(directoryFd, upper)) {
        if (variants->empty()) return std::nullopt;
        for (const auto& host : *variants) {
          if (!writesBackAs(host, cp437::fromHost(host))) continue;
          if (::fstatat(directoryFd, host.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
          return host;
        }
      }
    }
    std::shared_ptr<DirectoryNames> names = names_.namesOf(directoryFd);
    std::optional<size_t> found = names->named(component.name);
    if (!found) {
      if (auto wanted = shortForm(component.name)) found = names->withShortName(*wanted);
    }
    if (!found || ::fstatat(directoryFd, names->host[*found].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return std::nullopt;
    return names->host[*found];
  }

  // Whether the host form of an upper-case DOS name is, in byte order,
  // before every other host name that matches it: always for ASCII, and
  // in UTF-8, where each capital of code page 437 comes before its small
  // letter; not so in other character sets (in raw code page 437 bytes É
  // is 90h, é 82h).
  static bool upperComesFirst(std::string_view upper) {
    return cp437::hostIsUtf8() ||
           std::all_of(upper.begin(), upper.end(), [](char c) { return static_cast<uint8_t>(c) < 0x80; });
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
        host::UniqueFd next(
            ::openat(chain.back().get(), found->c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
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
  mutable NameCache names_;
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
