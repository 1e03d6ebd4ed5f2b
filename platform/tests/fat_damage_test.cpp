// The programs on damaged disk images, as they come from old disks and
// archives: cross-linked files, chains that loop, end early, run into free
// clusters or out of the volume, sizes past the chain, FAT copies that
// differ. Each program runs reading and writing; afterwards fsck.fat -n
// says what it said before, no byte of the image changed but the attribute
// bytes of entries, and the user was told of the damage once.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <regex>

#include "dos/drive.h"
#include "fat/image_drive.h"
#include "fat_damage.h"
#include "fat_images.h"

using fattest::Harm;
using fattest::HarmInfo;
using fattest::Image;
using fattest::Poker;
using namespace dos::internal;
namespace fs = std::filesystem;

namespace {

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

class DamagedImages : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fattest::haveTools()) GTEST_SKIP() << "dosfstools or mtools not installed";
  }

  dostest::RunResult run(const Image& image, const std::string& program, const std::vector<std::string>& args,
                         const std::string& input = "") {
    dostest::RunOptions options;
    options.env = {"DOS_DRIVE_C=" + image.path.string(), "DOS_CURRENT=C:\\", "COMSPEC=" + dostest::binPath("doscmd"),
                   "DOS_CONSOLE=stdio"};
    if (image.offset != 0) options.env.push_back("DOS_DRIVE_C_OPTIONS=offset=" + std::to_string(image.offset));
    options.input = input;
    options.workingDirectory = scratch.root();
    return dostest::run(dostest::binPath(program), args, options);
  }

  // A volume as a DOS system holds it: the start-up files, COMMAND.COM of
  // 50 clusters, a listing file, a long name, SENTRAX.OFI and TALVOR's
  // copies made by the programs themselves.
  void fill(const Image& image) {
    uint32_t cluster = image.clusterBytes();
    image.putStamped("IO.SYS", fattest::pattern(3 * cluster, 1), kStamp, scratch.root());
    image.putStamped("MSDOS.SYS", fattest::pattern(4 * cluster, 2), kStamp, scratch.root());
    image.putStamped("COMMAND.COM", fattest::pattern(50 * cluster - 293, 3), kStamp, scratch.root());
    image.putStamped("CONFIG.SYS", "FILES=20\r\n", kStamp, scratch.root());
    image.putStamped("AUTOEXEC.BAT", "@ECHO OFF\r\n", kStamp, scratch.root());
    image.put("LIST.TXT", fattest::pattern(300, 4), scratch.root());
    image.put("Long name kept by every change.txt", "keep", scratch.root());
    image.attrib({"+r", "+h", "+s"}, "IO.SYS");
    image.attrib({"+r", "+h", "+s"}, "MSDOS.SYS");
    image.attrib({"+r"}, "COMMAND.COM");
    ASSERT_EQ(run(image, "sentrax", {"c"}).exitCode, 0);
    ASSERT_EQ(run(image, "talvor", {"I"}).exitCode, 0);
    ASSERT_EQ(image.fsck(scratch.root()), "");
  }
  static constexpr int64_t kStamp = 578932200;

  std::vector<std::pair<std::string, Image>> volumes() {
    std::vector<std::pair<std::string, Image>> out;
    out.push_back({"1.44M", fattest::floppy(scratch.path("f.img"), 1440)});
    out.push_back({"FAT16 at 63", fattest::hardDisk(scratch.path("h16.img"), 32, 63, "4", 16)});
    out.push_back({"FAT32 at 2048", fattest::hardDisk(scratch.path("h32.img"), 40, 2048, "c", 32)});
    return out;
  }

  // What fsck.fat -n says of a volume, its summary line left out.
  std::string judged(const Image& image) {
    fs::path checked = image.checkedCopy(scratch.root());
    auto result = dostest::run(fattest::tool("fsck.fat"), {"-n", checked.string()});
    std::string said = "exit " + std::to_string(result.exitCode) + "\n";
    std::istringstream lines(result.out + result.err);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("fsck.fat ", 0) == 0 || line.find(" files, ") != std::string::npos) continue;
      said += line + "\n";
    }
    return said;
  }

  // The image with the attribute byte of every root slot blanked, the only
  // byte a run on a damaged volume may change (SENTRAX sets attributes).
  std::string withoutAttributes(const Image& image) {
    std::string bytes = fattest::readFile(image.path);
    Poker p(image);
    for (uint32_t i = 0; i < p.rootSlots(); ++i) bytes[image.offset + p.rootSlotAt(i) + 11] = 0;
    return bytes;
  }

  dostest::TempDrive scratch;
};

