// The programs on disk images, run as a user runs them: images made by
// mkfs.fat and sfdisk, filled by mtools, the programs' writes read back by
// mtools and every image judged by fsck.fat -n.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "fat_images.h"

using fattest::Image;
namespace fs = std::filesystem;

namespace {

// Fixture for tests that run the real programs as separate processes on a FAT image. A test makes
// a volume in scratch, fills it through mtools, calls run() with the image as drive C:, then reads
// the result back through mtools or compares it with the same program's run on a directory drive.
// The programs reach the volume through environment entries alone, so whatever picks the volume or
// the start directory has to go in there.
class ProgramsOnImages : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fattest::haveTools()) GTEST_SKIP() << "dosfstools or mtools not installed";
  }

  // Runs a program with drive C: the image and the start on C:\.
  dostest::RunResult run(const Image& image, const std::string& program, const std::vector<std::string>& args,
                         const std::string& input = "", std::vector<std::string> env = {}) {
    dostest::RunOptions options;
    // The program takes its drive, start directory, command interpreter and console mode from
    // these entries. COMSPEC names our doscmd, so a program that starts an interpreter gets this
    // one.
    options.env = {"DOS_DRIVE_C=" + image.path.string(), "DOS_CURRENT=C:\\", "COMSPEC=" + dostest::binPath("doscmd"),
                   "DOS_CONSOLE=stdio"};
    // image.offset counts bytes, not sectors. A volume at the very start of its image needs no
    // option, so a floppy runs without DOS_DRIVE_C_OPTIONS unless the test gives one.
    if (image.offset != 0) options.env.push_back("DOS_DRIVE_C_OPTIONS=offset=" + std::to_string(image.offset));
    // Applied after the defaults, so that a test can give its own DOS_CURRENT or
    // DOS_DRIVE_C_OPTIONS.
    for (const auto& e : env) dostest::setEnvironmentEntry(options.env, e);
    options.input = input;
    options.workingDirectory = scratch.root();
    return dostest::run(dostest::binPath(program), args, options);
  }

  // The five start-up files with their usual attributes, and a long name
  // that every change must keep.
  void putSystem(const Image& image) {
    const char* names[] = {"IO.SYS", "MSDOS.SYS", "COMMAND.COM", "CONFIG.SYS", "AUTOEXEC.BAT"};
    size_t sizes[] = {22357, 30128, 25307, 120, 300};
    for (int i = 0; i < 5; ++i) {
      // The seed i + 1 gives each file bytes of its own, so a copy can be told by its contents.
      // The stamps lie an hour apart: IO.SYS gets 14:30 UTC, AUTOEXEC.BAT 18:30.
      image.putStamped(names[i], fattest::pattern(sizes[i], i + 1), kStamp + i * 3600, scratch.root());
    }
    image.attrib({"+r", "+h", "+s"}, "IO.SYS");
    image.attrib({"+r", "+h", "+s"}, "MSDOS.SYS");
    image.attrib({"+r"}, "COMMAND.COM");
    image.put("Long name kept by every change.txt", "keep", scratch.root());
  }

  // The same five files on a directory drive, with the same stamps.
  void putSystem(const dostest::TempDrive& drive) {
    // Names, sizes, seeds and stamps must stay equal to those of the image overload: the SENTRAX
    // test compares the file made from this set byte for byte with the one made from the image.
    const char* names[] = {"IO.SYS", "MSDOS.SYS", "COMMAND.COM", "CONFIG.SYS", "AUTOEXEC.BAT"};
    size_t sizes[] = {22357, 30128, 25307, 120, 300};
    for (int i = 0; i < 5; ++i) {
      drive.write(names[i], fattest::pattern(sizes[i], i + 1));
      drive.setMtime(names[i], kStamp + i * 3600);
    }
  }
  static constexpr int64_t kStamp = 578932200;  // 1988-05-06 14:30 UTC

  // One volume for each FAT width: the floppy is FAT12, the hard disks are FAT16 and FAT32 and
  // start at different sectors, so code that forgets the volume's offset fails on them. The file
  // names differ because all three images lie in scratch at once.
  std::vector<std::pair<std::string, Image>> volumes() {
    std::vector<std::pair<std::string, Image>> out;
    out.push_back({"1.44M", fattest::floppy(scratch.path("f.img"), 1440)});
    out.push_back({"FAT16 at 63", fattest::hardDisk(scratch.path("h16.img"), 32, 63, "4", 16)});
    out.push_back({"FAT32 at 2048", fattest::hardDisk(scratch.path("h32.img"), 300, 2048, "c", 32)});
    return out;
  }

  // Call it only after putSystem(image), which makes the long name looked for here. An empty
  // string from fsck means that it found nothing to report.
  void expectClean(const Image& image) {
    EXPECT_EQ(image.fsck(scratch.root()), "");
    EXPECT_NE(image.dir("/").find("Long name kept by every change.txt"), std::string::npos);
  }

  dostest::TempDrive scratch;
};

