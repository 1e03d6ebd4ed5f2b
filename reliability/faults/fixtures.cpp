/*
 * Lays known files on a temporary drive, runs a program there as C:, and judges what the run left.
 * File contents and times are computed, not random, so two drives filled alike can be compared
 * byte for byte; the reference data file depends on that. The status file checks work on bytes
 * that the caller has already read, and look at the drive only for the sizes of the system files.
 */
#include "fixtures.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "status_record.h"

namespace faults {

namespace {

std::string pattern(size_t count, unsigned seed) {
  std::string text(count, '\0');
  // The k / 251 term keeps the bytes from repeating every 256: with seed 1, byte 0 is 7 but byte
  // 256 is 8. The seed shifts the whole sequence, so files differ even where their lengths agree.
  for (size_t k = 0; k < count; ++k) text[k] = static_cast<char>((k * 131 + seed * 7 + k / 251) & 0xFF);
  return text;
}

}  // namespace

Outcome runOn(const dostest::TempDrive& drive, const std::string& program, const std::vector<std::string>& args,
              Run how) {
  how.args = args;
  // The mapping goes in front, so entries the caller gave keep their order after it.
  how.env.insert(how.env.begin(), drive.mapping('C'));
  if (how.workingDirectory.empty()) how.workingDirectory = drive.root();
  if (how.watched.empty()) how.watched = drive.root();
  return run(program, how);
}

void putSentraxTargets(const dostest::TempDrive& drive) {
  const char* names[] = {"IO.SYS", "MSDOS.SYS", "COMMAND.COM", "CONFIG.SYS", "AUTOEXEC.BAT"};
  const size_t sizes[] = {5000, 300, 9000, 20, 120};
  for (int i = 0; i < 5; ++i) {
    drive.write(names[i], pattern(sizes[i], static_cast<unsigned>(i)));
    // One hour apart, so that a time stored for the wrong file shows up.
    drive.setMtime(names[i], 578932210 + i * 3600);
  }
}

void changeAutoexec(const dostest::TempDrive& drive) {
  drive.write("AUTOEXEC.BAT", "@ECHO OFF\r\nVIRUS\r\n");
  drive.setMtime("AUTOEXEC.BAT", 600000000);
}

std::string firstDataFile() {
  // Made once per process, on a drive of its own, then shared. A failed run yields an empty
  // string, which is kept too.
  static const std::string bytes = [] {
    dostest::TempDrive drive;
    putSentraxTargets(drive);
    Run how;
    return runOn(drive, "sentrax", {"C"}, how).exitCode == 0 ? drive.read("SENTRAX.OFI") : std::string();
  }();
  return bytes;
}

void putTalvorFiles(const dostest::TempDrive& drive) {
  drive.write("MSDOS.SYS", pattern(3000, 1));
  drive.write("IO.SYS", pattern(5000, 2));
  drive.write("COMMAND.COM", pattern(9000, 3));
}

std::string contentOf(const dostest::TempDrive& drive, const std::string& name) {
  return drive.exists(name) ? drive.read(name) : "(absent)";
}

std::vector<std::string> directories(const dostest::TempDrive& drive) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(drive.root()))
    if (entry.is_directory()) names.push_back(entry.path().filename().string());
  // Directory iteration has no defined order.
  std::sort(names.begin(), names.end());
  return names;
}

std::string statusDirectory(const std::string& status) {
  using namespace talvor;
  if (status.size() != kStatusRecordCount * kStatusRecordSize) return "";
  StatusRecord record;
  // The fourth record holds the directory's name, scrambled; it is decoded in a local copy, so the
  // caller's bytes stay as they were.
  std::memcpy(&record, status.data() + 3 * kStatusRecordSize, sizeof record);
  xorName(record.name, kNameScramble);
  return nameText(record.name);
}

size_t directoryCount(const std::string& listing) {
  size_t count = 0;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) count += line.find("<DIR>") != std::string::npos;
  return count;
}

bool cleanCheck(const Outcome& check) {
  size_t clean = 0;
  for (size_t at = check.out.find("No problems with "); at != std::string::npos;
       at = check.out.find("No problems with ", at + 1))
    ++clean;
  // The capital P matters: "No problems with" does not contain "Problem with".
  return check.exitCode == 0 && clean == 3 && check.out.find("Problem with") == std::string::npos;
}

bool wholeStatusFile(const dostest::TempDrive& drive, const std::string& status) {
  using namespace talvor;
  // Must come first: the copy below reads a full set of records.
  if (status.size() != kStatusRecordCount * kStatusRecordSize) return false;
  StatusRecord records[kStatusRecordCount];
  std::memcpy(records, status.data(), sizeof records);
  const char* names[] = {"MSDOS.SYS", "IO.SYS", "COMMAND.COM"};
  // Records are matched by position, so the names above must stay in the file's order.
  for (size_t i = 0; i < 3; ++i) {
    struct stat st {};
    if (::stat(drive.path(names[i]).c_str(), &st) != 0 || recordSize(records[i]) != static_cast<uint32_t>(st.st_size))
      return false;
  }
  std::string name = statusDirectory(status);
  if (name.size() != kDirectoryNameLength || name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXY") != std::string::npos)
    return false;
  // Every other byte of the directory record is 2Bh.
  StatusRecord expected = directoryRecord(name);
  // Compared in stored form, since only statusDirectory's own copy was unscrambled.
  return std::memcmp(&records[3], &expected, sizeof expected) == 0;
}

std::vector<std::string> strays(const dostest::TempDrive& drive, const std::vector<std::string>& also) {
  std::vector<std::string> known = {"IO.SYS",       "MSDOS.SYS",   "COMMAND.COM", "CONFIG.SYS",
                                    "AUTOEXEC.BAT", "SENTRAX.OFI", "TALVOR"};
  known.insert(known.end(), also.begin(), also.end());
  std::vector<std::string> names = drive.files();
  std::erase_if(names,
                [&](const std::string& name) { return std::find(known.begin(), known.end(), name) != known.end(); });
  return names;
}

}  // namespace faults
