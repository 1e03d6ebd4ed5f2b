// Start and end of a program, running other programs, and critical errors
// that a started program meets.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "dos_fixture.h"

namespace fs = std::filesystem;

namespace {
// Names and the environment are converted from UTF-8 in these tests.
const bool kUtf8 = [] { return setenv("LC_ALL", "C.UTF-8", 1) == 0; }();

// What a step writes to host standard output.
std::string capture(const std::function<void()>& step) {
  fflush(stdout);
  std::string path = (std::filesystem::temp_directory_path() / "dos-capture-XXXXXX").string();
  int file = mkstemp(path.data());
  int saved = dup(1);
  dup2(file, 1);
  step();
  fflush(stdout);
  dup2(saved, 1);
  close(saved);
  close(file);
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  unlink(path.c_str());
  return text.str();
}

void startWith(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  dos::start(static_cast<int>(args.size()), argv.data());
}
}  // namespace

using Process = DosMachine;

TEST_F(Process, CommandTailAndEnvironmentInCodePage437) {
  ASSERT_TRUE(kUtf8);
  boot({"GREETING=café"});
  startWith({"prog", "A", "b  c", "café"});
  EXPECT_EQ(dos::commandTail(), " A b  c caf\x82");
  EXPECT_EQ(dos::environmentValue("GREETING"), std::optional<std::string>("caf\x82"));
  EXPECT_FALSE(dos::environmentValue("GREET").has_value());
  EXPECT_FALSE(dos::environmentValue("greeting").has_value());
  startWith({"prog"});
  EXPECT_EQ(dos::commandTail(), "");
  startWith({"prog", std::string(200, 'x')});
  EXPECT_EQ(dos::commandTail(), " " + std::string(126, 'x'));
  EXPECT_EQ(dos::versionMajor(), 3);
  EXPECT_EQ(dos::versionMinor(), 30);
}

TEST_F(Process, CommandInterpreterIsComspecWithoutLeadingBlanks) {
  boot({"comspec=/lower", "COMSPECX=/x", "COMSPEC=  /bin/doscmd "});
  EXPECT_EQ(dos::commandInterpreter(), std::optional<std::string>("/bin/doscmd "));
  boot({"COMSPEC="});
  EXPECT_EQ(dos::commandInterpreter(), std::optional<std::string>(""));
  unsetenv("COMSPEC");
  boot();
  EXPECT_EQ(dos::commandInterpreter(), std::nullopt);
}

TEST_F(Process, ClockAndTicks) {
  boot();
  uint32_t first = dos::biosTicks();
  usleep(120000);
  uint32_t second = dos::biosTicks();
  // 0.12 s is about two ticks (unless midnight passed).
  EXPECT_TRUE((second - first >= 1 && second - first <= 4) || second < first);
  EXPECT_LT(dos::getTime().hour, 24);
  EXPECT_LT(dos::getTime().hundredths, 100);
}

TEST_F(Process, RuntimeErrorLineAndExitCode) {
  boot();
  EXPECT_EXIT(
      {
        dup2(2, 1);
        dos::runtimeError(101, 0x00A3, 0x1BF);
      },
      testing::ExitedWithCode(101), "^Runtime error 101 at 00A3:01BF\\.\r\n$");
  EXPECT_EXIT(
      {
        dup2(2, 1);
        dos::runtimeError(2, 0, 0xFFFF);
      },
      testing::ExitedWithCode(2), "^Runtime error 002 at 0000:FFFF\\.\r\n$");
}

TEST_F(Process, ExecuteRunsTheProgramWithoutAShell) {
  // A program whose name and arguments a shell would take apart.
  fs::copy_file("/usr/bin/touch", c.path("run;me$(x)`y`&.exe"));
  fs::permissions(c.path("run;me$(x)`y`&.exe"), fs::perms::owner_all);
  boot();
  std::string made = c.path("").string();
  std::string tail = " " + made + "a;b " + made + "$(touch " + made + "pwned) " + made + "`id`&";
  EXPECT_EQ(dos::execute("C:\\RUN;ME$(X)`Y`&.EXE", tail, dos::environment()), 0);
  EXPECT_TRUE(c.exists("a;b"));
  EXPECT_TRUE(c.exists("$(touch"));
  EXPECT_TRUE(c.exists("`id`&"));
  EXPECT_FALSE(c.exists("pwned"));
}