// The lines of doscmd's listing and of mdir's as (name, extension, size or
// <DIR>, long name), and the free bytes.
struct Listed {
  // Each entry reads NAME|EXT|SIZE|MM-DD-YY HH:MM|LONG NAME, for example
  // COMMAND|COM|25307|05-06-88 14:30| with nothing after the last bar when there is no long name.
  // Being a set, it compares two listings without regard to their order.
  std::set<std::string> lines;
  // Digits only, without separators; stays empty when no footer line was found.
  std::string free;
};
Listed fromDoscmd(const std::string& out) {
  Listed l;
  // The date and time columns are required, so the heading and footer lines of the listing never
  // pass for entries. The extension may be empty, as it is for most directories.
  std::regex entry(R"(^(\S+) +(\S*) +(<DIR>|\d+) +(\d+)-(\d+)-(\d+) +(\d+):(\d+)([ap]) ?(.*)$)");
  std::regex footer(R"(File\(s\) +(\d+) bytes free)");
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    // getline cuts at \n only, and the \r left from doscmd's \r\n would get in the way of matching
    // the long name at the end of the line.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::smatch m;
    if (std::regex_match(line, m, entry)) {
      // Turns the 12-hour clock into mdir's 24-hour one: 2:30p gives 2 % 12 + 12 = 14, while
      // 12:05a gives 0 and 12:05p gives 12.
      int hour = std::stoi(m[7]) % 12 + (m[9] == "p" ? 12 : 0);
      char stamp[32];
      std::snprintf(stamp, sizeof stamp, "%02d-%02d-%s %02d:%s", std::stoi(m[4]), std::stoi(m[5]), m[6].str().c_str(),
                    hour, m[8].str().c_str());
      l.lines.insert(m[1].str() + "|" + m[2].str() + "|" + m[3].str() + "|" + stamp + "|" + m[10].str());
    }
    if (std::regex_search(line, m, footer)) l.free = m[1];
  }
  return l;
}
Listed fromMdir(const std::string& out) {
  Listed l;
  // mdir writes the date as year-month-day with a four-digit year. Only the last two digits are
  // captured, and the groups are put in doscmd's order below: 1988-05-06 becomes 05-06-88.
  std::regex entry(R"(^(\S+) +(\S{0,3}) +(<DIR>|\d+) +\d\d(\d\d)-(\d\d)-(\d\d) +(\d+):(\d\d) +(.*)$)");
  std::regex footer(R"(^ +([\d ]+) bytes free)");
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    std::string tidy = line;
    if (std::regex_match(tidy, m, entry)) {
      // The long name runs to the end of the line and may carry padding, which is trimmed so that
      // it equals doscmd's.
      std::string name = m[1], ext = m[2], size = m[3], longName = m[9];
      while (!longName.empty() && longName.back() == ' ') longName.pop_back();
      char stamp[32];
      std::snprintf(stamp, sizeof stamp, "%s-%s-%s %02d:%s", m[5].str().c_str(), m[6].str().c_str(), m[4].str().c_str(),
                    std::stoi(m[7]), m[8].str().c_str());
      l.lines.insert(name + "|" + ext + "|" + size + "|" + stamp + "|" + longName);
    }
    if (std::regex_search(line, m, footer)) {
      // mdir groups the digits with spaces, so 1 213 952 has to become 1213952 before it can equal
      // doscmd's figure.
      for (char c : m[1].str()) {
        if (c != ' ') l.free += c;
      }
    }
  }
  return l;
}

