// Drive options and critical errors: write-protected drives, floppy drives
// without a disk, free=N and the three critical-error policies.
#include <filesystem>

#include "dos_fixture.h"

namespace fs = std::filesystem;

using Drives = DosMachine;

TEST_F(Drives, AWriteProtectedDriveRefusesEveryChange) {
  c.write("F", "data");
  c.mkdir("D");
  // The host files are made before the boot, as the drive takes no change from then on.
  boot({"DOS_DRIVE_C_OPTIONS=ro"});
  EXPECT_EQ(dosRead("C:\\F"), "data");
  // 150 stands for a write-protected disk and 152 for a drive that is not ready; the IgnoreAndNote
  // policy reports the same two as 19 and 21.
  EXPECT_EQ(dos::create("C:\\NEW", 0).error, 150);
  EXPECT_EQ(dos::remove("C:\\F"), 150);
  EXPECT_EQ(dos::rename("C:\\F", "C:\\G"), 150);
  EXPECT_EQ(dos::replace("C:\\F", "C:\\G"), 150);
  EXPECT_EQ(dos::makeDirectory("C:\\E"), 150);
  EXPECT_EQ(dos::removeDirectory("C:\\D"), 150);
  EXPECT_EQ(dos::setAttributes("C:\\F", 1), 150);
  // Opening for writing works, as on a write-protected diskette; writing not.
  auto h = dos::open("C:\\F", dos::kAccessReadWrite);
  ASSERT_EQ(h.error, 0);
  EXPECT_EQ(dos::write(h.value, "x", 1).error, 150);
  // A write of no bytes would cut the file at the position, so it is a change too and is refused.
  EXPECT_EQ(dos::write(h.value, "", 0).error, 150);
  dos::close(h.value);
  EXPECT_EQ(c.read("F"), "data");
  EXPECT_FALSE(c.exists("NEW"));
  EXPECT_TRUE(c.exists("D"));
  EXPECT_EQ(c.attribute("F"), -1);
}

TEST_F(Drives, AFloppyDriveWithoutADiskIsNotReady) {
  // A: unmapped, B: mapped to nothing.
  boot({"DOS_DRIVE_B="});
  for (std::string drive : {"A:", "B:"}) {
    EXPECT_EQ(dos::open(drive + "\\F", 0).error, 152) << drive;
    EXPECT_EQ(dos::create(drive + "\\F", 0).error, 152);
    EXPECT_EQ(dos::getAttributes(drive + "\\F").error, 152);
    // Without the backslash the path is relative to the drive's current directory, and the missing
    // disk must be reported for that form as well.
    EXPECT_EQ(dos::setAttributes(drive + "F", 0), 152);
    EXPECT_EQ(dos::changeDirectory(drive + "\\"), 152);
    dos::Search s;
    EXPECT_EQ(dos::findFirst(drive + "*.*", 0, s), 152);
  }
  // Free space is below function 39h: FFFFh.
  EXPECT_EQ(dos::getFreeSpace(1).sectorsPerCluster, 0xFFFF);
  EXPECT_EQ(dos::getFreeSpace(2).sectorsPerCluster, 0xFFFF);
  // Any other unmapped letter is no drive at all.
  EXPECT_EQ(dos::open("D:\\F", 0).error, dos::kPathNotFound);
  EXPECT_EQ(dos::currentDirectory(4).error, dos::kInvalidDrive);
  // A: counts as a drive even without a disk, so its current directory can be asked for, unlike
  // that of D: above.
  EXPECT_EQ(dos::currentDirectory(1).error, 0);
}

TEST_F(Drives, IgnoreAndNoteFailsWithTheExtendedErrorAndNotesTheCode) {
  c.write("F", "data");
  boot({"DOS_DRIVE_C_OPTIONS=ro"});
  dos::setCriticalPolicy(dos::CriticalPolicy::IgnoreAndNote);
  EXPECT_FALSE(dos::takeNotedCriticalError().has_value());
  EXPECT_EQ(dos::open("A:\\F", 0).error, 21);
  EXPECT_EQ(dos::create("C:\\F", 0).error, 19);
  // The first code since the last look is kept.
  EXPECT_EQ(dos::takeNotedCriticalError(), std::optional<uint8_t>(2));
  EXPECT_FALSE(dos::takeNotedCriticalError().has_value());
  EXPECT_EQ(dos::remove("C:\\F"), 19);
  EXPECT_EQ(dos::takeNotedCriticalError(), std::optional<uint8_t>(0));
}

TEST_F(Drives, FreeSpaceLimitGivesAShortWrite) {
  c.write("OLD", std::string(1000, 'o'));
  boot({"DOS_DRIVE_C_OPTIONS=free=10000, ro=no"});
  auto space = dos::getFreeSpace(3);
  ASSERT_NE(space.sectorsPerCluster, 0xFFFF);
  // Widened to 64 bits before multiplying, so that the product can't overflow.
  uint64_t free = uint64_t{space.sectorsPerCluster} * space.bytesPerSector * space.freeClusters;
  EXPECT_EQ(free, 10000u);
  // Overwriting data adds nothing.
  auto old = dos::open("C:\\OLD", 2);
  std::string block(1000, 'x');
  EXPECT_EQ(dos::write(old.value, block.data(), 1000).value, 1000u);
  dos::close(old.value);

  auto h = dos::create("C:\\BIG", 0);
  std::string data(6000, 'd');
  EXPECT_EQ(dos::write(h.value, data.data(), 6000).value, 6000u);
  // 6000 of the 10000 are used, so 4000 of these 6000 bytes fit. A full disk shows as a short
  // count with error 0, down to a count of 0.
  EXPECT_EQ(dos::write(h.value, data.data(), 6000).value, 4000u);
  EXPECT_EQ(dos::write(h.value, data.data(), 10).value, 0u);
  EXPECT_EQ(dos::write(h.value, data.data(), 10).error, 0);
  dos::close(h.value);
  EXPECT_EQ(fs::file_size(c.path("BIG")), 10000u);
  EXPECT_EQ(dos::getFreeSpace(0).freeClusters, 0);
}

TEST_F(Drives, FreeSpaceOfAHostDirectoryInDosForm) {
  boot();
  auto space = dos::getFreeSpace(0);
  ASSERT_NE(space.sectorsPerCluster, 0xFFFF);
  uint64_t product = uint64_t{space.sectorsPerCluster} * space.bytesPerSector * space.totalClusters;
  // The product fits a signed 32-bit number, so a program that multiplies the three in one gets no
  // negative size, however large the host's disk is.
  EXPECT_LE(product, 2147483647u);
  EXPECT_LE(space.freeClusters, space.totalClusters);
  EXPECT_GT(space.freeClusters, 0);
}
