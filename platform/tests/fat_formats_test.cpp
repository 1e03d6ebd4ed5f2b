// The programs on disks kept in the emulators' formats, run as a user runs
// them: a raw floppy and raw hard disks made by mkfs.fat and sfdisk and
// filled by mtools, converted by qemu-img to qcow2 (plain, compressed,
// over a backing file), VDI, VMDK, VHD (dynamic and fixed) and VHDX. Every
// program says and writes on the converted disk what it says and writes on
// the raw one; afterwards qemu-img check finds no error, a backing file is
// as it was, and the disk converted back to raw is clean by fsck.fat.
#include <gtest/gtest.h>

#include <regex>

#include "disk_formats.h"

using fattest::Format;
using fattest::Image;
namespace fs = std::filesystem;

namespace {

struct Volume {
  const char* name;
  int kind;  // 0: a 1.44 MB floppy, 16 / 32: an MBR hard disk with that FAT
};
void PrintTo(const Volume& v, std::ostream* os) { *os << v.name; }

// One step of the session that runs on every disk.
struct Step {
  const char* program;
  std::vector<std::string> args;
  std::string input;
};

const std::vector<Step>& session() {
  static const std::vector<Step> steps = {
      {"doscmd", {"/C", "DIR"}, ""},
      {"doscmd", {"/C", "DIR", "DOS"}, ""},
      {"bombscan", {"DOS\\FORMAT.COM"}, ""},
      {"sentrax", {"c"}, "y"},  // AUTOEXEC.BAT changed since: the update
      {"talvor", {"I"}, ""},
      {"talvor", {"C"}, ""},
      {"fverify", {"COMMAND.COM", "/i"}, ""},  // its interpreter lists the disk meanwhile
      {"doscmd", {"/C", "DIR", "DOS", ">", "DOS\\LIST.TXT"}, ""},
      {"sentrax", {"c"}, ""},
  };
  return steps;
}

class ProgramsOnFormats : public ::testing::TestWithParam<std::tuple<Volume, Format>> {
 protected:
  void SetUp() override {
    if (!fattest::haveTools() || !fattest::haveQemu()) GTEST_SKIP() << "dosfstools, mtools or qemu-utils not installed";
  }

  // The raw disk every case starts from: the start-up files, a long name,
  // a program for BOMBSCAN, and a SENTRAX.OFI that AUTOEXEC.BAT no longer
  // matches.
  Image seed(const fs::path& path) {
    int kind = std::get<0>(GetParam()).kind;
    Image image = kind == 0    ? fattest::floppy(path, 1440)
                  : kind == 16 ? fattest::hardDisk(path, 32, 63, "4", 16)
                               : fattest::hardDisk(path, 64, 2048, "c", 32);
    image.label("SYSTEM");
    const char* names[] = {"IO.SYS", "MSDOS.SYS", "COMMAND.COM", "CONFIG.SYS", "AUTOEXEC.BAT"};
    size_t sizes[] = {22357, 30128, 25307, 120, 300};
    for (int i = 0; i < 5; ++i)
      image.putStamped(names[i], fattest::pattern(sizes[i], i + 1), kStamp + i * 3600, scratch.root());
    image.attrib({"+r", "+h", "+s"}, "IO.SYS");
    image.attrib({"+r", "+h", "+s"}, "MSDOS.SYS");
    image.attrib({"+r"}, "COMMAND.COM");
    image.put("Long name kept by every change.txt", "keep", scratch.root());
    image.mkdir("DOS");
    std::string program =
        "This program formats your disk. " + fattest::pattern(70000, 4) + "\xB4\x03\xCD\x13" + "Have a nice day.";
    image.putStamped("DOS/FORMAT.COM", program, kStamp, scratch.root());
    EXPECT_EQ(run(path, {}, {"sentrax", {"c"}, ""}).exitCode, 0);
    image.putStamped("AUTOEXEC.BAT", "ECHO changed\r\n", kStamp + 86400, scratch.root());
    return image;
  }
  static constexpr int64_t kStamp = 578932200;  // 1988-05-06 14:30 UTC

  dostest::RunResult run(const fs::path& disk, const std::vector<std::string>& env, const Step& step) {
    dostest::RunOptions options;
    options.env = {"DOS_DRIVE_C=" + disk.string(), "DOS_CURRENT=C:\\", "COMSPEC=" + dostest::binPath("doscmd"),
                   "DOS_CONSOLE=stdio"};
    for (const auto& e : env) dostest::setEnvironmentEntry(options.env, e);
    options.input = step.input;
    options.workingDirectory = scratch.root();
    return dostest::run(dostest::binPath(step.program), step.args, options);
  }

