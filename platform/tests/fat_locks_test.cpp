// Locks on images: while a drive writes an image QEMU refuses to write it,
// and an image another program holds for writing is write-protected for
// the run, with a note, and left byte for byte as it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include "dos/drive.h"
#include "fat/image_drive.h"
#include "fat_images.h"

using namespace dos::internal;
namespace fs = std::filesystem;

namespace {

class ImageLocks : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fattest::haveTools()) GTEST_SKIP() << "dosfstools or mtools not installed";
    image = fattest::floppy(scratch.path("locked.img"), 720);
    image.put("F.TXT", "data", scratch.root());
    for (const char* name : {"IO.SYS", "MSDOS.SYS", "COMMAND.COM", "CONFIG.SYS", "AUTOEXEC.BAT"}) {
      image.put(name, name, scratch.root());
    }
  }

  // SENTRAX's first run on the image, as a user starts it.
  dostest::RunResult sentrax() {
    dostest::RunOptions options;
    options.env = {"DOS_DRIVE_C=" + image.path.string(), "DOS_CURRENT=C:\\", "DOS_CONSOLE=stdio"};
    options.workingDirectory = scratch.root();
    return dostest::run(dostest::binPath("sentrax"), {"c"}, options);
  }

  dostest::TempDrive scratch;
  fattest::Image image;
};

TEST_F(ImageLocks, QemuRefusesToWriteAnImageADriveWrites) {
  std::string qemuIo = fattest::tool("qemu-io");
  if (::access(qemuIo.c_str(), X_OK) != 0) GTEST_SKIP() << "qemu-io not installed";
  auto d = makeImageDrive(image.path.string(), {}, "DOS_DRIVE_C");
  ASSERT_TRUE(d->setAttributes({"F.TXT"}, dos::kAttrHidden).ok());
  std::string before = fattest::readFile(image.path);
  auto refused = dostest::run(qemuIo, {"-f", "raw", "-c", "write 0 512", image.path.string()});
  EXPECT_NE(refused.exitCode, 0);
  EXPECT_NE((refused.out + refused.err).find("Failed to get \"write\" lock"), std::string::npos)
      << refused.out << refused.err;
  EXPECT_EQ(fattest::readFile(image.path), before);
  // Reading it stays possible, with the image shared.
  auto info = dostest::run(fattest::tool("qemu-img"), {"info", "-U", image.path.string()});
  EXPECT_EQ(info.exitCode, 0) << info.err;
  d.reset();
  auto allowed = dostest::run(qemuIo, {"-f", "raw", "-c", "write 0 512", image.path.string()});
  EXPECT_EQ(allowed.exitCode, 0) << allowed.out << allowed.err;
}

TEST_F(ImageLocks, AnImageHeldForWritingIsWriteProtectedForTheRun) {
  std::string before = fattest::readFile(image.path);
  struct Holder {
    const char* what;
    bool flockIt;
    off_t byte;  // an OFD lock on this byte, as QEMU takes them; 0 for none
  } holders[] = {{"flock", true, 0}, {"QEMU writing", false, 101}, {"QEMU not sharing writes", false, 201}};
  for (const auto& h : holders) {
    SCOPED_TRACE(h.what);
    int fd = ::open(image.path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    if (h.flockIt) {
      ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    }
    if (h.byte) {
      struct flock lock {};
      lock.l_type = F_RDLCK;
      lock.l_whence = SEEK_SET;
      lock.l_start = h.byte;
      lock.l_len = 1;
      ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &lock), 0);
    }
    auto run = sentrax();
    EXPECT_NE(run.err.find("DOS_DRIVE_C: image in use by another program: write-protected"), std::string::npos)
        << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_EQ(run.out.find("CREATED"), std::string::npos) << run.out;
    EXPECT_EQ(fattest::readFile(image.path), before);
    ::close(fd);
  }
  // Let go, the same run writes.
  auto run = sentrax();
  EXPECT_EQ(run.err, "");
  EXPECT_NE(run.out.find("CREATED"), std::string::npos) << run.out;
  EXPECT_EQ(image.fsck(scratch.root()), "");
}

}  // namespace
