// Disk images for the tests of the FAT drive, made, filled, read back and
// judged by tools nobody here wrote: mkfs.fat and sfdisk make them, mtools
// fills and reads them, fsck.fat -n says whether they are clean.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace fattest {

namespace fs = std::filesystem;

// The full path of a tool (the system directories need not be on PATH of
// an ordinary user).
inline std::string tool(const std::string& name) {
  for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
    std::string path = std::string(dir) + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return name;
}

inline bool haveTools() {
  return ::access(tool("mkfs.fat").c_str(), X_OK) == 0 && ::access(tool("mcopy").c_str(), X_OK) == 0;
}

// Runs a tool; the test fails when it does not succeed.
inline dostest::RunResult runTool(const std::string& name, const std::vector<std::string>& args,
                                  const std::string& input = {}) {
  dostest::RunOptions options;
  options.env = {"MTOOLS_SKIP_CHECK=1", "MTOOLSRC=/dev/null", "TZ=UTC", "LC_ALL=C.UTF-8"};
  options.input = input;
  auto result = dostest::run(tool(name), args, options);
  EXPECT_EQ(result.exitCode, 0) << name << " failed: " << result.err << result.out;
  return result;
}

inline void writeFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}
inline std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Deterministic bytes that differ from block to block.
inline std::string pattern(size_t size, unsigned seed = 1) {
  std::string out(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : out) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return out;
}

// An image and where its volume lies.
struct Image {
  fs::path path;
  uint64_t offset = 0;  // bytes
  uint64_t bytes = 0;   // of the volume; 0: to the end of the image

  std::string at() const { return path.string() + "@@" + std::to_string(offset); }

  // mtools on the volume.
  void copyIn(const fs::path& host, const std::string& dosPath) const {
    runTool("mcopy", {"-i", at(), "-o", "-m", host.string(), "::" + dosPath});
  }
  void put(const std::string& dosPath, const std::string& bytes, const fs::path& scratch) const {
    fs::path host = scratch / "put.tmp";
    writeFile(host, bytes);
    copyIn(host, dosPath);
    fs::remove(host);
  }
  // The same, stamped with a time of last write (seconds since the epoch).
  void putStamped(const std::string& dosPath, const std::string& bytes, int64_t seconds,
                  const fs::path& scratch) const {
    fs::path host = scratch / "put.tmp";
    writeFile(host, bytes);
    timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ::utimensat(AT_FDCWD, host.c_str(), times, 0);
    copyIn(host, dosPath);
    fs::remove(host);
  }
  void mkdir(const std::string& dosPath) const { runTool("mmd", {"-i", at(), "::" + dosPath}); }
  void attrib(const std::vector<std::string>& flags, const std::string& dosPath) const {
    std::vector<std::string> args = {"-i", at()};
    args.insert(args.end(), flags.begin(), flags.end());
    args.push_back("::" + dosPath);
    runTool("mattrib", args);
  }
  void remove(const std::string& dosPath) const { runTool("mdel", {"-i", at(), "::" + dosPath}); }
  void label(const std::string& text) const { runTool("mlabel", {"-i", at(), "::" + text}); }
  // The bytes mtools reads back.
  std::string get(const std::string& dosPath, const fs::path& scratch) const {
    fs::path host = scratch / "get.tmp";
    fs::remove(host);
    runTool("mcopy", {"-i", at(), "-n", "::" + dosPath, host.string()});
    std::string bytes = readFile(host);
    fs::remove(host);
    return bytes;
  }
  // The same, or nothing when the file is not there.
  std::optional<std::string> tryGet(const std::string& dosPath, const fs::path& scratch) const {
    fs::path host = scratch / "get.tmp";
    fs::remove(host);
    dostest::RunOptions options;
    options.env = {"MTOOLS_SKIP_CHECK=1", "MTOOLSRC=/dev/null", "LC_ALL=C.UTF-8"};
    auto result = dostest::run(tool("mcopy"), {"-i", at(), "-n", "::" + dosPath, host.string()}, options);
    if (result.exitCode != 0 || !fs::exists(host)) return std::nullopt;
    std::string bytes = readFile(host);
    fs::remove(host);
    return bytes;
  }
  std::string dir(const std::string& dosPath, bool all = true) const {
    std::vector<std::string> args = {"-i", at()};
    if (all) args.push_back("-a");
    args.push_back("::" + dosPath);
    return runTool("mdir", args).out;
  }
  std::string attributes(const std::string& dosPath) const {
    return runTool("mattrib", {"-i", at(), "::" + dosPath}).out;
  }

  // The cluster size its boot sector gives.
  uint32_t clusterBytes() const {
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    uint8_t boot[16] = {};
    in.read(reinterpret_cast<char*>(boot), sizeof boot);
    return uint32_t(boot[11] | boot[12] << 8) * boot[13];
  }