  // What the session shows: each step's output, exit code and warnings,
  // with the stamps of today (files the runs made) as "(today)".
  std::vector<std::string> runSession(const fs::path& disk, const std::vector<std::string>& env = {}) {
    time_t now = ::time(nullptr);
    tm utc{};
    ::gmtime_r(&now, &utc);
    char today[40];
    std::snprintf(today, sizeof today, "%d-%02d-%02d", utc.tm_mon + 1, utc.tm_mday, utc.tm_year % 100);
    std::regex stamp(std::string(today) + R"( +\d+:\d\d[ap])");
    std::vector<std::string> shown;
    for (const Step& step : session()) {
      auto r = run(disk, env, step);
      shown.push_back(std::string(step.program) + " exit " + std::to_string(r.exitCode) + "\n" +
                      std::regex_replace(r.out + r.err, stamp, "(today)"));
    }
    return shown;
  }

  // What the volume holds after the session, as mtools reads it: every
  // path, the data files byte for byte, and fsck.fat's verdict.
  struct Held {
    std::string paths, sentrax, talvor, fsck;
  };
  Held held(const Image& image) {
    return {fattest::runTool("mdir", {"-i", image.at(), "-/", "-a", "-b", "::/"}).out,
            image.get("SENTRAX.OFI", scratch.root()), image.get("TALVOR", scratch.root()), image.fsck(scratch.root())};
  }

  dostest::TempDrive scratch;
};

// The names TALVOR made up (its directories and the copies in them) in an
// mdir -/ -b listing, in disk order.
std::vector<std::string> talvorNames(const std::string& paths) {
  std::vector<std::string> names;
  std::regex made(R"(^::/([A-Z]{7})/(\S*)$)");
  std::istringstream lines(paths);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_match(line, m, made)) names.push_back(m[2].str().empty() ? m[1].str() : m[2].str());
  }
  return names;
}

// `text` with TALVOR's names of one run put in place of another's: as
// they stand and as its status file keeps a directory's name (each byte
// XOR A5h). They are drawn from the clock and the process, so two runs
// never pick the same ones.
std::string renamed(std::string text, const std::vector<std::string>& from, const std::vector<std::string>& to) {
  for (size_t i = 0; i < from.size() && i < to.size(); ++i) {
    std::string a = from[i], b = to[i], ea = a, eb = b;
    for (auto& c : ea) c = static_cast<char>(c ^ 0xA5);
    for (auto& c : eb) c = static_cast<char>(c ^ 0xA5);
    for (auto [x, y] : {std::pair{a, b}, std::pair{ea, eb}}) {
      for (size_t at = 0; x.size() == y.size() && (at = text.find(x, at)) != std::string::npos; at += y.size())
        text.replace(at, x.size(), y);
    }
  }
  return text;
}

TEST_P(ProgramsOnFormats, EveryProgramWorksAsOnTheRawDisk) {
  const Format& format = std::get<1>(GetParam());
  fs::path raw = scratch.path("disk.img");
  Image image = seed(raw);
  // The disk in the format, made from the seed before the raw one is used.
  bool backed = format.name == "qcow2-backing";
  fs::path disk = scratch.path("disk." + format.name);
  fs::path base = scratch.path("base.img");
  if (backed) {
    fattest::copyImage(raw, base);
    fattest::overlay(base, disk);
  } else {
    fattest::convert(raw, format, disk);
  }
  std::string baseBefore = backed ? fattest::readFile(base) : "";

  // Two sessions on each: the format named by format=, then told by the
  // file's header.
  std::vector<std::string> want = runSession(raw),
                           got = runSession(disk, {"DOS_DRIVE_C_OPTIONS=format=" + format.format});
  std::vector<std::string> wantAgain = runSession(raw), gotAgain = runSession(disk);
  want.insert(want.end(), wantAgain.begin(), wantAgain.end());
  got.insert(got.end(), gotAgain.begin(), gotAgain.end());

  EXPECT_EQ(fattest::qemuCheck(disk, format.format), "");
  if (backed) {
    EXPECT_TRUE(fattest::readFile(base) == baseBefore) << "the backing file changed";
  }
  fs::path back = scratch.path("back.img");
  fattest::toRaw(disk, format.format, back);
  Image inside = image;
  inside.path = back;
  Held wanted = held(image), have = held(inside);
  EXPECT_EQ(have.fsck, "");
  EXPECT_EQ(wanted.fsck, "");

  auto from = talvorNames(have.paths), to = talvorNames(wanted.paths);
  ASSERT_EQ(from.size(), 8u) << have.paths;  // two directories of three copies
  ASSERT_EQ(to.size(), from.size()) << wanted.paths;
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(renamed(got[i], from, to), want[i]) << "step " << i;
  EXPECT_NE(want[3].find("UPDATED"), std::string::npos) << want[3];
  EXPECT_NE(want[6].find("COMMAND.COM  length: 25307"), std::string::npos) << want[6];
  EXPECT_EQ(renamed(have.paths, from, to), wanted.paths);
  EXPECT_TRUE(have.sentrax == wanted.sentrax);
  EXPECT_EQ(have.sentrax.size(), 50u);
  EXPECT_TRUE(renamed(have.talvor, from, to) == wanted.talvor);
  EXPECT_EQ(have.talvor.size(), 172u);
  EXPECT_NE(have.paths.find("Long name kept by every change.txt"), std::string::npos) << have.paths;
}

