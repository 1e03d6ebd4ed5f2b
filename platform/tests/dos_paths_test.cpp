// Paths: drives, the current directory, case, long names and confinement
// beneath each drive's root.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "dos_fixture.h"

namespace fs = std::filesystem;

using Paths = DosMachine;

namespace {
// Host names are UTF-8 in these tests.
const bool kUtf8 = [] { return setenv("LC_ALL", "C.UTF-8", 1) == 0; }();
}  // namespace

TEST_F(Paths, NamesMatchWithoutCaseAndNewNamesAreUpperCase) {
  c.write("docs/ReadMe.txt", "hello");
  boot();
  EXPECT_EQ(dosRead("c:\\DOCS\\readme.TXT"), "hello");
  EXPECT_EQ(dosRead("DOCS/README.TXT"), "hello");
  dosWrite("c:\\docs\\newfile.txt", "x");
  EXPECT_TRUE(c.exists("docs/NEWFILE.TXT"));
  EXPECT_EQ(dos::makeDirectory("c:\\sub"), 0);
  EXPECT_TRUE(fs::is_directory(c.path("SUB")));
  // Creating over an existing name keeps the host's spelling.
  dosWrite("C:\\DOCS\\README.TXT", "new");
  EXPECT_EQ(c.read("docs/ReadMe.txt"), "new");
  EXPECT_FALSE(c.exists("docs/README.TXT"));
}

TEST_F(Paths, LongHostNamesOpenByFullNameAndByAlias) {
  c.write("longfilename.txt", "long");
  c.write("My Letter.doc", "letter");
  boot();
  EXPECT_EQ(dosRead("C:\\longfilename.txt"), "long");
  EXPECT_EQ(dosRead("C:\\LONGFI~1.TXT"), "long");
  EXPECT_EQ(dosRead("C:\\my letter.DOC"), "letter");
  EXPECT_EQ(dosRead("C:\\MYLETT~1.DOC"), "letter");
}

namespace {
// Every entry a search finds, as (short name, long name).
std::vector<std::pair<std::string, std::string>> searchAll(const std::string& pattern, uint8_t mask = 0) {
  std::vector<std::pair<std::string, std::string>> found;
  dos::Search s;
  if (dos::findFirst(pattern, mask, s) != 0) return found;
  do found.emplace_back(s.data.name, s.longName);
  while (dos::findNext(s) == 0);
  return found;
}
}  // namespace

TEST_F(Paths, EveryNameASearchShowsNamesItsOwnFile) {
  // Names that differ only in case (the first in byte order keeps the 8.3
  // form, whether or not the host has it in upper case), long names of
  // one stem past ~9, an 8.3 name that holds one of their aliases. Each
  // file holds its own host name.
  std::vector<std::string> hostNames = {"README.TXT", "ReadMe.txt", "readme.txt",
                                        "Notes.TXT",  "notes.txt",  "LONGFI~3.TEX"};
  for (int i = 1; i <= 12; ++i) hostNames.push_back("Long file name " + std::to_string(i) + ".text");
  for (const auto& name : hostNames) c.write(name, name);
  boot();
  std::sort(hostNames.begin(), hostNames.end());
  auto listed = searchAll("C:\\*.*");
  ASSERT_EQ(listed.size(), hostNames.size());
  for (size_t i = 0; i < listed.size(); ++i) {
    const auto& [shortName, longName] = listed[i];
    // In the listing's order (byte order of the host names), each short
    // name opens the file it stands for, and so does its long name.
    EXPECT_EQ(dosRead("C:\\" + shortName), hostNames[i]) << shortName;
    if (!longName.empty()) {
      EXPECT_EQ(dosRead("C:\\" + longName), hostNames[i]) << longName;
    }
    // A search for the short name alone finds that entry first.
    auto alone = searchAll("C:\\" + shortName);
    ASSERT_FALSE(alone.empty()) << shortName;
    EXPECT_EQ(alone[0], listed[i]);
  }
  using Found = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(searchAll("C:\\readme.txt"),
            (Found{{"README.TXT", ""}, {"README~1.TXT", "ReadMe.txt"}, {"README~2.TXT", "readme.txt"}}));
  EXPECT_EQ(searchAll("C:\\NOTES.TXT"), (Found{{"NOTES.TXT", ""}, {"NOTES~1.TXT", "notes.txt"}}));
  EXPECT_EQ(dosRead("C:\\NOTES.TXT"), "Notes.TXT");
  EXPECT_EQ(dosRead("C:\\notes.TXT"), "Notes.TXT");
  EXPECT_EQ(dosRead("C:\\notes.txt"), "notes.txt");
  EXPECT_EQ(dosRead("C:\\LONGFI~3.TEX"), "LONGFI~3.TEX");
  EXPECT_EQ(dosRead("C:\\LONGF~10.TEX"), "Long file name 6.text");  // 1, 10, 11, 12, 2, ... (~3 is held)
  // A hidden first match leaves the search to the next one its mask lets.
  ASSERT_EQ(dos::setAttributes("C:\\README.TXT", dos::kAttrHidden), 0);
  EXPECT_EQ(searchAll("C:\\README.TXT"), (Found{{"README~1.TXT", "ReadMe.txt"}, {"README~2.TXT", "readme.txt"}}));
  EXPECT_EQ(searchAll("C:\\README.TXT", dos::kAttrHidden).size(), 3u);
}

