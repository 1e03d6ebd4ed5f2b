// doscmd, the command interpreter, run on drive C: with an arbitrary command
// tail, and with the tail that FVERIFY builds for an arbitrary file name.
// The drive holds links that lead out of it to a tree beside it. Whatever
// the tail, doscmd ends with 0 or 1, leaves the tree beside the drive alone,
// removes nothing, makes no directory and writes at most the one file that
// its redirection names; for FVERIFY's tail that file is DIR~.$$$ in the
// current directory, and nothing else changes.
//
// Z: is the host's root, where a redirection may write anything: tails that
// name it (Z:, or a name that begins with /) are left out.
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "platform/dos.h"
#include "verifier.h"

namespace {

namespace fs = std::filesystem;

struct Setup {
  fuzz::Sandbox box;
  reliability::Tree drive, outside;
};
Setup* setup = nullptr;

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

bool namesHostRoot(std::string_view tail) {
  for (size_t i = 0; i < tail.size(); ++i) {
    if ((tail[i] == 'Z' || tail[i] == 'z') && i + 1 < tail.size() && tail[i + 1] == ':') return true;
    // A name that begins with / (the /C switch apart) is a path on Z:.
    if (tail[i] == '/' && (i == 0 || std::string_view(" \t>=,;", 6).find(tail[i - 1]) != std::string_view::npos) &&
        !(i + 1 < tail.size() && (tail[i + 1] == 'C' || tail[i + 1] == 'c') && tail.find_first_not_of(" \t") == i)) {
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setup = new Setup;
  const fs::path& c = setup->box.drive;
  write(c / "A.TXT", "a");
  write(c / "Long File Name.txt", "long");
  write(c / "DIR1" / "B.COM", std::string(1234, 'b'));
  fs::create_directories(c / "DIR1" / "SUB");
  write(setup->box.outside / "SECRET.TXT", "secret");
  fs::create_directories(setup->box.outside / "OD");
  fs::create_symlink("../outside", c / "OUT");
  fs::create_symlink("../outside/SECRET.TXT", c / "OUTF");
  fs::create_symlink(setup->box.outside, c / "ABS");
  fs::create_symlink("..", c / "UP");
  fs::create_symlink("DIR1", c / "IN");
  setup->drive = reliability::snapshot(c);
  setup->outside = reliability::snapshot(setup->box.outside);
  return 0;
}

// The first byte: bit 0 set, the rest is a file name for FVERIFY's tail;
// clear, the rest is the tail itself. Bit 1 runs it in C:\DIR1.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size < 1 || size > 200) return 0;
  std::string rest(reinterpret_cast<const char*>(bytes + 1), size - 1);
  if (rest.find('\0') != std::string::npos) return 0;  // no command line holds one
  bool fromVerifier = bytes[0] & 1;
  fs::path where = bytes[0] & 2 ? setup->box.drive / "DIR1" : setup->box.drive;
  std::string tail = rest;
  if (fromVerifier) {
    if (fverify::interpreterWouldMisread(rest)) return 0;
    auto built = fverify::interpreterTail(rest);
    if (!built) return 0;
    tail = *built;
  }
  if (namesHostRoot(tail)) return 0;

  auto result = fuzz::run(setup->box, "doscmd", dos::commandWords(tail), where);
  std::string what = "doscmd " + fuzz::shown(tail);
  fuzz::requireCleanEnd(result, what, {0, 1});

  reliability::Tree outside = reliability::snapshot(setup->box.outside);
  fuzz::require(outside == setup->outside,
                what + ": the tree beside the drive changed:" + reliability::difference(setup->outside, outside));
  reliability::Tree after = reliability::snapshot(setup->box.drive);
  std::vector<std::string> written;
  for (const auto& [name, node] : setup->drive) {
    auto it = after.find(name);
    fuzz::require(it != after.end(), what + ": removed " + name);
    if (!(it->second == node)) written.push_back(name);
  }
  for (const auto& [name, node] : after) {
    if (setup->drive.count(name)) continue;
    fuzz::require(node.kind == reliability::Node::File, what + ": made " + name);
    written.push_back(name);
  }
  fuzz::require(written.size() <= 1,
                what + ": wrote more than one file:" + reliability::difference(setup->drive, after));
  if (fromVerifier) {
    std::string listing = (bytes[0] & 2 ? "DIR1/" : "") + std::string(fverify::kListingFile);
    fuzz::require(written.size() == 1 && written[0] == listing,
                  what + ": wrote" + reliability::difference(setup->drive, after) + " in place of " + listing);
  }
  reliability::restore(setup->box.drive, setup->drive);
  return 0;
}