TEST_F(ProgramsOnImages, DoscmdListsWhatMdirLists) {
  struct Volume {
    std::string what;
    Image image;
    std::vector<std::string> env;
  };
  std::vector<Volume> cases;
  cases.push_back({"1.44M", fattest::floppy(scratch.path("f.img"), 1440), {}});
  cases.push_back({"360K", fattest::floppy(scratch.path("s.img"), 360), {}});
  cases.push_back({"FAT16 at 63", fattest::hardDisk(scratch.path("h.img"), 32, 63, "4", 16), {}});
  {
    // A logical drive in an extended partition, chosen by partition=5.
    fs::path path = scratch.path("logical.img");
    // The empty file is stretched to 40 MiB, or 81920 sectors; the logical drive ends at sector
    // 14336 + 40000 = 54336 and fits. sfdisk numbers logical drives from 5, whatever the count of
    // primary partitions.
    fattest::writeFile(path, "");
    fs::resize_file(path, 40 << 20);
    fattest::runTool(
        "sfdisk", {"-q", path.string()},
        "label: dos\nstart=2048, size=8192, type=83\nstart=12288, type=5\nstart=14336, size=40000, type=6\n");
    // The units differ: --offset and -h count sectors, the last argument counts blocks of 1024
    // bytes. 20000 blocks are the 40000 sectors given to sfdisk.
    fattest::runTool("mkfs.fat", {"-F", "16", "--offset=14336", "-h", "14336", path.string(), "20000"});
    cases.push_back({"logical", Image{path, 14336 * 512, 20000 * 1024}, {"DOS_DRIVE_C_OPTIONS=partition=5"}});
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Image& image = c.image;
    image.label("SYSTEM");
    image.mkdir("DOS");
    image.putStamped("COMMAND.COM", fattest::pattern(25307), 578932200, scratch.root());  // 5-06-88 2:30p
    image.putStamped("MORNING.TXT", "m", 946717200, scratch.root());                      // 1-01-00 9:00a
    image.put("HIDDEN.SYS", "h", scratch.root());
    image.attrib({"+h"}, "HIDDEN.SYS");
    image.put("SYSTEM.SYS", "s", scratch.root());
    image.attrib({"+s"}, "SYSTEM.SYS");
    // Long names of 13, 26 and 27 characters, with an accented letter.
    image.put("Thirteen.char", "13", scratch.root());
    // A long-name entry on the disk holds 13 characters, so 13 and 26 fill one and two entries
    // exactly and 27 spills into a third.
    image.put("Twenty-six characters é.tx", "26", scratch.root());
    image.put("Twenty-seven characters é.t", "27", scratch.root());
    image.put("DOS/FORMAT.COM", fattest::pattern(12000), scratch.root());

    // mtools goes on using image with its real offset. The program gets this copy, whose offset is
    // cleared for the logical drive so that run() adds no offset= and the partition number alone
    // must lead to the volume.
    Image shown = image;
    std::vector<std::string> env = c.env;
    env.push_back("LC_ALL=C.UTF-8");
    if (!c.env.empty()) shown.offset = 0;  // partition=5 finds it
    auto root = run(shown, "doscmd", {"/C", "DIR"}, "", env);
    EXPECT_EQ(root.exitCode, 0) << root.err;
    EXPECT_NE(root.out.find(" Volume in drive C is SYSTEM\r\n"), std::string::npos) << root.out;
    Listed ours = fromDoscmd(root.out), theirs = fromMdir(image.dir("/", false));
    EXPECT_EQ(ours.lines, theirs.lines) << root.out << image.dir("/", false);
    EXPECT_EQ(ours.free, theirs.free);
    // Eight entries were made in the root. HIDDEN.SYS and SYSTEM.SYS are left out of both
    // listings, which leaves DOS, COMMAND.COM, MORNING.TXT and the three long names.
    EXPECT_EQ(ours.lines.size(), 6u);
    // The parsed sets lose the column widths and the a/p clock, so one line is checked as printed.
    EXPECT_NE(root.out.find("COMMAND  COM    25307   5-06-88   2:30p"), std::string::npos) << root.out;
    auto sub = run(shown, "doscmd", {"/C", "DIR", "DOS"}, "", env);
    Listed subOurs = fromDoscmd(sub.out), subTheirs = fromMdir(image.dir("/DOS", false));
    EXPECT_EQ(subOurs.lines, subTheirs.lines) << sub.out << image.dir("/DOS", false);
    EXPECT_EQ(image.fsck(scratch.root()), "");
  }
}

