// Finding the FAT volume in a disk image and making the drive over it.
// The drive's pieces, each in its own file: the image's bytes behind one
// seam (image_bytes.h, raw_image.cpp), the FAT table (fat_table.h), the
// directories (directory.h), open files (fat_file.h) and the DOS calls
// (fat_drive.h, which also gives the order of writes), beside the pure
// on-disk layout (layout.h).
#include "fat/image_drive.h"

#include <cstdio>

#include "fat/fat_drive.h"
#include "fat/image_bytes.h"
#include "fat/layout.h"

extern char* program_invocation_short_name;

namespace dos::internal {

namespace {

void warn(const std::string& text) { std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, text.c_str()); }

// What breaks the chain of a FAT32 root directory, in words; empty when it
// reads to its end (or to the most a directory may hold).
std::string rootDamage(const FatTable& table, const fat::Volume& volume) {
  uint64_t most = (uint64_t{65536} * fat::kSlot + volume.clusterBytes() - 1) / volume.clusterBytes();
  fat::Chain chain = fat::walkChain(table.bytes(), volume, volume.rootCluster, most);
  if (!chain.broken) return {};
  if (chain.runs.empty()) return "its first cluster " + std::to_string(volume.rootCluster) + " is free in the FAT";
  uint32_t last = chain.runs.back().first + chain.runs.back().count - 1;
  uint32_t next = table.next(last);
  if (next >= 2 && next <= volume.lastCluster()) {
    return "its chain of clusters goes from " + std::to_string(last) + " to " + std::to_string(next) +
           (table.next(next) == fat::kFree ? ", a free one" : ", one it already holds");
  }
  return "its chain of clusters goes from " + std::to_string(last) + " to no cluster of the volume";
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
  auto reader = [&](uint64_t at, uint8_t* into, size_t count) { return image->read(at, into, count).ok(); };
  auto found = fat::locateVolume(reader, image->size(), options.partition, options.offset, why);
  if (!found) {
    warn(variable + ": " + path + ": no FAT volume: " + why + " (unknown media)");
    return makeUnknownMediaDrive();
  }
  auto drive = std::make_unique<FatDrive>(std::move(image), found->at, found->volume, options, variable);
  drive->takeReadLocks();
  if (Outcome o = drive->load(); !o.ok()) {
    warn(variable + ": " + path + ": the FAT cannot be read (unknown media)");
    return makeUnknownMediaDrive();
  }
  // A root that cannot be read leaves nothing to find; what can be read
  // is, and nothing is written through the damage.
  if (found->volume.bits == 32) {
    if (std::string damage = rootDamage(drive->table(), found->volume); !damage.empty()) {
      warn(variable + ": " + path + ": the root directory is damaged (" + damage + "); write-protected (fsck.fat repairs it)");
      drive->protectForTheRun();
    }
  }
  // As fsck.fat does, the first copy is believed; the first change writes
  // it whole to every copy.
  if (!drive->copiesAgree()) warn(variable + ": " + path + ": the copies of the FAT differ; the first one is used");
  return drive;
}

}  // namespace dos::internal
