/*
 * Carries out the DOS drive calls on a FAT volume within a disk image. A path call first resolves
 * its path through `dirs_`, then edits a directory slot in memory and writes it, while `table_`
 * holds the FAT's changes until writeFat(). Calls that alter the volume pass beginChange() first,
 * or beginClusterChange() when clusters are involved, and both can write-protect the drive for
 * good. Open FatFile objects are listed in `files_` and known by the byte offset of their
 * directory entry, so a call that frees or moves an entry must tell them. flush() commits those
 * files before the FAT and its free count.
 */
#include "fat/fat_drive.h"

#include "fat/damage.h"
#include "host/host.h"

#include <algorithm>
#include <cstring>
#include <ctime>

namespace dos::internal {

namespace {

using fat::kSlot;
using fat::Run;

void warn(const std::string& text) { host::warn(text); }

Outcome writeProtect() { return Outcome::crit(kCritWriteProtect, true); }

// A path on the drive as warnings show it: "\DIR\NAME.EXT".
std::string shownPath(const Components& path) {
  std::string out;
  for (const auto& c : path) out += "\\" + c;
  // The root has no components, so an empty path is shown as a single backslash.
  return out.empty() ? "\\" : out;
}

uint64_t nextSerial() {
  // Counting starts at 1, so no drive gets serial 0. FatFile::identity() puts the serial above bit
  // 47 to keep entries at equal offsets on different drives apart.
  static uint64_t serial = 0;
  return ++serial;
}

}  // namespace

// The order of the members matters here: `image` has been moved into `bytes_` by the time
// `writeProtected_` is set, so the writable() question goes through bytes_.image(). A budget of 0
// for a missing free=N does no harm, because allowance() and freeSpace() ask limited() before they
// use it.
FatDrive::FatDrive(std::unique_ptr<ImageBytes> image, uint64_t base, const fat::Volume& volume,
                   const ImageOptions& options, std::string variable, std::string name)
    : bytes_(std::move(image), base, volume.volumeBytes()),
      volume_(volume),
      table_(bytes_, volume_, [this](const std::string& what) { damaged(what); }),
      dirs_(bytes_, volume_, table_),
      options_(options),
      variable_(std::move(variable)),
      name_(std::move(name)),
      writeProtected_(options.readOnly || !bytes_.image().writable()),
      budget_(options.freeBytes.value_or(0)),
      serial_(nextSerial()) {}

// ---- write permission and locks ----------------------------------------

Outcome FatDrive::beginChange() {
  // This test comes before the `writing_` shortcut so that damage found in the middle of a run
  // also stops a drive that already holds the lock.
  if (writeProtected_) return writeProtect();
  if (writing_) return {};
  if (!bytes_.image().lockForWriting()) {
    // A failed lock is not tried again: the flag stays set, so later changes are refused without
    // another warning.
    writeProtected_ = true;
    warn(variable_ + ": image in use by another program: write-protected");
    return writeProtect();
  }
  // Dropping the files' loaded state is possible only because nothing has been written yet under
  // this lock. A caller that goes on to use a FatFile's chain or size must load it after this
  // call, not before.
  writing_ = true;
  // The image may have changed before the lock was ours.
  for (FatFile* f : files_) f->drop();
  table_.forget();
  return {};
}

Outcome FatDrive::beginClusterChange() {
  if (Outcome o = beginChange(); !o.ok()) return o;
  if (!checked_) {
    auto damage = findDamage(dirs_, table_, volume_);
    if (!damage.ok()) return damage.status;
    // damaged() sets `writeProtected_`, and the test below turns that into the refusal. `checked_`
    // stays false then, which does not matter, since beginChange() refuses from now on.
    if (damage.value) damaged(*damage.value);
    // The walk may also have found the FAT's copies to differ.
    if (writeProtected_) return writeProtect();
    checked_ = true;
  }
  // flush() clears this flag once it has written the count, so the first cluster change after a
  // flush marks the count unknown again.
  if (countUnknown_) return {};
  // Until the run ends, the FAT32 free count is unknown on the disk.
  countUnknown_ = true;
  return table_.beginChanges();
}

void FatDrive::damaged(const std::string& what) {
  writeProtected_ = true;
  // FatFile::commit() does not ask for write permission, so the flag alone would not hold back
  // data that open files still have buffered. The byte layer has to refuse it too.
  bytes_.refuseWrites();
  if (damageTold_) return;
  damageTold_ = true;
  warn(name_ + ": " + what + ": write-protected for this run; check the volume with fsck.fat");
}

void FatDrive::noteCut(const std::string& shown, uint64_t entryAt, uint64_t holds, uint64_t size) {
  // The entry's offset is the key, so a second reading of the same file says nothing. With
  // 4096-byte clusters, a file of 10000 bytes whose chain has two clusters is reported as holding
  // 8192 of its 10000 bytes.
  if (!cutNoted_.insert(entryAt).second) return;
  warn(name_ + ": " + shown + " is cut: its clusters hold " + std::to_string(holds) + " of its " +
       std::to_string(size) + " bytes, and it reads as " + std::to_string(holds) + " bytes long");
}

Outcome FatDrive::flush() {
  // The first failure is the one returned, but the remaining files are still committed, so one bad
  // file does not cost the others their data.
  Outcome result;
  for (FatFile* f : files_) {
    Outcome o = f->commit();
    if (result.ok()) result = o;
  }
  // Without the write lock no change was begun, so the FAT has nothing to write out.
  if (!writing_) return result;
  Outcome o = table_.writeFat();
  // The free count goes out only after the FAT it describes. If either write fails,
  // `countUnknown_` stays set and a later flush tries again.
  if (o.ok() && countUnknown_) {
    o = table_.writeFreeCount();
    countUnknown_ = !o.ok();
  }
  return result.ok() ? o : result;
}

void FatDrive::releaseForChild() {
  // The flush must come while the image is still held. Clearing `writing_` makes the next change
  // go through lockForWriting() again.
  flush();
  writing_ = false;
  bytes_.image().releaseForChild();
}

void FatDrive::retakeAfterChild() {
  bytes_.image().retakeAfterChild();
  // The child may have changed the volume, so chains, sizes and FAT contents read before it ran
  // cannot be used again.
  for (FatFile* f : files_) f->drop();
  table_.forget();
}

// ---- open files ------------------------------------------------------------

void FatDrive::unlist(FatFile* f) { files_.erase(std::remove(files_.begin(), files_.end(), f), files_.end()); }

// A detached file has no entry any more: its later loads fail and its commits write nothing.
// Without this, an open file could write into clusters that have since gone to another file, or
// over a reused slot.
void FatDrive::detachAt(uint64_t entryAt, const FatFile* except) {
  for (FatFile* f : files_) {
    if (f != except && f->entryAt() == entryAt) f->detach();
  }
}

// Open files find their entry by offset, so they must follow it, or their next commit would update
// the freed slot.
void FatDrive::moveFiles(uint64_t from, uint64_t to) {
  for (FatFile* f : files_) {
    if (f->entryAt() == from) f->moveEntry(to);
  }
}

Got<std::unique_ptr<File>> FatDrive::open(const Components& path, uint8_t access) {
  // Only the low three bits hold the access mode; the higher bits of the DOS access byte are
  // ignored here.
  uint8_t mode = access & 0x07;
  if (mode > kAccessReadWrite) return Outcome::fail(kInvalidAccess);
  auto found = dirs_.resolve(path);
  if (!found.ok()) return found.status;
  Found& f = found.value;
  if (!f.exists) return Outcome::fail(kFileNotFound);
  if (f.isDirectory()) return Outcome::fail(kAccessDenied);
  // Write protection is not tested on opening. A program may open a file for writing on a
  // protected drive and gets the refusal at its first write.
  if (mode != kAccessRead && (f.entry.attribute & kAttrReadOnly)) return Outcome::fail(kAccessDenied);
  return std::unique_ptr<File>(new FatFile(*this, dirs_.slotAt(f.dir, f.slot), shownPath(f.stored)));
}

Got<std::unique_ptr<File>> FatDrive::create(const Components& path, uint8_t attribute, Existing existing) {
  if (Outcome o = beginClusterChange(); !o.ok()) return o;
  if (attribute & (kAttrVolume | kAttrDirectory)) return Outcome::fail(kAccessDenied);
  auto found = dirs_.resolve(path);
  if (!found.ok()) return found.status;
  Found& f = found.value;
  uint8_t stored = attribute & (kAttrReadOnly | kAttrHidden | kAttrSystem | kAttrArchive);
  if (f.exists && existing == Existing::Fail) return Outcome::fail(kFileExists);
  if (f.exists) {
    if (f.isDirectory()) return Outcome::fail(kAccessDenied);
    if (f.entry.attribute & kAttrReadOnly) return Outcome::fail(kAccessDenied);
    // The chain is read before the entry is touched: afterwards the entry no longer leads to it,
    // and a broken chain ends the call with nothing changed.
    auto chain = table_.chainOf(f.entry.cluster);
    if (!chain.ok()) return chain.status;
    // The entry first (empty, the new attribute and stamp), then the
    // clusters it no longer points at.
    uint8_t* s = f.dir.slot(f.slot);
    // The top two bits are kept and the six DOS attribute bits replaced: an old 0x20 with a new
    // 0x02 gives 0x02.
    s[11] = static_cast<uint8_t>((s[11] & 0xC0) | stored);
    FileDateTime now = packTime(::time(nullptr));
    fat::putStamp(s, now.time, now.date);
    fat::putCluster(s, volume_.bits, 0);
    fat::putSize(s, 0);
    uint64_t at = dirs_.slotAt(f.dir, f.slot);
    // Handles opened earlier on this file would go on using the clusters released below.
    detachAt(at);
    if (Outcome o = dirs_.writeSlot(f.dir, f.slot); !o.ok()) return o;
    table_.release(chain.value.runs);
    if (Outcome o = table_.writeFat(); !o.ok()) return o;
    return std::unique_ptr<File>(new FatFile(*this, at, shownPath(f.stored)));
  }
  auto name = fat::storedName(path.back());
  // A name that cannot be stored is reported as a path that was not found, after the existing-file
  // cases are done.
  if (!name || !validNewName(path.back())) return Outcome::fail(kPathNotFound);
  auto slot = dirs_.takeSlot(f.dir);
  if (!slot.ok()) return slot.status;
  // Cluster 0 means no chain: a new file gets its first cluster when data is written to it.
  dirs_.fillEntry(f.dir.slot(slot.value), *name, stored, 0);
  if (Outcome o = dirs_.writeTaken(f.dir, slot.value); !o.ok()) return o;
  return std::unique_ptr<File>(new FatFile(*this, dirs_.slotAt(f.dir, slot.value), shownPath(path)));
}

Got<uint8_t> FatDrive::getAttributes(const Components& path) {
  auto found = dirs_.resolve(path);
  if (!found.ok()) return found.status;
  if (!found.value.exists) return Outcome::fail(kFileNotFound);
  // Only the six attribute bits that DOS defines are passed on.
  return static_cast<uint8_t>(found.value.entry.attribute & 0x3F);
}

Outcome FatDrive::setAttributes(const Components& path, uint8_t attribute) {
  // No clusters are taken or freed here, so the lighter check is enough and the walk over the
  // chains is not needed.
  if (Outcome o = beginChange(); !o.ok()) return o;
  auto found = dirs_.resolve(path);
  if (!found.ok()) return found.status;
  Found& f = found.value;
  if (!f.exists) return Outcome::fail(kFileNotFound);
  bool directory = f.isDirectory();
  // The root has no entry to hold attributes. A directory may be given with its directory bit set,
  // but a file cannot be turned into one.
  if (f.root || (attribute & kAttrVolume) || (!directory && (attribute & kAttrDirectory)))
    return Outcome::fail(kAccessDenied);
  uint8_t* s = f.dir.slot(f.slot);
  // The mask 0xD0 keeps the top two bits and the directory bit, whatever the caller passed. A
  // directory with 0x10 given 0x02 becomes 0x12.
  s[11] =
      static_cast<uint8_t>((s[11] & 0xD0) | (attribute & (kAttrReadOnly | kAttrHidden | kAttrSystem | kAttrArchive)));
  return dirs_.writeSlot(f.dir, f.slot);
}

Outcome FatDrive::remove(const Components& path) {
  if (Outcome o = beginClusterChange(); !o.ok()) return o;
  auto found = dirs_.resolve(path);
  if (!found.ok()) return found.status;
  Found& f = found.value;
  if (!f.exists) return Outcome::fail(kFileNotFound);
  if (f.isDirectory()) return Outcome::fail(kAccessDenied);
  if (f.entry.attribute & kAttrReadOnly) return Outcome::fail(kAccessDenied);
  return dropEntry(f);
}

Outcome FatDrive::dropEntry(Found& f) {
  // Shared by remove() and removeDirectory(), which have made their checks and called
  // beginClusterChange(). The chain is looked up first, so an unsound one leaves the entry as it
  // is.
  auto chain = table_.chainOf(f.entry.cluster);
  if (!chain.ok()) return chain.status;
  detachAt(dirs_.slotAt(f.dir, f.slot));
  markFree(f.dir, f.first, f.slot);
  // The clusters are released only once the freed entry is on the disk. The other way round, a
  // live entry could point at clusters already given to another file.
  if (Outcome o = dirs_.writeSlots(f.dir, f.first, f.slot, f.slot); !o.ok()) return o;
  table_.release(chain.value.runs);
  return table_.writeFat();
}

Outcome FatDrive::rename(const Components& from, const Components& to, bool replace) {
  if (Outcome o = beginChange(); !o.ok()) return o;
  auto source = dirs_.resolve(from);
  if (!source.ok()) return source.status;
  Found& s = source.value;
  if (!s.exists || s.root) return Outcome::fail(kFileNotFound);
  auto target = dirs_.resolve(to);
  if (!target.ok()) return target.status;
  Found& t = target.value;
  if (t.root) return Outcome::fail(kAccessDenied);
  // A directory is known by its first cluster, so two paths that spell it differently still
  // compare equal.
  bool sameDir = s.dir.cluster == t.dir.cluster;
  // A replace frees the target's clusters; a move may grow the directory.
  if ((t.exists && replace) || (!t.exists && !sameDir)) {
    // Other renames only rewrite existing slots and get by with beginChange() alone.
    if (Outcome o = beginClusterChange(); !o.ok()) return o;
  }
  if (t.exists) {
    if (!replace || t.isDirectory() || s.isDirectory() || (t.entry.attribute & kAttrReadOnly))
      return Outcome::fail(kAccessDenied);
    // Source and target are the same entry; going on would free the very chain that is to be kept.
    if (sameDir && s.slot == t.slot) return Outcome::fail(kAccessDenied);
    return putInPlace(s, t, sameDir);
  }
  auto name = fat::storedName(to.back());
  if (!name || !validNewName(to.back())) return Outcome::fail(kPathNotFound);
  // A directory cannot go below itself.
  if (s.isDirectory() && std::find(t.ancestors.begin(), t.ancestors.end(), s.entry.cluster) != t.ancestors.end()) {
    return Outcome::fail(kAccessDenied);
  }
  if (sameDir) {
    // The new name in place (case bits cleared), the old long name freed
    // after it.
    uint8_t* e = t.dir.slot(s.slot);
    std::memcpy(e, name->data(), name->size());
    e[12] = 0;
    for (size_t i = s.first; i < s.slot; ++i) t.dir.slot(i)[0] = fat::kSlotFree;
    return dirs_.writeSlots(t.dir, s.first, s.slot, s.slot);
  }
  // Across directories: a slot in the target first (the directory may
  // grow), then the old entry freed, then the new one written; a
  // directory's ".." follows it.
  auto slot = dirs_.takeSlot(t.dir);
  if (!slot.ok()) return slot.status;
  uint8_t moved[kSlot];
  // The whole entry is copied before markFree() changes the slot, so attribute, stamp, cluster and
  // size travel with the new name.
  std::memcpy(moved, s.dir.slot(s.slot), kSlot);
  std::memcpy(moved, name->data(), name->size());
  moved[12] = 0;
  uint64_t oldAt = dirs_.slotAt(s.dir, s.slot);
  markFree(s.dir, s.first, s.slot);
  if (Outcome o = dirs_.writeSlots(s.dir, s.first, s.slot, s.slot); !o.ok()) return o;
  std::memcpy(t.dir.slot(slot.value), moved, kSlot);
  if (Outcome o = dirs_.writeTaken(t.dir, slot.value); !o.ok()) return o;
  // Files open inside a moved directory need no such call: their entries lie in that directory's
  // own clusters, which stay where they are.
  moveFiles(oldAt, dirs_.slotAt(t.dir, slot.value));
  if (s.isDirectory()) {
    auto moving = dirs_.loadDir(s.entry.cluster);
    if (!moving.ok()) return moving.status;
    // Slot 1 is changed only if it really is "..", so a directory without dot entries does not
    // have some other entry overwritten.
    if (moving.value.slots() > 1 && fat::displayName(fat::readEntry(moving.value.slot(1), volume_.bits).name) == "..") {
      fat::putCluster(moving.value.slot(1), volume_.bits, t.dir.cluster);
      return dirs_.writeSlot(moving.value, 1);
    }
  }
  return {};
}

// Puts the file `s` in the place of the file `t`: `t`'s entry takes the
// source's chain, size, stamp and attribute, keeping its own name and long
// name, and the source's entry is freed, in one write when both lie in
// one sector. Otherwise the source goes first: in between, the target is
// still the old file and the new chain is lost, never shared.
Outcome FatDrive::putInPlace(Found& s, Found& t, bool sameDir) {
  // The target's chain has to be known before its entry is overwritten; an unsound one ends the
  // call with both files untouched.
  auto old = table_.chainOf(t.entry.cluster);
  if (!old.ok()) return old.status;
  bytes_.sync();
  // In one directory, `s.dir` and `t.dir` are separate copies of the same slots. Both edits must
  // go into one copy, or writing the second would bring back old bytes of the first.
  Dir& sd = sameDir ? t.dir : s.dir;
  uint8_t* src = sd.slot(s.slot);
  uint8_t* dst = t.dir.slot(t.slot);
  uint8_t saved[kSlot];
  std::memcpy(saved, src, kSlot);
  dst[11] = saved[11];
  if (volume_.bits == 32) std::memcpy(dst + 20, saved + 20, 2);  // the cluster's high word
  std::memcpy(dst + 22, saved + 22, 10);                         // stamp, cluster, size
  markFree(sd, s.first, s.slot);
  uint64_t sourceAt = dirs_.slotAt(sd, s.slot), targetAt = dirs_.slotAt(t.dir, t.slot);
  size_t perSector = volume_.bytesPerSector / kSlot;
  // With 512-byte sectors there are 16 slots to a sector: slots 3 and 14 can go out in one write,
  // slots 14 and 17 cannot.
  if (sameDir && s.slot / perSector == t.slot / perSector) {
    size_t low = std::min(s.slot, t.slot), high = std::max(s.slot, t.slot);
    if (Outcome o = dirs_.writeSlots(sd, low, high, s.slot); !o.ok()) return o;
    // Long-name slots that lie before the range just written are still live on the disk. They are
    // freed last, when the entry they belonged to is already gone.
    if (s.first < low) {
      if (Outcome o = dirs_.writeSlots(sd, s.first, low - 1, low - 1); !o.ok()) return o;
    }
  } else {
    if (Outcome o = dirs_.writeSlots(sd, s.first, s.slot, s.slot); !o.ok()) return o;
    if (Outcome o = dirs_.writeSlot(t.dir, t.slot); !o.ok()) return o;
  }
  bytes_.sync();
  // Handles on the replaced file are detached first, and only then do the source's handles move to
  // that offset. In the other order the source's handles would be detached as well.
  detachAt(targetAt);
  moveFiles(sourceAt, targetAt);
  table_.release(old.value.runs);
  return table_.writeFat();
}

Outcome FatDrive::makeDirectory(const Components& path) {
  if (Outcome o = beginClusterChange(); !o.ok()) return o;
  auto found = dirs_.resolve(path);
  if (!found.ok()) return found.status;
  Found& f = found.value;
  if (f.exists) return Outcome::fail(kAccessDenied);
  auto name = fat::storedName(path.back());
  if (!name || !validNewName(path.back())) return Outcome::fail(kPathNotFound);
  // The slot is taken before the cluster, so a parent with no room for another entry fails before
  // the new directory's cluster is allocated.
  auto slot = dirs_.takeSlot(f.dir);
  if (!slot.ok()) return slot.status;
  // The new cluster whole (".", "..", the rest zero), the FAT, then the
  // entry in the parent.
  std::vector<Run> runs;
  if (table_.allocate(1, 0, runs) != 1) return Outcome::fail(kAccessDenied);
  uint32_t cluster = runs[0].first;
  // The zeros matter: a slot whose first byte is 0 ends a FAT directory, while old data in the
  // cluster would be read as entries.
  std::vector<uint8_t> content(volume_.clusterBytes(), 0);
  fat::ShortName dot, dotdot;
  dot.fill(' ');
  dotdot.fill(' ');
  dot[0] = dotdot[0] = dotdot[1] = '.';
  dirs_.fillEntry(content.data(), dot, kAttrDirectory, cluster);
  dirs_.fillEntry(content.data() + kSlot, dotdot, kAttrDirectory, f.dir.cluster);
  if (Outcome o = bytes_.write(volume_.clusterOffset(cluster), content.data(), content.size()); !o.ok()) return o;
  if (Outcome o = table_.writeFat(); !o.ok()) return o;
  dirs_.fillEntry(f.dir.slot(slot.value), *name, kAttrDirectory, cluster);
  return dirs_.writeTaken(f.dir, slot.value);
}

Outcome FatDrive::removeDirectory(const Components& path) {
  if (Outcome o = beginClusterChange(); !o.ok()) return o;
  auto found = dirs_.resolve(path);
  if (!found.ok()) return found.status;
  Found& f = found.value;
  if (!f.exists || !f.isDirectory()) return Outcome::fail(kPathNotFound);
  // Unlike remove(), this does not look at the read-only attribute; only the root and directories
  // with contents are refused.
  if (f.root) return Outcome::fail(kAccessDenied);
  auto inside = dirs_.loadDir(f.entry.cluster);
  if (!inside.ok()) return inside.status;
  for (const auto& e : scan(inside.value, volume_.bits)) {
    if (e.shown != "." && e.shown != "..") return Outcome::fail(kAccessDenied);
  }
  return dropEntry(f);
}

Got<std::vector<Entry>> FatDrive::list(const Components& directory) {
  auto found = dirs_.resolve(directory);
  if (!found.ok()) return found.status;
  Found& f = found.value;
  if (!f.exists || !f.isDirectory()) return Outcome::fail(kPathNotFound);
  Dir d;
  // For the root, resolve() has loaded the directory itself into `f.dir`. For others `f.dir` is
  // the parent, so the directory's own cluster has to be loaded.
  if (f.root) {
    d = std::move(f.dir);
  } else {
    auto loaded = dirs_.loadDir(f.entry.cluster);
    if (!loaded.ok()) return loaded.status;
    d = std::move(loaded.value);
  }
  std::vector<Entry> entries;
  Entry dot, dotdot;
  bool hasDots = false;
  for (const auto& e : scan(d, volume_.bits)) {
    if (e.label) continue;
    Entry out;
    out.shortName = e.shown;
    out.attribute = e.entry.attribute & 0x3F;
    out.stamp = {e.entry.time, e.entry.date};
    out.size = (e.entry.attribute & kAttrDirectory) ? 0 : e.entry.size;
    if (out.shortName == "." || out.shortName == "..") {
      if (f.root) continue;
      (out.shortName == "." ? dot : dotdot) = out;
      hasDots = true;
      continue;
    }
    if (e.longName && !shortForm(*e.longName)) out.longName = *e.longName;
    entries.push_back(std::move(out));
  }
  if (!f.root) {
    // A directory without dot entries still lists them, with the stamp of its own entry. Either
    // way they come first, wherever they were found.
    if (!hasDots) {
      dot.attribute = dotdot.attribute = kAttrDirectory;
      dot.stamp = dotdot.stamp = {f.entry.time, f.entry.date};
    }
    dot.shortName = ".";
    dotdot.shortName = "..";
    entries.insert(entries.begin(), {dot, dotdot});
  }
  return entries;
}

Got<HostPlace> FatDrive::locate(const Components& path) {
  auto found = dirs_.resolve(path);
  if (!found.ok()) return found.status;
  if (!found.value.exists) return Outcome::fail(kFileNotFound);
  HostPlace place;
  place.components = found.value.stored;
  place.isDirectory = found.value.isDirectory();
  return place;
}

Got<FreeSpace> FatDrive::freeSpace() {
  uint64_t freeCount = table_.freeClusters();
  uint64_t cluster = volume_.clusterBytes();
  // The plain answer has 16-bit fields. A volume of 70000 clusters does not fit them, and a free=N
  // limit need not be a whole number of clusters, so both are worked out in bytes and left to
  // dosFreeSpace().
  if (limited() || volume_.clusters > 0xFFFF || volume_.sectorsPerCluster > 0xFFFF) {
    uint64_t bytes = freeCount * cluster;
    if (limited()) bytes = std::min(bytes, budget_);
    return dosFreeSpace(bytes, uint64_t{volume_.clusters} * cluster);
  }
  FreeSpace space;
  space.sectorsPerCluster = static_cast<uint16_t>(volume_.sectorsPerCluster);
  space.bytesPerSector = static_cast<uint16_t>(volume_.bytesPerSector);
  space.freeClusters = static_cast<uint16_t>(freeCount);
  space.totalClusters = static_cast<uint16_t>(volume_.clusters);
  return space;
}

std::optional<std::string> FatDrive::volumeLabel() {
  auto root = dirs_.loadDir(0);
  if (!root.ok()) return std::nullopt;
  // The first label entry in the root wins. An unreadable root gives the same answer as a volume
  // without a label.
  for (const auto& e : scan(root.value, volume_.bits)) {
    if (e.label) return fat::labelText(root.value.slot(e.slot));
  }
  return std::nullopt;
}

}  // namespace dos::internal