std::vector<Format> formats() {
  auto all = fattest::emulatorFormats();
  all.push_back({"qcow2-backing", "qcow2", {}});
  return all;
}

INSTANTIATE_TEST_SUITE_P(Disks, ProgramsOnFormats,
                         ::testing::Combine(::testing::Values(Volume{"Floppy", 0}, Volume{"Fat16", 16},
                                                              Volume{"Fat32", 32}),
                                            ::testing::ValuesIn(formats())),
                         [](const auto& info) {
                           std::string name =
                               std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

}  // namespace

namespace {

// Drives in a format, beyond the programs' work: locks, the tools a
// format needs, and the options.
class FormatDrives : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fattest::haveTools() || !fattest::haveQemu()) GTEST_SKIP() << "dosfstools, mtools or qemu-utils not installed";
    raw = fattest::floppy(scratch.path("f.img"), 1440);
    for (const char* name : {"IO.SYS", "MSDOS.SYS", "COMMAND.COM", "CONFIG.SYS", "AUTOEXEC.BAT"})
      raw.put(name, name, scratch.root());
    disk = scratch.path("f.qcow2");
    fattest::convert(raw.path, {"qcow2", "qcow2", {}}, disk);
  }

  std::vector<std::string> env(const std::vector<std::string>& more = {}) {
    std::vector<std::string> e = {"DOS_DRIVE_C=" + disk.string(), "DOS_CURRENT=C:\\", "DOS_CONSOLE=stdio"};
    for (const auto& m : more) dostest::setEnvironmentEntry(e, m);
    return e;
  }
  dostest::RunResult sentrax(const std::vector<std::string>& more = {}, const std::string& input = "") {
    dostest::RunOptions options;
    options.env = env(more);
    options.input = input;
    options.workingDirectory = scratch.root();
    return dostest::run(dostest::binPath("sentrax"), {"c"}, options);
  }
  // The SENTRAX.OFI of the disk, as QEMU and mtools read it.
  std::optional<std::string> dataFile() {
    fs::path back = scratch.path("back.img");
    fattest::toRaw(disk, "qcow2", back);
    return Image{back, 0, 0}.tryGet("SENTRAX.OFI", scratch.root());
  }

  dostest::TempDrive scratch;
  Image raw;
  fs::path disk;
};

