// The FAT drive call by call, on images made by mkfs.fat and filled by
// mtools; what it writes is read back by mtools and judged by fsck.fat.
#include <gtest/gtest.h>

#include <fstream>

#include "dos/drive.h"
#include "fat/image_drive.h"
#include "fat/layout.h"
#include "fat_images.h"

using namespace dos::internal;
using fattest::Image;
namespace fs = std::filesystem;

namespace {

// Fixture for the image drive tests. One side builds and inspects images with external tools, the
// other works through the Drive interface, so an error in the drive's own reading cannot hide an
// error in its writing. gtest makes a new fixture per test, so tests may reuse image names.
class FatDriveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fattest::haveTools()) GTEST_SKIP() << "dosfstools or mtools not installed";
  }

  // The image's own offset is filled in when the caller chose neither an offset nor a partition. A
  // test that asks for partition 2 therefore really exercises the partition lookup, and an image
  // at offset 0 is left to the drive's own detection.
  std::unique_ptr<Drive> mount(const Image& image, ImageOptions options = {}) {
    if (image.offset != 0 && !options.offset && !options.partition) options.offset = image.offset;
    return makeImageDrive(image.path.string(), options, "DOS_DRIVE_C");
  }

  // Gives nullopt when the open fails. A read error later just ends the loop, so the caller gets
  // the bytes read up to there and sees a mismatch with what it expected.
  static std::optional<std::string> readAll(Drive& d, const Components& path) {
    auto file = d.open(path, dos::kAccessRead);
    if (!file.ok()) return std::nullopt;
    std::string out;
    char buffer[4096];
    for (;;) {
      auto r = file.value->read(buffer, sizeof buffer);
      if (!r.ok() || r.value == 0) break;
      out.append(buffer, r.value);
    }
    file.value->finish();
    return out;
  }

  // Creates or overwrites a file in 4096-byte pieces. A short write is no error to the drive, so
  // it is turned into failure 101 here. Empty content makes no write call at all, just create and
  // finish, and the result of finish is returned so that a failure at the end is seen too.
  static Outcome writeNew(Drive& d, const Components& path, const std::string& bytes, uint8_t attribute = 0) {
    auto file = d.create(path, attribute, Existing::Truncate);
    if (!file.ok()) return file.status;
    for (size_t at = 0; at < bytes.size(); at += 4096) {
      size_t n = std::min<size_t>(4096, bytes.size() - at);
      auto w = file.value->write(bytes.data() + at, static_cast<uint32_t>(n));
      if (!w.ok()) return w.status;
      if (w.value != n) return Outcome::fail(101);
    }
    return file.value->finish();
  }

  // The pointer goes into the caller's vector, which must outlive it; null means no such name. The
  // comparison is exact, so callers give the upper-case short name.
  static const Entry* findEntry(const std::vector<Entry>& entries, const std::string& name) {
    for (const auto& e : entries) {
      if (e.shortName == name) return &e;
    }
    return nullptr;
  }

  // Every geometry the drive must handle, each a fresh image.
  std::vector<std::pair<std::string, Image>> geometries() {
    std::vector<std::pair<std::string, Image>> out;
    out.push_back({"360K", fattest::floppy(scratch.path("f360.img"), 360)});
    out.push_back({"720K", fattest::floppy(scratch.path("f720.img"), 720)});
    out.push_back({"1.44M", fattest::floppy(scratch.path("f1440.img"), 1440)});
    out.push_back({"FAT16 at 63", fattest::hardDisk(scratch.path("h32.img"), 32, 63, "4", 16)});
    out.push_back({"FAT32 at 2048", fattest::hardDisk(scratch.path("h300.img"), 300, 2048, "c", 32)});
    out.push_back({"4096-byte sectors", fattest::floppy(scratch.path("s4k.img"), 65536, {"-S", "4096"})});
    out.push_back({"superfloppy", fattest::floppy(scratch.path("super.img"), 32768)});
    return out;
  }

  dostest::TempDrive scratch;
};

