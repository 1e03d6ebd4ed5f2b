// SENTRAX itself, run on drive C: against an arbitrary SENTRAX.OFI, with
// some of its five target files missing and an arbitrary answer to its
// question. Its report must name exactly the fields that differ between
// each whole stored record and the file's fingerprint now, in order; a file
// shorter than 50 bytes is reported as corrupted; the data file changes
// only after Y, and then holds the 50 bytes of the new fingerprints; the
// targets stay as they were, and it ends with 0.
#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "sentrax_core.h"

namespace {

using namespace sentrax;

const std::array<std::string, kTargetCount> kNames = {"IO.SYS", "MSDOS.SYS", "COMMAND.COM", "CONFIG.SYS",
                                                      "AUTOEXEC.BAT"};
const std::string kDataFile = "SENTRAX.OFI";

struct Setup {
  fuzz::Sandbox box;
  reliability::Tree targets;  // the drive with its five targets, no data file
  std::array<FingerprintRecord, kTargetCount> fingerprints{};
};
Setup* setup = nullptr;

std::string readFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The report lines in the output, each from "WARNING:" to its beep.
std::string reportLines(std::string_view out) {
  std::string lines;
  for (size_t at = out.find("WARNING:"); at != std::string_view::npos; at = out.find("WARNING:", at + 1)) {
    size_t end = out.find("\r\n\a", at);
    lines += std::string(out.substr(at, end == std::string_view::npos ? std::string_view::npos : end + 3 - at));
  }
  return lines;
}

}  // namespace

// Targets of one, two and three blocks and more; the first run creates the
// data file, whose records are the fingerprints that every later run
// measures.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setup = new Setup;
  const std::array<size_t, kTargetCount> sizes = {5000, 100, 8192, 21, 6000};
  for (int i = 0; i < kTargetCount; ++i) {
    std::string content;
    for (size_t k = 0; k < sizes[i]; ++k) content += static_cast<char>((k * 7 + i * 31) % 251);
    std::ofstream(setup->box.drive / kNames[i], std::ios::binary) << content;
    setup->box.base.setMtime("drive/" + kNames[i], 600000000 + i * 86400 * 40);
  }
  auto created = fuzz::run(setup->box, "sentrax", {"C"}, setup->box.drive);
  fuzz::requireCleanEnd(created, "the first sentrax run", {0});
  fuzz::require(contains(created.out, "CREATED"), "the first run made no data file");
  std::string bytes = readFile(setup->box.drive / kDataFile);
  fuzz::require(bytes.size() == kDataFileSize, "the first data file is not 50 bytes");
  for (int i = 0; i < kTargetCount; ++i) {
    RecordBytes record{};
    std::copy_n(bytes.begin() + i * kRecordSize, kRecordSize, record.begin());
    setup->fingerprints[i] = decodeRecord(record);
  }
  std::filesystem::remove(setup->box.drive / kDataFile);
  setup->targets = reliability::snapshot(setup->box.drive);
  return 0;
}

// The first byte: bits 0-4 the targets left out (not all five), bits 5-7
// the key typed; the rest is the data file.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size < 1 || size > 200) return 0;
  unsigned missing = bytes[0] & 0x1F;
  if (missing == 0x1F) missing = 0x0F;
  const char keys[] = {'N', 'Y', 'y', 'n', '\r', '\x1b', 'Y', '\x03'};
  char key = keys[bytes[0] >> 5];
  std::string stored(reinterpret_cast<const char*>(bytes + 1), size - 1);

  reliability::restore(setup->box.drive, setup->targets);
  std::array<FingerprintRecord, kTargetCount> current = setup->fingerprints;
  for (int i = 0; i < kTargetCount; ++i) {
    if (missing & (1u << i)) {
      std::filesystem::remove(setup->box.drive / kNames[i]);
      current[i] = FingerprintRecord{};
    }
  }
  std::ofstream(setup->box.drive / kDataFile, std::ios::binary) << stored;
  reliability::Tree before = reliability::snapshot(setup->box.drive);

  auto result = fuzz::run(setup->box, "sentrax", {"C"}, setup->box.drive, std::string(1, key));
  std::string what = "sentrax C on " + fuzz::shown(stored) + " with key " + fuzz::shown(std::string(1, key));
  // Ctrl-C at the question is a key like any other.
  fuzz::requireCleanEnd(result, what, {0});

  size_t whole = std::min<size_t>(stored.size() / kRecordSize, kTargetCount);
  std::string report;
  bool changed = false;
  for (size_t i = 0; i < whole; ++i) {
    RecordBytes record{};
    std::copy_n(stored.begin() + static_cast<long>(i * kRecordSize), kRecordSize, record.begin());
    Differences differences = compareRecords(decodeRecord(record), current[i]);
    if (differences.any()) report += changeReportText(differences, 'C', static_cast<int>(i) + 1);
    changed = changed || differences.any();
  }
  fuzz::require(reportLines(result.out) == report,
                what + ": report\n" + fuzz::shown(reportLines(result.out)) + "\nin place of\n" + fuzz::shown(report));

  bool corrupt = stored.size() < kDataFileSize;
  bool update = !corrupt && changed && (key == 'Y' || key == 'y');
  fuzz::require(contains(result.out, "CORRUPTED SENTRAX.OFI") == corrupt, what + ": corrupted-file screen wrong");
  fuzz::require(contains(result.out, "are unchanged") == (!corrupt && !changed), what + ": unchanged box wrong");
  fuzz::require(contains(result.out, "P O S S I B L E") == (!corrupt && changed), what + ": alert wrong");
  fuzz::require(contains(result.out, "UPDATED") == update, what + ": update box wrong");

  std::string after = readFile(setup->box.drive / kDataFile);
  if (update) {
    auto fresh = encodeDataFile(current);
    fuzz::require(after == std::string(fresh.begin(), fresh.end()),
                  what + ": the data file is not the new fingerprints");
  } else {
    fuzz::require(after == stored, what + ": the data file changed without Y");
  }
  reliability::Tree now = reliability::snapshot(setup->box.drive);
  now.erase(kDataFile);
  before.erase(kDataFile);
  fuzz::require(now == before, what + ": the drive changed:" + reliability::difference(before, now));
  return 0;
}