TEST_F(Paths, ASearchShowsLinksAndOtherEntriesAsBefore) {
  dostest::TempDrive outside;
  outside.write("SECRET.TXT", "s");
  c.write("inner", "inside");
  fs::create_symlink(outside.path("SECRET.TXT"), c.path("OUT.TXT"));
  fs::create_symlink("inner", c.path("IN.LNK"));
  ASSERT_EQ(mkfifo(c.path("PIPE").c_str(), 0644), 0);
  c.mkdir("SUB");
  c.setAttribute("SUB", dos::kAttrDirectory | dos::kAttrHidden);
  boot();
  // A link that leads out is no entry, even when a search names it alone.
  EXPECT_EQ(searchAll("C:\\OUT.TXT").size(), 0u);
  dos::Search s;
  ASSERT_EQ(dos::findFirst("C:\\IN.LNK", 0, s), 0);
  EXPECT_EQ(uint32_t{s.data.size}, 6u);  // what the link leads to
  ASSERT_EQ(dos::findFirst("C:\\PIPE", 0, s), 0);
  EXPECT_EQ(s.data.attribute, dos::kAttrArchive);
  EXPECT_EQ(dos::findFirst("C:\\SUB", dos::kAttrDirectory, s), dos::kFileNotFound);
  ASSERT_EQ(dos::findFirst("C:\\SUB", dos::kAttrDirectory | dos::kAttrHidden, s), 0);
  EXPECT_EQ(s.data.attribute, dos::kAttrDirectory | dos::kAttrHidden);
  using Found = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(searchAll("C:\\*.*", 0x16), (Found{{"IN.LNK", ""}, {"PIPE", ""}, {"SUB", ""}, {"INNER", ""}}));
}

