// Files and attributes: handles, reading and writing, dates, the
// attribute byte in user.DOSATTRIB and DOS's read-only rules (even as root).
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <set>

#include "dos/internal.h"
#include "dos_fixture.h"

namespace fs = std::filesystem;

using Files = DosMachine;

namespace {
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  stat(p.c_str(), &st);
  return st.st_mode & 07777;
}
}  // namespace

TEST_F(Files, ReadWriteSeekAndTruncate) {
  boot();
  auto h = dos::create("C:\\DATA.BIN", 0);
  ASSERT_EQ(h.error, 0);
  EXPECT_GE(h.value, 5);
  EXPECT_EQ(dos::write(h.value, "hello world", 11).value, 11u);
  EXPECT_EQ(dos::seek(h.value, 0, dos::SeekFrom::End).value, 11);
  EXPECT_EQ(dos::seek(h.value, 5, dos::SeekFrom::Start).value, 5);
  char buffer[16] = {};
  auto r = dos::read(h.value, buffer, sizeof buffer);
  EXPECT_EQ(r.error, 0);
  EXPECT_EQ(std::string(buffer, r.value), " world");
  EXPECT_EQ(dos::read(h.value, buffer, sizeof buffer).value, 0u);
  // A write of no bytes cuts the file where the position stands.
  dos::seek(h.value, 5, dos::SeekFrom::Start);
  EXPECT_EQ(dos::write(h.value, "", 0).value, 0u);
  EXPECT_EQ(dos::close(h.value), 0);
  EXPECT_EQ(c.read("DATA.BIN"), "hello");
  EXPECT_EQ(dos::close(h.value), dos::kInvalidHandle);
  EXPECT_EQ(dos::read(h.value, buffer, 1).error, dos::kInvalidHandle);
  EXPECT_EQ(dos::read(77, buffer, 1).error, dos::kInvalidHandle);

  // Create cuts an existing file; the access mode of open is kept.
  dosWrite("C:\\DATA.BIN", "");
  EXPECT_EQ(c.read("DATA.BIN"), "");
  auto ro = dos::open("C:\\DATA.BIN", dos::kAccessRead);
  EXPECT_EQ(dos::write(ro.value, "x", 1).error, dos::kAccessDenied);
  dos::close(ro.value);
  auto wo = dos::open("C:\\DATA.BIN", dos::kAccessWrite);
  EXPECT_EQ(dos::read(wo.value, buffer, 1).error, dos::kAccessDenied);
  dos::close(wo.value);
  EXPECT_EQ(dos::open("C:\\DATA.BIN", 3).error, dos::kInvalidAccess);
}

// A create never writes through a host link at its name: a symbolic link
// or a second name of a file gives way to a file of its own; a link to a
// directory is refused as the directory itself would be.
TEST_F(Files, CreateReplacesAHostLinkAtItsName) {
  c.write("USER.TXT", "the user's");
  c.mkdir("SUB");
  fs::create_symlink("USER.TXT", c.path("SOFT.TMP"));
  fs::create_hard_link(c.path("USER.TXT"), c.path("HARD.TMP"));
  fs::create_symlink("MISSING", c.path("DANGLE.TMP"));
  fs::create_symlink("SUB", c.path("DIR.TMP"));
  boot();
  for (const char* name : {"SOFT.TMP", "HARD.TMP", "DANGLE.TMP"}) {
    dosWrite(std::string("C:\\") + name, "new");
    EXPECT_FALSE(fs::is_symlink(c.path(name))) << name;
    EXPECT_EQ(c.read(name), "new") << name;
  }
  EXPECT_EQ(c.read("USER.TXT"), "the user's");
  EXPECT_FALSE(c.exists("MISSING"));
  EXPECT_EQ(fs::hard_link_count(c.path("USER.TXT")), 1u);
  EXPECT_EQ(dos::create("C:\\DIR.TMP", 0).error, dos::kAccessDenied);
  EXPECT_TRUE(fs::is_symlink(c.path("DIR.TMP")));
}

