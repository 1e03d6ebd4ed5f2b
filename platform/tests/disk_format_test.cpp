// The format of a disk told from its own header, on disks that qemu-img
// made in every way it keeps them, and the names format= takes.
#include <gtest/gtest.h>

#include "disk_formats.h"
#include "fat/disk_format.h"

using dos::internal::fat::detectFormat;
using dos::internal::fat::formatByName;
namespace fs = std::filesystem;

namespace {

std::string_view detectFile(const fs::path& path) {
  static std::string bytes;
  bytes = fattest::readFile(path);
  auto all = std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  return detectFormat(all.first(std::min(all.size(), dos::internal::fat::kFormatHeadBytes)),
                      all.last(std::min(all.size(), dos::internal::fat::kFormatTailBytes)));
}

TEST(DiskFormat, EveryWayQemuImgKeepsADiskIsKnownByItsHeader) {
  if (!fattest::haveTools() || !fattest::haveQemu()) GTEST_SKIP() << "dosfstools, mtools or qemu-utils not installed";
  dostest::TempDrive scratch;
  fs::path raw = scratch.path("f.img");
  fattest::floppy(raw, 1440);
  EXPECT_EQ(detectFile(raw), "raw");
  auto formats = fattest::emulatorFormats();
  formats.push_back({"vmdk-stream", "vmdk", {"-o", "subformat=streamOptimized"}});
  formats.push_back({"vmdk-descriptor", "vmdk", {"-o", "subformat=monolithicFlat"}});
  formats.push_back({"vmdk-split", "vmdk", {"-o", "subformat=twoGbMaxExtentSparse"}});
  formats.push_back({"qcow2-v2", "qcow2", {"-o", "compat=0.10"}});
  for (const auto& f : formats) {
    fs::path disk = scratch.path(f.name);
    fattest::convert(raw, f, disk);
    EXPECT_EQ(detectFile(disk), f.format) << f.name;
  }
  fattest::overlay(raw, scratch.path("overlay.qcow2"));
  EXPECT_EQ(detectFile(scratch.path("overlay.qcow2")), "qcow2");
}

TEST(DiskFormat, AFileThatOnlyLooksLikeOneIsRaw) {
  auto detect = [](const std::string& head, const std::string& tail = {}) {
    return detectFormat(std::span(reinterpret_cast<const uint8_t*>(head.data()), head.size()),
                        std::span(reinterpret_cast<const uint8_t*>(tail.data()), tail.size()));
  };
  std::string boot = "\xEB\x3C\x90MSDOS5.0" + std::string(500, '\0');
  EXPECT_EQ(detect(boot, boot), "raw");
  EXPECT_EQ(detect(""), "raw");
  EXPECT_EQ(detect("QFI\xfb"), "raw");                                // cut short
  EXPECT_EQ(detect(std::string("QFI\xfb\0\0\0\x01", 8)), "raw");      // the older qcow
  EXPECT_EQ(detect(std::string("QFI\xfb\0\0\0\x03", 8)), "qcow2");
  EXPECT_EQ(detect("version=1\n"), "raw");                            // text, but no descriptor
  EXPECT_EQ(detect("# Disk DescriptorFile\nversion=1\nCID=fffffffe\ncreateType=\"monolithicFlat\"\n"), "vmdk");
  // The footer of a fixed VHD counts in the last sector only.
  EXPECT_EQ(detect(boot, "conectix" + std::string(504, '\0')), "vpc");
  EXPECT_EQ(detect(boot, "conectix" + std::string(600, '\0')), "raw");
}

TEST(DiskFormat, FormatNamesAreQemus) {
  struct {
    const char* given;
    std::optional<std::string> taken;
  } cases[] = {{"raw", "raw"},   {"qcow2", "qcow2"}, {"QCOW2", "qcow2"}, {"vdi", "vdi"},   {"vmdk", "vmdk"},
               {"vpc", "vpc"},   {"vhd", "vpc"},     {"vhdx", "vhdx"},   {"qcow", {}},     {"", {}},
               {"iso", {}},      {"raw,", {}},       {"../x", {}}};
  for (const auto& c : cases) EXPECT_EQ(formatByName(c.given), c.taken) << c.given;
}

}  // namespace