TEST_F(Paths, ADirectoryReadOnceStillShowsAnotherProcesssChange) {
  c.write("dir/long name b.txt", "b");
  c.write("dir/other long name.txt", "o");
  c.write("dir/lower.txt", "l");
  boot();
  // Names read from a directory are kept only once its last change is
  // well in the past (its file times may not show a second change within
  // the same tick yet).
  usleep(2'100'000);
  using Found = std::vector<std::pair<std::string, std::string>>;
  // A name the host has in lower case only, and one it has in no case,
  // before anything needed the whole names; then more such names than are
  // answered without them.
  EXPECT_EQ(dosRead("C:\\DIR\\LOWER.TXT"), "l");
  EXPECT_EQ(searchAll("C:\\DIR\\LOWER.TXT"), (Found{{"LOWER.TXT", ""}}));
  dos::Search none;
  EXPECT_EQ(dos::findFirst("C:\\DIR\\NOSUCH.TXT", 0, none), dos::kFileNotFound);
  EXPECT_EQ(dos::open("C:\\DIR\\NOSUCH.TXT", 0).error, dos::kFileNotFound);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(dos::open("C:\\DIR\\MISSING" + std::to_string(i) + ".TXT", 0).error, dos::kFileNotFound);
  }
  EXPECT_EQ(dosRead("C:\\DIR\\lower.TXT"), "l");
  EXPECT_EQ(dos::findFirst("C:\\DIR\\NOSUCH.TXT", 0, none), dos::kFileNotFound);
  EXPECT_EQ(dosRead("C:\\DIR\\LONGNA~1.TXT"), "b");
  EXPECT_EQ(dosRead("C:\\DIR\\OTHERL~1.TXT"), "o");
  // Another process adds a name that comes first: the aliases move.
  c.write("dir/long name a.txt", "a");
  EXPECT_EQ(dosRead("C:\\DIR\\LONGNA~1.TXT"), "a");
  EXPECT_EQ(dosRead("C:\\DIR\\LONGNA~2.TXT"), "b");
  EXPECT_EQ(searchAll("C:\\DIR\\LONG*.*").size(), 2u);
  // And the drive's own changes.
  ASSERT_EQ(dos::rename("C:\\DIR\\LONGNA~1.TXT", "C:\\DIR\\zz long name.txt"), 0);
  EXPECT_EQ(dosRead("C:\\DIR\\LONGNA~1.TXT"), "b");
  ASSERT_EQ(dos::remove("C:\\DIR\\LONGNA~1.TXT"), 0);
  EXPECT_EQ(dos::open("C:\\DIR\\LONGNA~1.TXT", 0).error, dos::kFileNotFound);
  EXPECT_EQ(dosRead("C:\\DIR\\ZZLONG~1.TXT"), "a");
  // Another process adds a case form that comes first in byte order: it is
  // the name now, and the lower-case file has an alias.
  c.write("dir/Lower.txt", "L");
  EXPECT_EQ(dosRead("C:\\DIR\\LOWER.TXT"), "L");
  EXPECT_EQ(searchAll("C:\\DIR\\LOWER.TXT"), (Found{{"LOWER.TXT", ""}, {"LOWER~1.TXT", "lower.txt"}}));
  EXPECT_EQ(dosRead("C:\\DIR\\LOWER~1.TXT"), "l");
}

TEST_F(Paths, CurrentDriveAndDirectoryComeFromTheWorkingDirectory) {
  c.mkdir("dos/util");
  c.write("dos/util/F.TXT", "f");
  fs::create_symlink("dos/util", c.path("link"));
  // Reached through a link, the working directory still lies on C:.
  boot({}, c.path("link"));
  EXPECT_EQ(dos::currentDrive(), 2);
  EXPECT_EQ(dos::currentDirectory(0).value, "DOS\\UTIL");
  EXPECT_EQ(dosRead("F.TXT"), "f");
  EXPECT_EQ(dosRead("..\\UTIL\\F.TXT"), "f");
  EXPECT_EQ(dos::currentDirectory(26).value, "");

  // A drive whose root lies deeper wins.
  boot({"DOS_DRIVE_D=" + c.path("dos").string()}, c.path("dos/util"));
  EXPECT_EQ(dos::currentDrive(), 3);
  EXPECT_EQ(dos::currentDirectory(0).value, "UTIL");
  EXPECT_EQ(dos::currentDirectory(3).value, "");

  // Outside every mapped drive: Z: and the host path.
  dostest::TempDrive elsewhere;
  boot({}, elsewhere.root());
  EXPECT_EQ(dos::currentDrive(), 25);
  std::string expected;
  for (const auto& part : fs::canonical(elsewhere.root()).relative_path()) {
    if (!expected.empty()) expected += '\\';
    std::string name = part.string();
    for (char& ch : name) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    expected += name.size() > 8 ? part.string() : name;
  }
  EXPECT_EQ(dos::currentDirectory(0).value, expected);
}