TEST_F(FatDriveTest, ReadsWhatMtoolsWroteOnEveryGeometry) {
  for (auto& [what, image] : geometries()) {
    SCOPED_TRACE(what);
    uint32_t cluster = image.clusterBytes();
    std::vector<std::pair<std::string, std::string>> files;
    unsigned i = 0;
    // Sizes on both sides of a sector and of a cluster boundary. Where a cluster is 512 bytes,
    // three of them repeat, but the names come from i and so do not collide. 70000 is past 65535
    // and takes readAll 18 reads: 17 full ones and one of 368 bytes.
    for (size_t size : {size_t{0}, size_t{1}, size_t{511}, size_t{512}, size_t{513}, size_t{cluster - 1},
                        size_t{cluster}, size_t{cluster + 1}, size_t{70000}}) {
      ++i;
      files.push_back({"F" + std::to_string(i) + ".BIN", fattest::pattern(size, i)});
    }
    image.mkdir("SUB");
    image.mkdir("SUB/DEEPER");
    for (const auto& [name, bytes] : files) image.put("SUB/DEEPER/" + name, bytes, scratch.root());
    // A fragmented file: A and B in, A out, a larger C in.
    image.put("A.BIN", fattest::pattern(3 * cluster, 7), scratch.root());
    image.put("B.BIN", fattest::pattern(cluster, 8), scratch.root());
    image.remove("A.BIN");
    // Seven clusters, the last holding 5 bytes. The hole A left is three clusters long with B
    // behind it, so C cannot fit there in one piece.
    std::string fragmented = fattest::pattern(6 * cluster + 5, 9);
    image.put("C.BIN", fragmented, scratch.root());
    image.put("A long file name.bin", "long", scratch.root());
    image.put("readme.txt", "lower", scratch.root());
    image.put("HIDDEN.SYS", "h", scratch.root());
    image.attrib({"+h", "+s", "+r"}, "HIDDEN.SYS");
    image.label("MYDISK");

    auto d = mount(image);
    for (const auto& [name, bytes] : files) EXPECT_EQ(readAll(*d, {"SUB", "DEEPER", name}), bytes) << name;
    // i is raised before it is used, so F4.BIN is files[3], the 512-byte one. The lower-case path
    // must find the upper-case entries at all three levels.
    EXPECT_EQ(readAll(*d, {"sub", "deeper", "f4.bin"}), files[3].second);
    EXPECT_EQ(readAll(*d, {"C.BIN"}), fragmented);
    // A long name matches without regard to case; the alias too.
    EXPECT_EQ(readAll(*d, {"a LONG file NAME.BIN"}), "long");
    EXPECT_EQ(readAll(*d, {"ALONGF~1.BIN"}), "long");
    EXPECT_EQ(readAll(*d, {"README.TXT"}), "lower");
    // 0x27 is read-only 1, hidden 2, system 4 and archive 20h. The attrib call set the first
    // three; the archive bit came with the file when mtools wrote it.
    EXPECT_EQ(d->getAttributes({"HIDDEN.SYS"}).value, 0x27);
    EXPECT_EQ(d->getAttributes({"SUB"}).value, 0x10);
    // No components means the root, which has no directory entry of its own to take attributes
    // from and still has to answer as a directory.
    EXPECT_EQ(d->getAttributes({}).value, 0x10);
    EXPECT_EQ(d->getAttributes({"NONE"}).status.error, dos::kFileNotFound);
    // A missing directory on the way gives path not found, while a missing last name, as in the
    // check before, gives file not found.
    EXPECT_EQ(d->open({"NONE", "X"}, 0).status.error, dos::kPathNotFound);
    EXPECT_EQ(d->open({"SUB"}, 0).status.error, dos::kAccessDenied);
    EXPECT_EQ(d->open({"HIDDEN.SYS"}, dos::kAccessWrite).status.error, dos::kAccessDenied);

    auto root = d->list({});
    ASSERT_TRUE(root.ok());
    EXPECT_FALSE(findEntry(root.value, "."));
    EXPECT_FALSE(findEntry(root.value, "MYDISK")) << "the label is no entry";
    const Entry* alias = findEntry(root.value, "ALONGF~1.BIN");
    ASSERT_TRUE(alias);
    EXPECT_EQ(alias->longName, "A long file name.bin");
    const Entry* readme = findEntry(root.value, "README.TXT");
    ASSERT_TRUE(readme);
    // A name that fits 8.3 apart from its case is reported with its short name alone, even though
    // it was put in lower case.
    EXPECT_EQ(readme->longName, "");
    EXPECT_EQ(findEntry(root.value, "C.BIN")->size, fragmented.size());
    auto deeper = d->list({"SUB", "DEEPER"});
    ASSERT_TRUE(deeper.ok());
    ASSERT_GE(deeper.value.size(), 2u);
    EXPECT_EQ(deeper.value[0].shortName, ".");
    EXPECT_EQ(deeper.value[1].shortName, "..");
    // The two extra entries are the dot entries, which a subdirectory holds and the root listing
    // above must not show.
    EXPECT_EQ(deeper.value.size(), files.size() + 2);
    EXPECT_EQ(d->list({"C.BIN"}).status.error, dos::kPathNotFound);
    auto place = d->locate({"sub", "deeper"});
    ASSERT_TRUE(place.ok());
    // The image drive gives no path for a place inside the image. What identifies it are the
    // components, returned in the case stored on disk and not as the caller typed them.
    EXPECT_TRUE(place.value.path.empty());
    EXPECT_EQ(place.value.components, (Components{"SUB", "DEEPER"}));
    EXPECT_TRUE(place.value.isDirectory);
    EXPECT_EQ(d->volumeLabel(), "MYDISK");

    // Free clusters as fsck.fat counts them from the FAT.
    auto free = d->freeSpace();
    ASSERT_TRUE(free.ok());
    auto counted = image.clusterCount(scratch.root());
    uint64_t bytesFree = uint64_t{free.value.freeClusters} * free.value.sectorsPerCluster * free.value.bytesPerSector;
    // The pair from clusterCount is used first, total second, so the difference is the free
    // clusters.
    uint64_t expected = (counted.second - counted.first) * image.clusterBytes();
    if (counted.second <= 0xFFFF) {
      EXPECT_EQ(bytesFree, expected);
    } else {
      // Too many clusters for DOS's 16-bit count: the bytes in DOS's units.
      uint64_t unit = uint64_t{free.value.sectorsPerCluster} * free.value.bytesPerSector;
      // Counting in larger units may round down by less than one unit. For example, 70,001 free
      // clusters of 4 KiB told in 8 KiB units are 35,000, which is 4 KiB short.
      EXPECT_LE(bytesFree, expected);
      EXPECT_LT(expected - bytesFree, unit);
    }
  }
}