TEST_F(Files, OpeningAskedThingsThatAreNotFiles) {
  c.mkdir("DIR");
  boot();
  EXPECT_EQ(dos::open("C:\\MISSING", 0).error, dos::kFileNotFound);
  EXPECT_EQ(dos::open("C:\\NODIR\\MISSING", 0).error, dos::kPathNotFound);
  EXPECT_EQ(dos::open("C:\\DIR", 0).error, dos::kAccessDenied);
  EXPECT_EQ(dos::create("C:\\DIR", 0).error, dos::kAccessDenied);
  EXPECT_EQ(dos::remove("C:\\DIR"), dos::kAccessDenied);
  EXPECT_EQ(dos::remove("C:\\MISSING"), dos::kFileNotFound);
  EXPECT_EQ(dos::makeDirectory("C:\\DIR"), dos::kAccessDenied);
  EXPECT_EQ(dos::makeDirectory("C:\\NODIR\\NEW"), dos::kPathNotFound);
  EXPECT_EQ(dos::removeDirectory("C:\\MISSING"), dos::kPathNotFound);
}

TEST_F(Files, TwentyHandlesAProcess) {
  c.write("F", "f");
  boot();
  std::vector<dos::Handle> handles;
  for (int i = 5; i < 20; ++i) {
    auto h = dos::open("C:\\F", 0);
    ASSERT_EQ(h.error, 0);
    handles.push_back(h.value);
  }
  EXPECT_EQ(handles.front(), 5);
  EXPECT_EQ(handles.back(), 19);
  EXPECT_EQ(dos::open("C:\\F", 0).error, dos::kTooManyOpenFiles);
  // A create without a free handle leaves the file as it was.
  EXPECT_EQ(dos::create("C:\\F", 0).error, dos::kTooManyOpenFiles);
  EXPECT_EQ(c.read("F"), "f");
  dos::close(9);
  EXPECT_EQ(dos::open("C:\\F", 0).value, 9);
  for (auto h : handles) dos::close(h);
}

TEST_F(Files, DateAndTimeOfTheHostModificationTime) {
  c.write("F", "f");
  // 1988-05-06 14:30:10 UTC
  c.setMtime("F", 578932210);
  boot({"TZ=UTC"});
  tzset();
  auto h = dos::open("C:\\F", 0);
  auto stamp = dos::getFileDateTime(h.value);
  EXPECT_EQ(stamp.value.date, (8 << 9) | (5 << 5) | 6);
  EXPECT_EQ(stamp.value.time, (14 << 11) | (30 << 5) | 5);
  dos::close(h.value);

  h = dos::open("C:\\F", 2);
  dos::FileDateTime later{static_cast<uint16_t>((23 << 11) | (59 << 5) | 29),
                          static_cast<uint16_t>((20 << 9) | (12 << 5) | 31)};
  EXPECT_EQ(dos::setFileDateTime(h.value, later), 0);
  EXPECT_EQ(dos::getFileDateTime(h.value).value.date, later.date);
  EXPECT_EQ(dos::getFileDateTime(h.value).value.time, later.time);
  dos::close(h.value);
}

TEST_F(Files, AttributesRoundTripThroughUserDosattrib) {
  c.write("F", "f");
  c.mkdir("D");
  boot();
  EXPECT_EQ(dos::getAttributes("C:\\F").value, dos::kAttrArchive);
  EXPECT_EQ(dos::getAttributes("C:\\D").value, dos::kAttrDirectory);
  EXPECT_EQ(dos::getAttributes("C:\\").value, dos::kAttrDirectory);
  EXPECT_EQ(dos::getAttributes("C:\\NONE").error, dos::kFileNotFound);

  EXPECT_EQ(dos::setAttributes("C:\\F", 0x27), 0);
  EXPECT_EQ(dos::getAttributes("C:\\F").value, 0x27);
  char value[16] = {};
  ssize_t length = getxattr(c.path("F").c_str(), "user.DOSATTRIB", value, sizeof value);
  EXPECT_EQ(std::string(value, static_cast<size_t>(length)), std::string("0x27\0", 5));
  EXPECT_EQ(modeOf(c.path("F")) & 0222, 0u);
  EXPECT_EQ(dos::setAttributes("C:\\F", 0), 0);
  EXPECT_EQ(dos::getAttributes("C:\\F").value, 0);
  EXPECT_NE(modeOf(c.path("F")) & 0200, 0u);
  EXPECT_EQ(dos::setAttributes("C:\\D", dos::kAttrHidden), 0);
  EXPECT_EQ(dos::getAttributes("C:\\D").value, dos::kAttrHidden | dos::kAttrDirectory);
  EXPECT_EQ(dos::setAttributes("C:\\F", dos::kAttrVolume), dos::kAccessDenied);
  EXPECT_EQ(dos::setAttributes("C:\\F", dos::kAttrDirectory), dos::kAccessDenied);

  // Values written by others: without the NUL, or in a form that counts as absent.
  struct Stored {
    std::string value;
    int attribute;
  } stored[] = {{"0x21", 0x21}, {"0x2", 0x02}, {"0X21", 0x20}, {"33", 0x20}, {"0x2g", 0x20}, {"", 0x20}};
  for (const auto& s : stored) {
    chmod(c.path("F").c_str(), 0644);
    setxattr(c.path("F").c_str(), "user.DOSATTRIB", s.value.data(), s.value.size(), 0);
    EXPECT_EQ(dos::getAttributes("C:\\F").value, s.attribute) << s.value;
  }
  // Without the attribute, a file its owner may not write is read-only.
  removexattr(c.path("F").c_str(), "user.DOSATTRIB");
  chmod(c.path("F").c_str(), 0444);
  EXPECT_EQ(dos::getAttributes("C:\\F").value, dos::kAttrArchive | dos::kAttrReadOnly);
}

