// BOMBSCAN's progress line: a run of more than a second whose report goes
// to a file, watched on a terminal, shows on standard error how many bytes
// it has read of the total, in one line rewritten in place, and takes it
// away at the end. Nothing of it anywhere else.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "harness.h"
#include "pty_screen.h"

namespace fs = std::filesystem;

namespace {

constexpr off_t kBigSize = off_t{1} << 30;

// The bytes a process has read so far (/proc/PID/io), -1 once it is gone.
long long bytesRead(pid_t pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  std::string name;
  long long value = -1;
  while (io >> name >> value) {
    if (name == "rchar:") return value;
  }
  return -1;
}

// Makes the run take more than a second whatever the machine's speed: once
// the scan is under way, the process is stopped for 1.2 s.
void holdInTheScan(const dostest::PtyScreen& tty) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(dostest::scaledMs(10000));
  while (bytesRead(tty.pid()) < (16 << 20) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ASSERT_GE(bytesRead(tty.pid()), 16 << 20) << "the scan did not get under way";
  ::kill(tty.pid(), SIGSTOP);
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  ::kill(tty.pid(), SIGCONT);
}

class BombscanProgress : public ::testing::Test {
 protected:
  dostest::TempDrive drive;
  std::string big;  // a sparse file

  void SetUp() override {
    big = drive.path("BIG.BIN").string();
    drive.write("BIG.BIN", "");
    ASSERT_EQ(::truncate(big.c_str(), kBigSize), 0);
  }
};

TEST_F(BombscanProgress, ALongRunToAFileShowsBytesDoneOnTheTerminalAndTakesTheLineAway) {
  dostest::PtyOptions options;
  options.stdoutFile = drive.path("report.txt");
  options.env = {drive.mapping('C')};
  dostest::PtyScreen tty(dostest::binPath("bombscan"), {big}, options);
  holdInTheScan(tty);
  ASSERT_TRUE(tty.waitForExit(dostest::scaledMs(30000)));
  EXPECT_EQ(tty.exitCode(), 0);

  // Each showing starts at the line's start and gives the bytes done of
  // the total; no line end, and at the end blanks cover the last one.
  const std::string& out = tty.output();
  const std::string total = " of " + std::to_string(kBigSize) + " bytes (";
  size_t first = out.find("\rbombscan: ");
  ASSERT_NE(first, std::string::npos) << out;
  size_t of = out.find(total, first);
  ASSERT_NE(of, std::string::npos) << out;
  long long done = std::stoll(out.substr(first + 11, of - first - 11));
  EXPECT_GT(done, 0);
  EXPECT_LE(done, kBigSize);
  EXPECT_EQ(out.find('\n'), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with(std::string(out.size() - out.rfind('\r', out.size() - 2) - 2, ' ') + "\r")) << out;
  EXPECT_EQ(tty.text(), "");
  // The report is whole and holds none of it.
  std::string report = drive.read("report.txt");
  EXPECT_NE(report.find("<END OF FILE>  " + std::to_string(kBigSize) + " Bytes in file were read."), std::string::npos);
  EXPECT_EQ(report.find("bombscan: "), std::string::npos);
}

TEST_F(BombscanProgress, NoLineWhereTheReportIsOnTheTerminalOrStandardErrorIsNotOrTheRunIsShort) {
  {
    SCOPED_TRACE("the report on the terminal");
    dostest::PtyOptions options;
    options.env = {drive.mapping('C')};
    dostest::PtyScreen tty(dostest::binPath("bombscan"), {big}, options);
    holdInTheScan(tty);
    ASSERT_TRUE(tty.waitForExit(dostest::scaledMs(30000)));
    EXPECT_EQ(tty.output().find("bombscan: "), std::string::npos);
    EXPECT_NE(tty.output().find("<END OF FILE>"), std::string::npos);
  }
  {
    SCOPED_TRACE("standard error to a file");
    dostest::PtyOptions options;
    options.env = {drive.mapping('C'), "BIG=" + big, "OUT=" + drive.path("report.txt").string(),
                   "ERR=" + drive.path("err.txt").string(), "BOMBSCAN=" + dostest::binPath("bombscan")};
    dostest::PtyScreen tty("/bin/sh", {"-c", "exec \"$BOMBSCAN\" \"$BIG\" >\"$OUT\" 2>\"$ERR\""}, options);
    holdInTheScan(tty);
    ASSERT_TRUE(tty.waitForExit(dostest::scaledMs(30000)));
    EXPECT_EQ(tty.exitCode(), 0);
    EXPECT_EQ(drive.read("err.txt"), "");
    EXPECT_EQ(tty.output(), "");
  }
  {
    SCOPED_TRACE("a short run to a file");
    drive.write("SMALL.COM", std::string(100000, 'x'));
    dostest::PtyOptions options;
    options.stdoutFile = drive.path("report.txt");
    options.env = {drive.mapping('C')};
    dostest::PtyScreen tty(dostest::binPath("bombscan"), {drive.path("SMALL.COM").string()}, options);
    ASSERT_TRUE(tty.waitForExit(dostest::scaledMs(10000)));
    EXPECT_EQ(tty.output(), "");
  }
}

}  // namespace