TEST_F(FatDriveTest, WritesThatMtoolsReadsBackAndFsckCallsClean) {
  for (auto& [what, image] : geometries()) {
    SCOPED_TRACE(what);
    image.put("Keep this long name.txt", "kept", scratch.root());
    image.mkdir("DIR");
    auto d = mount(image);
    uint32_t cluster = image.clusterBytes();
    std::string big = fattest::pattern(5 * cluster + 100, 3);
    ASSERT_TRUE(writeNew(*d, {"BIG.BIN"}, big).ok());
    ASSERT_TRUE(writeNew(*d, {"DIR", "small.txt"}, "small", dos::kAttrHidden).ok());
    ASSERT_TRUE(writeNew(*d, {"EMPTY"}, "").ok());
    ASSERT_TRUE(writeNew(*d, {"verylongname.text"}, "cut to 8.3").ok());
    EXPECT_EQ(image.get("BIG.BIN", scratch.root()), big);
    EXPECT_EQ(image.get("DIR/SMALL.TXT", scratch.root()), "small");
    // The name is cut to eight characters and the extension to three, so verylongname.text is
    // stored as VERYLONG.TEX.
    EXPECT_EQ(image.get("VERYLONG.TEX", scratch.root()), "cut to 8.3");
    EXPECT_NE(image.attributes("DIR/SMALL.TXT").find("H"), std::string::npos);
    EXPECT_EQ(image.fsck(scratch.root(), true), "");

    // Create over a file, cut in mid-cluster, a write past the end.
    ASSERT_TRUE(writeNew(*d, {"BIG.BIN"}, "over").ok());
    EXPECT_EQ(image.get("BIG.BIN", scratch.root()), "over");
    {
      auto f = d->create({"CUT.BIN"}, 0, Existing::Truncate);
      ASSERT_TRUE(f.ok());
      std::string bytes = fattest::pattern(3 * cluster, 4);
      f.value->write(bytes.data(), static_cast<uint32_t>(bytes.size()));
      // A write of zero bytes sets the file's end at the current position, as DOS does. With
      // 512-byte clusters, the 1536-byte file is cut at 768, so the third cluster must be freed
      // and the second stays half used.
      f.value->seek(cluster + cluster / 2, dos::SeekFrom::Start);
      EXPECT_EQ(f.value->write("", 0).value, 0u);
      ASSERT_TRUE(f.value->finish().ok());
      EXPECT_EQ(image.get("CUT.BIN", scratch.root()), bytes.substr(0, cluster + cluster / 2));
    }
    {
      auto f = d->open({"EMPTY"}, dos::kAccessReadWrite);
      ASSERT_TRUE(f.ok());
      // EMPTY owns no cluster yet, so this write must build the chain up to its position and clear
      // the gap. With 1024-byte clusters it starts at 2051 and leaves a 2054-byte file of three
      // clusters.
      f.value->seek(2 * cluster + 3, dos::SeekFrom::Start);
      EXPECT_EQ(f.value->write("end", 3).value, 3u);
      ASSERT_TRUE(f.value->finish().ok());
      EXPECT_EQ(image.get("EMPTY", scratch.root()), std::string(2 * cluster + 3, '\0') + "end");
    }
    EXPECT_EQ(image.fsck(scratch.root(), true), "");

    // Attributes, rename, replace, remove; the long name stays.
    EXPECT_TRUE(d->setAttributes({"KEEPTH~1.TXT"}, dos::kAttrReadOnly | dos::kAttrArchive).ok());
    EXPECT_NE(image.attributes("KEEPTH~1.TXT").find("R"), std::string::npos);
    EXPECT_EQ(d->setAttributes({"DIR"}, dos::kAttrVolume).error, dos::kAccessDenied);
    EXPECT_EQ(d->setAttributes({"EMPTY"}, dos::kAttrDirectory).error, dos::kAccessDenied);
    EXPECT_TRUE(d->setAttributes({"DIR"}, dos::kAttrHidden).ok());
    // Just the hidden bit was passed, yet the directory bit must survive: setAttributes keeps it
    // and, as the two refusals above show, does not let a caller set it on a file.
    EXPECT_EQ(d->getAttributes({"DIR"}).value, dos::kAttrDirectory | dos::kAttrHidden);
    // Refused because of the read-only bit set above. The file has to stay, since its long name is
    // looked for further down.
    EXPECT_EQ(d->remove({"KEEPTH~1.TXT"}).error, dos::kAccessDenied);
    EXPECT_TRUE(d->rename({"CUT.BIN"}, {"CUTTED.BIN"}, false).ok());
    // With false as the last argument an existing target is refused; with true, as for NEW.$$$
    // below, it is replaced.
    EXPECT_EQ(d->rename({"CUTTED.BIN"}, {"EMPTY"}, false).error, dos::kAccessDenied);
    EXPECT_TRUE(d->rename({"CUTTED.BIN"}, {"DIR", "MOVED.BIN"}, false).ok());
    ASSERT_TRUE(writeNew(*d, {"NEW.$$$"}, "replacement").ok());
    EXPECT_TRUE(d->rename({"NEW.$$$"}, {"BIG.BIN"}, true).ok());
    EXPECT_EQ(image.get("BIG.BIN", scratch.root()), "replacement");
    EXPECT_EQ(d->open({"NEW.$$$"}, 0).status.error, dos::kFileNotFound);
    EXPECT_TRUE(d->remove({"VERYLONG.TEX"}).ok());
    EXPECT_NE(image.dir("/").find("Keep this long name.txt"), std::string::npos);
    EXPECT_EQ(image.get("DIR/MOVED.BIN", scratch.root()).size(), cluster + cluster / 2);
    EXPECT_EQ(image.fsck(scratch.root(), true), "");

    // A long-named file renamed in place and across directories: its old
    // slots go with the old name, none left orphaned.
    d.reset();
    image.put("Another long name.txt", "renamed", scratch.root());
    image.put("Third long name.txt", "moved", scratch.root());
    d = mount(image);
    EXPECT_TRUE(d->rename({"another long name.TXT"}, {"RENAMED.TXT"}, false).ok());
    EXPECT_TRUE(d->rename({"Third long name.txt"}, {"DIR", "MOVED.TXT"}, false).ok());
    EXPECT_EQ(image.get("RENAMED.TXT", scratch.root()), "renamed");
    EXPECT_EQ(image.get("DIR/MOVED.TXT", scratch.root()), "moved");
    EXPECT_EQ(image.dir("/").find("Another long name"), std::string::npos);
    EXPECT_EQ(image.fsck(scratch.root(), true), "");

    // Directories: made, grown past one cluster, moved, removed.
    ASSERT_TRUE(d->makeDirectory({"DIR", "NEWDIR"}).ok());
    EXPECT_EQ(d->makeDirectory({"DIR", "NEWDIR"}).error, dos::kAccessDenied);
    // A directory entry is 32 bytes, so a 512-byte cluster holds 16. The loop then makes 19 files,
    // which with the dot entries need 21 slots and force NEWDIR into a second cluster.
    size_t perCluster = cluster / 32;
    for (size_t k = 0; k < perCluster + 3; ++k) {
      ASSERT_TRUE(writeNew(*d, {"DIR", "NEWDIR", "F" + std::to_string(k)}, std::to_string(k)).ok()) << k;
    }
    EXPECT_EQ(image.get("DIR/NEWDIR/F" + std::to_string(perCluster + 2), scratch.root()),
              std::to_string(perCluster + 2));
    EXPECT_EQ(d->removeDirectory({"DIR", "NEWDIR"}).error, dos::kAccessDenied);
    // Moving a directory below itself would cut it off from the root and close a loop, so it has
    // to be refused.
    EXPECT_EQ(d->rename({"DIR"}, {"DIR", "NEWDIR", "INSIDE"}, false).error, dos::kAccessDenied);
    ASSERT_TRUE(d->makeDirectory({"GONE"}).ok());
    EXPECT_TRUE(d->rename({"GONE"}, {"DIR", "BACK"}, false).ok());
    // Checked while the moved directory still exists: its dot-dot entry must now lead to DIR, and
    // after the removal there would be nothing left to judge.
    EXPECT_EQ(image.fsck(scratch.root(), true), "");
    EXPECT_TRUE(d->removeDirectory({"DIR", "BACK"}).ok());
    EXPECT_EQ(d->removeDirectory({"DIR", "BACK"}).error, dos::kPathNotFound);
    EXPECT_EQ(image.fsck(scratch.root(), true), "");
    // The free count is written back when the drive goes away, so the plain check has to wait for
    // this reset. The checks above, made with the drive still mounted, pass true instead.
    d.reset();
    EXPECT_EQ(image.fsck(scratch.root()), "");
  }
}

