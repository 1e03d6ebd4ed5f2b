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

}  // namespace

std::unique_ptr<Drive> makeImageDrive(const std::string& path, const ImageOptions& options, const std::string& variable) {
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
  auto drive = std::make_unique<FatDrive>(std::move(image), found->first, found->second, options, variable);
  drive->takeReadLocks();
  if (Outcome o = drive->load(); !o.ok()) {
    warn(variable + ": " + path + ": the FAT cannot be read (unknown media)");
    return makeUnknownMediaDrive();
  }
  // As fsck.fat does, the first copy is believed; the first change writes
  // it whole to every copy.
  if (!drive->copiesAgree()) warn(variable + ": " + path + ": the copies of the FAT differ; the first one is used");
  return drive;
}

}  // namespace dos::internal
