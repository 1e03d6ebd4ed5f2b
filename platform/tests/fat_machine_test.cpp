// An image drive in the DOS machine of the test process: starting on it,
// two handles on one file, a child program working on the same image.
#include <filesystem>

#include "dos/internal.h"
#include "dos_fixture.h"
#include "fat_images.h"

namespace fs = std::filesystem;

namespace {

// Holds a 1.44M floppy image with SUB/OLD.TXT on it. SetUp does not boot: each test calls boot
// itself with the environment it needs, after the image is filled.
class ImageMachine : public DosMachine {
 protected:
  void SetUp() override {
    if (!fattest::haveTools()) GTEST_SKIP() << "dosfstools or mtools not installed";
    image = fattest::floppy(scratch.path("d.img"), 1440);
    image.mkdir("SUB");
    image.put("SUB/OLD.TXT", "old", scratch.root());
  }
  dostest::TempDrive scratch;
  fattest::Image image;
};

TEST_F(ImageMachine, StartsWhereDosCurrentSays) {
  boot({"DOS_DRIVE_D=" + image.path.string(), "DOS_CURRENT=d:\\sub"});
  // Drives count from A: as 0, so D: is 3 here and C: is 2 further down.
  EXPECT_EQ(dos::currentDrive(), 3);
  EXPECT_EQ(dos::currentDirectory(0).value, "SUB");
  EXPECT_EQ(dosRead("OLD.TXT"), "old");
  dosWrite("NEW.TXT", "new");
  EXPECT_EQ(dos::changeDirectory("\\"), 0);
  EXPECT_EQ(dosRead("SUB\\NEW.TXT"), "new");
  auto space = dos::getFreeSpace(0);
  EXPECT_EQ(space.bytesPerSector, 512);
  // A 1.44M floppy has 2880 sectors; 1 boot sector, 18 for the two FATs and 14 for the root
  // directory leave 2847, at one sector per cluster.
  EXPECT_EQ(space.totalClusters, 2847);

  // The warning is written while the machine boots, so the capture has to start before that.
  testing::internal::CaptureStderr();
  boot({"DOS_DRIVE_D=" + image.path.string(), "DOS_CURRENT=D:\\NOWHERE"});
  std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("DOS_CURRENT: D:\\NOWHERE"), std::string::npos) << said;
  EXPECT_EQ(dos::currentDrive(), 2) << "the working directory's drive, as without it";
}

TEST_F(ImageMachine, CreateUniqueMakesNamesOfItsOwn) {
  boot({"DOS_DRIVE_D=" + image.path.string()});
  std::string names[2];
  // The first file is closed before the second is asked for, so the second name must differ
  // because the first is in the directory, not because its handle is open.
  for (auto& name : names) {
    auto unique = dos::createUnique("D:\\SUB\\", 0);
    ASSERT_EQ(unique.error, 0);
    EXPECT_EQ(dos::write(unique.value.handle, "made", 4).value, 4u);
    EXPECT_EQ(dos::close(unique.value.handle), 0);
    name = unique.value.path.substr(std::string("D:\\SUB\\").size());
  }
  EXPECT_NE(names[0], names[1]);
  // Asks the drive itself to create a name already given out. Existing::Fail must refuse it, which
  // shows the entry is really in SUB.
  auto again = dos::internal::drive(3)->create({"SUB", names[0]}, 0, dos::internal::Existing::Fail);
  EXPECT_EQ(again.status.error, dos::kFileExists);
  // The image file is read next by an outside tool, so the drive's pending changes have to be in
  // it first.
  ASSERT_EQ(dos::internal::drive(3)->flush().error, 0);
  for (const auto& name : names) EXPECT_EQ(image.get("SUB/" + name, scratch.root()), "made") << name;
}

TEST_F(ImageMachine, TwoHandlesOnOneFileSeeEachOther) {
  boot({"DOS_DRIVE_D=" + image.path.string()});
  dosWrite("D:\\TWO.TXT", "");
  auto writer = dos::open("D:\\TWO.TXT", dos::kAccessWrite);
  // The other case of the name must lead to the same file. It is still empty at this point, so the
  // reader has to learn of the growth to 3000 bytes later.
  auto reader = dos::open("D:\\two.txt", dos::kAccessRead);
  ASSERT_EQ(writer.error, 0);
  ASSERT_EQ(reader.error, 0);
  std::string bytes = fattest::pattern(3000, 3);
  EXPECT_EQ(dos::write(writer.value, bytes.data(), 3000).value, 3000u);
  char buffer[4000];
  auto r = dos::read(reader.value, buffer, sizeof buffer);
  EXPECT_EQ(r.value, 3000u);
  EXPECT_TRUE(std::string(buffer, r.value) == bytes);
  // Cut through one handle; the other reads the new end.
  EXPECT_EQ(dos::seek(writer.value, 1000, dos::SeekFrom::Start).value, 1000);
  // A DOS write of zero bytes sets the file's length to the current position, here dropping bytes
  // 1000 to 2999.
  EXPECT_EQ(dos::write(writer.value, "", 0).error, 0);
  EXPECT_EQ(dos::seek(reader.value, 0, dos::SeekFrom::End).value, 1000);
  EXPECT_EQ(dos::close(writer.value), 0);
  EXPECT_EQ(dos::close(reader.value), 0);
  EXPECT_TRUE(image.get("TWO.TXT", scratch.root()) == bytes.substr(0, 1000));
  EXPECT_EQ(image.fsck(scratch.root()), "");
}

TEST_F(ImageMachine, AChildWorksOnTheSameImageAndTheParentSeesIt) {
  boot({"DOS_DRIVE_D=" + image.path.string(), "DOS_CURRENT=D:\\SUB"});
  dosWrite("BEFORE.TXT", "written by the parent");
  // This handle stays open while the child changes the image, and is read only afterwards.
  auto open = dos::open("OLD.TXT", dos::kAccessRead);
  ASSERT_EQ(open.error, 0);
  dos::setCriticalPolicy(dos::CriticalPolicy::IgnoreAndNote);
  // The child is handed this machine's environment, so it finds the same image as D: and starts in
  // D:\SUB, where LIST.TXT lands.
  EXPECT_EQ(dos::execute(dostest::binPath("doscmd"), "/C DIR > LIST.TXT", dos::environment()), 0);
  EXPECT_FALSE(dos::takeNotedCriticalError().has_value());
  auto listing = dosRead("LIST.TXT");
  ASSERT_TRUE(listing);
  EXPECT_NE(listing->find(" Directory of  D:\\SUB"), std::string::npos) << *listing;
  EXPECT_NE(listing->find("BEFORE   TXT"), std::string::npos) << *listing;
  EXPECT_EQ(dos::remove("LIST.TXT"), 0);
  // Written after the child has used clusters and directory entries of its own; working from an
  // outdated FAT here would show in the fsck at the end.
  dosWrite("AFTER.TXT", "and after the child");
  char buffer[8];
  EXPECT_EQ(dos::read(open.value, buffer, sizeof buffer).value, 3u);
  dos::close(open.value);
  // A program kept in the image cannot run on the host.
  EXPECT_EQ(dos::execute("D:\\SUB\\OLD.TXT", "", {}), dos::kAccessDenied);
  EXPECT_EQ(image.get("SUB/AFTER.TXT", scratch.root()), "and after the child");
  EXPECT_EQ(image.dir("/SUB").find("LIST"), std::string::npos);
  EXPECT_EQ(image.fsck(scratch.root()), "");
}

}  // namespace