TEST_F(FatDriveTest, AFullFloppyGivesAShortWriteAndStaysClean) {
  auto image = fattest::floppy(scratch.path("full.img"), 360);
  auto d = mount(image);
  auto f = d->create({"HUGE.BIN"}, 0, Existing::Truncate);
  ASSERT_TRUE(f.ok());
  std::string block = fattest::pattern(4096, 5);
  uint64_t written = 0;
  for (;;) {
    auto w = f.value->write(block.data(), 4096);
    ASSERT_TRUE(w.ok());
    written += w.value;
    // A full disk shows as a successful write of fewer bytes, which is what ends the loop. 354 KiB
    // is 88 whole blocks and a last one of 2048 bytes.
    if (w.value < 4096) break;
  }
  ASSERT_TRUE(f.value->finish().ok());
  f.value.reset();
  // 720 sectors less 1 boot sector, 4 for the two FATs and 7 for the root directory leave 708
  // sectors of data, or 354 KiB. Every one of them must have been used.
  EXPECT_EQ(written, 354u * 1024);
  EXPECT_EQ(d->freeSpace().value.freeClusters, 0);
  // An empty file takes a directory entry and no cluster, so it can still be made on a full disk.
  EXPECT_EQ(d->create({"MORE"}, 0, Existing::Truncate).ok(), true);
  EXPECT_EQ(image.fsck(scratch.root()), "");
  EXPECT_EQ(image.get("HUGE.BIN", scratch.root()).size(), written);
  EXPECT_NE(image.dir("/").find(" 0 bytes free"), std::string::npos) << image.dir("/");
}

