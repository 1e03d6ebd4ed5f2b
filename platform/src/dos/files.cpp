// The handle table and the calls on open files.
//
// Handles 0-4 are the standard devices every program starts with (0 input,
// 1 output, 2 error output, 3 auxiliary, 4 printer); files get the first
// free handle from 5 on, up to DOS's 20 a process.
#include <unistd.h>

#include <array>
#include <cerrno>

#include "dos/internal.h"
#include "platform/console.h"

namespace dos {
namespace internal {
namespace {

constexpr Handle kHandles = 20;
constexpr Handle kFirstFileHandle = 5;

// A standard device: host standard input, the console's standard output,
// or the auxiliary and printer devices, which take everything and give
// nothing.
class Device : public File {
 public:
  explicit Device(Handle handle) : handle_(handle) {}
  Got<uint32_t> read(void* buffer, uint32_t count) override {
    if (handle_ != kStdin) return 0u;
    // A pipe or file on standard input gives what was asked unless it ends;
    // a terminal gives a line at a time.
    bool whole = !::isatty(0);
    uint32_t done = 0;
    while (done < count) {
      ssize_t n = ::read(0, static_cast<char*>(buffer) + done, count - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<uint32_t>(n);
      if (!whole) break;
    }
    return done;
  }
  Got<uint32_t> write(const void* data, uint32_t count) override {
    if (handle_ == 3 || handle_ == 4) return count;
    uint32_t written = 0;
    int target = handle_ == kStderr ? kStderr : kStdout;
    uint16_t error = con::writeStandard(target, std::string_view(static_cast<const char*>(data), count), &written);
    if (error) return Outcome::fail(error);
    return written;
  }
  Got<int64_t> seek(int64_t, SeekFrom) override { return int64_t{0}; }
  Got<FileDateTime> dateTime() override { return packTime(::time(nullptr)); }
  Outcome setDateTime(FileDateTime) override { return {}; }

 private:
  Handle handle_;
};

// NUL: nothing to read, and what is written goes nowhere.
class NullDevice : public File {
 public:
  Got<uint32_t> read(void*, uint32_t) override { return 0u; }
  Got<uint32_t> write(const void*, uint32_t count) override { return count; }
  Got<int64_t> seek(int64_t, SeekFrom) override { return int64_t{0}; }
  Got<FileDateTime> dateTime() override { return packTime(::time(nullptr)); }
  Outcome setDateTime(FileDateTime) override { return {}; }
};

// A device with nothing attached (PRN, LPT1-LPT3, AUX, COM1-COM4): every
// transfer is the critical error "not ready".
class AbsentDevice : public NullDevice {
 public:
  Got<uint32_t> read(void*, uint32_t) override { return Outcome::crit(kCritNotReady, false); }
  Got<uint32_t> write(const void*, uint32_t) override { return Outcome::crit(kCritNotReady, true); }
};

std::unique_ptr<File> openDevice(DeviceKind kind) {
  switch (kind) {
    case DeviceKind::Null: return std::make_unique<NullDevice>();
    case DeviceKind::Console:
      // Standard input in, standard output out.
      return std::make_unique<Device>(kStdin);
    case DeviceKind::Absent: break;
  }
  return std::make_unique<AbsentDevice>();
}

struct Slot {
  std::unique_ptr<File> file;
  std::string device;  // the device's name (NUL, PRN) for one opened by name
  int drive = -1;      // -1 for a device
  uint8_t access = kAccessReadWrite;
  uint64_t identity = 0;  // the file's, kept here for the look at the others
  bool shared = false;    // another handle has had the same file open
};

std::array<Slot, kHandles>& table() {
  static std::array<Slot, kHandles> slots;
  return slots;
}

Slot* slot(Handle handle) {
  if (handle >= kHandles || !table()[handle].file) return nullptr;
  return &table()[handle];
}

// Where a handle's critical errors are met, for DOS's message.
Where where(const Slot& s) { return s.device.empty() ? Where(s.drive) : Where(std::string_view(s.device)); }

Result<Handle> place(std::unique_ptr<File> file, int drive, uint8_t access, std::string device = {}) {
  auto& slots = table();
  for (Handle h = kFirstFileHandle; h < kHandles; ++h) {
    if (!slots[h].file) {
      uint64_t identity = file->identity();
      slots[h] = Slot{std::move(file), std::move(device), drive, access, identity};
      for (auto& other : slots) {
        if (identity != 0 && &other != &slots[h] && other.identity == identity) other.shared = slots[h].shared = true;
      }
      return {h, kOk};
    }
  }
  return {0, kTooManyOpenFiles};
}

// Opens (or creates: the same) a device by its name, in a directory that
// must exist; nothing on the drive changes.
Result<Handle> openDeviceAt(uint8_t function, const DosPath& path, uint8_t access) {
  DeviceName device = *deviceNamed(path.components.back());
  Components directory(path.components.begin(), path.components.end() - 1);
  if (!directory.empty()) {
    auto found = settleValue(function, path.drive, [&] { return drive(path.drive)->locate(directory); });
    if (found.error == kFileNotFound || (found.ok() && !found.value.isDirectory)) return {0, kPathNotFound};
    if (found.error) return {0, found.error};
  }
  return place(openDevice(device.kind), -1, access, std::move(device.name));
}

// Opens or creates through the drive, under the critical-error policy.
template <class Step>
Result<Handle> openWith(uint8_t function, std::string_view path, uint8_t access, Step step) {
  auto& slots = table();
  bool room = false;
  for (Handle h = kFirstFileHandle; h < kHandles && !room; ++h) room = !slots[h].file;
  // No handle free: refused before the disk is touched (a create must not
  // cut a file it cannot hand over).
  if (!room) return {0, kTooManyOpenFiles};
  auto parsed = parsePath(path);
  if (!parsed.ok()) return {0, parsed.status.error};
  if (namesDevice(parsed.value)) return openDeviceAt(function, parsed.value, access);
  auto file = settleValue(function, parsed.value.drive,
                          [&] { return step(*drive(parsed.value.drive), parsed.value.components); });
  if (file.error) return {0, file.error};
  return place(std::move(file.value), parsed.value.drive, access);
}

// Before and after a handle uses a file, the other handles on that file
// write out what they held back and read it afresh.
void shareWithOthers(const Slot* s) {
  if (!s->shared) return;
  for (auto& other : table()) {
    if (&other != s && other.identity == s->identity) other.file->forget();
  }
}

}  // namespace

void flushAllFiles() {
  for (auto& s : table()) {
    if (s.file) s.file->forget();
  }
}

void resetHandles() {
  auto& slots = table();
  for (Handle h = 0; h < kHandles; ++h) {
    slots[h] = Slot{};
    if (h < kFirstFileHandle) slots[h].file = std::make_unique<Device>(h);
  }
}

}  // namespace internal

using namespace internal;

Result<Handle> open(std::string_view path, uint8_t access) {
  return openWith(0x3D, path, access & 0x07, [&](Drive& d, const Components& c) { return d.open(c, access); });
}

Result<Handle> create(std::string_view path, uint8_t attribute) {
  return openWith(0x3C, path, kAccessReadWrite,
                  [&](Drive& d, const Components& c) { return d.create(c, attribute, Existing::Truncate); });
}

Result<UniqueFile> createUnique(std::string_view directory, uint8_t attribute) {
  std::string base(directory);
  if (!base.empty() && base.back() != '\\' && base.back() != '/' && base.back() != ':') base += '\\';
  // A name another run made first is tried no further; the next one is
  // drawn afresh.
  constexpr uint32_t kTries = 64;
  uint16_t error = kFileExists;
  for (uint32_t attempt = 0; attempt < kTries && error == kFileExists; ++attempt) {
    std::string path = base + uniqueName(attempt);
    auto made = openWith(0x5A, path, kAccessReadWrite,
                         [&](Drive& d, const Components& c) { return d.create(c, attribute, Existing::Fail); });
    if (made.ok()) return {{made.value, std::move(path)}, kOk};
    error = made.error;
  }
  return {{}, error == kFileExists ? uint16_t{kAccessDenied} : error};
}

Result<uint32_t> read(Handle handle, void* buffer, uint32_t count) {
  Slot* s = slot(handle);
  if (!s) return {0, kInvalidHandle};
  if (s->access == kAccessWrite) return {0, kAccessDenied};
  shareWithOthers(s);
  return settleValue(0x3F, where(*s), [&] { return s->file->read(buffer, count); });
}

Result<uint32_t> write(Handle handle, const void* data, uint32_t count) {
  Slot* s = slot(handle);
  if (!s) return {0, kInvalidHandle};
  if (s->access == kAccessRead) return {0, kAccessDenied};
  shareWithOthers(s);
  auto written = settleValue(0x40, where(*s), [&] { return s->file->write(data, count); });
  shareWithOthers(s);
  return written;
}

uint16_t close(Handle handle) {
  Slot* s = slot(handle);
  if (!s) return kInvalidHandle;
  uint16_t error = settle(0x3E, where(*s), [&] { return s->file->finish(); });
  *s = Slot{};
  return error;
}

uint16_t commit(Handle handle) {
  Slot* s = slot(handle);
  if (!s) return kInvalidHandle;
  return settle(0x68, where(*s), [&] { return s->file->sync(); });
}

Result<int64_t> seek(Handle handle, int64_t offset, SeekFrom from) {
  Slot* s = slot(handle);
  if (!s) return {0, kInvalidHandle};
  shareWithOthers(s);
  auto got = s->file->seek(offset, from);
  return {got.value, got.status.error};
}

Result<FileDateTime> getFileDateTime(Handle handle) {
  Slot* s = slot(handle);
  if (!s) return {{}, kInvalidHandle};
  shareWithOthers(s);
  return settleValue(0x57, s->drive, [&] { return s->file->dateTime(); });
}

uint16_t setFileDateTime(Handle handle, FileDateTime stamp) {
  Slot* s = slot(handle);
  if (!s) return kInvalidHandle;
  return settle(0x57, s->drive, [&] { return s->file->setDateTime(stamp); });
}

}  // namespace dos
