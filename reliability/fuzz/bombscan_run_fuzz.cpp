// BOMBSCAN itself, run on a file of arbitrary bytes under an arbitrary name
// on a drive C:. Its whole output must be the banner with the name in upper
// case, the size and header lines, exactly the listing and warnings that
// the scanner's byte step gives for the scanned range, and the summary; it
// ends with 0 and changes nothing on the drive.
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "platform/cp437.h"
#include "platform/dos.h"
#include "scanner.h"

namespace {

fuzz::Sandbox* box = nullptr;

// A name that the command line and the drive hand over as one name: one
// word, one host name, no DOS separator, drive or wildcard, and no CR,
// which ends a DOS command tail.
std::string fileName(std::string_view bytes) {
  std::string name;
  for (char c : bytes) name += std::string_view("\0/\\ \t\r:*?", 9).find(c) == std::string_view::npos ? c : '_';
  if (name == "." || name == "..") name += "x";
  return name;
}

// A name as the output shows it: every line feed written is CR LF.
std::string written(std::string_view text) {
  std::string out;
  bombscan::appendMessage(out, text);
  return out;
}

// What the scan of `content` writes: from the start offset on, every byte
// through the byte step, then the warnings.
std::string expectedOutput(const std::string& name, const std::string& content) {
  std::string shownName = name;
  for (char& c : shownName) c = cp437::upper(c);
  bool exe = shownName.size() >= 3 && shownName.ends_with("EXE");
  std::string out = "CHECKING FOR BOMBS AND ASCII CHARACTERS IN FILE " + written(shownName) + ".\r\n\r\n" +
                    "Note that some machine code will print as ASCII characters and\r\n"
                    "appear as gibberish....other ASCII strings in the program will\r\n"
                    "be readable. Most programs have the code first, followed by data.\r\n" +
                    "\r\nCHECKING " + std::to_string(content.size()) + " BYTES\r\n\r\n";
  size_t start = 0;
  if (exe) {
    auto byteAt = [&](size_t at) { return at < content.size() ? static_cast<uint8_t>(content[at]) : 0u; };
    start = (byteAt(9) << 8 | byteAt(8)) * 16u;
    out += "EXE file...skipping header of " + std::to_string(start) + " bytes.\r\n";
  }
  bombscan::ScanState scan;
  for (size_t at = start; at < content.size(); ++at) bombscan::scanByte(scan, static_cast<uint8_t>(content[at]));
  bombscan::printWarnings(scan);
  out += scan.output;
  out += "\r\n\r\n<END OF FILE>  " + std::to_string(content.size()) + " Bytes in file were read.\r\n";
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  box = new fuzz::Sandbox;
  return 0;
}

// The first byte gives the length of the name (1 to 64) and, in its top
// bit, whether the file is left out; the name follows, then the content.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size < 2) return 0;
  size_t nameLength = std::min<size_t>(1 + bytes[0] % 64, size - 1);
  bool absent = bytes[0] & 0x80;
  std::string name = fileName(std::string_view(reinterpret_cast<const char*>(bytes + 1), nameLength));
  std::string content(reinterpret_cast<const char*>(bytes + 1 + nameLength), size - 1 - nameLength);

  if (!absent) std::ofstream(box->drive / name, std::ios::binary) << content;
  reliability::Tree before = reliability::snapshot(box->drive);
  dostest::RunResult result = fuzz::run(*box, "bombscan", {name}, box->drive);
  fuzz::requireCleanEnd(result, "bombscan " + fuzz::shown(name), {0});
  // The run's C locale reads names as UTF-8: a name that is not, or that
  // holds a character without a code page 437 form of its own, reaches
  // BOMBSCAN with ? in its place and is not found (its alias would be).
  // A device's name (NUL, CON.X) is the device, an empty file to read.
  std::optional<std::string> dosName = cp437::fromUtf8(name);
  bool reachable = dosName && cp437::toUtf8Name(*dosName) == name;
  bool device = dos::deviceName(name).has_value();
  std::string expected;
  if (!reachable) {
    expected = device ? "\r\n\r\n<END OF FILE>  0 Bytes in file were read.\r\n" : "Can't Find File ";
  } else if (device) {
    expected = expectedOutput(*dosName, "");
  } else {
    expected = absent ? "Can't Find File " + written(*dosName) + "\r\n" : expectedOutput(*dosName, content);
  }
  bool matches = reachable ? result.out == expected
                 : device  ? result.out.ends_with(expected)
                           : result.out.starts_with(expected);
  fuzz::require(matches, "bombscan " + fuzz::shown(name) + " wrote\n" + fuzz::shown(result.out) + "\nin place of\n" +
                             fuzz::shown(expected));
  reliability::Tree after = reliability::snapshot(box->drive);
  fuzz::require(after == before, "bombscan changed the drive:" + reliability::difference(before, after));
  reliability::restore(box->drive, {});
  return 0;
}
