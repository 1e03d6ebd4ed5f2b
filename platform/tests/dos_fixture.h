// A DOS machine set up inside the test process over a temporary drive C:.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "harness.h"
#include "platform/dos.h"

class DosMachine : public ::testing::Test {
 protected:
  dostest::TempDrive c;

  DosMachine() : home_(std::filesystem::current_path()) {}
  ~DosMachine() override {
    std::filesystem::current_path(home_);
    clearDrives();
  }

  // Maps C: (plus `env`, "NAME=value"), starts in `cwd` (the drive's root by
  // default) and starts the DOS machine.
  void boot(const std::vector<std::string>& env = {}, const std::filesystem::path& cwd = {}) {
    clearDrives();
    set(c.mapping('C'));
    for (const auto& entry : env) set(entry);
    std::filesystem::current_path(cwd.empty() ? c.root() : cwd);
    char name[] = "test";
    char* argv[] = {name, nullptr};
    dos::start(1, argv);
    dos::setCriticalPolicy(dos::CriticalPolicy::FailCall);
  }

  // The DOS path of a file of C: ("C:\\" + relative).
  static std::string onC(const std::string& relative) { return "C:\\" + relative; }

  // Writes `bytes` to a new DOS file and closes it.
  void dosWrite(const std::string& path, const std::string& bytes) {
    auto h = dos::create(path, 0);
    ASSERT_EQ(h.error, 0) << path;
    auto w = dos::write(h.value, bytes.data(), static_cast<uint32_t>(bytes.size()));
    EXPECT_EQ(w.value, bytes.size());
    dos::close(h.value);
  }
  // The whole content of a DOS file, or nothing when it does not open.
  std::optional<std::string> dosRead(const std::string& path) {
    auto h = dos::open(path, dos::kAccessRead);
    if (h.error) return std::nullopt;
    std::string out;
    char buffer[4096];
    for (;;) {
      auto r = dos::read(h.value, buffer, sizeof buffer);
      if (r.error || r.value == 0) break;
      out.append(buffer, r.value);
    }
    dos::close(h.value);
    return out;
  }

 private:
  void set(const std::string& entry) {
    auto eq = entry.find('=');
    std::string name = entry.substr(0, eq);
    setenv(name.c_str(), entry.substr(eq + 1).c_str(), 1);
    set_.push_back(name);
  }
  void clearDrives() {
    for (const auto& name : set_) unsetenv(name.c_str());
    set_.clear();
    for (char l = 'A'; l <= 'Y'; ++l) {
      std::string name = std::string("DOS_DRIVE_") + l;
      unsetenv(name.c_str());
      unsetenv((name + "_OPTIONS").c_str());
    }
  }
  std::filesystem::path home_;
  std::vector<std::string> set_;
};
