// The programs on damaged disk images, as they come from old disks and
// archives: cross-linked files, chains that loop, end early, run into free
// clusters or out of the volume, sizes past the chain, FAT copies that
// differ. Each program runs reading and writing; afterwards fsck.fat -n
// says what it said before, no byte of the image changed but the attribute
// bytes of entries, and the user was told of the damage once.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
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

  // The start-up files and a listing file, nothing more.
  void putSystem(const Image& image) {
    image.putStamped("IO.SYS", fattest::pattern(3000, 1), kStamp, scratch.root());
    image.putStamped("MSDOS.SYS", fattest::pattern(4000, 2), kStamp, scratch.root());
    image.putStamped("COMMAND.COM", fattest::pattern(50000, 3), kStamp, scratch.root());
    image.putStamped("CONFIG.SYS", "FILES=20\r\n", kStamp, scratch.root());
    image.putStamped("AUTOEXEC.BAT", "@ECHO OFF\r\n", kStamp, scratch.root());
    image.put("LIST.TXT", "old listing", scratch.root());
  }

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

  void runEachOn(const Image& image, const fs::path& sound, const HarmInfo& h);

  dostest::TempDrive scratch;
};

struct Run {
  const char* what;
  const char* program;
  std::vector<std::string> args;
  const char* input;
  bool writes;        // the run frees or takes clusters on a sound volume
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

// Runs every program on the volume with one kind of damage, each on a
// fresh copy, and checks what each run must leave and say.
void DamagedImages::runEachOn(const Image& image, const fs::path& sound, const HarmInfo& h) {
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
    EXPECT_LT(seconds, 20 * dostest::timeScale());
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

TEST_F(DamagedImages, NoRunMakesTheDamageWorseAndEachSaysItOnce) {
  for (auto& [volume, image] : volumes()) {
    SCOPED_TRACE(volume);
    fill(image);
    fs::path sound = scratch.path("sound.img");
    fattest::copyImage(image.path, sound);
    for (const auto& h : fattest::harms()) {
      if (h.harm != Harm::HugeSize) runEachOn(image, sound, h);
    }
  }
}

// A size of 4 GiB - 1 over a chain of 50 clusters: BOMBSCAN scans the whole
// size, which a sanitizer build takes a minute for; one volume suffices.
TEST_F(DamagedImages, ASizeOf4GiBOverAShortChainEndsAtTheChain) {
  auto image = fattest::floppy(scratch.path("f.img"), 1440);
  fill(image);
  fs::path sound = scratch.path("sound.img");
  fattest::copyImage(image.path, sound);
  for (const auto& h : fattest::harms()) {
    if (h.harm == Harm::HugeSize) runEachOn(image, sound, h);
  }
}

// The drive itself, call by call: what a read of a damaged chain gives,
// and that no change goes through.
class DamagedDrive : public DamagedImages {
 protected:
  static std::unique_ptr<Drive> mount(const Image& image) {
    return makeImageDrive(image.path.string(), {}, "DOS_DRIVE_C");
  }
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
      {"bad cluster", 4, 0xFF7, 1536, false, "the chain of \\F.BIN holds a bad cluster"},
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
      EXPECT_EQ(count(said, "\\F.BIN is cut: its clusters hold " + std::to_string(c.readable) + " of its 2560 bytes"),
                1u)
          << said;
    }
    EXPECT_TRUE(fattest::readFile(image.path) == damaged) << "the image changed";
  }
}

TEST_F(DamagedDrive, AnImageCutShortUnderTheRunIsSectorNotFound) {
  auto image = fattest::floppy(scratch.path("cut.img"), 1440);
  std::string bytes = fattest::pattern(600 * 1024, 5);
  image.put("BIG.BIN", bytes, scratch.root());
  auto d = mount(image);
  auto f = d->open({"BIG.BIN"}, dos::kAccessRead);
  ASSERT_TRUE(f.ok());
  char buffer[4096];
  ASSERT_EQ(f.value->read(buffer, sizeof buffer).value, sizeof buffer);
  // Another program cuts the image to 400 KiB.
  fs::resize_file(image.path, 400 * 1024);
  f.value->seek(500 * 1024, dos::SeekFrom::Start);
  EXPECT_EQ(f.value->read(buffer, sizeof buffer).status.critical, dos::kCritSectorNotFound) << "never zeros";
  f.value->finish();
  f.value.reset();
  // Nothing more is written, not even where the image still reaches.
  {
    auto made = d->create({"NEW.TXT"}, 0, Existing::Truncate);
    if (made.ok()) {
      auto w = made.value->write("new", 3);
      Outcome closed = made.value->finish();
      EXPECT_TRUE(!w.ok() || !closed.ok());
    } else {
      EXPECT_EQ(made.status.critical, dos::kCritSectorNotFound);
    }
  }
  EXPECT_EQ(d->setAttributes({"BIG.BIN"}, dos::kAttrReadOnly).critical, dos::kCritSectorNotFound);
  d.reset();
  EXPECT_EQ(fs::file_size(image.path), 400u * 1024) << "the image grew back";
}

