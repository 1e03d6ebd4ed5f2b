// Finding the FAT volume in a disk image and making the drive over it.
// The drive's pieces, each in its own file: the image's bytes behind one
// seam (image_bytes.h, raw_image.cpp), the FAT table (fat_table.h), the
// directories (directory.h), open files (fat_file.h) and the DOS calls
// (fat_drive.h, which also gives the order of writes), beside the pure
// on-disk layout (layout.h).
#include "fat/image_drive.h"

#include "fat/fat_drive.h"
#include "fat/formatted_image.h"
#include "fat/image_bytes.h"
#include "fat/layout.h"
#include "host/host.h"

namespace dos::internal {

namespace {

void warn(const std::string& text) { host::warn(text); }

// What breaks the chain of a FAT32 root directory, in words; empty when it
// reads to its end (or to the most a directory may hold).
std::string rootDamage(FatTable& table, const fat::Volume& volume) {
  uint64_t most = (uint64_t{65536} * fat::kSlot + volume.clusterBytes() - 1) / volume.clusterBytes();
  fat::Chain chain = table.walk(volume.rootCluster, most);
  if (!chain.broken) return {};
  if (chain.runs.empty()) return "its first cluster " + std::to_string(volume.rootCluster) + " is free in the FAT";
  uint32_t last = chain.runs.back().first + chain.runs.back().count - 1;
  std::optional<uint32_t> next = table.entry(last);
  if (!next) return "the FAT cannot be read at cluster " + std::to_string(last);
  if (*next >= 2 && *next <= volume.lastCluster()) {
    return "its chain of clusters goes from " + std::to_string(last) + " to " + std::to_string(*next) +
           (table.entry(*next) == fat::kFree ? ", a free one" : ", one it already holds");
  }
  return "its chain of clusters goes from " + std::to_string(last) + " to no cluster of the volume";
}

// The drive over the image, opened now: the volume found, nothing of the
// FAT read yet.
std::unique_ptr<Drive> openImageDrive(const std::string& path, const ImageOptions& options,
                                      const std::string& variable) {
  std::string error;
  std::unique_ptr<ImageBytes> image = openRawImage(path, options.readOnly, error);
  if (!image) {
    warn(variable + ": " + path + ": " + error + " (unknown media)");
    return makeUnknownMediaDrive();
  }
  image = openFormattedImage(std::move(image), path, options.format, variable, error);
  if (!image) {
    warn(variable + ": " + path + ": " + error + " (unknown media)");
    return makeUnknownMediaDrive();
  }
  std::string why;
  auto reader = [&](uint64_t at, uint8_t* into, size_t count) { return image->read(at, into, count).ok(); };
  auto found = fat::locateVolume(reader, image->size(), options.partition, options.offset, why);
  if (!found) {
    warn(variable + ": " + path + ": no FAT volume: " + why + " (unknown media)");
    return makeUnknownMediaDrive();
  }
  auto drive =
      std::make_unique<FatDrive>(std::move(image), found->at, found->volume, options, variable, variable + ": " + path);
  drive->takeReadLocks();
  // A FAT32 root that cannot be read leaves nothing to find where it
  // breaks: what can be read is, and nothing is written through it.
  if (found->volume.bits == 32) {
    if (std::string damage = rootDamage(drive->table(), found->volume); !damage.empty()) {
      drive->damaged("the root directory is damaged (" + damage + ")");
    }
  }
  return drive;
}

// An image drive that opens its image at its first use: a mapped image that
// a run never uses costs nothing, not even an open.
class ImageDriveOnFirstUse : public Drive {
 public:
  ImageDriveOnFirstUse(std::string path, const ImageOptions& options, std::string variable)
      : path_(std::move(path)), options_(options), variable_(std::move(variable)) {}

  Got<std::unique_ptr<File>> open(const Components& path, uint8_t access) override {
    return drive().open(path, access);
  }
  Got<std::unique_ptr<File>> create(const Components& path, uint8_t attribute, Existing existing) override {
    return drive().create(path, attribute, existing);
  }
  Got<uint8_t> getAttributes(const Components& path) override { return drive().getAttributes(path); }
  Outcome setAttributes(const Components& path, uint8_t attribute) override {
    return drive().setAttributes(path, attribute);
  }
  Outcome remove(const Components& path) override { return drive().remove(path); }
  Outcome rename(const Components& from, const Components& to, bool replace) override {
    return drive().rename(from, to, replace);
  }
  Outcome makeDirectory(const Components& path) override { return drive().makeDirectory(path); }
  Outcome removeDirectory(const Components& path) override { return drive().removeDirectory(path); }
  Got<std::vector<Entry>> list(const Components& directory) override { return drive().list(directory); }
  Got<std::vector<Entry>> listMatching(const Components& directory, const NamePick& wanted) override {
    return drive().listMatching(directory, wanted);
  }
  FirstMatch firstNamed(const Components& directory, const std::string& shortName) override {
    return drive().firstNamed(directory, shortName);
  }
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

std::unique_ptr<Drive> makeImageDrive(const std::string& path, const ImageOptions& options,
                                      const std::string& variable) {
  return std::make_unique<ImageDriveOnFirstUse>(path, options, variable);
}

}  // namespace dos::internal
