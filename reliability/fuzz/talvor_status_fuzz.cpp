// TALVOR's check, run on drive C: with an arbitrary status file \talvor.
// Beside the drive lies a tree whose copies of the system files hold only
// the byte 238, and the drive holds links that lead out to it; no path
// built from the status file may reach it. A copy path that names another
// drive, the root or a "..", is refused with error 3. Every line is one of
// the check's own, the run ends with 0, 1 or 100 (a status file cut short),
// and nothing changes on the disk.
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "status_record.h"

namespace {

namespace fs = std::filesystem;
using namespace talvor;

const std::vector<std::string> kSystemFiles = {"MSDOS.SYS", "IO.SYS", "COMMAND.COM"};

struct Setup {
  fuzz::Sandbox box;
  reliability::Tree drive, outside;
};
Setup* setup = nullptr;

void write(const fs::path& path, size_t size, char byte) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << std::string(size, byte);
}

// The lines of a check, apart from the "Unable to open" that ends it.
bool checkLine(std::string_view line) {
  while (!line.empty() && line.front() == '\a') line.remove_prefix(1);
  for (std::string_view start :
       {"TALVOR Version 1.2", "Checking ", "....Difference in byte ", "Size of ", "Time/Date of ", "No problems with ",
        "Problem with ", "Danger-------------Possible VIRUS!!!!!!!!!!!!!", "Runtime error 100 at "}) {
    if (line.starts_with(start)) return true;
  }
  return false;
}

}  // namespace

// System files of one and two blocks; copies in ABCDEFG, one of them with a
// few bytes changed; the same names beside the drive filled with 238.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setup = new Setup;
  const fs::path& c = setup->box.drive;
  const fs::path& out = setup->box.outside;
  const std::vector<size_t> sizes = {300, 4200, 10};
  for (size_t i = 0; i < 3; ++i) write(c / kSystemFiles[i], sizes[i], '\x11');
  for (const fs::path& dir : {c / "ABCDEFG", out, out / "ABCDEFG"}) {
    char byte = dir == c / "ABCDEFG" ? '\x11' : '\xEE';
    write(dir / "QQQQQ.QQQ", 300, byte);
    write(dir / "RR.RRR", 4200, byte);
    write(dir / "SSSSSSS.SSS", 10, byte);
    write(dir / "DIFF.BIN", 64, byte);
  }
  std::ofstream(c / "ABCDEFG" / "DIFF.BIN", std::ios::binary | std::ios::app) << "\x12\x13";
  fs::create_symlink("../outside", c / "OUT");
  fs::create_symlink("../outside/QQQQQ.QQQ", c / "OUTF");
  fs::create_symlink(out, c / "ABS");
  fs::create_symlink("/", c / "ROOTL");
  fs::create_symlink("..", c / "UP");
  fs::create_symlink("ABCDEFG", c / "IN");
  setup->drive = reliability::snapshot(c);
  setup->outside = reliability::snapshot(out);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size > 400) return 0;
  std::string status(reinterpret_cast<const char*>(bytes), size);
  std::ofstream(setup->box.drive / "talvor", std::ios::binary) << status;
  reliability::Tree before = reliability::snapshot(setup->box.drive);

  auto result = fuzz::run(setup->box, "talvor", {"C"}, setup->box.drive);
  std::string what = "talvor C on status " + fuzz::shown(status);
  fuzz::requireCleanEnd(result, what, {0, 1, 100});
  const std::string& out = result.out;
  fuzz::require(out.find("=238") == std::string::npos,
                what + ": compared with a copy outside the drive:\n" + fuzz::shown(out));

  if (size < kStatusRecordCount * kStatusRecordSize) {
    fuzz::require(result.exitCode == 100 && out.starts_with("Runtime error 100 at "),
                  what + ": a short status file read whole");
  } else {
    StatusRecord records[kStatusRecordCount];
    std::memcpy(records, status.data(), sizeof records);
    LengthPrefixedName directory = records[3].name;
    xorName(directory, kNameScramble);
    // Each file in turn: a copy path that leaves the drive ends the check there.
    size_t at = 0;
    for (size_t i = 0; i < 3 && result.exitCode != 100; ++i) {
      std::string checking = "Checking " + kSystemFiles[i] + "\r\n";
      at = out.find(checking, at);
      if (at == std::string::npos) break;
      at += checking.size();
      std::string copy = nameText(directory) + "\\" + nameText(records[i].name);
      if (!pathStaysInDrive(copy)) {
        fuzz::require(
            out.compare(at, std::string::npos, "Unable to open " + copy + " Error=3\r\n") == 0 && result.exitCode == 1,
            what + ": the path " + fuzz::shown(copy) + " outside the drive was not refused:\n" + fuzz::shown(out));
        break;
      }
    }
  }
  std::string_view lines(out);
  lines = lines.substr(0, lines.find("Unable to open "));
  for (size_t start = 0; start < lines.size();) {
    size_t end = lines.find("\r\n", start);
    if (end == std::string_view::npos) end = lines.size();
    std::string_view line = lines.substr(start, end - start);
    fuzz::require(checkLine(line), what + ": a line of no check: " + fuzz::shown(line));
    start = end + 2;
  }

  reliability::Tree after = reliability::snapshot(setup->box.drive);
  fuzz::require(after == before, what + ": the check changed the drive:" + reliability::difference(before, after));
  reliability::Tree outside = reliability::snapshot(setup->box.outside);
  fuzz::require(outside == setup->outside, what + ": the tree beside the drive changed");
  return 0;
}
