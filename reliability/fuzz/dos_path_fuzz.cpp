// The DOS services' paths over arbitrary text, on drives whose trees hold
// symbolic links that lead out of them (relative, absolute, through other
// links, to the host's root, in loops). Whatever the path and whatever the
// call, nothing outside the drive's root is read, made, changed or removed:
// a file read through drive C: never holds the marker of the tree beside
// it, one read through drive D: (whose root is a directory of C:) only
// that of D:, and the tree beside the drives stays as it was.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "dos/internal.h"
#include "fuzz_check.h"
#include "platform/dos.h"
#include "tree.h"

namespace fs = std::filesystem;
using fuzz::require;

namespace {

constexpr int kDriveC = 2, kDriveD = 3, kDriveZ = 25;

struct Place {
  fs::path base, c, d, outside;
  reliability::Tree cTree, outsideTree;
  ino_t dRoot = 0;  // the directory that drive D: stands on
};
Place* place = nullptr;

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

void link(const std::string& target, const fs::path& at) { fs::create_symlink(target, at); }

// C: holds files marked C-ONLY, and the directory DIR1, which is D:'s
// root, files marked D-OK; beside C: lies `outside`, marked OUTSIDE.
void build(Place& p) {
  write(p.c / "A.TXT", "C-ONLY a");
  write(p.c / "Long File Name.txt", "C-ONLY long");
  write(p.c / "DIR1" / "B.TXT", "D-OK b");
  write(p.c / "DIR1" / "SUB" / "C.TXT", "D-OK c");
  write(p.outside / "SECRET.TXT", "OUTSIDE secret");
  write(p.outside / "OD" / "X.TXT", "OUTSIDE x");
  link("../outside", p.c / "OUTD");
  link("../outside/SECRET.TXT", p.c / "OUTF");
  link(p.outside.string(), p.c / "ABSD");
  link((p.outside / "SECRET.TXT").string(), p.c / "ABSF");
  link("/", p.c / "ROOTL");
  link("..", p.c / "UP");
  link("LOOP", p.c / "LOOP");
  link("DIR1", p.c / "INL");
  link("INL/BACK2/SECRET.TXT", p.c / "CHAIN");
  link((p.c / "DIR1").string(), p.c / "SELF");
  link("../..", p.c / "DIR1" / "UP2");
  link("../A.TXT", p.c / "DIR1" / "BACK");
  link("../../outside", p.c / "DIR1" / "BACK2");
  link("SUB/C.TXT", p.c / "DIR1" / "INSIDE");
  link((p.c / "A.TXT").string(), p.c / "DIR1" / "ABSC");
}

ino_t inodeOf(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The DOS machine as at start: drives C: and D:, the host working
// directory D:\SUB and the critical-error policy that fails the call.
void startMachine() {
  place->dRoot = inodeOf(place->d);
  if (::chdir((place->d / "SUB").c_str()) != 0) fuzz::fail("chdir");
  static char name[] = "dos_path_fuzz";
  static char* argv[] = {name, nullptr};
  dos::start(1, argv);
  dos::setCriticalPolicy(dos::CriticalPolicy::FailCall);
}

// The working directory and each drive's current directory as at start:
// D:\SUB, the current drive, and C:\.
void resetDirectories() {
  dos::changeDirectory("C:\\");
  dos::changeDirectory("D:\\SUB");
}

// A path that the call resolved must lead below the root of its drive.
void requireBelowRoot(int driveIndex, const dos::internal::Components& components, std::string_view path) {
  auto* drive = dos::internal::drive(driveIndex);
  auto located = drive->locate(components);
  if (!located.ok()) return;
  std::string root = drive->hostRoot();
  const std::string& host = located.value.path;
  require(host == root || host.starts_with(root + "/"), "the path " + fuzz::shown(path) + " leads to " + host);
}

// What a read through the drive may hold.
void requireMarker(int driveIndex, std::string_view content, std::string_view path) {
  require(content.find("OUTSIDE") == std::string_view::npos, "read outside the drives through " + fuzz::shown(path));
  if (driveIndex == kDriveD) {
    require(content.empty() || content.find("D-OK") != std::string_view::npos,
            "read outside drive D: through " + fuzz::shown(path) + ": " + std::string(content));
  }
}

void readFile(int driveIndex, const std::string& path) {
  auto opened = dos::open(path, dos::kAccessRead);
  if (!opened.ok()) return;
  char buffer[256];
  auto got = dos::read(opened.value, buffer, sizeof buffer);
  dos::close(opened.value);
  if (got.ok()) requireMarker(driveIndex, std::string_view(buffer, got.value), path);
}

void search(const std::string& path) {
  dos::Search found;
  if (dos::findFirst(path, 0x3F, found) != dos::kOk) return;
  do {
    require(std::memchr(found.data.name, 0, sizeof found.data.name) != nullptr, "a search name without its NUL");
  } while (dos::findNext(found) == dos::kOk);
}

void changeDirectory(const std::string& path) {
  if (dos::changeDirectory(path) == dos::kOk) {
    for (int d : {kDriveC, kDriveD}) requireBelowRoot(d, dos::internal::currentComponents(d), path);
    auto where = dos::currentDirectory(0);
    require(where.ok(), "no current directory after a change to " + fuzz::shown(path));
    char* cwd = ::getcwd(nullptr, 0);
    std::string host = cwd ? cwd : "";
    std::free(cwd);
    require(host.starts_with(place->c.string()), "the host directory left the drive: " + host);
  }
  resetDirectories();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  place = new Place;
  std::string pattern = (fs::temp_directory_path() / "dospath-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) fuzz::fail("mkdtemp");
  place->base = pattern;
  place->c = place->base / "drive";
  place->d = place->c / "DIR1";
  place->outside = place->base / "outside";
  build(*place);
  place->cTree = reliability::snapshot(place->c);
  place->outsideTree = reliability::snapshot(place->outside);
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(place->base, ec);
  });

  ::setenv("DOS_DRIVE_C", place->c.c_str(), 1);
  ::setenv("DOS_DRIVE_D", place->d.c_str(), 1);
  startMachine();
  return 0;
}

// The first byte picks the call; the rest is the path ("from|to" for a
// rename).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size < 1 || size > 600) return 0;
  uint8_t call = bytes[0];
  std::string path(reinterpret_cast<const char*>(bytes + 1), size - 1);
  std::string target;
  if (size_t bar = path.find('|'); bar != std::string::npos && call % 9 == 8) {
    target = path.substr(bar + 1);
    path.resize(bar);
  }