TEST_F(Files, CreatedFilesGetExactlyTheirAttribute) {
  boot();
  dosWrite("C:\\NORMAL", "n");
  EXPECT_EQ(c.attribute("NORMAL"), 0);
  auto h = dos::create("C:\\LOCKED", dos::kAttrReadOnly | dos::kAttrHidden);
  ASSERT_EQ(h.error, 0);
  // The handle of a read-only file just created still writes.
  EXPECT_EQ(dos::write(h.value, "ok", 2).value, 2u);
  dos::close(h.value);
  EXPECT_EQ(c.attribute("LOCKED"), 0x03);
  EXPECT_EQ(c.read("LOCKED"), "ok");
  EXPECT_EQ(modeOf(c.path("LOCKED")) & 0222, 0u);
  EXPECT_EQ(dos::makeDirectory("C:\\NEWDIR"), 0);
  EXPECT_EQ(c.attribute("NEWDIR"), 0x10);
  // Writing never changes the attribute.
  c.setAttribute("NORMAL", 0x04);
  h = dos::open("C:\\NORMAL", 2);
  dos::write(h.value, "more", 4);
  dos::close(h.value);
  EXPECT_EQ(c.attribute("NORMAL"), 0x04);
}

TEST_F(Files, CreateUniqueMakesANewNameEveryTime) {
  c.mkdir("SUB");
  c.write("TAKEN", "keep");
  c.write("USER.TXT", "the user's");
  fs::create_symlink("USER.TXT", c.path("LINK"));
  boot();
  struct Case {
    const char* directory;
    const char* prefix;
  } cases[] = {{"C:\\", "C:\\"}, {"C:\\SUB", "C:\\SUB\\"}, {"c:\\sub\\", "c:\\sub\\"}, {"", ""}};
  std::set<std::string> made;
  for (const Case& k : cases) {
    auto unique = dos::createUnique(k.directory, dos::kAttrHidden);
    ASSERT_EQ(unique.error, 0) << k.directory;
    EXPECT_EQ(unique.value.path.rfind(k.prefix, 0), 0u) << unique.value.path;
    std::string name = unique.value.path.substr(std::strlen(k.prefix));
    EXPECT_TRUE(std::regex_match(name, std::regex("[0-9A-F]{8}"))) << name;
    EXPECT_EQ(dos::write(unique.value.handle, "new", 3).value, 3u);
    EXPECT_EQ(dos::close(unique.value.handle), 0);
    EXPECT_EQ(dosRead(unique.value.path), "new");
    EXPECT_EQ(dos::getAttributes(unique.value.path).value, dos::kAttrHidden);
    EXPECT_TRUE(made.insert(name).second) << name;
  }
  EXPECT_EQ(dos::createUnique("C:\\NONE\\", 0).error, dos::kPathNotFound);

  // The drive's step: a name already there, a file or a link, fails with
  // error 80 and stays as it was.
  using dos::internal::Existing;
  for (const char* name : {"TAKEN", "LINK", "SUB"}) {
    EXPECT_EQ(dos::internal::drive(2)->create({name}, 0, Existing::Fail).status.error, dos::kFileExists) << name;
  }
  EXPECT_EQ(c.read("TAKEN"), "keep");
  EXPECT_EQ(c.read("USER.TXT"), "the user's");
  EXPECT_TRUE(fs::is_symlink(c.path("LINK")));

  size_t before = c.files().size();
  boot({"DOS_DRIVE_C_OPTIONS=ro"});
  EXPECT_NE(dos::createUnique("C:\\", 0).error, 0);
  EXPECT_EQ(c.files().size(), before);
}