TEST_F(FatDriveTest, TheFat12RootHoldsWhatItHolds) {
  auto image = fattest::floppy(scratch.path("root.img"), 1440);
  auto d = mount(image);
  // The root of this floppy has 224 entries and, unlike a subdirectory, cannot grow. The files are
  // empty with short names and the image has no label, so each takes one slot and no cluster: it
  // is the directory that fills up, not the disk.
  for (int k = 0; k < 224; ++k) ASSERT_TRUE(d->create({"F" + std::to_string(k)}, 0, Existing::Truncate).ok()) << k;
  EXPECT_EQ(d->create({"ONEMORE"}, 0, Existing::Truncate).status.error, dos::kAccessDenied);
  EXPECT_EQ(d->makeDirectory({"ONEDIR"}).error, dos::kAccessDenied);
  EXPECT_EQ(image.fsck(scratch.root()), "");
}

TEST_F(FatDriveTest, WriteProtectedImagesStayByteForByte) {
  auto image = fattest::floppy(scratch.path("ro.img"), 720);
  image.put("F.TXT", "data", scratch.root());
  image.mkdir("D");
  std::string before = fattest::readFile(image.path);
  // Run twice, once with the drive told to be read-only and once with the host file lacking write
  // permission, since both must refuse alike. Refusals arrive as the critical error for write
  // protection, not as an ordinary status.
  auto check = [&](Drive& d) {
    EXPECT_EQ(readAll(d, {"F.TXT"}), "data");
    EXPECT_EQ(d.create({"NEW"}, 0, Existing::Truncate).status.critical, dos::kCritWriteProtect);
    EXPECT_EQ(d.create({"F.TXT"}, 0, Existing::Truncate).status.critical, dos::kCritWriteProtect);
    EXPECT_EQ(d.remove({"F.TXT"}).critical, dos::kCritWriteProtect);
    EXPECT_EQ(d.rename({"F.TXT"}, {"G"}, false).critical, dos::kCritWriteProtect);
    EXPECT_EQ(d.rename({"F.TXT"}, {"G"}, true).critical, dos::kCritWriteProtect);
    EXPECT_EQ(d.makeDirectory({"E"}).critical, dos::kCritWriteProtect);
    EXPECT_EQ(d.removeDirectory({"D"}).critical, dos::kCritWriteProtect);
    EXPECT_EQ(d.setAttributes({"F.TXT"}, 1).critical, dos::kCritWriteProtect);
    // Opening for writing succeeds on a protected disk; the refusal comes with the first change.
    // The zero-byte write counts as one, because it would cut the file.
    auto f = d.open({"F.TXT"}, dos::kAccessReadWrite);
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(f.value->write("x", 1).status.critical, dos::kCritWriteProtect);
    EXPECT_EQ(f.value->write("", 0).status.critical, dos::kCritWriteProtect);
    EXPECT_EQ(f.value->setDateTime({}).critical, dos::kCritWriteProtect);
    f.value->finish();
  };
  {
    ImageOptions ro;
    ro.readOnly = true;
    auto d = mount(image, ro);
    check(*d);
  }
  // This replaces the whole mode, so the owner loses write permission too. The mount below passes
  // no option and has to find the protection out from the file itself.
  fs::permissions(image.path, fs::perms::owner_read | fs::perms::group_read);
  {
    auto d = mount(image);
    check(*d);
  }
  EXPECT_EQ(fattest::readFile(image.path), before);
}

