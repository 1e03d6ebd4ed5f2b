// DOS attributes in the binary form Samba stores in user.DOSATTRIB: read
// from each version's layout, honoured by directory searches and by the
// programs, rewritten as text by a change; and, where a real smbd can run
// (as root, with samba and smbclient installed), both ways through a share.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

#include "dos_fixture.h"
#include "host/host.h"

namespace fs = std::filesystem;

namespace {

std::string le32(uint32_t value) {
  std::string out;
  for (int k = 0; k < 4; ++k) out += static_cast<char>(value >> (8 * k) & 0xFF);
  return out;
}
std::string zeros(size_t count) { return std::string(count, '\0'); }
std::string bytes(const char* text, size_t count) { return std::string(text, count); }

// Each version's layout, built by hand: the text and its NUL, padding to an
// even offset, version and level, padding to a multiple of 4, the record.
// The attribute sits in the record; the text, where there is one, is only
// what Samba wrote beside it.
const std::string kVersion1 =  // "0x7" ends at an even offset: no padding at all
    bytes("0x7\0", 4) + bytes("\1\0\1\0", 4) + le32(0x27) + zeros(36);
const std::string kVersion2 =  // one byte, then two of padding
    bytes("0x26\0", 5) + zeros(1) + bytes("\2\0\2\0", 4) + zeros(2) + le32(1) + le32(0x26) + zeros(44) +
    bytes("IBMBIO.COM\0", 11);
const std::string kVersion3 =  // even after the text, two bytes to a multiple of 4
    bytes("0x123\0", 6) + bytes("\3\0\3\0", 4) + zeros(2) + le32(1) + le32(0x23) + zeros(36);
const std::string kVersion4 =  // an empty text
    bytes("\0", 1) + zeros(1) + bytes("\4\0\4\0", 4) + zeros(2) + le32(0x11) + le32(0x2021) + zeros(16);
// Version 5 as smbd 4.17 stored it after `setmode HID.TXT +hs`.
const std::string kVersion5 = bytes("\0\0\5\0\5\0\0\0\x11\0\0\0\6\0\0\0\x6b\xce\x60\x7d\x8a\x94\xdd\x01", 24);

TEST(SambaForm, EachVersionGivesTheAttributeOfItsRecord) {
  struct Case {
    const std::string& value;
    uint8_t attribute;
  };
  const Case cases[] = {{kVersion1, 0x27}, {kVersion2, 0x26}, {kVersion3, 0x23}, {kVersion4, 0x21}, {kVersion5, 0x06}};
  for (const Case& c : cases) {
    EXPECT_EQ(host::parseAttributeValue(c.value), std::optional<uint8_t>(c.attribute)) << c.value.size();
    // One byte short of its record (for version 2, of its name's NUL).
    EXPECT_FALSE(host::parseAttributeValue(c.value.substr(0, c.value.size() - 1)).has_value()) << c.value.size();
  }
}

TEST(SambaForm, OtherFormsAreNoAttribute) {
  auto withVersion = [](uint16_t version, uint16_t level) {
    std::string value = kVersion5;
    value[2] = static_cast<char>(version & 0xFF);
    value[3] = static_cast<char>(version >> 8);
    value[4] = static_cast<char>(level & 0xFF);
    value[5] = static_cast<char>(level >> 8);
    return value;
  };
  const std::string bad[] = {
      withVersion(6, 6),
      withVersion(0, 0),
      withVersion(0xFFFF, 0xFFFF),
      withVersion(5, 4),  // a level that differs from the version
      withVersion(3, 3),  // version 3's record is longer than this value
      bytes("zz\0", 3) + zeros(1) + bytes("\1\0\1\0", 4) + le32(0x27) + zeros(36),  // a text not hexadecimal
      bytes("0x\0", 3) + zeros(1) + bytes("\1\0\1\0", 4) + le32(0x27) + zeros(36),  // no digits
      bytes("0x2\0", 4) + bytes("\1\0", 2),                                         // no level
      bytes("0x21\0\0", 6),                                                         // text, then NULs
  };
  for (const std::string& value : bad) EXPECT_FALSE(host::parseAttributeValue(value).has_value()) << value.size();
}

// ---- On a drive -------------------------------------------------------------

using SambaDrive = DosMachine;

TEST_F(SambaDrive, SearchesAndTheDosRulesHonourTheBinaryForm) {
  c.write("PLAIN.TXT", "p");
  c.write("HIDDEN.TXT", "h");
  c.write("SYSTEM.TXT", "s");
  c.write("RO.TXT", "r");
  c.setStoredValue("HIDDEN.TXT", kVersion5);  // hidden and system
  c.setStoredValue("SYSTEM.TXT",
                   bytes("\0", 1) + zeros(1) + bytes("\4\0\4\0", 4) + zeros(2) + le32(0x11) + le32(0x24) + zeros(16));
  c.setStoredValue("RO.TXT", kVersion1);  // read-only, hidden, system, archive
  boot();

  auto found = [](uint8_t mask) {
    std::vector<std::string> names;
    dos::Search search;
    for (uint16_t error = dos::findFirst("C:\\*.TXT", mask, search); error == 0; error = dos::findNext(search)) {
      names.push_back(std::string(search.data.name) + ":" + std::to_string(search.data.attribute));
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  EXPECT_EQ(found(0), (std::vector<std::string>{"PLAIN.TXT:32"}));
  EXPECT_EQ(found(dos::kAttrHidden | dos::kAttrSystem),
            (std::vector<std::string>{"HIDDEN.TXT:6", "PLAIN.TXT:32", "RO.TXT:39", "SYSTEM.TXT:36"}));

  // Read-only as Samba keeps it (the host write permission untouched) is
  // read-only for DOS: no create over it, no open for writing.
  EXPECT_EQ(dos::create("C:\\RO.TXT", 0).error, dos::kAccessDenied);
  EXPECT_EQ(dos::open("C:\\RO.TXT", dos::kAccessWrite).error, dos::kAccessDenied);
  EXPECT_EQ(c.read("RO.TXT"), "r");

  // A change stores the text form.
  EXPECT_EQ(dos::setAttributes("C:\\HIDDEN.TXT", dos::kAttrArchive), 0);
  EXPECT_EQ(c.storedValue("HIDDEN.TXT"), bytes("0x20\0", 5));
}

TEST(SambaPrograms, DoscmdHidesAndTalvorRecordsWhatSambaStored) {
  dostest::TempDrive drive;
  drive.write("IBMDOS.COM", "kernel");
  drive.write("IBMBIO.COM", "bios");
  drive.write("COMMAND.COM", "shell");
  drive.setStoredValue("IBMBIO.COM", kVersion1);   // 27h
  drive.setStoredValue("COMMAND.COM", kVersion5);  // 06h
  dostest::RunOptions options;
  options.env = {drive.mapping('C')};
  options.workingDirectory = drive.root();

  dostest::RunResult listing = dostest::run(dostest::binPath("doscmd"), {"/C", "DIR"}, options);
  EXPECT_NE(listing.out.find("IBMDOS   COM"), std::string::npos) << listing.out;
  EXPECT_EQ(listing.out.find("IBMBIO"), std::string::npos) << listing.out;
  EXPECT_EQ(listing.out.find("COMMAND"), std::string::npos) << listing.out;

  dostest::RunResult install = dostest::run(dostest::binPath("talvor"), {"I"}, options);
  ASSERT_EQ(install.exitCode, 0) << install.out;
  const std::string status = drive.read("TALVOR");
  ASSERT_EQ(status.size(), 172u);
  EXPECT_EQ(static_cast<uint8_t>(status[0 * 43 + 21]), 0x20);
  EXPECT_EQ(static_cast<uint8_t>(status[1 * 43 + 21]), 0x27);
  EXPECT_EQ(static_cast<uint8_t>(status[2 * 43 + 21]), 0x06);
}

// ---- Through a real smbd ----------------------------------------------------
//
// smbd on 127.0.0.1 with a configuration of its own: its own port, state,
// lock and private directories under a temporary directory, one share over
// a temporary drive, guests mapped to root. It is started under
// `timeout -s KILL` in a process group of its own, and that group is killed
// when the test ends, so it never outlives the test.

constexpr const char* kSmbd = "/usr/sbin/smbd";
constexpr const char* kSmbclient = "/usr/bin/smbclient";

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

class RealSmbd : public ::testing::Test {
 protected:
  dostest::TempDrive share;  // the share, and drive C: for the programs
  dostest::TempDrive state;  // smbd's configuration, state and log
  int port = -1;
  pid_t group = -1;

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "a private smbd serves guests as root only: run as root to test against it";
    if (::access(kSmbd, X_OK) != 0 || ::access(kSmbclient, X_OK) != 0)
      GTEST_SKIP() << "samba and smbclient are not installed";
    port = freePort();
    ASSERT_GT(port, 0);
    for (const char* dir : {"lock", "state", "cache", "private", "pid", "ncalrpc", "bind"}) state.mkdir(dir);
    const std::string s = state.root().string();
    state.write("smb.conf",
                "[global]\n"
                "  server role = standalone server\n"
                "  smb ports = " +
                    std::to_string(port) +
                    "\n"
                    "  interfaces = 127.0.0.1\n"
                    "  bind interfaces only = yes\n"
                    "  disable netbios = yes\n"
                    "  lock directory = " +
                    s +
                    "/lock\n"
                    "  state directory = " +
                    s +
                    "/state\n"
                    "  cache directory = " +
                    s +
                    "/cache\n"
                    "  private dir = " +
                    s +
                    "/private\n"
                    "  pid directory = " +
                    s +
                    "/pid\n"
                    "  ncalrpc dir = " +
                    s +
                    "/ncalrpc\n"
                    "  binddns dir = " +
                    s +
                    "/bind\n"
                    "  log file = " +
                    s +
                    "/smbd.log\n"
                    "  passdb backend = tdbsam:" +
                    s +
                    "/private/passdb.tdb\n"
                    "  map to guest = Bad User\n"
                    "  load printers = no\n"
                    "  printcap name = /dev/null\n"
                    "  disable spoolss = yes\n"
                    "[dos]\n"
                    "  path = " +
                    share.root().string() +
                    "\n"
                    "  read only = no\n"
                    "  guest ok = yes\n"
                    "  force user = root\n"
                    "  ea support = yes\n"
                    "  store dos attributes = yes\n");
    std::string conf = state.path("smb.conf").string();
    std::string log = state.path("smbd.out").string();
    group = ::fork();
    ASSERT_GE(group, 0);
    if (group == 0) {
      ::setsid();
      int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::execl("/usr/bin/timeout", "timeout", "-s", "KILL", "120", kSmbd, "--foreground", "--no-process-group",
              "--debug-stdout", "-d1", "-s", conf.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!accepts(port) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(accepts(port)) << "smbd did not start:\n" << state.read("smbd.out");
  }

  void TearDown() override {
    if (group > 0) {
      ::kill(-group, SIGKILL);
      while (::waitpid(group, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }

  // smbclient's output for `commands` on the share, as a guest.
  std::string smbclient(const std::string& commands) {
    dostest::RunOptions options;
    options.timeoutMs = 20000;
    dostest::RunResult result = dostest::run(kSmbclient,
                                             {"//127.0.0.1/dos", "-p", std::to_string(port), "-N", "-t", "10", "-s",
                                              state.path("smb.conf").string(), "-c", commands},
                                             options);
    EXPECT_FALSE(result.timedOut) << commands;
    EXPECT_EQ(result.exitCode, 0) << commands << "\n" << result.out << result.err;
    return result.out;
  }

  // The attribute that `allinfo` shows ("attributes: RHS (7)").
  int sambaAttribute(const std::string& name) {
    std::string info = smbclient("allinfo " + name);
    std::smatch match;
    if (!std::regex_search(info, match, std::regex("attributes: [A-Z]* \\(([0-9a-f]+)\\)"))) {
      ADD_FAILURE() << info;
      return -1;
    }
    return std::stoi(match[1], nullptr, 16);
  }

  dostest::RunResult run(const std::string& program, const std::vector<std::string>& args) {
    dostest::RunOptions options;
    options.env = {share.mapping('C')};
    options.workingDirectory = share.root();
    return dostest::run(dostest::binPath(program), args, options);
  }
};

TEST_F(RealSmbd, AttributesSetThroughSambaReachDoscmdAndTalvor) {
  share.write("IBMDOS.COM", "kernel");
  share.write("IBMBIO.COM", "bios");
  share.write("COMMAND.COM", "shell");
  share.write("SECRET.TXT", "s");
  smbclient("setmode IBMBIO.COM +rhs; setmode SECRET.TXT +h; setmode COMMAND.COM +a");
  // Samba stored its binary form, not the text.
  std::string stored = share.storedValue("IBMBIO.COM");
  ASSERT_GT(stored.size(), 8u);
  EXPECT_NE(stored.substr(0, stored.size() - 1).find('\0'), std::string::npos);
  int bios = sambaAttribute("IBMBIO.COM");
  int shell = sambaAttribute("COMMAND.COM");
  EXPECT_EQ(bios & 0x07, 0x07);

  dostest::RunResult listing = run("doscmd", {"/C", "DIR"});
  EXPECT_NE(listing.out.find("IBMDOS   COM"), std::string::npos) << listing.out;
  EXPECT_NE(listing.out.find("COMMAND  COM"), std::string::npos) << listing.out;
  EXPECT_EQ(listing.out.find("IBMBIO"), std::string::npos) << listing.out;
  EXPECT_EQ(listing.out.find("SECRET"), std::string::npos) << listing.out;

  dostest::RunResult install = run("talvor", {"I"});
  ASSERT_EQ(install.exitCode, 0) << install.out;
  const std::string status = share.read("TALVOR");
  ASSERT_EQ(status.size(), 172u);
  EXPECT_EQ(static_cast<uint8_t>(status[1 * 43 + 21]), bios);
  EXPECT_EQ(static_cast<uint8_t>(status[2 * 43 + 21]), shell);
}

TEST_F(RealSmbd, AttributesSetByDosReachSambaAndItsChangesReachDos) {
  for (const char* name : {"IO.SYS", "MSDOS.SYS", "COMMAND.COM", "CONFIG.SYS", "AUTOEXEC.BAT"}) share.write(name, name);
  // SENTRAX's first check run leaves IO.SYS and MSDOS.SYS read-only, hidden
  // and system, COMMAND.COM read-only: Samba reads the text form.
  ASSERT_EQ(run("sentrax", {"c"}).exitCode, 0);
  EXPECT_EQ(sambaAttribute("IO.SYS"), 0x07);
  EXPECT_EQ(sambaAttribute("COMMAND.COM"), 0x01);
  EXPECT_EQ(sambaAttribute("CONFIG.SYS") & 0x07, 0);

  // Samba's own changes, stored in its binary form: IO.SYS shows again,
  // AUTOEXEC.BAT is hidden and then renamed.
  smbclient("setmode IO.SYS -hs; setmode AUTOEXEC.BAT +h; rename AUTOEXEC.BAT AUTOEXEC.OLD");
  EXPECT_EQ(sambaAttribute("AUTOEXEC.OLD") & 0x07, 0x02);
  dostest::RunResult listing = run("doscmd", {"/C", "DIR"});
  EXPECT_NE(listing.out.find("IO       SYS"), std::string::npos) << listing.out;
  EXPECT_NE(listing.out.find("CONFIG   SYS"), std::string::npos) << listing.out;
  EXPECT_EQ(listing.out.find("MSDOS"), std::string::npos) << listing.out;
  EXPECT_EQ(listing.out.find("AUTOEXEC"), std::string::npos) << listing.out;
  // Still read-only for DOS: a redirect cannot overwrite it.
  dostest::RunResult redirect = run("doscmd", {"/C", "DIR", ">", "IO.SYS"});
  EXPECT_NE(redirect.out.find("File creation error"), std::string::npos) << redirect.out;
  EXPECT_EQ(share.read("IO.SYS"), "IO.SYS");
}

}  // namespace
