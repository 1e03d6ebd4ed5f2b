// The FAT drive: the DOS calls on the volume inside a disk image. What a
// change does to the FAT is held in memory (fat_table.h) and written out
// (the changed sectors, to every copy) at the commit points: a file's
// close or flush, and each change of a directory. Every
// single write moves the image from one consistent state to another, or
// to one with debris only (lost clusters, FAT copies that differ, a chain
// longer than its file, orphaned long-name slots):
//  - data before the FAT, the FAT before the entry that points into it;
//  - when clusters are given up, the entry first, then the FAT;
//  - each change of an entry is one write within one sector.
// A chain read from the disk is never trusted: a cycle, a cluster outside
// the volume or a free cluster in it ends a read with "sector not found",
// and nothing is written through it.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "dos/drive.h"
#include "fat/directory.h"
#include "fat/fat_file.h"
#include "fat/fat_table.h"
#include "fat/image_bytes.h"
#include "fat/image_drive.h"
#include "fat/layout.h"

namespace dos::internal {

class FatDrive : public Drive {
 public:
  // `name` is how warnings name the drive ("DOS_DRIVE_C: disk.img").
  FatDrive(std::unique_ptr<ImageBytes> image, uint64_t base, const fat::Volume& volume, const ImageOptions& options,
           std::string variable, std::string name);
  FatDrive(const FatDrive&) = delete;
  FatDrive& operator=(const FatDrive&) = delete;
  ~FatDrive() override { flush(); }

  void takeReadLocks() { bytes_.image().lockForReading(); }
  // The volume is damaged: write-protected for the rest of the run, with
  // one warning that says what was found.
  void damaged(const std::string& what);

  const fat::Volume& volume() const { return volume_; }
  const VolumeBytes& bytes() const { return bytes_; }
  FatTable& table() { return table_; }
  uint64_t serial() const { return serial_; }

  // Before anything changes the disk: write-protected drives refuse, and
  // the first change of a run takes the image for writing.
  Outcome beginChange();
  // The same before a change that frees, takes or writes clusters: the
  // first one of a run walks every chain (damage.h), and a damaged volume
  // is write-protected for the rest of the run, with one warning.
  Outcome beginClusterChange();
  // A file whose chain ends before its size was read to the chain's end:
  // the user is told once a run for each such file.
  void noteCut(const std::string& shown, uint64_t entryAt, uint64_t holds, uint64_t size);

  // The open files, told when their entry is freed or moves.
  void enlist(FatFile* f) { files_.push_back(f); }
  void unlist(FatFile* f);
  void detachAt(uint64_t entryAt, const FatFile* except = nullptr);
  void moveFiles(uint64_t from, uint64_t to);

  // free=N: the bytes new data may still take.
  bool limited() const { return options_.freeBytes.has_value(); }
  uint64_t allowance(uint64_t wanted) const { return limited() ? std::min(wanted, budget_) : wanted; }
  void spend(uint64_t bytes) { budget_ -= std::min(bytes, budget_); }

  Got<std::unique_ptr<File>> open(const Components& path, uint8_t access) override;
  Got<std::unique_ptr<File>> create(const Components& path, uint8_t attribute, Existing existing) override;
  Got<uint8_t> getAttributes(const Components& path) override;
  Outcome setAttributes(const Components& path, uint8_t attribute) override;
  Outcome remove(const Components& path) override;
  Outcome rename(const Components& from, const Components& to, bool replace) override;
  Outcome makeDirectory(const Components& path) override;
  Outcome removeDirectory(const Components& path) override;
  Got<std::vector<Entry>> list(const Components& directory) override;
  Got<HostPlace> locate(const Components& path) override;
  Got<FreeSpace> freeSpace() override;
  std::optional<std::string> volumeLabel() override;
  Outcome flush() override;
  void releaseForChild() override;
  void retakeAfterChild() override;

 private:
  // Frees an entry with its long name (the entry's sector first), then its
  // chain.
  Outcome dropEntry(Found& f);
  // Puts the file `s` in the place of the file `t` (see fat_drive.cpp).
  Outcome putInPlace(Found& s, Found& t, bool sameDir);

  VolumeBytes bytes_;
  fat::Volume volume_;
  FatTable table_;
  Directories dirs_;
  ImageOptions options_;
  std::string variable_;
  std::string name_;
  bool writeProtected_;
  bool damageTold_ = false;
  bool writing_ = false;
  bool checked_ = false;       // the chains were walked and found sound
  bool countUnknown_ = false;  // FAT32's free count is marked unknown on the disk
  std::set<uint64_t> cutNoted_;
  uint64_t budget_;
  uint64_t serial_;
  std::vector<FatFile*> files_;
};

}  // namespace dos::internal