TEST_F(FatDriveTest, AFileWithoutAVolumeIsUnknownMedia) {
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"random.img", fattest::pattern(100000, 3)},
      {"short.img", "tiny"},
      {"zeros.img", std::string(1474560, '\0')},
  };
  for (const auto& c : cases) {
    fattest::writeFile(scratch.path(c.name), c.bytes);
    // The image is looked at on the drive's first use, and said to be
    // unusable once.
    testing::internal::CaptureStderr();
    auto d = makeImageDrive(scratch.path(c.name).string(), {}, "DOS_DRIVE_C");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    testing::internal::CaptureStderr();
    EXPECT_EQ(d->open({"X"}, 0).status.critical, dos::kCritUnknownMedia) << c.name;
    EXPECT_EQ(d->list({}).status.critical, dos::kCritUnknownMedia);
    EXPECT_EQ(d->create({"X"}, 0, Existing::Truncate).status.critical, dos::kCritUnknownMedia);
    EXPECT_EQ(d->freeSpace().status.critical, dos::kCritUnknownMedia);
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("DOS_DRIVE_C: "), std::string::npos) << said;
    EXPECT_NE(said.find("no FAT volume"), std::string::npos) << said;
    // Four calls failed, but one line was printed: the complaint belongs to the first use and is
    // not repeated.
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_EQ(fattest::readFile(scratch.path(c.name)), c.bytes);
  }
  // A partition asked for that is not there.
  auto disk = fattest::hardDisk(scratch.path("h.img"), 32, 63, "4", 16);
  ImageOptions second;
  second.partition = 2;
  testing::internal::CaptureStderr();
  // The partition is set, so mount leaves the known offset out and the drive has to look in the
  // partition table.
  EXPECT_EQ(mount(disk, second)->list({}).status.critical, dos::kCritUnknownMedia);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("no partition 2"), std::string::npos);
  second.partition = 1;
  EXPECT_TRUE(mount(disk, second)->list({}).ok());
}

TEST_F(FatDriveTest, FatCopiesThatDifferInASectorReadWriteProtectTheDriveAndStayAsTheyAre) {
  // A 1.44 MB floppy: two FATs of 9 sectors from byte 512. F.BIN is in the
  // FAT's first sector; cluster 100 is free in one copy, taken in the other.
  auto image = fattest::floppy(scratch.path("copies.img"), 1440);
  image.put("F.BIN", fattest::pattern(2000, 1), scratch.root());
  std::string clean = fattest::readFile(image.path);
  for (uint64_t fatAt : {512u, 512u + 9 * 512u}) {
    SCOPED_TRACE(fatAt == 512 ? "the first copy taken" : "the second copy taken");
    std::string img = clean;
    // An entry of 12 bits puts cluster 100 at byte 150 of the FAT, inside sector 0, which the
    // warning below names. Each round starts from the clean bytes, so just one copy is altered at
    // a time.
    dos::fat::setEntry(reinterpret_cast<uint8_t*>(img.data()) + fatAt, 12, 100, 0xFFF);
    fattest::writeFile(image.path, img);
    testing::internal::CaptureStderr();
    auto d = mount(image);
    EXPECT_TRUE(readAll(*d, {"F.BIN"}) == fattest::pattern(2000, 1)) << "read by the first copy";
    EXPECT_EQ(writeNew(*d, {"G"}, "g").critical, dos::kCritWriteProtect);
    EXPECT_EQ(d->remove({"F.BIN"}).critical, dos::kCritWriteProtect);
    d.reset();
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("DOS_DRIVE_C: " + image.path.string() + ": the copies of the FAT differ (FAT sector 0)"),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("fsck.fat"), std::string::npos) << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_TRUE(fattest::readFile(image.path) == img) << "neither copy written over the other";
  }

  // A difference in a FAT16 sector the run never reads costs nothing and
  // stops nothing; the FAT sectors a change writes go to both copies, the
  // rest stay as they were.
  auto disk = fattest::hardDisk(scratch.path("copies16.img"), 32, 63, "4", 16);
  std::string img = fattest::readFile(disk.path);
  auto v =
      dos::fat::parseBootSector(reinterpret_cast<const uint8_t*>(img.data()) + disk.offset, img.size() - disk.offset);
  // More than 40 sectors per FAT keeps the sector altered next, number 40, inside the second copy
  // and well away from sector 0, where G's cluster is taken.
  ASSERT_TRUE(v && v->sectorsPerFat > 40);
  uint64_t first = disk.offset + v->fatOffset(0), second = disk.offset + v->fatOffset(1), far = 40 * v->bytesPerSector;
  // XOR with a value other than zero changes the byte whatever it held, so the copies are sure to
  // differ here.
  img[second + far] ^= 0x55;
  fattest::writeFile(disk.path, img);
  testing::internal::CaptureStderr();
  auto d = mount(disk);
  ASSERT_TRUE(writeNew(*d, {"G"}, "g").ok());
  d.reset();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  std::string after = fattest::readFile(disk.path);
  EXPECT_TRUE(after.substr(first, 512) == after.substr(second, 512));
  EXPECT_NE(after.substr(first, 512), img.substr(first, 512)) << "G's cluster taken";
  EXPECT_EQ(after[second + far], img[second + far]);
  EXPECT_EQ(disk.get("G", scratch.root()), "g");
}