struct Run {
  const char* what;
  const char* program;
  std::vector<std::string> args;
  const char* input;
  bool writes;  // the run frees or takes clusters on a sound volume
  bool readsCommand;  // the run reads COMMAND.COM to its end, damaged or not
};

const std::vector<Run>& runs() {
  static const std::vector<Run> all = {
      {"SENTRAX check", "sentrax", {"c"}, "y", false, true},
      {"TALVOR install", "talvor", {"I"}, "", true, false},
      {"TALVOR check", "talvor", {"C"}, "", false, true},
      {"BOMBSCAN", "bombscan", {"COMMAND.COM"}, "", false, true},
      {"FVERIFY", "fverify", {"COMMAND.COM", "/i"}, "\r", true, false},
      {"doscmd listing", "doscmd", {"/C", "DIR", ">", "C:\\LIST.TXT"}, "", true, false},
  };
  return all;
}

TEST_F(DamagedImages, NoRunMakesTheDamageWorseAndEachSaysItOnce) {
  for (auto& [volume, image] : volumes()) {
    SCOPED_TRACE(volume);
    fill(image);
    fs::path sound = scratch.path("sound.img");
    fattest::copyImage(image.path, sound);
    for (const auto& h : fattest::harms()) {
      SCOPED_TRACE(h.name);
      fattest::copyImage(sound, image.path);
      fattest::harm(image, h.harm);
      fs::path damaged = scratch.path("damaged.img");
      fattest::copyImage(image.path, damaged);
      std::string before = judged(image);
      std::string bytes = withoutAttributes(image);
      for (const auto& r : runs()) {
        SCOPED_TRACE(r.what);
        fattest::copyImage(damaged, image.path);
        auto started = std::chrono::steady_clock::now();
        auto result = run(image, r.program, r.args, r.input);
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        EXPECT_FALSE(result.timedOut);
        EXPECT_GE(result.exitCode, 0) << "signal " << result.signal;
        EXPECT_NE(result.exitCode, 134);
        EXPECT_LT(seconds, 10 * dostest::timeScale());
        EXPECT_EQ(judged(image), before);
        EXPECT_TRUE(withoutAttributes(image) == bytes) << "the image changed\n" << result.err;
        // One warning of each kind at most from each program (FVERIFY's
        // interpreter is a program of its own); a run that would change
        // clusters is told that the drive is write-protected and why.
        std::map<std::string, size_t> protectedBy, cut;
        std::istringstream lines(result.err);
        for (std::string line; std::getline(lines, line);) {
          std::string program = line.substr(0, line.find(':'));
          protectedBy[program] += count(line, "check the volume with fsck.fat");
          cut[program] += count(line, " is cut: ");
        }
        size_t told = 0;
        for (const auto& [program, n] : protectedBy) {
          EXPECT_LE(n, 1u) << result.err;
          told += n;
        }
        for (const auto& [program, n] : cut) EXPECT_LE(n, 1u) << result.err;
        if (r.writes) {
          EXPECT_GE(told, 1u) << result.err;
        }
        // Differing FAT copies write-protect the drive at its first read of
        // the FAT, and SENTRAX then ends before it reads a file.
        bool readsCommand = r.readsCommand && !(h.harm == Harm::FirstCopyBad && std::string(r.program) == "sentrax");
        if (h.reading == HarmInfo::Cut && readsCommand) {
          EXPECT_EQ(count(result.err, "COMMAND.COM is cut"), 1u) << result.err;
        }
        // A failed read is a critical error, asked about a bounded number
        // of times.
        if (h.reading != HarmInfo::Broken) {
          EXPECT_EQ(result.out.find("Sector not found"), std::string::npos) << r.what;
        }
      }
    }
  }
}

// The drive itself, call by call: what a read of a damaged chain gives,
// and that no change goes through.
class DamagedDrive : public DamagedImages {
 protected:
  static std::unique_ptr<Drive> mount(const Image& image) { return makeImageDrive(image.path.string(), {}, "DOS_DRIVE_C"); }
};