TEST_F(DamagedDrive, NewEntriesLeaveWhatLiesPastTheEndMarkAndOrphanedLongNames) {
  struct Case {
    const char* what;
    bool hidden;  // LAST.TXT lies past the end mark
    std::function<void(const Image&)> harm;
  } cases[] = {
      {"an entry past the end mark", true, [](const Image& i) { fattest::hideAfterEndMark(i, "LAST    TXT"); }},
      {"orphaned long name, then a free slot", false,
       [](const Image& i) { fattest::orphanLongName(i, "ALONGO~1TXT", 0xE5); }},
      {"orphaned long name, then the end mark", false,
       [](const Image& i) { fattest::orphanLongName(i, "ALONGO~1TXT", 0x00); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto image = fattest::floppy(scratch.path("slots.img"), 1440);
    image.put("A.TXT", "a", scratch.root());
    image.put("A long orphaned name.txt", "", scratch.root());
    image.put("LAST.TXT", "the last one", scratch.root());
    if (!c.hidden) image.remove("LAST.TXT");
    c.harm(image);
    std::string before = judged(image);
    if (!c.hidden) {
      ASSERT_NE(before, "exit 0\n") << "fsck.fat sees the orphans";
    }
    auto d = mount(image);
    for (const char* name : {"NEW1.TXT", "NEW2.TXT", "NEW3.TXT"}) {
      auto f = d->create({name}, 0, Existing::Truncate);
      ASSERT_TRUE(f.ok());
      ASSERT_EQ(f.value->write(name, 8).value, 8u);
      ASSERT_TRUE(f.value->finish().ok());
    }
    d.reset();
    // fsck.fat says what it said before (the files it counts aside), and
    // mtools reads the new files and the one past the end mark.
    EXPECT_EQ(judged(image), before);
    for (const char* name : {"NEW1.TXT", "NEW2.TXT", "NEW3.TXT"})
      EXPECT_EQ(image.get(name, scratch.root()), std::string(name));
    if (c.hidden) {
      EXPECT_EQ(image.get("LAST.TXT", scratch.root()), "the last one");
    }
  }
}

TEST_F(DamagedDrive, ADirectoryIsReadUpToDosMostEntries) {
  auto image = fattest::floppy(scratch.path("long.img"), 40 * 1024, {"-F", "32", "-s", "1"});
  image.put("A.TXT", "a", scratch.root());
  image.mkdir("BIG");
  fattest::lengthenDirectory(image, "BIG        ", 70000);
  auto d = mount(image);
  auto listed = d->list({"BIG"});
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed.value.size(), 65536u) << "., .. and the entries up to the 65536th slot";
  EXPECT_TRUE(d->open({"BIG", "F0065533"}, dos::kAccessRead).ok());
  EXPECT_EQ(d->open({"BIG", "F0065534"}, dos::kAccessRead).status.error, dos::kFileNotFound);
  EXPECT_EQ(d->create({"BIG", "NEW"}, 0, Existing::Truncate).status.error, dos::kAccessDenied)
      << "the directory is full";
  EXPECT_TRUE(d->create({"NEW"}, 0, Existing::Truncate).ok());
}

TEST_F(DamagedImages, A64GiBRootChainAndAn8GiBFatRunInBoundedTimeAndMemory) {
  // A FAT32 root of 2,000,000 clusters of 32 KiB (64 GiB, sparse).
  fs::path rootPath = scratch.path("root.img");
  fattest::writeFile(rootPath, "");
  fs::resize_file(rootPath, 66ull << 30);
  fattest::runTool("mkfs.fat", {"-F", "32", "-s", "64", rootPath.string()});
  Image longRoot{rootPath, 0, 0};
  putSystem(longRoot);
  fattest::lengthenRoot(longRoot, 2'000'000);

  // A FAT32 volume whose boot sector declares two FATs of 8 GiB each.
  auto small = fattest::floppy(scratch.path("small.img"), 40 * 1024, {"-F", "32", "-s", "1"});
  putSystem(small);
  fattest::bloatFat(small, scratch.path("bigfat.img"), 16u << 20);
  Image bigFat{scratch.path("bigfat.img"), 0, 0};

  // Every run under an address-space limit of 6 GiB (which a sanitizer
  // build, with its shadow memory, cannot start under: there without it).
  bool limit = true;
  auto limited = [&](const Image& image, const std::string& program, std::vector<std::string> args) {
    std::string shell = limit ? "ulimit -v 6291456 && exec \"$0\" \"$@\"" : "exec \"$0\" \"$@\"";
    std::vector<std::string> all = {"-c", shell, dostest::binPath(program)};
    all.insert(all.end(), args.begin(), args.end());
    dostest::RunOptions options;
    options.env = {"DOS_DRIVE_C=" + image.path.string(), "DOS_CURRENT=C:\\", "COMSPEC=" + dostest::binPath("doscmd"),
                   "DOS_CONSOLE=stdio"};
    options.workingDirectory = scratch.root();
    return dostest::run("/bin/sh", all, options);
  };
  limit = limited(bigFat, "doscmd", {"/C", "REM"}).err.find("Sanitizer") == std::string::npos;
  for (const auto& [what, image] : {std::pair{"64 GiB root chain", longRoot}, std::pair{"8 GiB FAT", bigFat}}) {
    SCOPED_TRACE(what);
    std::string before = judged(image);
    struct Step {
      const char* program;
      std::vector<std::string> args;
      const char* shows;
    } steps[] = {
        {"doscmd", {"/C", "DIR"}, "LIST     TXT"},
        {"bombscan", {"COMMAND.COM"}, "50000 Bytes in file were read"},
        {"doscmd", {"/C", "DIR", ">", "C:\\LIST.TXT"}, ""},
        {"sentrax", {"c"}, "CREATED"},
        {"talvor", {"I"}, "TALVOR"},
        {"talvor", {"C"}, "No problems with COMMAND.COM"},
    };
    for (const auto& step : steps) {
      SCOPED_TRACE(step.program + std::string(" ") + step.args[0]);
      auto started = std::chrono::steady_clock::now();
      auto result = limited(image, step.program, step.args);
      double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      EXPECT_GE(result.exitCode, 0) << "signal " << result.signal << result.err;
      EXPECT_NE(result.exitCode, 134) << result.err;
      EXPECT_EQ(result.err.find("bad_alloc"), std::string::npos) << result.err;
      EXPECT_LT(seconds, 10 * dostest::timeScale());
      EXPECT_NE(result.out.find(step.shows), std::string::npos) << result.out << result.err;
    }
    EXPECT_NE(image.get("LIST.TXT", scratch.root()).find("LIST     TXT"), std::string::npos);
    EXPECT_EQ(judged(image), before);
  }
}

}  // namespace

namespace {

// A chain broken early in a large file: every read past the break fails.
// BOMBSCAN lists what it can read and takes a failed sector, and a run of
// failed sectors the rest of its block, as unreadable: a few failed reads a
// block, not one a byte (1.2 million before).
TEST_F(DamagedImages, BombscanPastABrokenChainAsksAFewTimesABlock) {
  auto image = fattest::floppy(scratch.path("f.img"), 1440);
  std::string bytes = fattest::pattern(1200000, 7);
  bytes.replace(100, 12, "Hello there!");
  image.put("BIG.COM", bytes, scratch.root());
  Poker poker(image);
  uint32_t first = poker.firstCluster("BIG     COM");
  poker.link(first + 3, poker.badMark());
  auto result = run(image, "bombscan", {"big.com"});
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_NE(result.out.find("Hello there!"), std::string::npos);
  EXPECT_NE(result.out.find("1200000 Bytes in file were read."), std::string::npos);
  size_t asked = count(result.out, "Sector not found");
  size_t blocks = (bytes.size() + 65535) / 65536;
  EXPECT_GE(asked, blocks - 1);
  EXPECT_LE(asked, blocks * 10);
}

}  // namespace