// The bytes this process has read so far, by any read call.
static uint64_t bytesRead() {
  std::ifstream io("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return 0;
}

TEST_F(FatDriveTest, ALargeVolumeCostsWhatARunReadsNotItsFat) {
  // 8 GiB with 4 KiB clusters: two FATs of 8 MiB.
  fs::path path = scratch.path("large.img");
  fattest::writeFile(path, "");
  // Extending an empty file leaves it sparse on usual file systems, so the 8 GiB take up little
  // real space.
  fs::resize_file(path, uint64_t{8} << 30);
  fattest::runTool("mkfs.fat", {"-F", "32", "-s", "8", path.string()});
  Image image{path, 0, 0};
  std::string program = fattest::pattern(200000, 6);
  image.put("PROG.COM", program, scratch.root());

  uint64_t before = bytesRead();
  auto d = mount(image);
  EXPECT_TRUE(readAll(*d, {"PROG.COM"}) == program);
  ASSERT_TRUE(d->freeSpace().ok());
  ASSERT_TRUE(writeNew(*d, {"NEW.COM"}, program).ok());
  d.reset();
  // PROG.COM accounts for about 200,000 of the bytes. A single FAT is 8 MiB, so loading even one
  // copy whole would break the 1 MiB limit.
  EXPECT_LT(bytesRead() - before, 1u << 20) << "a read, the free space from FSInfo and a write";
  EXPECT_EQ(image.fsck(scratch.root()), "");

  // A free count marked unknown (a run killed part way) is counted when a
  // run asks for it, reading each FAT once, and is right.
  std::fstream disk(path, std::ios::in | std::ios::out | std::ios::binary);
  uint8_t boot[512];
  disk.read(reinterpret_cast<char*>(boot), sizeof boot);
  auto v = dos::fat::parseBootSector(boot, uint64_t{8} << 30);
  ASSERT_TRUE(v && v->fsInfoSector != 0);
  disk.seekp(v->fsInfoSector * v->bytesPerSector + 488);
  disk.write("\xff\xff\xff\xff", 4);
  // Closing flushes the stream, so the changed count is in the image before the drive is mounted.
  // No drive is holding the image at this point.
  disk.close();
  before = bytesRead();
  d = mount(image);
  ASSERT_TRUE(d->freeSpace().ok());
  // Two FATs of 8 MiB and 1 MiB for the rest: about 17 MiB, so a second pass over either copy
  // would go over it.
  EXPECT_LT(bytesRead() - before, 2 * v->fatBytes() + (1u << 20));
  ASSERT_TRUE(writeNew(*d, {"LAST.COM"}, "x").ok());
  d.reset();
  EXPECT_EQ(image.fsck(scratch.root()), "") << "the count made, kept and written back at the end";

  // One commit whose changes lie 4 MiB apart in the FAT: clusters taken
  // from the next-free hint deep in the volume, and PROG.COM's freed near
  // its start.
  disk.open(path, std::ios::in | std::ios::out | std::ios::binary);
  // The hint is stored low byte first: 40 42 0F 00 is 000F4240h, or 1,000,000. At 4 bytes an
  // entry, that is 4,000,000 bytes into the FAT.
  disk.seekp(v->fsInfoSector * v->bytesPerSector + 492);
  disk.write("\x40\x42\x0f\x00", 4);  // cluster 1,000,000
  disk.close();
  d = mount(image);
  auto file = d->create({"FAR.BIN"}, 0, Existing::Truncate);
  ASSERT_TRUE(file.ok());
  std::string far = fattest::pattern(3 * 4096, 7);
  ASSERT_EQ(file.value->write(far.data(), static_cast<uint32_t>(far.size())).value, far.size());
  // Removed while FAR.BIN is written but not finished, so that the taken and the freed clusters
  // are both pending when finish commits them.
  ASSERT_TRUE(d->remove({"PROG.COM"}).ok());
  ASSERT_TRUE(file.value->finish().ok());
  file.value.reset();
  d.reset();
  EXPECT_EQ(image.get("FAR.BIN", scratch.root()), far);
  EXPECT_FALSE(image.tryGet("PROG.COM", scratch.root()));
  EXPECT_EQ(image.fsck(scratch.root()), "");
}

// The descriptors this process holds on a file.
static int openOn(const fs::path& file) {
  int count = 0;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (fs::read_symlink(fd.path(), error) == file) ++count;
  }
  return count;
}