TEST_F(ProgramsOnImages, BombscanReadsAFileInAnImageAsOnADirectory) {
  auto image = fattest::floppy(scratch.path("f.img"), 720);
  // Text and a disk write below the file system (INT 13h, function 3).
  std::string program =
      "This program formats your disk. " + fattest::pattern(3000, 4) + "\xB4\x03\xCD\x13" + "Have a nice day.";
  // Fragmented: written after a file that is then deleted.
  image.put("GAP.BIN", fattest::pattern(2048, 2), scratch.root());
  // KEEP.BIN closes off the hole that GAP.BIN leaves. The hole has 2048 bytes and the program
  // 3052, so a file begun there has to go on behind KEEP.BIN.
  image.put("KEEP.BIN", "x", scratch.root());
  image.remove("GAP.BIN");
  image.put("PROG.COM", program, scratch.root());
  dostest::TempDrive directory;
  directory.write("PROG.COM", program);
  auto onImage = run(image, "bombscan", {"PROG.COM"});
  dostest::RunOptions options;
  // Mapped as C: like the image, so that a drive letter in the output cannot make the two runs
  // differ.
  options.env = {directory.mapping('C'), "DOS_CONSOLE=stdio"};
  options.workingDirectory = directory.root();
  auto onDirectory = dostest::run(dostest::binPath("bombscan"), {"PROG.COM"}, options);
  EXPECT_EQ(onImage.exitCode, onDirectory.exitCode);
  EXPECT_EQ(onImage.out, onDirectory.out);
  EXPECT_NE(onImage.out.find("formats your disk"), std::string::npos);
}

TEST_F(ProgramsOnImages, AccentedNamesAndDevicesAsOnADirectory) {
  // The DOS rules above the drives hold on an image too: names found and
  // made through the upper-case table of code page 437, in a UTF-8 and in
  // the C locale, with mtools as the judge; NUL never made.
  auto image = fattest::floppy(scratch.path("f.img"), 1440);
  // Stored with a small ä and asked for below with a capital one. The 16 bytes and the 5 of BODY!
  // make the 21 that bombscan must report.
  image.put("\xc3\xa4.exe", std::string(16, '\x01') + "BODY!", scratch.root());
  for (const char* locale : {"LC_ALL=C.UTF-8", "LC_ALL=C"}) {
    auto scanned = run(image, "bombscan", {"\xc3\x84.EXE"}, "", {locale});
    EXPECT_NE(scanned.out.find("21 Bytes in file were read."), std::string::npos) << locale << scanned.out;
    EXPECT_EQ(run(image, "doscmd", {"/C", "DIR", ">", "caf\xc3\xa9.lst"}, "", {locale}).exitCode, 0) << locale;
    bool made = false;
    for (const auto& line : fromMdir(image.dir("/")).lines) made = made || line.starts_with("CAF\xc3\x89|LST|");
    EXPECT_TRUE(made) << locale << image.dir("/");
    // Removed so that the second locale has to make the name itself and cannot pass on the file of
    // the first.
    image.remove("CAF\xc3\x89.LST");
  }
  // The whole listing is kept, so a file made under any name would show, not only one called NUL.
  std::string before = image.dir("/");
  EXPECT_EQ(run(image, "doscmd", {"/C", "DIR", ">", "NUL"}).exitCode, 0);
  EXPECT_EQ(run(image, "bombscan", {"NUL"}).exitCode, 0);
  EXPECT_EQ(image.dir("/"), before);
  EXPECT_EQ(image.fsck(scratch.root()), "");
}

