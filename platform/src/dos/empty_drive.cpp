// Drives that answer every call with one critical error: the floppy drive
// with no disk in it ("drive not ready") and an image that holds no usable
// FAT volume ("unknown media").
#include "dos/drive.h"

namespace dos::internal {
namespace {

class FailingDrive : public Drive {
 public:
  explicit FailingDrive(uint8_t critical) : critical_(critical) {}

  Got<std::unique_ptr<File>> open(const Components&, uint8_t) override { return fail(false); }
  Got<std::unique_ptr<File>> create(const Components&, uint8_t, Existing) override { return fail(true); }
  Got<uint8_t> getAttributes(const Components&) override { return fail(false); }
  Outcome setAttributes(const Components&, uint8_t) override { return fail(true); }
  Outcome remove(const Components&) override { return fail(true); }
  Outcome rename(const Components&, const Components&, bool) override { return fail(true); }
  Outcome makeDirectory(const Components&) override { return fail(true); }
  Outcome removeDirectory(const Components&) override { return fail(true); }
  Got<std::vector<Entry>> list(const Components&) override { return fail(false); }
  Got<HostPlace> locate(const Components&) override { return fail(false); }
  Got<FreeSpace> freeSpace() override { return fail(false); }

 private:
  Outcome fail(bool writing) const { return Outcome::crit(critical_, writing); }
  uint8_t critical_;
};

}  // namespace

std::unique_ptr<Drive> makeEmptyDrive() { return std::make_unique<FailingDrive>(kCritNotReady); }

std::unique_ptr<Drive> makeUnknownMediaDrive() { return std::make_unique<FailingDrive>(kCritUnknownMedia); }

}  // namespace dos::internal
