// The FAT drive over arbitrary disk images: the input is the image, taken
// as a raw one through the drive's byte seam (format=raw: no input starts a
// disk server), and the container formats' headers are looked for in it.
// The drive is set up on it, every directory listed and every file read, then
// a fixed sequence of writes is made. Nothing may crash or hang, every
// access stays inside the image (the drive checks each against the
// volume, and the sanitizers watch the rest), and an image that fsck.fat
// called clean is still clean after the writes.
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <fstream>
#include <string>
#include <vector>

#include "dos/drive.h"
#include "fat/disk_format.h"
#include "fat/image_drive.h"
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

// Whether fsck.fat -n calls the image clean: exit 0 and nothing said but
// its version line and its summary.
bool clean(const std::string& image) {
  static const std::string fsck = fsckPath();
  if (fsck.empty()) return false;
  std::string out = scratch() + "/fsck.out";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> argv = {const_cast<char*>(fsck.c_str()), const_cast<char*>("-n"), const_cast<char*>(image.c_str()), nullptr};
  pid_t pid;
  int status = -1;
  if (posix_spawn(&pid, fsck.c_str(), &actions, nullptr, argv.data(), environ) == 0) ::waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
  std::ifstream said(out);
  int lines = 0;
  for (std::string line; std::getline(said, line);) ++lines;
  return lines == 2;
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
  bool wasClean = size >= 512 && clean(image);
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
  if (wasClean) require(clean(image), "an image fsck.fat called clean is no longer clean");
  return 0;
}