TEST_F(FatDriveTest, AnImageIsOpenedAtItsFirstUseAndAChildsChangesAreSeenAfter) {
  auto image = fattest::hardDisk(scratch.path("lazy.img"), 64, 2048, "c", 32);
  image.put("OLD.TXT", "old", scratch.root());
  auto d = mount(image);
  EXPECT_EQ(openOn(image.path), 0) << "a drive not used yet has not opened its image";
  // None of these three calls needs the image, so on an unused drive they must not be what opens
  // it.
  d->flush();
  d->releaseForChild();
  d->retakeAfterChild();
  EXPECT_EQ(openOn(image.path), 0);
  auto before = d->freeSpace();
  ASSERT_TRUE(before.ok());
  EXPECT_EQ(openOn(image.path), 1);

  // What another program does while the drive has let go is what the
  // drive sees when it takes the image back: names, bytes, free space.
  ASSERT_TRUE(writeNew(*d, {"MINE.TXT"}, "mine").ok());
  // The order matters: pending changes go out first, then the image is let go, and only then may
  // another program write to it. Until retakeAfterChild the drive is not used.
  d->flush();
  d->releaseForChild();
  image.put("CHILD.BIN", fattest::pattern(3 * image.clusterBytes(), 5), scratch.root());
  image.remove("OLD.TXT");
  d->retakeAfterChild();
  EXPECT_TRUE(readAll(*d, {"CHILD.BIN"}) == fattest::pattern(3 * image.clusterBytes(), 5));
  EXPECT_FALSE(readAll(*d, {"OLD.TXT"}));
  auto after = d->freeSpace();
  auto bytes = [](const dos::FreeSpace& s) {
    return uint64_t{s.freeClusters} * s.sectorsPerCluster * s.bytesPerSector;
  };
  // MINE.TXT takes one cluster, CHILD.BIN three, and removing OLD.TXT gives one back, so three
  // fewer are free than at first.
  EXPECT_LT(bytes(after.value), bytes(before.value));
  ASSERT_TRUE(writeNew(*d, {"LAST.TXT"}, "last").ok());
  d.reset();
  EXPECT_EQ(image.get("CHILD.BIN", scratch.root()), fattest::pattern(3 * image.clusterBytes(), 5));
  EXPECT_EQ(image.get("LAST.TXT", scratch.root()), "last");
  // The free count written at the end is the volume's own.
  EXPECT_EQ(image.fsck(scratch.root()), "");
}

TEST_F(FatDriveTest, TheVolumeIsFoundWithoutOptions) {
  // A hard disk: its active FAT partition, before a Linux partition and
  // after a FAT one that is not active.
  fs::path disk = scratch.path("disk.img");
  fattest::writeFile(disk, "");
  fs::resize_file(disk, 48 << 20);
  fattest::runTool("sfdisk", {"-q", disk.string()},
                   "label: dos\nstart=2048, size=20480, type=6\nstart=22528, size=20480, type=83\n"
                   "start=43008, type=e, bootable\n");
  fattest::runTool("mkfs.fat", {"-F", "16", "--offset=2048", disk.string(), "10240"});
  fattest::runTool("mkfs.fat", {"-F", "16", "--offset=43008", disk.string(), "10240"});
  // sfdisk and the mkfs.fat offset count 512-byte sectors, while Image wants bytes, hence the
  // factor. Each FAT volume is 20480 sectors, the 10240 KiB given to mkfs.fat.
  Image first{disk, 2048 * 512, 10240 * 1024}, active{disk, 43008 * 512, 10240 * 1024};
  first.put("FIRST.TXT", "first", scratch.root());
  active.put("ACTIVE.TXT", "active", scratch.root());
  auto d = makeImageDrive(disk.string(), {}, "DOS_DRIVE_C");
  EXPECT_EQ(readAll(*d, {"ACTIVE.TXT"}), "active");
  ImageOptions one;
  one.partition = 1;
  EXPECT_EQ(readAll(*makeImageDrive(disk.string(), one, "DOS_DRIVE_C"), {"FIRST.TXT"}), "first");
  ImageOptions at;
  at.offset = 2048 * 512;
  EXPECT_EQ(readAll(*makeImageDrive(disk.string(), at, "DOS_DRIVE_C"), {"FIRST.TXT"}), "first");

  // A superfloppy whose boot sector carries a one-entry table from sector
  // 0, as mkfs.fat --mbr writes it: the whole image.
  auto super = fattest::floppy(scratch.path("mbr.img"), 32768, {"--mbr=y"});
  super.put("WHOLE.TXT", "whole", scratch.root());
  EXPECT_EQ(readAll(*mount(super), {"WHOLE.TXT"}), "whole");
}

TEST_F(FatDriveTest, FreeLimitCapsNewData) {
  auto image = fattest::floppy(scratch.path("free.img"), 1440);
  ImageOptions limited;
  limited.freeBytes = 10000;
  auto d = mount(image, limited);
  auto space = d->freeSpace();
  uint64_t shown = uint64_t{space.value.freeClusters} * space.value.sectorsPerCluster * space.value.bytesPerSector;
  EXPECT_LE(shown, 10000u);
  // Free space is shown in whole clusters: 10,000 bytes hold 19 of 512 bytes, which is 9728 and so
  // lies between the two bounds.
  EXPECT_GT(shown, 9000u);
  auto f = d->create({"F"}, 0, Existing::Truncate);
  std::string block = fattest::pattern(6000, 1);
  EXPECT_EQ(f.value->write(block.data(), 6000).value, 6000u);
  // The limit counts bytes, not clusters: 6000 of 10,000 are used, so 4000 more are taken and then
  // none. Running into it looks like a full disk, a successful but short write.
  EXPECT_EQ(f.value->write(block.data(), 6000).value, 4000u);
  EXPECT_EQ(f.value->write(block.data(), 6000).value, 0u);
  f.value->finish();
  f.value.reset();
  EXPECT_EQ(image.get("F", scratch.root()).size(), 10000u);
  EXPECT_EQ(image.fsck(scratch.root()), "");
}

}  // namespace
