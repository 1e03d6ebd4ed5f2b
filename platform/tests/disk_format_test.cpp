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
  // Static so that the bytes outlive the return: a view into them stays good until the next call
  // replaces them.
  static std::string bytes;
  bytes = fattest::readFile(path);
  auto all = std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  // The head and the tail are cut to the file's size, since first() and last() must not ask for
  // more than there is. In a short file the two overlap.
  return detectFormat(all.first(std::min(all.size(), dos::internal::fat::kFormatHeadBytes)),
                      all.last(std::min(all.size(), dos::internal::fat::kFormatTailBytes)));
}

// What the file's header names outside it, as a probe finds it.
std::string namedOutsideFile(const fs::path& path, const std::string& format) {
  // Only the leading kHeaderSpan bytes are handed over, so a name stored further in is not seen
  // here.
  std::string bytes = fattest::readFile(path);
  auto all = std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  return dos::internal::fat::namedOutside(format, all.first(std::min(all.size(), dos::internal::fat::kHeaderSpan)));
}

TEST(DiskFormat, EveryWayQemuImgKeepsADiskIsKnownByItsHeader) {
  if (!fattest::haveTools() || !fattest::haveQemu()) GTEST_SKIP() << "dosfstools, mtools or qemu-utils not installed";
  dostest::TempDrive scratch;
  fs::path raw = scratch.path("f.img");
  fattest::floppy(raw, 1440);
  EXPECT_EQ(detectFile(raw), "raw");
  auto formats = fattest::emulatorFormats();
  // These variants share a format name with others but differ in how the file is laid out, so
  // f.name picks the scratch file and f.format is the expected answer. The descriptor kinds are
  // text files that name extents beside them, which must be accepted as well.
  formats.push_back({"vmdk-stream", "vmdk", {"-o", "subformat=streamOptimized"}});
  formats.push_back({"vmdk-descriptor", "vmdk", {"-o", "subformat=monolithicFlat"}});
  formats.push_back({"vmdk-split", "vmdk", {"-o", "subformat=twoGbMaxExtentSparse"}});
  formats.push_back({"qcow2-v2", "qcow2", {"-o", "compat=0.10"}});
  for (const auto& f : formats) {
    fs::path disk = scratch.path(f.name);
    fattest::convert(raw, f, disk);
    EXPECT_EQ(detectFile(disk), f.format) << f.name;
    EXPECT_EQ(namedOutsideFile(disk, f.format), "") << f.name;
  }
  // An overlay does name another file, the raw image it was made from; the empty answer shows that
  // a plain local backing file is let through.
  fattest::overlay(raw, scratch.path("overlay.qcow2"));
  EXPECT_EQ(detectFile(scratch.path("overlay.qcow2")), "qcow2");
  EXPECT_EQ(namedOutsideFile(scratch.path("overlay.qcow2"), "qcow2"), "");
}

TEST(DiskFormat, AFileThatOnlyLooksLikeOneIsRaw) {
  // The tail is empty unless a case gives one, so most cases are judged by their head alone.
  auto detect = [](const std::string& head, const std::string& tail = {}) {
    return detectFormat(std::span(reinterpret_cast<const uint8_t*>(head.data()), head.size()),
                        std::span(reinterpret_cast<const uint8_t*>(tail.data()), tail.size()));
  };
  std::string boot = "\xEB\x3C\x90MSDOS5.0" + std::string(500, '\0');
  EXPECT_EQ(detect(boot, boot), "raw");
  EXPECT_EQ(detect(""), "raw");
  EXPECT_EQ(detect("QFI\xfb"), "raw");                            // cut short
  EXPECT_EQ(detect(std::string("QFI\xfb\0\0\0\x01", 8)), "raw");  // the older qcow
  // The explicit length of 8 carries the NULs of the big-endian version number. Only that number
  // differs from the case above: 1 is refused as qcow2, 3 is taken.
  EXPECT_EQ(detect(std::string("QFI\xfb\0\0\0\x03", 8)), "qcow2");
  EXPECT_EQ(detect("version=1\n"), "raw");  // text, but no descriptor
  EXPECT_EQ(detect("# Disk DescriptorFile\nversion=1\nCID=fffffffe\ncreateType=\"monolithicFlat\"\n"), "vmdk");
  // The footer of a fixed VHD counts in the last sector only.
  EXPECT_EQ(detect(boot, "conectix" + std::string(504, '\0')), "vpc");
  // 8 + 600 bytes make 608, so the last sector starts at byte 96, past the word at the front. With
  // 504 zeros the total was 512 and the word stood at the sector's start.
  EXPECT_EQ(detect(boot, "conectix" + std::string(600, '\0')), "raw");
}