TEST_F(FormatDrives, QemuMayNotWriteTheDiskWhileAProgramWorksOnIt) {
  EXPECT_EQ(sentrax().exitCode, 0);
  raw.put("AUTOEXEC.BAT", "changed", scratch.root());
  fattest::toRaw(disk, "qcow2", scratch.path("now.img"));
  Image now{scratch.path("now.img"), 0, 0};
  now.put("AUTOEXEC.BAT", "changed", scratch.root());
  fattest::convert(now.path, {"qcow2", "qcow2", {}}, disk);
  std::string old = dataFile().value_or("");

  // SENTRAX at its question whether to save the new values: the data file
  // is still the old one, and the disk is the program's.
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::close(in[1]);
    ::close(out[0]);
    for (const auto& e : env()) ::putenv(::strdup(e.c_str()));
    ::chdir(scratch.root().c_str());
    ::execl(dostest::binPath("sentrax").c_str(), "sentrax", "c", nullptr);
    _exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  std::string said;
  char buffer[4096];
  while (said.find("WARNING") == std::string::npos) {
    ssize_t n = ::read(out[0], buffer, sizeof buffer);
    ASSERT_GT(n, 0) << said;
    said.append(buffer, static_cast<size_t>(n));
  }
  auto refused = dostest::run(fattest::tool("qemu-io"), {"-f", "qcow2", "-c", "write 0 512", disk.string()});
  EXPECT_NE(refused.exitCode, 0);
  EXPECT_NE((refused.out + refused.err).find("Failed to get \"write\" lock"), std::string::npos)
      << refused.out << refused.err;
  // Reading it, sharing it, stays possible.
  EXPECT_EQ(dostest::run(fattest::tool("qemu-img"), {"info", "-U", disk.string()}).exitCode, 0);
  ASSERT_EQ(::write(in[1], "y", 1), 1);
  ::close(in[1]);
  while (::read(out[0], buffer, sizeof buffer) > 0) {
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The run ended, and with it the disk's server: QEMU writes it at once.
  auto allowed = dostest::run(fattest::tool("qemu-io"), {"-f", "qcow2", "-c", "flush", disk.string()});
  EXPECT_EQ(allowed.exitCode, 0) << allowed.err;
  EXPECT_NE(dataFile().value_or(old), old);
  EXPECT_EQ(fattest::qemuCheck(disk, "qcow2"), "");
}

TEST_F(FormatDrives, ADiskAnotherProgramServesIsWriteProtectedForTheRun) {
  std::string before = fattest::readFile(disk);
  {
    fattest::OtherServer other(disk, "qcow2", scratch.root());
    auto run = sentrax();
    EXPECT_NE(run.err.find("DOS_DRIVE_C: image in use by another program: write-protected"), std::string::npos)
        << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_EQ(run.out.find("CREATED"), std::string::npos) << run.out;
    // Reading it is fine meanwhile, without a word.
    dostest::RunOptions options;
    options.env = env();
    auto listed = dostest::run(dostest::binPath("doscmd"), {"/C", "DIR"}, options);
    EXPECT_NE(listed.out.find("AUTOEXEC BAT"), std::string::npos) << listed.out;
    EXPECT_EQ(listed.err, "");
  }
  EXPECT_TRUE(fattest::readFile(disk) == before);
  // `ro` is a write-protected disk too, and leaves the file as it was.
  auto readOnly = sentrax({"DOS_DRIVE_C_OPTIONS=ro"});
  EXPECT_EQ(readOnly.out.find("CREATED"), std::string::npos) << readOnly.out;
  EXPECT_TRUE(fattest::readFile(disk) == before);
  // Let go, the same run writes.
  auto run = sentrax();
  EXPECT_EQ(run.err, "");
  EXPECT_NE(run.out.find("CREATED"), std::string::npos) << run.out;
  EXPECT_EQ(dataFile().value_or("").size(), 50u);
}

TEST_F(FormatDrives, WithoutQemuNbdTheDriveIsUnknownMediaAndThePackageIsNamed) {
  // A PATH without qemu-nbd: the disk cannot be served; a raw image next to
  // it needs nothing of QEMU.
  std::vector<std::string> more = {"PATH=" + scratch.root().string(), "DOS_DRIVE_D=" + raw.path.string()};
  dostest::RunOptions options;
  options.env = env(more);
  auto listed = dostest::run(dostest::binPath("doscmd"), {"/C", "DIR", "D:\\"}, options);
  EXPECT_NE(listed.out.find("AUTOEXEC BAT"), std::string::npos) << listed.out;
  // C:, current but not used there, is opened (and warned about) where a
  // run uses it.
  EXPECT_EQ(listed.err, "");
  auto onC = dostest::run(dostest::binPath("bombscan"), {"C:\\AUTOEXEC.BAT"}, options);
  EXPECT_NE(onC.err.find("DOS_DRIVE_C: " + disk.string() +
                         ": a qcow2 disk, but qemu-nbd is not installed (Debian package qemu-utils) (unknown media)"),
            std::string::npos)
      << onC.err;
  EXPECT_NE(onC.out.find("Unknown media type error reading drive C"), std::string::npos) << onC.out;
}

TEST_F(FormatDrives, FormatNamesTheFormatAndIsWarnedAboutWhereItCannotApply) {
  // format=raw reads the qcow2 file as a raw disk: no FAT volume in it.
  auto asRaw = sentrax({"DOS_DRIVE_C_OPTIONS=format=raw"});
  EXPECT_NE(asRaw.err.find("no FAT volume"), std::string::npos) << asRaw.err;
  // A wrong format for the file: what qemu-nbd says.
  auto asVdi = sentrax({"DOS_DRIVE_C_OPTIONS=format=vdi"});
  EXPECT_NE(asVdi.err.find("DOS_DRIVE_C: " + disk.string() + ": a vdi disk, but "), std::string::npos) << asVdi.err;
  EXPECT_NE(asVdi.err.find("(unknown media)"), std::string::npos) << asVdi.err;
  // A name that is no format: no drive at all, rather than a guess.
  auto unknown = sentrax({"DOS_DRIVE_C_OPTIONS=format=qcow9"});
  EXPECT_NE(unknown.err.find("DOS_DRIVE_C_OPTIONS: format=qcow9 is not one of raw, qcow2, vdi, vmdk, vpc, vhdx (drive "
                             "C: is unknown media)"),
            std::string::npos)
      << unknown.err;
  EXPECT_EQ(unknown.out.find("CREATED"), std::string::npos) << unknown.out;
  // A name in upper case is taken.
  auto named = sentrax({"DOS_DRIVE_C_OPTIONS=format=QCOW2"});
  EXPECT_EQ(named.err, "");
  EXPECT_NE(named.out.find("CREATED"), std::string::npos) << named.out;
  // On a directory drive it means nothing.
  dostest::TempDrive directory;
  dostest::RunOptions options;
  options.env = {directory.mapping('C'), "DOS_DRIVE_C_OPTIONS=format=qcow2", "DOS_CONSOLE=stdio"};
  options.workingDirectory = directory.root();
  auto onDirectory = dostest::run(dostest::binPath("doscmd"), {"/C", "DIR"}, options);
  EXPECT_NE(onDirectory.err.find("DOS_DRIVE_C_OPTIONS: format= applies to disk images only, ignored"),
            std::string::npos)
      << onDirectory.err;
}

TEST_F(FormatDrives, AProbedDiskThatNamesAnExternalDataFileIsUnknownMediaUntilFormatNamesIt) {
  // A qcow2 whose disk lies in a data file of its own: a header that a
  // guest could have written into a raw disk would say the same, so the
  // probe does not follow it.
  fs::path data = scratch.path("f-data.img");
  fattest::convert(raw.path, {"qcow2", "qcow2", {"-o", "data_file=" + data.string()}}, disk);
  std::string before = fattest::readFile(data);
  auto probed = sentrax();
  EXPECT_EQ(probed.err,
            "sentrax: DOS_DRIVE_C: " + disk.string() + ": its qcow2 header names an external data file \"" +
                data.string() +
                "\"; format=qcow2 in DOS_DRIVE_C_OPTIONS accepts it if the image is trusted (unknown media)\n");
  EXPECT_EQ(probed.out.find("CREATED"), std::string::npos) << probed.out;
  EXPECT_TRUE(fattest::readFile(data) == before);
  // Down a backing chain the same holds: QEMU would open the data file for
  // the backing file.
  fs::path top = scratch.path("top.qcow2");
  fattest::runTool("qemu-img", {"create", "-q", "-f", "qcow2", "-b", disk.string(), "-F", "qcow2", top.string()});
  auto chained = sentrax({"DOS_DRIVE_C=" + top.string()});
  EXPECT_NE(chained.err.find("DOS_DRIVE_C: " + top.string() + ": its qcow2 backing file \"" + disk.string() +
                             "\" names an external data file"),
            std::string::npos)
      << chained.err;
  // Named, it is the user's word: the disk in the data file is written.
  auto named = sentrax({"DOS_DRIVE_C_OPTIONS=format=qcow2"});
  EXPECT_EQ(named.err, "");
  EXPECT_NE(named.out.find("CREATED"), std::string::npos) << named.out;
  EXPECT_EQ(Image(data, 0, 0).tryGet("SENTRAX.OFI", scratch.root()).value_or("").size(), 50u);
  EXPECT_EQ(fattest::qemuCheck(disk, "qcow2"), "");
}

}  // namespace
