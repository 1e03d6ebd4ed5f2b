// An open file of an image drive: its entry's place on the volume, its
// chain read as runs, read-ahead that grows with sequential reads, and
// writes gathered behind and committed (data, FAT, then the entry) at a
// close or flush.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dos/drive.h"
#include "fat/layout.h"

namespace dos::internal {

class FatDrive;

class FatFile : public File {
 public:
  // `shown` is the file's path on the drive as warnings name it.
  FatFile(FatDrive& drive, uint64_t entryAt, std::string shown);
  ~FatFile() override;
  Got<uint32_t> read(void* buffer, uint32_t count) override;
  Got<uint32_t> write(const void* data, uint32_t count) override;
  Got<int64_t> seek(int64_t offset, SeekFrom from) override;
  Got<FileDateTime> dateTime() override;
  Outcome setDateTime(FileDateTime stamp) override;
  uint64_t identity() const override;
  void forget() override;
  Outcome finish() override;

  uint64_t entryAt() const { return entryAt_; }
  // The entry moved (a replace put the file in another's place).
  void moveEntry(uint64_t at) { entryAt_ = at; }
  // The file was deleted or cut under this handle by another call: what it
  // held is dropped and nothing more is written through it.
  void detach();
  // Drops what was read and held, without writing (the disk changed).
  void drop();
  // Writes out the gathered data, the FAT and the entry.
  Outcome commit();

 private:
  static constexpr size_t kAheadFirst = size_t{64} * 1024;
  static constexpr size_t kAheadMost = size_t{1024} * 1024;
  static constexpr size_t kBehind = size_t{1024} * 1024;

  Outcome load();
  // Calls `step(volumeOffset, fileOffset, count)` for each contiguous piece
  // of the file's bytes [at, at + count) within its clusters; the count
  // covered.
  template <class Step>
  Got<uint64_t> pieces(uint64_t at, uint64_t count, Step step);
  Got<uint64_t> readAt(uint64_t at, uint8_t* into, uint64_t count);
  Outcome writeAt(uint64_t at, const uint8_t* data, uint64_t count);
  Outcome writeZeros(uint64_t from, uint64_t to);
  Outcome flushBehind();
  // Makes the chain hold at least `bytes` bytes; the bytes it then holds.
  uint64_t reserve(uint64_t bytes);
  Outcome cut();
  void noteWrite();

  FatDrive& drive_;
  uint64_t entryAt_;  // 0: detached
  bool loaded_ = false;
  std::string shown_;
  bool broken_ = false;   // the chain ends before the size or is damaged
  bool damaged_ = false;  // a cluster of the chain cannot be read (not merely its end)
  uint32_t first_ = 0;
  uint64_t size_ = 0;
  std::vector<fat::Run> runs_;
  std::vector<uint64_t> runAt_;  // the file offset where each run starts
  uint64_t capacity_ = 0;
  uint64_t position_ = 0;
  bool entryDirty_ = false;
  FileDateTime stamp_;
  std::vector<uint8_t> ahead_;
  uint64_t aheadAt_ = 0;
  size_t aheadFill_ = 0;
  size_t window_ = kAheadFirst;
  std::vector<uint8_t> behind_;
  uint64_t behindAt_ = 0;
  size_t behindFill_ = 0;
  Outcome deferred_;
};

}  // namespace dos::internal