TEST_F(Process, ExecuteHandsOverTheEnvironment) {
  ASSERT_TRUE(kUtf8);
  boot();
  std::string out = capture([] { EXPECT_EQ(dos::execute("/usr/bin/env", "", {"ONE=1", "NAME=caf\x82"}), 0); });
  EXPECT_EQ(out, "ONE=1\nNAME=café\n");

  // What came from the host reaches the child as the host's bytes, also
  // where code page 437 lacks characters of it (and bytes that are no
  // UTF-8); an entry the program made is converted.
  boot({"PLACE=/home/u/Łódź drive",
        "RAW=a\xFF"
        "b"});
  std::vector<std::string> env;
  for (const auto& entry : dos::environment()) {
    if (entry.starts_with("PLACE=") || entry.starts_with("RAW=")) env.push_back(entry);
  }
  ASSERT_EQ(env, (std::vector<std::string>{"PLACE=/home/u/?\xA2"
                                           "d? drive",
                                           "RAW=a?b"}));
  env.push_back("NEW=\x82");
  out = capture([&] { EXPECT_EQ(dos::execute("/usr/bin/env", "", env), 0); });
  EXPECT_EQ(out,
            "PLACE=/home/u/Łódź drive\nRAW=a\xFF"
            "b\nNEW=é\n");
}

// A COMSPEC whose host path code page 437 cannot hold still names the
// program it names on the host.
TEST_F(Process, ExecuteFindsAProgramByItsHostPath) {
  ASSERT_TRUE(kUtf8);
  fs::create_directory(c.path("Łódź"));
  fs::create_symlink("/usr/bin/env", c.path("Łódź/env"));
  boot({"COMSPEC=" + c.path("Łódź/env").string()});
  auto interpreter = dos::commandInterpreter();
  ASSERT_TRUE(interpreter.has_value());
  std::string out = capture([&] { EXPECT_EQ(dos::execute(*interpreter, "", {"ONE=1"}), 0); });
  EXPECT_EQ(out, "ONE=1\n");
}

TEST_F(Process, ExecuteErrors) {
  c.mkdir("DIR");
  c.write("PLAIN.EXE", "not a program");
  c.write("JUNK.EXE",
          "\x7f"
          "ELF junk");
  fs::permissions(c.path("JUNK.EXE"), fs::perms::owner_all);
  boot();
  EXPECT_EQ(dos::execute("C:\\NONE.EXE", "", {}), dos::kFileNotFound);
  EXPECT_EQ(dos::execute("C:\\NODIR\\NONE.EXE", "", {}), dos::kPathNotFound);
  EXPECT_EQ(dos::execute("C:\\DIR", "", {}), dos::kAccessDenied);
  EXPECT_EQ(dos::execute("C:\\PLAIN.EXE", "", {}), dos::kAccessDenied);
  EXPECT_EQ(dos::execute("C:\\JUNK.EXE", "", {}), dos::kBadFormat);
  EXPECT_EQ(dos::execute("Q:\\X.EXE", "", {}), dos::kPathNotFound);
  EXPECT_EQ(dos::execute("A:\\X.EXE", "", {}), 152);
}

TEST_F(Process, AStartedProgramReportsItsCriticalErrorsUnderIgnoreAndNote) {
  c.write("F", "f");
  boot({"DOS_DRIVE_D=" + c.root().string(), "DOS_DRIVE_D_OPTIONS=ro"});
  std::string doscmd = dostest::binPath("doscmd");
  dos::setCriticalPolicy(dos::CriticalPolicy::IgnoreAndNote);
  std::string out = capture([&] { EXPECT_EQ(dos::execute(doscmd, "/C DIR > A:\\LIST", dos::environment()), 0); });
  EXPECT_EQ(dos::takeNotedCriticalError(), std::optional<uint8_t>(dos::kCritNotReady));
  EXPECT_NE(out.find("File creation error"), std::string::npos);
  capture([&] { dos::execute(doscmd, "/C DIR > D:\\LIST", dos::environment()); });
  EXPECT_EQ(dos::takeNotedCriticalError(), std::optional<uint8_t>(dos::kCritWriteProtect));
  // A run without critical errors notes nothing.
  capture([&] { dos::execute(doscmd, "/C DIR > C:\\LIST", dos::environment()); });
  EXPECT_FALSE(dos::takeNotedCriticalError().has_value());
  EXPECT_TRUE(c.exists("LIST"));
  // Under the other policies the child keeps its errors to itself.
  dos::setCriticalPolicy(dos::CriticalPolicy::FailCall);
  capture([&] { dos::execute(doscmd, "/C DIR > A:\\LIST", dos::environment()); });
  EXPECT_FALSE(dos::takeNotedCriticalError().has_value());
}

TEST_F(Process, AskUserFailsTheCallUntilAnAnswerCanBeAsked) {
  boot();
  dos::setCriticalPolicy(dos::CriticalPolicy::AskUser);
  // Without a terminal and without input the question cannot be answered.
  int saved = dup(0);
  int empty = open("/dev/null", O_RDONLY);
  dup2(empty, 0);
  auto opened = dos::open("A:\\F", 0);
  dup2(saved, 0);
  close(saved);
  close(empty);
  EXPECT_EQ(opened.error, dos::kFailedOnCritical);
}
