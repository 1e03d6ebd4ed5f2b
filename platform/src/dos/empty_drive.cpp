// The floppy drive with no disk in it: every call is "drive not ready".
#include "dos/drive.h"

namespace dos::internal {
namespace {

class EmptyDrive : public Drive {
 public:
  Got<std::unique_ptr<File>> open(const Components&, uint8_t) override { return notReady(false); }
  Got<std::unique_ptr<File>> create(const Components&, uint8_t, Existing) override { return notReady(true); }
  Got<uint8_t> getAttributes(const Components&) override { return notReady(false); }
  Outcome setAttributes(const Components&, uint8_t) override { return notReady(true); }
  Outcome remove(const Components&) override { return notReady(true); }
  Outcome rename(const Components&, const Components&, bool) override { return notReady(true); }
  Outcome makeDirectory(const Components&) override { return notReady(true); }
  Outcome removeDirectory(const Components&) override { return notReady(true); }
  Got<std::vector<Entry>> list(const Components&) override { return notReady(false); }
  Got<HostPlace> locate(const Components&) override { return notReady(false); }
  Got<FreeSpace> freeSpace() override { return notReady(false); }

 private:
  static Outcome notReady(bool writing) { return Outcome::crit(kCritNotReady, writing); }
};

}  // namespace

std::unique_ptr<Drive> makeEmptyDrive() { return std::make_unique<EmptyDrive>(); }

}  // namespace dos::internal
