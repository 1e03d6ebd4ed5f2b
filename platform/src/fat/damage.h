// The check a run makes on an image drive before it first frees or takes
// clusters: every chain that the volume's entries own (the directories'
// and the files', from the root down) is walked once through the FAT, and
// each cluster is marked as it is met. A write on a damaged volume spreads
// the damage (a cluster freed from one file of a cross-linked pair is
// handed to the next new file while the other still reads it), so the
// drive is then write-protected for the run instead. Found here:
//  - two entries on one cluster (a cross-link, also a directory inside
//    itself);
//  - a chain that loops, runs into a free cluster, meets a bad mark or
//    leads out of the volume;
//  - a file whose chain is shorter than its size.
// A chain longer than its file, lost clusters and orphaned long names are
// debris that no write makes worse, and pass.
//
// The cost is that of reading what the volume holds: one FAT entry per
// cluster in use, each directory's slots, and one bit per cluster in use,
// kept in pages made only where clusters are met (at most 32 MiB on the
// largest FAT32 volume, a few KiB on a floppy).
#pragma once

#include <optional>
#include <string>

#include "fat/directory.h"
#include "fat/fat_table.h"
#include "fat/layout.h"

namespace dos::internal {

// What is wrong, in words for a warning ("\COMMAND.COM and \LIST.TXT share
// clusters"); nothing when every chain is sound. A read that fails on the
// way is its error.
Got<std::optional<std::string>> findDamage(const Directories& dirs, FatTable& table, const fat::Volume& volume);

}  // namespace dos::internal
