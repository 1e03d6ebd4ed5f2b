// Finding the FAT volume in a disk image and making the drive over it.
// The drive's pieces, each in its own file: the image's bytes behind one
// seam (image_bytes.h, raw_image.cpp), the FAT table (fat_table.h), the
// directories (directory.h), open files (fat_file.h) and the DOS calls
// (fat_drive.h, which also gives the order of writes), beside the pure
// on-disk layout (layout.h).
#include "fat/image_drive.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "fat/fat_drive.h"
#include "fat/image_bytes.h"
#include "fat/layout.h"

extern char* program_invocation_short_name;

namespace dos::internal {

namespace {

void warn(const std::string& text) { std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, text.c_str()); }

// Where the volume lies in the image, by the options or else as the first
// match of: a partition that starts after sector 0 and holds a boot sector
// (the active FAT one, else the first FAT one), the image itself when
// sector 0 is a boot sector. An error text when there is none.
std::optional<std::pair<uint64_t, fat::Volume>> findVolume(ImageBytes& image, const ImageOptions& options, std::string& why) {
  uint64_t size = image.size();
  auto readAt = [&](uint64_t at, uint8_t* into, size_t count) { return image.read(at, into, count).ok(); };
  uint8_t sector[512];
  auto bootAt = [&](uint64_t at, uint64_t available) -> std::optional<std::pair<uint64_t, fat::Volume>> {
    if (at + 512 > size || !readAt(at, sector, 512)) {
      why = "no boot sector: the image ends first";
      return std::nullopt;
    }
    auto v = fat::parseBootSector(sector, std::min(available, size - at), &why);
    if (!v) return std::nullopt;
    return std::make_pair(at, *v);
  };
  if (options.offset) return bootAt(*options.offset, size);
  if (size < 512 || !readAt(0, sector, 512)) {
    why = "the image is shorter than one sector";
    return std::nullopt;
  }
  uint8_t mbr[512];
  std::memcpy(mbr, sector, 512);
  auto reader = [&](uint64_t lba, uint8_t* into) { return (lba + 1) * 512 <= size && readAt(lba * 512, into, 512); };
  auto table = fat::readPartitions(mbr, size / 512, reader);
  if (options.partition) {
    if (!table) {
      why = "no partition table";
      return std::nullopt;
    }
    for (const auto& p : *table) {
      if (p.number == *options.partition) return bootAt(p.start * 512, p.sectors * 512);
    }
    why = "no partition " + std::to_string(*options.partition);
    return std::nullopt;
  }
  if (table) {
    if (auto p = fat::chooseFatPartition(*table); p && p->start > 0) {
      if (auto found = bootAt(p->start * 512, p->sectors * 512)) return found;
    }
  }
  std::string first;
  if (auto whole = bootAt(0, size)) return whole;
  first = why;
  if (table && !table->empty() && !fat::chooseFatPartition(*table)) {
    why = "no FAT partition in the partition table";
  } else {
    why = first;
  }
  return std::nullopt;
}

// The drive over the image, opened now: the volume found, nothing of the
// FAT read yet.
std::unique_ptr<Drive> openImageDrive(const std::string& path, const ImageOptions& options, const std::string& variable) {
  std::string error;
  std::unique_ptr<ImageBytes> image = openRawImage(path, options.readOnly, error);
  if (!image) {
    warn(variable + ": " + path + ": " + error + " (unknown media)");
    return makeUnknownMediaDrive();
  }
  std::string why;
  auto found = findVolume(*image, options, why);
  if (!found) {
    warn(variable + ": " + path + ": no FAT volume: " + why + " (unknown media)");
    return makeUnknownMediaDrive();
  }
  auto drive = std::make_unique<FatDrive>(std::move(image), found->first, found->second, options, variable, variable + ": " + path);
  drive->takeReadLocks();
  return drive;
}

// An image drive that opens its image at its first use: a mapped image that
// a run never uses costs nothing, not even an open.
class ImageDriveOnFirstUse : public Drive {
 public:
  ImageDriveOnFirstUse(std::string path, const ImageOptions& options, std::string variable)
      : path_(std::move(path)), options_(options), variable_(std::move(variable)) {}

  Got<std::unique_ptr<File>> open(const Components& path, uint8_t access) override { return drive().open(path, access); }
  Got<std::unique_ptr<File>> create(const Components& path, uint8_t attribute, Existing existing) override {
    return drive().create(path, attribute, existing);
  }
  Got<uint8_t> getAttributes(const Components& path) override { return drive().getAttributes(path); }
  Outcome setAttributes(const Components& path, uint8_t attribute) override { return drive().setAttributes(path, attribute); }
  Outcome remove(const Components& path) override { return drive().remove(path); }
  Outcome rename(const Components& from, const Components& to, bool replace) override { return drive().rename(from, to, replace); }
  Outcome makeDirectory(const Components& path) override { return drive().makeDirectory(path); }
  Outcome removeDirectory(const Components& path) override { return drive().removeDirectory(path); }
  Got<std::vector<Entry>> list(const Components& directory) override { return drive().list(directory); }
  Got<HostPlace> locate(const Components& path) override { return drive().locate(path); }
  Got<FreeSpace> freeSpace() override { return drive().freeSpace(); }
  std::optional<std::string> volumeLabel() override { return drive().volumeLabel(); }
  // An image not opened yet holds nothing back and no lock.
  Outcome flush() override { return drive_ ? drive_->flush() : Outcome{}; }
  void releaseForChild() override {
    if (drive_) drive_->releaseForChild();
  }
  void retakeAfterChild() override {
    if (drive_) drive_->retakeAfterChild();
  }

 private:
  Drive& drive() {
    if (!drive_) drive_ = openImageDrive(path_, options_, variable_);
    return *drive_;
  }

  std::string path_;
  ImageOptions options_;
  std::string variable_;
  std::unique_ptr<Drive> drive_;
};

}  // namespace

std::unique_ptr<Drive> makeImageDrive(const std::string& path, const ImageOptions& options, const std::string& variable) {
  return std::make_unique<ImageDriveOnFirstUse>(path, options, variable);
}

}  // namespace dos::internal