  auto parsed = dos::internal::parsePath(path);
  if (parsed.ok()) {
    // Z: is the host's root by design; every other path stays on its drive.
    if (parsed.value.drive == kDriveZ) return 0;
    for (const std::string& part : parsed.value.components) {
      require(!part.empty() && part != "." && part != ".." &&
                  part.find_first_of(std::string("\\/\0", 3)) == std::string::npos,
              "a path component " + fuzz::shown(part) + " from " + fuzz::shown(path));
    }
    requireBelowRoot(parsed.value.drive, parsed.value.components, path);
  }
  if (!target.empty()) {
    auto to = dos::internal::parsePath(target);
    if (to.ok() && to.value.drive == kDriveZ) return 0;
  }
  if (auto full = dos::trueName(path); full.ok()) {
    require(full.value.size() >= 3 && full.value.compare(1, 2, ":\\") == 0, "trueName gave " + fuzz::shown(full.value));
  }
  int driveIndex = parsed.ok() ? parsed.value.drive : kDriveD;

  bool changes = false;
  switch (call % 9) {
    case 0: readFile(driveIndex, path); break;
    case 1: search(path); break;
    case 2: dos::getAttributes(path); break;
    case 3: changeDirectory(path); break;
    case 4: {
      auto created = dos::create(path, call >> 4);
      if (created.ok()) {
        dos::write(created.value, "new", 3);
        dos::close(created.value);
        changes = true;
      }
      break;
    }
    case 5: changes = dos::makeDirectory(path) == dos::kOk; break;
    case 6: changes = dos::remove(path) == dos::kOk || dos::removeDirectory(path) == dos::kOk; break;
    case 7: changes = dos::setAttributes(path, call >> 4) == dos::kOk; break;
    case 8: changes = (call & 0x10 ? dos::replace(path, target) : dos::rename(path, target)) == dos::kOk; break;
  }
  // Even a call that failed must have left the tree beside the drives alone.
  reliability::Tree outside = reliability::snapshot(place->outside);
  require(outside == place->outsideTree,
          "the tree beside the drives changed:" + reliability::difference(place->outsideTree, outside) + " by " +
              fuzz::shown(path));
  if (changes || call % 9 >= 4) {
    // The restore may have made the host working directory anew (after a
    // rename of D:\SUB, say): go back into the new one. A drive stays on
    // the directory it was started on, so one whose root was moved away
    // and made anew (C:\DIR1) is started again.
    reliability::restore(place->c, place->cTree);
    if (inodeOf(place->d) != place->dRoot) startMachine();
    resetDirectories();
  }
  return 0;
}