TEST_F(ProgramsOnImages, SentraxCreatesUpdatesAndResetsOnTheImage) {
  for (auto& [what, image] : volumes()) {
    SCOPED_TRACE(what);
    putSystem(image);
    auto created = run(image, "sentrax", {"c"});
    EXPECT_EQ(created.exitCode, 0) << created.out << created.err;
    EXPECT_NE(created.out.find("data  file  CREATED"), std::string::npos);
    std::string first = image.get("SENTRAX.OFI", scratch.root());
    EXPECT_EQ(first.size(), 50u);
    expectClean(image);
    // The fingerprints are those of the same files on a directory drive:
    // the sizes, stamps and checksums the volume holds.
    {
      dostest::TempDrive directory;
      // No attributes are set and no long name is made here, so the equality also expects that
      // neither finds its way into SENTRAX.OFI.
      putSystem(directory);
      dostest::RunOptions options;
      options.env = {directory.mapping('C'), "DOS_CONSOLE=stdio"};
      options.workingDirectory = directory.root();
      dostest::run(dostest::binPath("sentrax"), {"c"}, options);
      EXPECT_TRUE(directory.read("SENTRAX.OFI") == first);
    }

    auto unchanged = run(image, "sentrax", {"c"});
    EXPECT_NE(unchanged.out.find("unchanged since the last time"), std::string::npos) << unchanged.out;

    image.put("AUTOEXEC.BAT", "ECHO changed\r\n", scratch.root());
    // The y on standard input answers the question about the changed file. The record is then
    // replaced, not lengthened: it stays at 50 bytes with other contents.
    auto updated = run(image, "sentrax", {"c"}, "y");
    EXPECT_NE(updated.out.find("AUTOEXEC.BAT"), std::string::npos) << updated.out;
    EXPECT_NE(updated.out.find("UPDATED"), std::string::npos) << updated.out;
    std::string second = image.get("SENTRAX.OFI", scratch.root());
    EXPECT_EQ(second.size(), 50u);
    EXPECT_NE(second, first);
    EXPECT_EQ(image.dir("/").find("SENTRAX.$$$"), std::string::npos);
    expectClean(image);

    // The ATTR run sets the five to normal, the next check run puts the
    // system files' attributes back; mattrib reads what was written.
    auto reset = run(image, "sentrax", {"0"}, "c\r");
    EXPECT_EQ(reset.exitCode, 0) << reset.out;
    for (const char* name : {"IO.SYS", "MSDOS.SYS", "COMMAND.COM"}) {
      // Only the part before the colon of the path is searched, since names such as MSDOS.SYS hold
      // an S themselves.
      std::string shown = image.attributes(name);
      EXPECT_EQ(shown.substr(0, shown.find(':')).find_first_of("RHS"), std::string::npos) << shown;
    }
    run(image, "sentrax", {"c"});
    EXPECT_NE(image.attributes("IO.SYS").find("SHR"), std::string::npos) << image.attributes("IO.SYS");
    std::string command = image.attributes("COMMAND.COM");
    // mattrib prints S and H ahead of R, so equal positions mean that neither of them is set on
    // COMMAND.COM.
    EXPECT_EQ(command.substr(0, command.find(':')).find_first_of("RHS"), command.find('R')) << command;
    expectClean(image);
  }
}

TEST_F(ProgramsOnImages, TalvorInstallsAndChecksOnTheImage) {
  for (auto& [what, image] : volumes()) {
    SCOPED_TRACE(what);
    putSystem(image);
    // The second round installs over the first, which must neither upset the check nor damage the
    // volume.
    for (int round = 0; round < 2; ++round) {
      auto install = run(image, "talvor", {"I"});
      EXPECT_EQ(install.exitCode, 0) << install.out << install.err;
      auto check = run(image, "talvor", {"C"});
      EXPECT_EQ(check.exitCode, 0) << check.out;
      size_t problems = 0;
      // Counts the files reported as good. The ++at steps past the start of each hit, without
      // which the same one would be found forever.
      for (size_t at = 0; (at = check.out.find("No problems with", at)) != std::string::npos; ++at) ++problems;
      EXPECT_EQ(problems, 3u) << check.out;
      expectClean(image);
    }
    EXPECT_EQ(image.get("TALVOR", scratch.root()).size(), 172u);
    // Every copy in TALVOR's directories holds the bytes of a system file.
    std::set<std::string> system = {image.get("IO.SYS", scratch.root()), image.get("MSDOS.SYS", scratch.root()),
                                    image.get("COMMAND.COM", scratch.root())};
    // Only a name followed directly by <DIR> matches, so a directory with an extension would be
    // passed over.
    std::regex directory(R"(^(\S+) +<DIR>)");
    std::istringstream root(image.dir("/"));
    int copies = 0;
    for (std::string line; std::getline(root, line);) {
      std::smatch m;
      if (!std::regex_search(line, m, directory) || m[1] == "." || m[1] == "..") continue;
      // The space after the digits matters for a name without extension: the size could otherwise
      // be taken as the extension and the year as the size, but the year is followed by a hyphen.
      // Subdirectories, . and .. among them, have no digits there and drop out.
      std::regex file(R"(^(\S+) +(\S{0,3}) +\d+ )");
      std::istringstream inside(image.dir("/" + m[1].str()));
      for (std::string entry; std::getline(inside, entry);) {
        std::smatch f;
        if (!std::regex_search(entry, f, file)) continue;
        std::string name = f[1].str() + (f[2].str().empty() ? "" : "." + f[2].str());
        EXPECT_EQ(system.count(image.get("/" + m[1].str() + "/" + name, scratch.root())), 1u) << name;
        ++copies;
      }
    }
    EXPECT_EQ(copies, 6) << "three copies in the directory of each install";
    // A changed system file is found.
    image.attrib({"-r"}, "COMMAND.COM");
    // Same length as before but seed 99 in place of 3, so the size cannot give the change away.
    image.put("COMMAND.COM", fattest::pattern(25307, 99), scratch.root());
    auto check = run(image, "talvor", {"C"});
    EXPECT_NE(check.out.find("Problem with COMMAND.COM"), std::string::npos) << check.out;
  }
}

