// The FAT drive over arbitrary disk images: the input is the image, taken
// as a raw one through the drive's byte seam (format=raw: no input starts a
// disk server), and the container formats' headers are looked for in it.
// The drive is set up on it, every directory listed and every file read, then
// a fixed sequence of writes is made. Nothing may crash or hang, every
// access stays inside the volume (the drive checks each against it, and
// the sanitizers watch the rest), the image keeps its length, and fsck.fat
// finds no damage that was not there before: an image it called clean is
// still clean, and a damaged one (its seeds hold cross-linked files, chains
// that loop, end early, run into free clusters or out of the volume, sizes
// past the chain, FAT copies that differ, entries past the end mark,
// orphaned long names) gets nothing new beside debris.
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "dos/drive.h"
#include "fat/disk_format.h"
#include "fat/image_drive.h"
#include "fat/layout.h"
#include "fuzz_check.h"

extern char** environ;

using namespace dos::internal;
using fuzz::require;

namespace {

const std::string& scratch() {
  static const std::string dir = [] {
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/fat-fuzz.XXXXXX";
    require(::mkdtemp(templ.data()) != nullptr, "no scratch directory");
    return templ;
  }();
  return dir;
}

std::string fsckPath() {
  for (const char* p : {"/usr/sbin/fsck.fat", "/sbin/fsck.fat"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return {};
}

// What fsck.fat -n says of the image, line by line with every digit made
// '#' (cluster numbers and counts move as files are added), without its
// version line, its summary and the repairs that only mend debris (lost
// clusters, the FAT32 free count); nothing when fsck.fat is missing or
// does not end.
std::optional<std::set<std::string>> damage(const std::string& image) {
  static const std::string fsck = fsckPath();
  if (fsck.empty()) return std::nullopt;
  std::string out = scratch() + "/fsck.out";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> argv = {const_cast<char*>(fsck.c_str()), const_cast<char*>("-n"), const_cast<char*>(image.c_str()),
                             nullptr};
  pid_t pid;
  int status = -1;
  if (posix_spawn(&pid, fsck.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status)) return std::nullopt;
  std::set<std::string> said;
  std::ifstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("fsck.fat ", 0) == 0 || line.find(" files, ") != std::string::npos) continue;
    if (line.rfind("Reclaimed ", 0) == 0 || line.rfind("Free cluster summary", 0) == 0 || line.empty()) continue;
    for (char& c : line) {
      if (c >= '0' && c <= '9') c = '#';
    }
    said.insert(line);
  }
  if (WEXITSTATUS(status) != 0 && said.empty()) said.insert("exit " + std::to_string(WEXITSTATUS(status)));
  return said;
}

std::string fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void readAll(Drive& d, const Components& path) {
  auto file = d.open(path, dos::kAccessRead);
  if (!file.ok()) return;
  char buffer[4096];
  for (int i = 0; i < 512; ++i) {
    auto r = file.value->read(buffer, sizeof buffer);
    if (!r.ok() || r.value == 0) break;
  }
  file.value->finish();
}

// Lists every directory down to a few levels and reads every file; notes
// the first file and the first directory of the root.
void walk(Drive& d, const Components& at, int depth, Components& someFile, Components& someDirectory) {
  auto entries = d.list(at);
  if (!entries.ok()) return;
  for (const auto& e : entries.value) {
    if (e.shortName == "." || e.shortName == "..") continue;
    Components path = at;
    path.push_back(e.longName.empty() ? e.shortName : e.longName);
    if (e.attribute & dos::kAttrDirectory) {
      if (someDirectory.empty()) someDirectory = path;
      if (depth < 4) walk(d, path, depth + 1, someFile, someDirectory);
    } else {
      if (someFile.empty() && at.empty()) someFile = path;
      readAll(d, path);
    }
  }
}

void writeFile(Drive& d, const Components& path, size_t size) {
  auto file = d.create(path, 0, dos::internal::Existing::Truncate);
  if (!file.ok()) return;
  std::string bytes(size, 'x');
  file.value->write(bytes.data(), static_cast<uint32_t>(bytes.size()));
  file.value->seek(static_cast<int64_t>(size / 2), dos::SeekFrom::Start);
  file.value->write("", 0);
  file.value->seek(static_cast<int64_t>(size), dos::SeekFrom::Start);
  file.value->write("end", 3);
  file.value->finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string image = scratch() + "/input.img";
  {
    std::ofstream out(image, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto before = size >= 512 ? damage(image) : std::nullopt;
  std::span<const uint8_t> all(data, size);
  fat::detectFormat(all.first(std::min(size, fat::kFormatHeadBytes)), all.last(std::min(size, fat::kFormatTailBytes)));
  {
    ImageOptions raw;
    raw.format = "raw";
    auto d = makeImageDrive(image, raw, "DOS_DRIVE_C");
    Components someFile, someDirectory;
    walk(*d, {}, 0, someFile, someDirectory);
    d->freeSpace();
    d->volumeLabel();
    writeFile(*d, {"NEWFILE.TXT"}, 5000);
    d->makeDirectory({"NEWDIR"});
    writeFile(*d, {"NEWDIR", "A"}, 700);
    d->rename({"NEWFILE.TXT"}, {"NEWDIR", "B.TXT"}, false);
    writeFile(*d, {"X.$$$"}, 100);
    d->rename({"X.$$$"}, {"NEWDIR", "A"}, true);
    if (!someFile.empty()) {
      d->setAttributes(someFile, dos::kAttrArchive);
      writeFile(*d, someFile, 1200);
      d->remove(someFile);
    }
    if (!someDirectory.empty()) d->removeDirectory(someDirectory);
    d->flush();
  }
  std::string after = fileBytes(image);
  require(after.size() == size, "the image's length changed");
  // Outside the volume the drive works on, nothing changed.
  auto reader = [&](uint64_t at, uint8_t* into, size_t count) {
    if (at > size || count > size - at) return false;
    std::memcpy(into, data + at, count);
    return true;
  };
  std::string why;
  if (auto found = dos::fat::locateVolume(reader, size, std::nullopt, std::nullopt, why)) {
    uint64_t end = std::min<uint64_t>(size, found->at + found->volume.volumeBytes());
    require(std::memcmp(after.data(), data, found->at) == 0, "a byte before the volume changed");
    require(std::memcmp(after.data() + end, data + end, size - end) == 0, "a byte past the volume changed");
  }
  if (before) {
    auto now = damage(image);
    require(now.has_value(), "fsck.fat no longer ends on the image");
    for (const auto& line : *now) {
      require(before->count(line) == 1, "new damage: " + line);
    }
  }
  return 0;
}