  // The used and total clusters of fsck.fat's summary line.
  std::pair<uint64_t, uint64_t> clusterCount(const fs::path& scratch) const {
    auto result = dostest::run(tool("fsck.fat"), {"-n", checkedCopy(scratch).string()});
    auto at = result.out.find(" files, ");
    std::pair<uint64_t, uint64_t> out{0, 0};
    if (at != std::string::npos) std::sscanf(result.out.c_str() + at + 8, "%lu/%lu", &out.first, &out.second);
    return out;
  }

  // The volume alone, as fsck.fat needs it.
  fs::path checkedCopy(const fs::path& scratch) const {
    if (offset == 0 && bytes == 0) return path;
    fs::path checked = scratch / "volume.fsck";
    fs::remove(checked);
    dostest::run(tool("dd"),
                 {"if=" + path.string(), "of=" + checked.string(), "bs=64K", "iflag=skip_bytes,count_bytes",
                  "skip=" + std::to_string(offset), "count=" + std::to_string(bytes), "conv=sparse", "status=none"});
    return checked;
  }

  // fsck.fat -a: the repairs it makes without asking, on the volume in
  // place.
  void repair(const fs::path& scratch) const {
    fs::path checked = checkedCopy(scratch);
    dostest::run(tool("fsck.fat"), {"-a", checked.string()});
    if (checked == path) return;
    dostest::run(tool("dd"), {"if=" + checked.string(), "of=" + path.string(), "bs=64K", "oflag=seek_bytes",
                              "seek=" + std::to_string(offset), "conv=notrunc,sparse", "status=none"});
  }

  // What fsck.fat -n says beyond its version line and its summary; empty
  // when the volume is clean (exit 0 and nothing else said). While a drive
  // still works on a FAT32 volume its free count reads as unknown, which
  // `running` lets pass.
  std::string fsck(const fs::path& scratch, bool running = false) const {
    fs::path checked = checkedCopy(scratch);
    dostest::RunOptions options;
    auto result = dostest::run(tool("fsck.fat"), {"-n", checked.string()}, options);
    std::string said;
    std::istringstream lines(result.out + result.err);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("fsck.fat ", 0) == 0) continue;
      if (line.rfind(checked.string() + ": ", 0) == 0 && line.find(" files, ") != std::string::npos) continue;
      if (running && line.rfind("Free cluster summary uninitialized", 0) == 0) continue;
      said += line + "\n";
    }
    if (result.exitCode != 0 && said.empty()) said = "exit " + std::to_string(result.exitCode) + "\n";
    return said;
  }
};

// What fsck.fat may say of an image a kill left: the debris it repairs
// without losing a byte of any file. Anything else (two entries on one
// chain, an entry on a free cluster, a file longer than its chain) is
// reported.
inline std::string beyondDebris(const std::string& said) {
  static const std::regex debris(
      R"(^(|/.*|Leaving filesystem unchanged\.| *Using first FAT\.|FATs differ but appear to be intact\.|Reclaimed \d+ unused clusters? \(\d+ bytes\)\.?|)"
      R"(Free cluster summary (uninitialized \(should be \d+\)|wrong \(\d+ vs\. really \d+\))|)"
      R"( *File size is (\d+) bytes, cluster chain length is > \d+ bytes\.|)"
      R"( *Truncating file to \d+ bytes\.)$)");
  std::string left;
  std::istringstream lines(said);
  for (std::string line; std::getline(lines, line);) {
    if (!std::regex_match(line, debris)) left += line + "\n";
  }
  return left;
}

// A copy of an image that keeps it sparse.
inline void copyImage(const fs::path& from, const fs::path& to) {
  fs::remove(to);
  runTool("cp", {"--sparse=always", from.string(), to.string()});
}

// A floppy of `kilobytes` (360, 720, 1440) or a superfloppy, by mkfs.fat.
inline Image floppy(const fs::path& path, int kilobytes, const std::vector<std::string>& more = {}) {
  std::vector<std::string> args = {"-C"};
  args.insert(args.end(), more.begin(), more.end());
  args.push_back(path.string());
  args.push_back(std::to_string(kilobytes));
  fs::remove(path);
  runTool("mkfs.fat", args);
  return {path, 0, 0};
}

// A hard disk of `megabytes` with one primary partition at `start` (in
// sectors) of `type`, formatted FAT`bits`.
inline Image hardDisk(const fs::path& path, int megabytes, uint64_t start, const std::string& type, int bits) {
  fs::remove(path);
  writeFile(path, "");
  fs::resize_file(path, uint64_t(megabytes) << 20);
  runTool("sfdisk", {"-q", path.string()},
          "label: dos\nstart=" + std::to_string(start) + ", type=" + type + ", bootable\n");
  uint64_t sectors = (uint64_t(megabytes) << 20) / 512 - start;
  runTool("mkfs.fat", {"-F", std::to_string(bits), "--offset=" + std::to_string(start), "-h", std::to_string(start),
                       path.string(), std::to_string(sectors / 2)});
  return {path, start * 512, sectors / 2 * 1024};
}

}  // namespace fattest