TEST(DiskFormat, FormatNamesAreQemus) {
  // An empty optional means the name is refused. Case is ignored and vhd becomes vpc, but
  // otherwise the whole name has to match: "raw," is not trimmed to raw.
  struct {
    const char* given;
    std::optional<std::string> taken;
  } cases[] = {{"raw", "raw"}, {"qcow2", "qcow2"}, {"QCOW2", "qcow2"}, {"vdi", "vdi"}, {"vmdk", "vmdk"},
               {"vpc", "vpc"}, {"vhd", "vpc"},     {"vhdx", "vhdx"},   {"qcow", {}},   {"", {}},
               {"iso", {}},    {"raw,", {}},       {"../x", {}}};
  for (const auto& c : cases) EXPECT_EQ(formatByName(c.given), c.taken) << c.given;
}

}  // namespace

namespace {

using dos::internal::fat::embeddedDescriptor;
using dos::internal::fat::namedOutside;

// The span only borrows the string's bytes. A temporary passed in lives until the full expression
// ends, which covers the call it is built for, but the span must not be kept beyond that.
std::span<const uint8_t> bytesOf(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Writes the highest byte first, as qcow2 does: 1024 at offset 8 with width 8 puts 04 in byte 14
// and 00 in byte 15. It overwrites in place, so the string must already reach offset + width.
void putBe(std::string& at, size_t offset, uint64_t value, int width) {
  for (int i = 0; i < width; ++i) at[offset + i] = static_cast<char>(value >> (8 * (width - 1 - i)));
}
// The same with the lowest byte first, for the VMDK header: 40 at offset 28 puts 28h in byte 28
// and zeros in the seven after it.
void putLe(std::string& at, size_t offset, uint64_t value, int width) {
  for (int i = 0; i < width; ++i) at[offset + i] = static_cast<char>(value >> (8 * i));
}

// A qcow2 header of 64 KiB clusters: version 3 (header of 104 bytes, the
// extensions after it) or 2; the backing file's name at 1024.
std::string qcow2(int version, const std::string& backing = "", uint64_t features = 0,
                  const std::vector<std::pair<uint32_t, std::string>>& extensions = {}) {
  // Fields not written below stay zero. Each replace swaps equal lengths, so the offsets hold and
  // the size stays 2048; extensions must therefore end before 1024 if there is a backing name, and
  // the name has 1024 bytes of room.
  std::string h(2048, '\0');
  h.replace(0, 4, "QFI\xfb");
  putBe(h, 4, version, 4);
  // The cluster size is given as a power of two: 2 to the 16th is 65536.
  putBe(h, 20, 16, 4);
  // Without a backing file its offset and length both stay zero, which is how the header says
  // there is none.
  if (!backing.empty()) {
    putBe(h, 8, 1024, 8);
    putBe(h, 16, backing.size(), 4);
    h.replace(1024, backing.size(), backing);
  }
  // A version 2 header ends at 72 and its extensions start right there. Version 3 puts the feature
  // bits at that place and states its own length, 104, at offset 100.
  size_t at = 72;
  if (version >= 3) {
    putBe(h, 72, features, 8);
    putBe(h, 100, 104, 4);
    at = 104;
  }
  for (const auto& [type, data] : extensions) {
    putBe(h, at, type, 4);
    putBe(h, at + 4, data.size(), 4);
    h.replace(at + 8, data.size(), data);
    // The length field holds the true size while the data is padded to a multiple of 8. For "raw"
    // that is 8 + 8, so the next extension after one at 104 starts at 120. The zeros left after
    // the last one end the list.
    at += 8 + (data.size() + 7) / 8 * 8;
  }
  return h;
}

TEST(DiskFormat, AProbedQcow2MayNameOnlyPlainLocalBackingFiles) {
  constexpr uint32_t kDataFile = 0x44415441, kBackingFormat = 0xE2792ACA;
  // The third argument of qcow2() is the feature bits; 4 says that the data lies in an external
  // file. That bit alone is enough for a refusal, and the extension only supplies the name for the
  // message. Where a data file and a plain backing file both occur, the data file is what gets
  // reported.
  struct {
    const char* what;
    std::string header;
    // Compared as a whole, so the wording of the messages is fixed by this table too.
    std::string named;  // empty: accepted
  } cases[] = {
      {"plain", qcow2(3), ""},
      {"relative backing", qcow2(3, "base.img", 0, {{kBackingFormat, "raw"}}), ""},
      {"absolute backing", qcow2(3, "/var/lib/disks/../base.qcow2"), ""},
      {"a colon after a slash", qcow2(2, "./a:b"), ""},
      {"json backing", qcow2(3, "json:{\"driver\":\"nbd\",\"server\":{\"type\":\"inet\",\"host\":\"127.0.0.1\"}}"),
       "names the backing file \"json:{\"driver\":\"nbd\",\"server\":{\"type\":\"inet\",\"host\":\"127.0.0.1\"}}\", "
       "which is not a plain local path"},
      {"nbd backing", qcow2(3, "nbd://127.0.0.1/x", 0, {{kBackingFormat, "raw"}}),
       "names the backing file \"nbd://127.0.0.1/x\", which is not a plain local path"},
      {"file: backing in a version 2 header", qcow2(2, "file:/etc/shadow"),
       "names the backing file \"file:/etc/shadow\", which is not a plain local path"},
      {"a protocol's driver for its format", qcow2(3, "base.img", 0, {{kBackingFormat, "nbd"}}),
       "names the backing file \"base.img\" in the format \"nbd\", which is not a disk format"},
      {"data file", qcow2(3, "", 4, {{kBackingFormat, "raw"}, {kDataFile, "/home/u/.bashrc"}}),
       "names an external data file \"/home/u/.bashrc\""},
      {"data file without its extension", qcow2(3, "", 4), "names an external data file"},
      {"data file and a plain backing", qcow2(3, "base.img", 4, {{kDataFile, "d.raw"}}),
       "names an external data file \"d.raw\""},
      // Version 2 has no features: what lies at their place is no bit.
      {"version 2", qcow2(2, "base.img", 4), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(namedOutside("qcow2", bytesOf(c.header)), c.named) << c.what;
  // The backing file to look at next, down the chain.
  auto backing = dos::internal::fat::backingFile("qcow2", bytesOf(qcow2(3, "base.img", 0, {{kBackingFormat, "vmdk"}})));
  // Stops the test before an empty result is dereferenced below.
  ASSERT_TRUE(backing);
  EXPECT_EQ(backing->name + " " + backing->format, "base.img vmdk");
  // With no format extension the name still comes back, and the format is left empty for the
  // caller to find out.
  EXPECT_EQ(dos::internal::fat::backingFile("qcow2", bytesOf(qcow2(2, "../b.img")))->format, "");
  EXPECT_FALSE(dos::internal::fat::backingFile("qcow2", bytesOf(qcow2(3))));
  // Cut short, or a backing name past the bytes given: nothing to follow.
  EXPECT_EQ(namedOutside("qcow2", bytesOf(qcow2(3, "nbd://h/x")).first(1024)), "");
  // Twenty bytes hold the magic and the version but not the whole fixed header. In the case above
  // the header is complete, but the name begins at 1024, exactly where the bytes given end.
  EXPECT_EQ(namedOutside("qcow2", bytesOf(qcow2(3)).first(20)), "");
}

TEST(DiskFormat, AProbedVmdkDescriptorMayNameOnlyExtentsBesideIt) {
  // Sets the extent lines between a fixed head and the disk data base section and adds the newline
  // after them, so a case can leave its last line open. Parent hints are appended behind it all.
  auto descriptor = [](const std::string& extents) {
    return "# Disk DescriptorFile\nversion=1\nCID=fffffffe\nparentCID=ffffffff\ncreateType=\"twoGbMaxExtentFlat\"\n\n"
           "# Extent description\n" +
           extents + "\n# The Disk Data Base\nddb.virtualHWVersion = \"4\"\n";
  };
  // An extent is held to a stricter rule than a parent: an absolute path is refused for the one
  // and accepted for the other. Two dots matter only as a folder of their own, so "d..flat.vmdk"
  // passes while "parts/../../home" is refused although it starts inside the folder.
  struct {
    const char* what;
    std::string text;
    std::string named;
  } cases[] = {
      {"beside it", descriptor("RW 4194304 FLAT \"d-f001.vmdk\" 0\nRW 1024 FLAT \"d-f002.vmdk\" 0\nRW 100 ZERO"), ""},
      {"in a folder of its folder", descriptor("RDONLY 4194304 SPARSE \"parts/d-s001.vmdk\""), ""},
      {"a name with dots", descriptor("RW 4194304 FLAT \"d..flat.vmdk\" 0"), ""},
      {"absolute", descriptor("RW 4194304 FLAT \"d-f001.vmdk\" 0\nRW 8 FLAT \"/dev/sda\" 0"),
       "names the extent \"/dev/sda\", which is not a plain path in the image's own folder"},
      {"up and out", descriptor("  RW 8 FLAT \"parts/../../home/u/.ssh/id_rsa\" 0"),
       "names the extent \"parts/../../home/u/.ssh/id_rsa\", which is not a plain path in the image's own folder"},
      {"a protocol", descriptor("NOACCESS 8 FLAT \"nbd://10.0.0.1/x\" 0"),
       "names the extent \"nbd://10.0.0.1/x\", which is not a plain path in the image's own folder"},
      {"plain parent", descriptor("RW 8 FLAT \"d-f001.vmdk\" 0") + "parentFileNameHint=\"/srv/base.vmdk\"\n", ""},
      {"parent over the network",
       descriptor("RW 8 FLAT \"d-f001.vmdk\" 0") + "parentFileNameHint=\"http://h/base.vmdk\"\n",
       "names the backing file \"http://h/base.vmdk\", which is not a plain local path"},
      // QEMU looks for the parent's name anywhere, comments too; and the
      // text ends at its first NUL.
      {"parent in a comment", descriptor("") + "# parentFileNameHint=\"ssh://h/x\"\n",
       "names the backing file \"ssh://h/x\", which is not a plain local path"},
      {"after the end", descriptor("") + std::string(1, '\0') + "RW 8 FLAT \"/dev/sda\" 0\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(namedOutside("vmdk", bytesOf(c.text)), c.named) << c.what;
  // Index 6 is the plain parent case and index 3, used below, the absolute one; a case inserted
  // ahead of them shifts both. The hint carries no format, yet the parent is reported as vmdk.
  auto parent = dos::internal::fat::backingFile("vmdk", bytesOf(cases[6].text));
  ASSERT_TRUE(parent);
  EXPECT_EQ(parent->name + " " + parent->format, "/srv/base.vmdk vmdk");
  // Other formats name nothing this way.
  EXPECT_EQ(namedOutside("vdi", bytesOf(cases[3].text)), "");
}

TEST(DiskFormat, AVmdkSparseExtentThatStandsForADescriptorIsCheckedAsOne) {
  // The header: capacity at 12, the descriptor's sector at 28, the grain
  // directory's at 56; the descriptor QEMU reads for a parent from 512.
  auto sparse = [](uint64_t capacity, uint64_t descriptorSector, const std::string& atSecond = "") {
    // Eight sectors of zeros, enough for the header and a short text in the second sector. A
    // descriptor placed at a later sector lies outside these bytes.
    std::string h(4096, '\0');
    h.replace(0, 4, "KDMV");
    putLe(h, 4, 1, 4);
    putLe(h, 12, capacity, 8);
    putLe(h, 28, descriptorSector, 8);
    // Overwrites zeros in place, so the header keeps its size.
    h.replace(512, atSecond.size(), atSecond);
    return h;
  };
  std::string own = sparse(2880, 1, "# Disk DescriptorFile\nRW 2880 SPARSE \"f.vmdk\"\n");
  // Offset 0 means no descriptor has to be fetched: the extent has a capacity of 2880 sectors, so
  // the descriptor at sector 1 does not stand in for it.
  EXPECT_EQ(embeddedDescriptor(bytesOf(own), {}), 0u);
  EXPECT_EQ(namedOutside("vmdk", bytesOf(own)), "");
  // A sparse extent with a size of its own: only its parent counts.
  EXPECT_EQ(namedOutside("vmdk", bytesOf(sparse(2880, 1, "RW 8 FLAT \"/dev/sda\" 0\n"))), "");
  // The same header as before, but a parent hint in the second sector is still followed and
  // refused.
  EXPECT_EQ(namedOutside("vmdk", bytesOf(sparse(2880, 1, "parentFileNameHint=\"nbd:h:10809\"\n"))),
            "names the backing file \"nbd:h:10809\", which is not a plain local path");
  // No size of its own: the descriptor at sector 40 names the extents.
  std::string stand = sparse(0, 40);
  // Sector 40 is byte 20480, far past the 4096 bytes of the header, so the text found there is
  // passed to namedOutside as an argument of its own.
  EXPECT_EQ(embeddedDescriptor(bytesOf(stand), {}), 40u * 512);
  EXPECT_EQ(namedOutside("vmdk", bytesOf(stand), "RW 8 FLAT \"../x\" 0\n"),
            "names the extent \"../x\", which is not a plain path in the image's own folder");
  // The text passed in goes through the same extent rule, and a name beside the image is accepted.
  EXPECT_EQ(namedOutside("vmdk", bytesOf(stand), "RW 8 FLAT \"x\" 0\n"), "");
  // A streamed extent goes by the header in its footer.
  std::string streamed = sparse(2880, 0);
  // All ones in place of the grain directory's sector say that the real value is in the footer.
  putLe(streamed, 56, ~uint64_t{0}, 8);
  // A footer is a header sector followed by one closing sector, 1024 bytes here. Its capacity of 0
  // and descriptor sector 7 differ from the leading header, which shows which of the two was used:
  // 7 * 512 is 3584.
  std::string footer = sparse(0, 7).substr(0, 512) + std::string(512, '\0');
  EXPECT_EQ(embeddedDescriptor(bytesOf(streamed), bytesOf(footer)), 7u * 512);
  // Without the all-ones mark the same footer is ignored, and the leading header's capacity of
  // 2880 gives 0 again.
  EXPECT_EQ(embeddedDescriptor(bytesOf(sparse(2880, 0)), bytesOf(footer)), 0u);
}

}  // namespace
