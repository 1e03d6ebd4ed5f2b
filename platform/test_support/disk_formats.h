// Disks in the emulators' formats for the tests, made and judged by QEMU's
// own tools: qemu-img convert makes them from raw disks that mkfs.fat and
// sfdisk made, qemu-img check judges the format, and converted back to raw
// the volume is judged by fsck.fat.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fat_images.h"

namespace fattest {

inline bool haveQemu() {
  for (const char* name : {"qemu-img", "qemu-nbd", "qemu-io"}) {
    if (::access(tool(name).c_str(), X_OK) != 0) return false;
  }
  return true;
}

// One way of keeping a disk: QEMU's format name and what qemu-img convert
// is told for it.
struct Format {
  std::string name;                  // for the test's messages and file names
  std::string format;                // qemu-img's -O, and format= of the drive
  std::vector<std::string> options;  // more arguments of qemu-img convert
};

inline void PrintTo(const Format& f, std::ostream* os) { *os << f.name; }

inline std::vector<Format> emulatorFormats() {
  return {
      {"qcow2", "qcow2", {}},
      {"qcow2-compressed", "qcow2", {"-c"}},
      {"vdi", "vdi", {}},
      {"vmdk", "vmdk", {}},
      {"vhd-dynamic", "vpc", {"-o", "subformat=dynamic"}},
      {"vhd-fixed", "vpc", {"-o", "subformat=fixed"}},
      {"vhdx", "vhdx", {}},
  };
}

// The raw disk `raw` converted to `format` at `to`.
inline void convert(const fs::path& raw, const Format& format, const fs::path& to) {
  std::vector<std::string> args = {"convert", "-f", "raw", "-O", format.format};
  args.insert(args.end(), format.options.begin(), format.options.end());
  args.push_back(raw.string());
  args.push_back(to.string());
  fs::remove(to);
  runTool("qemu-img", args);
}

// A qcow2 over a raw backing file.
inline void overlay(const fs::path& backing, const fs::path& to) {
  fs::remove(to);
  runTool("qemu-img", {"create", "-q", "-f", "qcow2", "-b", backing.string(), "-F", "raw", to.string()});
}

// What qemu-img check says is wrong with the disk: empty when it finds no
// error (leaked clusters, which it calls debris, are allowed when `leaks`).
inline std::string qemuCheck(const fs::path& disk, const std::string& format, bool leaks = false) {
  auto result = dostest::run(tool("qemu-img"), {"check", "-f", format, disk.string()});
  // 0: clean; 3: leaks only; 63: the format has no check (vmdk, vpc, vhdx
  // sometimes), which is no error either.
  if (result.exitCode == 0 || result.exitCode == 63 || (leaks && result.exitCode == 3)) return "";
  return "qemu-img check exit " + std::to_string(result.exitCode) + ": " + result.out + result.err;
}

// The disk inside, converted back to raw.
inline void toRaw(const fs::path& disk, const std::string& format, const fs::path& to) {
  fs::remove(to);
  runTool("qemu-img", {"convert", "-f", format, "-O", "raw", disk.string(), to.string()});
}

// A qemu-nbd of the test's own serving a disk over a socket in `scratch`,
// as another program holding it for writing would; ended with the object.
class OtherServer {
 public:
  OtherServer(const fs::path& disk, const std::string& format, const fs::path& scratch) {
    socket_ = (scratch / "other.sock").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl(tool("qemu-nbd").c_str(), "qemu-nbd", "-f", format.c_str(), "-k", socket_.c_str(), disk.c_str(), nullptr);
      _exit(127);
    }
    // Serving once its socket is there.
    for (int i = 0; i < 5000 && !fs::exists(socket_); ++i) {
      timespec pause{0, 1000000};
      ::nanosleep(&pause, nullptr);
    }
  }
  ~OtherServer() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
  std::string socket_;
};

// Whether a running process names the disk on its command line: a disk
// server that the watcher of a killed program has not ended yet, or one
// that was still starting when the program died and takes the disk's locks
// only after the disk looked free.
inline bool namedByAProcess(const fs::path& disk) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string line = readFile(entry.path() / "cmdline");
    if (line.find(disk.string()) != std::string::npos) return true;
  }
  return false;
}

// Waits (up to a few seconds) until no process names the disk and no
// program holds it for writing, as a server that outlives a killed client
// takes a moment to close it; whether it came free.
inline bool comesFree(const fs::path& disk, const std::string& format) {
  for (int i = 0; i < 500; ++i) {
    if (!namedByAProcess(disk)) {
      auto result = dostest::run(tool("qemu-io"), {"-f", format, "-c", "flush", disk.string()});
      if (result.exitCode == 0 && !namedByAProcess(disk)) return true;
    }
    timespec pause{0, 10000000};
    ::nanosleep(&pause, nullptr);
  }
  return false;
}

}  // namespace fattest