TEST_F(ProgramsOnImages, FverifyAndItsInterpreterWorkOnOneImage) {
  for (auto& [what, image] : volumes()) {
    SCOPED_TRACE(what);
    putSystem(image);
    auto shown = run(image, "fverify", {"COMMAND.COM", "/i"});
    EXPECT_NE(shown.out.find("COMMAND.COM  length: 25307"), std::string::npos) << shown.out << shown.err;
    // fverify and the interpreter it starts have the image open in the same run; neither may take
    // the other for a foreign program and write-protect the drive.
    EXPECT_EQ(shown.err.find("in use"), std::string::npos) << shown.err;
    std::smatch date;
    // Asserted because date[1] is an argument below. The match points into shown.out, which must
    // therefore stay alive and unchanged until the last use of date.
    ASSERT_TRUE(std::regex_search(shown.out, date, std::regex(R"(date: (\S+))")));
    auto verified = run(image, "fverify", {"COMMAND.COM", "25307", date[1]});
    EXPECT_NE(verified.out.find("File verified!"), std::string::npos) << verified.out;
    // The date is right and the length is one too many, so the length alone has to bring the
    // verdict.
    auto corrupted = run(image, "fverify", {"COMMAND.COM", "25308", date[1]});
    EXPECT_NE(corrupted.out.find("CORRUPTED"), std::string::npos) << corrupted.out;
    EXPECT_EQ(image.dir("/").find("DIR~"), std::string::npos) << image.dir("/");
    expectClean(image);
  }
}

TEST_F(ProgramsOnImages, WrongMappingsAreWarnedAbout) {
  fattest::writeFile(scratch.path("junk.img"), fattest::pattern(50000));
  Image junk{scratch.path("junk.img"), 0, 0};
  auto scan = run(junk, "bombscan", {"C:\\X.COM"});
  EXPECT_NE(scan.err.find("DOS_DRIVE_C: "), std::string::npos) << scan.err;
  EXPECT_NE(scan.err.find("no FAT volume"), std::string::npos) << scan.err;
  // DOS_CURRENT=C:\ names the mapped drive, which is current even so.
  EXPECT_EQ(std::count(scan.err.begin(), scan.err.end(), '\n'), 1) << scan.err;
  auto image = fattest::floppy(scratch.path("f.img"), 720);
  image.put("F.TXT", "f", scratch.root());
  auto elsewhere = run(image, "doscmd", {"/C", "DIR"}, "", {"DOS_CURRENT=C:\\NOWHERE"});
  EXPECT_NE(elsewhere.err.find("DOS_CURRENT: C:\\NOWHERE"), std::string::npos) << elsewhere.err;
  // An unknown option is warned about but does not cost the drive: the listing must still show
  // F.TXT.
  auto inDir = run(image, "doscmd", {"/C", "DIR", "C:\\"}, "", {"DOS_DRIVE_C_OPTIONS=bogus"});
  EXPECT_NE(inDir.err.find("unknown option 'bogus'"), std::string::npos) << inDir.err;
  EXPECT_NE(inDir.out.find("F        TXT"), std::string::npos) << inDir.out;
}

}  // namespace