TEST_F(Paths, ARemovedWorkingDirectoryNamesNothing) {
  c.mkdir("OLD/GONE");
  boot({}, c.path("OLD/GONE"));
  fs::remove(c.path("OLD/GONE"));
  char name[] = "test";
  char* argv[] = {name, nullptr};
  dos::start(1, argv);
  dos::setCriticalPolicy(dos::CriticalPolicy::FailCall);
  // Still on drive C:, whose current directory now leads nowhere: not to
  // the drive's root, not to the host's.
  EXPECT_EQ(dos::currentDrive(), 2);
  dos::Search s;
  EXPECT_EQ(dos::create("X.TXT", 0).error, dos::kPathNotFound);
  EXPECT_EQ(dos::create("C:X.TXT", 0).error, dos::kPathNotFound);
  EXPECT_EQ(dos::open("..\\X.TXT", dos::kAccessRead).error, dos::kPathNotFound);
  EXPECT_EQ(dos::makeDirectory("NEW"), dos::kPathNotFound);
  EXPECT_EQ(dos::findFirst("*.*", dos::kAttrDirectory, s), dos::kPathNotFound);
  EXPECT_EQ(dos::getAttributes(".").error, dos::kPathNotFound);
  EXPECT_EQ(dos::changeDirectory(".."), dos::kPathNotFound);
  EXPECT_EQ(dos::trueName("X.TXT").error, dos::kPathNotFound);
  // A name from a root still names what it says.
  dosWrite("\\ROOT.TXT", "r");
  std::vector<std::string> made;
  for (const auto& e : fs::recursive_directory_iterator(c.root()))
    made.push_back(fs::relative(e.path(), c.root()).string());
  std::sort(made.begin(), made.end());
  EXPECT_EQ(made, (std::vector<std::string>{"OLD", "ROOT.TXT"}));
  // A change of directory gives a current directory again.
  EXPECT_EQ(dos::changeDirectory("\\OLD"), 0);
  dosWrite("HERE.TXT", "h");
  EXPECT_TRUE(c.exists("OLD/HERE.TXT"));
}

TEST_F(Paths, DevicesAreInEveryDirectoryAndNeverFiles) {
  c.mkdir("SUB");
  // Host entries of devices' names, as a Linux drive may hold them.
  c.write("nul", "host nul");
  c.write("con.txt", "host con");
  c.mkdir("aux");
  c.write("SUB/PRN.LST", "host prn");
  boot();
  for (const char* name : {"NUL", "nul", "nul.txt", "C:\\NUL", "SUB\\NUL.DAT", "\\SUB\\..\\Nul:", "CON.TXT"}) {
    bool console = std::string(name) == "CON.TXT";
    auto h = dos::create(name, 0);
    ASSERT_EQ(h.error, 0) << name;
    // NUL swallows what is written and reads empty; CON writes to standard
    // output, which is no file either.
    if (!console) {
      EXPECT_EQ(dos::write(h.value, "12345", 5).value, 5u) << name;
      char buffer[8];
      EXPECT_EQ(dos::read(h.value, buffer, sizeof buffer).value, 0u) << name;
    }
    EXPECT_EQ(dos::seek(h.value, 0, dos::SeekFrom::End).value, 0) << name;
    EXPECT_EQ(dos::close(h.value), 0) << name;
  }
  EXPECT_EQ(dos::open("C:\\NODIR\\NUL", dos::kAccessRead).error, dos::kPathNotFound);
  EXPECT_EQ(dos::create("con.txt\\NUL", 0).error, dos::kPathNotFound);  // a file is no directory
  // The others have nothing attached: a write is the critical error "not ready".
  for (const char* name : {"PRN", "LPT1", "lpt3.txt", "AUX", "COM1", "com4", "SUB\\PRN.LST"}) {
    auto h = dos::open(name, dos::kAccessWrite);
    ASSERT_EQ(h.error, 0) << name;
    EXPECT_EQ(dos::write(h.value, "x", 1).error, 150 + dos::kCritNotReady) << name;
    dos::close(h.value);
  }
  // No device is a file to change, and none is found by a search.
  EXPECT_EQ(dos::remove("NUL"), dos::kAccessDenied);
  EXPECT_EQ(dos::rename("SUB", "CON"), dos::kAccessDenied);
  EXPECT_EQ(dos::makeDirectory("COM2"), dos::kAccessDenied);
  EXPECT_EQ(dos::setAttributes("AUX", 0), dos::kAccessDenied);
  EXPECT_EQ(dos::getAttributes("NUL").error, dos::kFileNotFound);
  EXPECT_EQ(dos::changeDirectory("AUX"), dos::kPathNotFound);
  EXPECT_EQ(dos::execute("C:\\NUL", "", {}), dos::kFileNotFound);
  dos::Search s;
  EXPECT_EQ(dos::findFirst("NUL", 0, s), dos::kFileNotFound);
  EXPECT_EQ(dos::findFirst("SUB\\PRN.LST", 0, s), dos::kFileNotFound);
  std::vector<std::string> listed;
  ASSERT_EQ(dos::findFirst("*.*", dos::kAttrDirectory, s), 0);
  do listed.push_back(s.data.name);
  while (dos::findNext(s) == 0);
  EXPECT_EQ(listed, std::vector<std::string>{"SUB"});
  EXPECT_EQ(dos::findFirst("SUB\\*.*", 0, s), dos::kNoMoreFiles);
  // Nothing on the drive was made or changed.
  EXPECT_EQ(c.read("nul"), "host nul");
  EXPECT_EQ(c.read("con.txt"), "host con");
  EXPECT_EQ(c.read("SUB/PRN.LST"), "host prn");
  std::vector<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(c.root()))
    left.push_back(fs::relative(e.path(), c.root()).string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"SUB", "SUB/PRN.LST", "aux", "con.txt", "nul"}));
  EXPECT_EQ(dos::deviceName("C:\\SUB\\lpt1.txt"), std::optional<std::string>("LPT1"));
  EXPECT_EQ(dos::deviceName("C:CON:"), std::optional<std::string>("CON"));
  EXPECT_EQ(dos::deviceName("NULL"), std::nullopt);
  EXPECT_EQ(dos::deviceName("COM5"), std::nullopt);
}