// Processes that make files in one directory at the same time each get
// names of their own.
TEST_F(Files, CreateUniqueAtTheSameTimeInManyProcesses) {
  c.mkdir("TMP");
  boot();
  constexpr int kProcesses = 6, kFiles = 100;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int failures = 0;
      std::string mine = std::to_string(getpid());
      for (int k = 0; k < kFiles; ++k) {
        auto unique = dos::createUnique("C:\\TMP\\", 0);
        if (!unique.ok()) {
          ++failures;
          continue;
        }
        dos::write(unique.value.handle, mine.data(), static_cast<uint32_t>(mine.size()));
        if (dos::close(unique.value.handle)) ++failures;
      }
      _exit(failures);
    }
    children.push_back(pid);
  }
  std::map<std::string, int> writers;
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    writers[std::to_string(pid)] = 0;
  }
  std::vector<std::string> files = c.files("TMP");
  EXPECT_EQ(files.size(), size_t{kProcesses * kFiles});
  for (const auto& name : files) ++writers[c.read("TMP/" + name)];
  for (const auto& [writer, count] : writers) EXPECT_EQ(count, kFiles) << writer;
}

TEST_F(Files, ReadOnlyRulesHoldForRootToo) {
  c.write("RO.TXT", "keep");
  c.setAttribute("RO.TXT", dos::kAttrReadOnly | dos::kAttrArchive);
  c.write("OTHER", "other");
  boot();
  EXPECT_EQ(dos::open("C:\\RO.TXT", dos::kAccessWrite).error, dos::kAccessDenied);
  EXPECT_EQ(dos::open("C:\\RO.TXT", dos::kAccessReadWrite).error, dos::kAccessDenied);
  EXPECT_EQ(dos::create("C:\\RO.TXT", 0).error, dos::kAccessDenied);
  EXPECT_EQ(dos::remove("C:\\RO.TXT"), dos::kAccessDenied);
  EXPECT_EQ(dos::replace("C:\\OTHER", "C:\\RO.TXT"), dos::kAccessDenied);
  EXPECT_EQ(c.read("RO.TXT"), "keep");
  EXPECT_EQ(dosRead("C:\\RO.TXT"), "keep");
  // Renaming a read-only file is allowed, as in DOS.
  EXPECT_EQ(dos::rename("C:\\RO.TXT", "C:\\KEPT.TXT"), 0);
  EXPECT_EQ(c.read("KEPT.TXT"), "keep");
  EXPECT_EQ(dos::setAttributes("C:\\KEPT.TXT", 0), 0);
  EXPECT_EQ(dos::remove("C:\\KEPT.TXT"), 0);
  EXPECT_FALSE(c.exists("KEPT.TXT"));
}

TEST_F(Files, RenameAndReplace) {
  c.write("A", "a");
  c.write("B", "b");
  c.mkdir("SUB");
  boot();
  EXPECT_EQ(dos::rename("C:\\A", "C:\\B"), dos::kAccessDenied);
  EXPECT_EQ(dos::rename("C:\\NONE", "C:\\X"), dos::kFileNotFound);
  EXPECT_EQ(dos::rename("C:\\A", "C:\\NODIR\\X"), dos::kPathNotFound);
  EXPECT_EQ(dos::rename("C:\\A", "Z:\\tmp\\X"), dos::kNotSameDevice);
  EXPECT_EQ(dos::rename("C:\\A", "C:\\sub\\moved"), 0);
  EXPECT_EQ(c.read("SUB/MOVED"), "a");
  EXPECT_EQ(dos::replace("C:\\SUB\\MOVED", "C:\\b"), 0);
  EXPECT_EQ(c.read("B"), "a");
  EXPECT_FALSE(c.exists("SUB/MOVED"));
  EXPECT_EQ(dos::replace("C:\\B", "C:\\SUB"), dos::kAccessDenied);
  EXPECT_EQ(dos::replace("C:\\B", "C:\\new"), 0);
  EXPECT_EQ(c.read("NEW"), "a");
}

