// A disk in one of the emulators' formats (qcow2, VDI, VMDK, VHD, VHDX),
// read and written through QEMU's block layer: qemu-nbd, started for the
// run over a socket that only this process holds, answers through libnbd.
// No root, no kernel module, no mount; the socket's name is gone from the
// file system before the server starts. The server ends with the run: it
// leaves when its one client goes, and a watcher process that outlives the
// program sends it SIGTERM once the program is gone, however it ended, on
// which QEMU closes the image tidily. libnbd is loaded only when such a disk is opened, so that a run
// on raw images or directories starts as fast as ever.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct nbd_handle;  // libnbd's

namespace dos::internal {

class NbdDisk;

// What opening a disk came to.
struct NbdOpened {
  std::unique_ptr<NbdDisk> disk;  // empty when it could not be served
  // Why not, in words for a warning ("qemu-nbd is not installed (Debian
  // package qemu-utils)", or what qemu-nbd said).
  std::string why;
};

class NbdDisk {
 public:
  // Serves the disk at `path` in `format` (QEMU's name). `writable`: for
  // reading and writing, else read-only. A disk that another program holds
  // for writing (QEMU's image locks) is served read-only instead, sharing
  // it, with heldElsewhere() set.
  static NbdOpened open(const std::string& path, const std::string& format, bool writable);
  ~NbdDisk();
  NbdDisk(const NbdDisk&) = delete;
  NbdDisk& operator=(const NbdDisk&) = delete;

  // 0, or the errno value of the failure (EIO, ENOSPC, EROFS, ...).
  // ENOTCONN after letGo() until takeBack().
  int read(uint64_t at, void* into, size_t count);
  int write(uint64_t at, const void* data, size_t count);
  // Makes every write so far stable in the image: QEMU writes out its
  // metadata and syncs the file.
  int flush();

  // The size of the disk inside the format, in bytes.
  uint64_t size() const { return size_; }
  bool readOnly() const { return readOnly_; }
  // Served read-only because another program holds the disk for writing.
  bool heldElsewhere() const { return heldElsewhere_; }
  bool connected() const { return handle_ != nullptr; }

  // Flushes, disconnects and waits until qemu-nbd has closed the image and
  // ended, so that another process (a child program) can take it.
  void letGo();
  // Serves the disk again as it was asked for; false, with `why`, when it
  // cannot be. A disk taken meanwhile by another program comes back
  // read-only, with heldElsewhere().
  bool takeBack(std::string& why);

 private:
  NbdDisk(std::string path, std::string format, bool writable)
      : path_(std::move(path)), format_(std::move(format)), wanted_(writable) {}
  bool start(std::string& why);
  // Whole requests, split where they pass what one request may carry.
  int transfer(uint64_t at, void* bytes, size_t count, bool writing);
  // The read-ahead of a file read straight on: a stretch of the disk
  // asked for at once, in pieces, while the program works on what it read.
  // Waiting for the pieces that hold [at, at + count): 0 when they came.
  void readAhead(uint64_t from);
  int awaitAhead(uint64_t at, size_t count);
  void dropAhead();
  // The blocks kept for small reads.
  int readSmall(uint64_t at, void* into, size_t count);
  void noteWrite(uint64_t at, const void* data, size_t count, bool written);
  int writeWhole(uint64_t at, const void* data, size_t count);

  std::string path_;
  std::string format_;
  bool wanted_;  // asked for writing
  bool readOnly_ = true;
  bool heldElsewhere_ = false;
  uint64_t size_ = 0;
  size_t align_ = 1;  // the server's smallest block
  struct Piece {
    int64_t cookie;  // 0 once done
    uint64_t at;
    size_t count;  // 0 for one that failed
  };
  std::vector<char> ahead_;  // read ahead from aheadAt_
  uint64_t aheadAt_ = 0;
  std::vector<Piece> pieces_;
  uint64_t lastEnd_ = UINT64_MAX;  // where the last read ended
  struct Block {
    uint64_t at = 0;
    std::vector<char> bytes;  // empty: none kept
    uint64_t used = 0;
  };
  std::array<Block, 16> blocks_;  // the last few, 1 MiB in all
  uint64_t uses_ = 0;
  ::nbd_handle* handle_ = nullptr;
  pid_t server_ = -1;  // the watcher of qemu-nbd, which ends with it
  int alive_ = -1;     // the pipe whose end tells the watcher this process is gone
};

}  // namespace dos::internal