TEST_F(Paths, ChangeDirectoryMovesTheDriveAndTheProcess) {
  c.mkdir("sub/deeper");
  c.write("sub/deeper/F", "f");
  boot();
  EXPECT_EQ(dos::changeDirectory("\\SUB\\DEEPER"), 0);
  EXPECT_EQ(dos::currentDirectory(3).value, "SUB\\DEEPER");
  EXPECT_EQ(fs::current_path(), fs::canonical(c.path("sub/deeper")));
  EXPECT_EQ(dosRead("F"), "f");
  EXPECT_EQ(dos::changeDirectory(".."), 0);
  EXPECT_EQ(dos::currentDirectory(0).value, "SUB");
  EXPECT_EQ(dos::changeDirectory("NOWHERE"), dos::kPathNotFound);
  EXPECT_EQ(dos::changeDirectory("DEEPER\\F"), dos::kPathNotFound);
  EXPECT_EQ(dos::removeDirectory("C:\\SUB"), dos::kCurrentDirectory);
  EXPECT_EQ(dos::changeDirectory("\\"), 0);
  EXPECT_EQ(dos::currentDirectory(0).value, "");
}

TEST_F(Paths, NoPathLeavesTheDrive) {
  dostest::TempDrive outside;
  outside.write("secret", "s");
  c.mkdir("sub");
  c.write("sub/inner", "i");
  fs::create_symlink(outside.root(), c.path("out"));
  fs::create_symlink(outside.path("secret"), c.path("secret"));
  fs::create_symlink("../../" + outside.root().filename().string() + "/secret", c.path("sub/up"));
  fs::create_symlink("sub", c.path("in"));
  fs::create_symlink(c.path("sub/inner"), c.path("absin"));
  boot();
  EXPECT_EQ(dosRead("C:\\..\\..\\" + outside.root().filename().string() + "\\secret"), std::nullopt);
  EXPECT_EQ(dos::open("C:\\..\\..\\x", 0).error, dos::kFileNotFound);
  EXPECT_EQ(dos::open("C:\\out\\secret", 0).error, dos::kPathNotFound);
  EXPECT_EQ(dos::open("C:\\secret", 0).error, dos::kFileNotFound);
  EXPECT_EQ(dos::open("C:\\sub\\up", 0).error, dos::kFileNotFound);
  EXPECT_EQ(dos::create("C:\\out\\new", 0).error, dos::kPathNotFound);
  EXPECT_FALSE(outside.exists("new"));
  EXPECT_EQ(dos::getAttributes("C:\\secret").error, dos::kFileNotFound);
  // Links that stay inside work, relative or absolute.
  EXPECT_EQ(dosRead("C:\\in\\inner"), "i");
  EXPECT_EQ(dosRead("C:\\absin"), "i");
  // A search shows no link that leads out.
  dos::Search s;
  ASSERT_EQ(dos::findFirst("C:\\*.*", 0x16, s), 0);
  std::vector<std::string> names;
  do names.push_back(s.data.name);
  while (dos::findNext(s) == 0);
  EXPECT_EQ(names, (std::vector<std::string>{"ABSIN", "IN", "SUB"}));
  // A host absolute path is a path on Z:, and only there.
  EXPECT_EQ(dosRead(outside.path("secret").string()), "s");
  EXPECT_EQ(dosRead("Z:" + outside.path("secret").string()), "s");
}