TEST_F(Files, HandlesOnOneFileSeeEachOthersWrites) {
  c.write("F", std::string(200000, 'a'));
  boot();
  auto reader = dos::open("C:\\F", dos::kAccessRead);
  auto writer = dos::open("C:\\F", dos::kAccessReadWrite);
  char byte = 0;
  ASSERT_EQ(dos::read(reader.value, &byte, 1).value, 1u);
  dos::seek(writer.value, 1, dos::SeekFrom::Start);
  dos::write(writer.value, "bc", 2);
  char next[2] = {};
  ASSERT_EQ(dos::read(reader.value, next, 2).value, 2u);
  EXPECT_EQ(std::string(next, 2), "bc");
  // Reading and writing through one handle keep one position.
  char got[4] = {};
  dos::seek(writer.value, 0, dos::SeekFrom::Start);
  dos::read(writer.value, got, 4);
  EXPECT_EQ(std::string(got, 4), "abca");
  dos::write(writer.value, "Z", 1);
  EXPECT_EQ(dos::seek(writer.value, 0, dos::SeekFrom::Current).value, 5);
  dos::close(writer.value);
  dos::close(reader.value);
  EXPECT_EQ(c.read("F").substr(0, 6), "abcaZa");
  EXPECT_EQ(c.read("F").size(), 200000u);
}

// Reads in small blocks are served from a window that grows while the
// reads go on, and small writes are gathered; where the program's buffer
// lies against a page boundary changes where those buffers place their
// data. Every block is the file's own, and the position a program sees
// stays its own, after a seek back, a seek forward or a write.
TEST_F(Files, LongReadsAndWritesInSmallBlocksKeepTheirBytesAndPosition) {
  std::string content(5 << 20, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 2654435761u >> 13);
  c.write("BIG.BIN", content);
  boot();
  alignas(4096) static char memory[3 * 4096];
  for (size_t offset : {0, 16, 2049, 4080}) {
    SCOPED_TRACE("buffer " + std::to_string(offset) + " bytes past a page boundary");
    char* block = memory + offset;
    auto h = dos::open("C:\\BIG.BIN", dos::kAccessReadWrite);
    ASSERT_EQ(h.error, 0);
    auto readAt = [&](int64_t at, size_t blocks) {
      ASSERT_EQ(dos::seek(h.value, at, dos::SeekFrom::Start).value, at);
      for (size_t b = 0; b < blocks; ++b) {
        auto got = dos::read(h.value, block, 4096);
        ASSERT_EQ(got.value, 4096u);
        ASSERT_EQ(std::string(block, 4096), content.substr(static_cast<size_t>(at) + b * 4096, 4096))
            << "block " << b << " from " << at;
      }
      EXPECT_EQ(dos::seek(h.value, 0, dos::SeekFrom::Current).value, at + static_cast<int64_t>(blocks) * 4096);
    };
    readAt(0, 700);       // well past the largest window
    readAt(100, 300);     // back, at an odd offset
    readAt(4 << 20, 10);  // forward
    // A write lands where the reads left the position, and is read back.
    ASSERT_EQ(dos::write(h.value, "written", 7).value, 7u);
    content.replace((4 << 20) + 40960, 7, "written");
    readAt((4 << 20) + 36864, 247);  // to the end
    EXPECT_EQ(dos::read(h.value, block, 4096).value, 0u);
    // Blocks written from the same buffer, from an odd offset on.
    dos::seek(h.value, 777, dos::SeekFrom::Start);
    for (size_t b = 0; b < 400; ++b) {
      std::memset(block, static_cast<int>('a' + (b + offset) % 26), 4096);
      ASSERT_EQ(dos::write(h.value, block, 4096).value, 4096u);
      content.replace(777 + b * 4096, 4096, block, 4096);
    }
    EXPECT_EQ(dos::close(h.value), 0);
    EXPECT_EQ(c.read("BIG.BIN"), content);
  }
}