TEST_F(DamagedDrive, ShortChainsEndTheFileBrokenOnesFailTheRead) {
  auto image = fattest::floppy(scratch.path("damaged.img"), 1440);
  std::string bytes = fattest::pattern(5 * 512, 2);
  image.put("F.BIN", bytes, scratch.root());  // clusters 2-6
  image.put("NEW.$$$", "x", scratch.root());
  fs::path clean = scratch.path("clean.img");
  fattest::copyImage(image.path, clean);
  struct Case {
    const char* what;
    uint32_t at, value;
    uint32_t readable;  // bytes before the damage
    bool cut;           // the file ends there (else a read past there fails)
    const char* said;
  } cases[] = {
      {"ends early", 4, 0xFFF, 1536, true, "the chain of \\F.BIN ends before its size"},
      {"free cluster", 4, 8, 1536, true, "the chain of \\F.BIN runs into a free cluster"},
      {"loop", 4, 2, 1536, false, "the chain of \\F.BIN loops"},
      {"past the volume", 4, 4000, 1536, false, "the chain of \\F.BIN leads out of the volume"},
      {"reserved", 4, 1, 1536, false, "the chain of \\F.BIN leads out of the volume"},
      {"bad cluster", 4, 0xFF7, 1024, false, "the chain of \\F.BIN holds a bad cluster"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fattest::copyImage(clean, image.path);
    Poker(image).link(c.at, c.value);
    std::string damaged = fattest::readFile(image.path);
    testing::internal::CaptureStderr();
    auto d = mount(image);
    for (int round = 0; round < 2; ++round) {
      auto f = d->open({"F.BIN"}, dos::kAccessReadWrite);
      ASSERT_TRUE(f.ok());
      char buffer[8192];
      if (c.cut) {
        // The file reads as the bytes its clusters hold, then its end.
        auto whole = f.value->read(buffer, sizeof buffer);
        ASSERT_TRUE(whole.ok());
        EXPECT_EQ(whole.value, c.readable);
        EXPECT_TRUE(std::string(buffer, whole.value) == bytes.substr(0, c.readable));
        EXPECT_EQ(f.value->read(buffer, sizeof buffer).value, 0u);
      } else {
        // A read that reaches the damage fails whole, at every try; the
        // bytes before it read.
        EXPECT_EQ(f.value->read(buffer, sizeof buffer).status.critical, dos::kCritSectorNotFound);
        auto before = f.value->read(buffer, c.readable);
        EXPECT_EQ(before.value, c.readable);
        EXPECT_TRUE(std::string(buffer, before.value) == bytes.substr(0, c.readable));
        EXPECT_EQ(f.value->read(buffer, 1).status.critical, dos::kCritSectorNotFound);
        f.value->seek(c.readable + 1, dos::SeekFrom::Start);
        EXPECT_EQ(f.value->read(buffer, 1).status.critical, dos::kCritSectorNotFound);
      }
      EXPECT_EQ(f.value->write("x", 1).status.critical, dos::kCritWriteProtect);
      EXPECT_EQ(f.value->write("", 0).status.critical, dos::kCritWriteProtect);
      f.value->finish();
    }
    EXPECT_EQ(d->remove({"F.BIN"}).critical, dos::kCritWriteProtect);
    EXPECT_EQ(d->create({"F.BIN"}, 0, Existing::Truncate).status.critical, dos::kCritWriteProtect);
    EXPECT_EQ(d->create({"OTHER"}, 0, Existing::Truncate).status.critical, dos::kCritWriteProtect);
    EXPECT_EQ(d->rename({"NEW.$$$"}, {"F.BIN"}, true).critical, dos::kCritWriteProtect);
    EXPECT_EQ(d->makeDirectory({"DIR"}).critical, dos::kCritWriteProtect);
    d.reset();
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count(said, "DOS_DRIVE_C: " + image.path.string() + ": " + c.said +
                              ": write-protected for this run; check the volume with fsck.fat\n"),
              1u)
        << said;
    EXPECT_EQ(count(said, "\n"), c.cut ? 2u : 1u) << said;
    if (c.cut) {
      EXPECT_EQ(count(said, "\\F.BIN is cut: its clusters hold " + std::to_string(c.readable) + " of its 2560 bytes"), 1u) << said;
    }
    EXPECT_TRUE(fattest::readFile(image.path) == damaged) << "the image changed";
  }
}

}  // namespace