TEST_F(Paths, BadInputGetsAClearError) {
  c.write("F", "f");
  boot();
  struct Case {
    std::string path;
    uint16_t error;
  } cases[] = {
      {"", dos::kPathNotFound},
      {"1:\\F", dos::kPathNotFound},
      {"?:\\F", dos::kPathNotFound},
      {"Q:\\F", dos::kPathNotFound},
      {std::string("C:\\F\0X", 6), dos::kPathNotFound},
      {"C:\\" + std::string(300, 'A'), dos::kPathNotFound},
      {"C:\\" + std::string(5000, 'A'), dos::kPathNotFound},
      {"C:\\F\\G", dos::kPathNotFound},
      {"C:\\NONE\\G", dos::kPathNotFound},
      {"C:\\*.*", dos::kFileNotFound},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(dos::open(k.path, 0).error, k.error) << k.path.size();
    uint16_t created = dos::create(k.path, 0).error;
    EXPECT_NE(created, 0) << k.path.size();
  }
  // A path ends at its NUL, as DOS reads it.
  EXPECT_EQ(dosRead(std::string("C:\\F\0", 5)), "f");
  EXPECT_EQ(dos::create("C:\\A<B", 0).error, dos::kPathNotFound);
  EXPECT_EQ(dos::makeDirectory("C:\\A|B"), dos::kPathNotFound);
  EXPECT_EQ(dos::currentDirectory(17).error, dos::kInvalidDrive);
  EXPECT_EQ(dos::currentDirectory(200).error, dos::kInvalidDrive);
  EXPECT_EQ(dos::getFreeSpace(17).sectorsPerCluster, 0xFFFF);
  EXPECT_EQ(dos::getFreeSpace(99).sectorsPerCluster, 0xFFFF);
  // Only what was asked exists afterwards.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(c.root())) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"F"});
}

TEST_F(Paths, HostNamesCodePage437LacksGetAnAlias) {
  ASSERT_TRUE(kUtf8);
  c.write("\xe6\x97\xa5\xe6\x9c\xac.txt", "nihon");  // two CJK characters
  c.write("caf\xc3\xa9.txt", "cafe");
  c.write("bad\xff.txt", "latin1");  // not UTF-8 at all
  boot();
  dos::Search s;
  ASSERT_EQ(dos::findFirst("C:\\*.*", 0, s), 0);
  std::vector<std::pair<std::string, std::string>> found;
  do found.emplace_back(s.data.name, s.longName);
  while (dos::findNext(s) == 0);
  EXPECT_EQ(found, (std::vector<std::pair<std::string, std::string>>{
                       {"BAD_~1.TXT", "bad?.txt"}, {"CAF\x90.TXT", ""}, {"__~1.TXT", "??.txt"}}));
  EXPECT_EQ(dosRead("C:\\__~1.TXT"), "nihon");
  EXPECT_EQ(dosRead("C:\\BAD_~1.TXT"), "latin1");
  EXPECT_EQ(dosRead("C:\\CAF\x82.TXT"), "cafe");
  EXPECT_EQ(dos::open("C:\\??.txt", 0).error, dos::kFileNotFound);
  // A new name in code page 437 becomes its UTF-8 form on the host.
  dosWrite("C:\\\x9c.TXT", "pound");
  EXPECT_EQ(c.read("\xc2\xa3.TXT"), "pound");
  // Control characters and wildcards make no new names.
  EXPECT_EQ(dos::create("C:\\A\x01B", 0).error, dos::kPathNotFound);
  EXPECT_EQ(dos::create("C:\\A*B", 0).error, dos::kPathNotFound);
  EXPECT_EQ(dos::rename("C:\\CAF\x82.TXT", "C:\\X?Y"), dos::kPathNotFound);
}