// A long file written in small blocks through a new handle has space
// reserved ahead of its writes; by the close nothing is held past its end,
// and neither its size nor the stamp it was given changes.
TEST_F(Files, LongWritesKeepNoSpacePastTheEndAndKeepTheirStamp) {
  boot({"TZ=UTC"});
  tzset();
  const uint32_t size = (20 << 20) + 1234;
  std::string block(4096, 'x');
  auto writeFile = [&](const char* name) {
    auto h = dos::create(name, 0);
    EXPECT_EQ(h.error, 0);
    for (uint32_t done = 0; done < size; done += 4096) {
      uint32_t n = std::min<uint32_t>(4096, size - done);
      EXPECT_EQ(dos::write(h.value, block.data(), n).value, n);
    }
    return h.value;
  };
  auto blocksOf = [&](const char* name) {
    struct stat st {};
    stat((c.root() / name).c_str(), &st);
    return static_cast<uint64_t>(st.st_blocks) * 512;
  };

  dos::Handle plain = writeFile("C:\\PLAIN.BIN");
  EXPECT_EQ(dos::close(plain), 0);
  EXPECT_EQ(fs::file_size(c.root() / "PLAIN.BIN"), size);
  EXPECT_LE(blocksOf("PLAIN.BIN"), size + 256 * 1024u);

  // 1990-12-20 12:06:58, set before the close.
  dos::FileDateTime stamp{static_cast<uint16_t>((12 << 11) | (6 << 5) | 29),
                          static_cast<uint16_t>((10 << 9) | (12 << 5) | 20)};
  dos::Handle stamped = writeFile("C:\\STAMPED.BIN");
  EXPECT_EQ(dos::setFileDateTime(stamped, stamp), 0);
  EXPECT_EQ(dos::close(stamped), 0);
  EXPECT_EQ(fs::file_size(c.root() / "STAMPED.BIN"), size);
  EXPECT_LE(blocksOf("STAMPED.BIN"), size + 256 * 1024u);
  auto reopened = dos::open("C:\\STAMPED.BIN", dos::kAccessRead);
  auto got = dos::getFileDateTime(reopened.value);
  EXPECT_EQ(got.value.date, stamp.date);
  EXPECT_EQ(got.value.time, stamp.time);
  dos::close(reopened.value);

  // A run that ends with the handle still open gives the space back too.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    writeFile("C:\\LEFT.BIN");
    dos::exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(fs::file_size(c.root() / "LEFT.BIN"), size);
  EXPECT_LE(blocksOf("LEFT.BIN"), size + 256 * 1024u);
}

// Small writes are gathered before they go to the host; what a program
// wrote is on the disk by a commit (the handle stays open), by the close,
// and by the end of the run for a handle that was never closed.
TEST_F(Files, GatheredWritesReachTheDiskByCommitCloseAndTheEnd) {
  boot();
  std::string expected;
  auto h = dos::create("C:\\COPY.BIN", 0);
  ASSERT_EQ(h.error, 0);
  for (int block = 0; block < 100; ++block) {
    std::string piece(4096, static_cast<char>('A' + block % 26));
    ASSERT_EQ(dos::write(h.value, piece.data(), 4096).value, 4096u);
    expected += piece;
  }
  EXPECT_EQ(dos::seek(h.value, 0, dos::SeekFrom::End).value, 409600);
  ASSERT_EQ(dos::write(h.value, "end", 3).value, 3u);
  EXPECT_EQ(c.read("COPY.BIN"), expected);
  expected += "end";
  EXPECT_EQ(dos::commit(h.value), 0);
  EXPECT_EQ(c.read("COPY.BIN"), expected);
  EXPECT_EQ(dos::close(h.value), 0);
  EXPECT_EQ(c.read("COPY.BIN"), expected);
  EXPECT_EQ(dos::commit(h.value), dos::kInvalidHandle);

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto open = dos::create("C:\\LEFT.BIN", 0);
    for (int i = 0; i < 10; ++i) dos::write(open.value, "0123456789", 10);
    dos::exit(0);  // the handle is still open
  }
  int status = 0;
  waitpid(child, &status, 0);
  std::string left;
  for (int i = 0; i < 10; ++i) left += "0123456789";
  EXPECT_EQ(c.read("LEFT.BIN"), left);
}

// A large write and a write of no bytes (which cuts the file) come after the
// small writes gathered before them.
TEST_F(Files, LargeWritesAndCutsKeepTheirPlaceAfterGatheredWrites) {
  boot();
  auto h = dos::create("C:\\MIXED.BIN", 0);
  ASSERT_EQ(h.error, 0);
  std::string large(3 << 20, 'L');  // more than is ever gathered
  dos::write(h.value, "small", 5);
  dos::write(h.value, large.data(), static_cast<uint32_t>(large.size()));
  dos::write(h.value, "tail-to-cut", 11);
  dos::seek(h.value, 5 + static_cast<int64_t>(large.size()) + 4, dos::SeekFrom::Start);
  dos::write(h.value, "", 0);
  dos::write(h.value, "!", 1);
  EXPECT_EQ(dos::close(h.value), 0);
  EXPECT_EQ(c.read("MIXED.BIN"), "small" + large + "tail!");

  auto again = dos::create("C:\\CUT.BIN", 0);
  dos::write(again.value, "0123456789", 10);
  dos::write(again.value, "", 0);  // cuts at 10: nothing is lost
  dos::write(again.value, "ab", 2);
  dos::close(again.value);
  EXPECT_EQ(c.read("CUT.BIN"), "0123456789ab");
}
