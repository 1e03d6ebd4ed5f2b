// The main screens of every program on terminals of other sizes, started
// with the cursor on the first, a middle and the last row, read back through
// libvterm with its scrollback: nothing the terminal showed before the run
// and nothing the program wrote is lost, and the shell's prompt comes on a
// line of its own below it all.
//
// What the program wrote is taken from the same run without a terminal
// (its standard output, line by line), so every screen is judged against
// the program's own text.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "pty_screen.h"

namespace {

constexpr int64_t k6May1988 = 578932200;  // 1988-05-06 14:30 UTC

struct Program {
  std::string name;
  std::string program;
  std::vector<std::string> args;
  // Makes the drive ready; gives the environment the runs use.
  std::function<std::vector<std::string>(const dostest::TempDrive&)> setUp;
  std::string keys;             // typed once the program waits for keys (one a wait)
  bool keyLook = false;         // the program looks for keys (FVERIFY's alarm), not waits
  bool firstLineStays = false;  // FVERIFY: the first line stays on the bottom row
  bool drawsOrWaits = true;     // gives the note on a small terminal (no other note comes first)
  bool endsCleared = false;     // clears the screen after its last line
};

void putSystemFiles(const dostest::TempDrive& drive) {
  drive.write("IO.SYS", std::string(300, 'I'));
  drive.write("MSDOS.SYS", std::string(300, 'M'));
  std::string command(400, 'C');
  command[99] = static_cast<char>(214);
  drive.write("COMMAND.COM", command);
  drive.write("CONFIG.SYS", "FILES=20\r\n");
  drive.write("AUTOEXEC.BAT", "@ECHO OFF\r\n");
  for (const char* name : {"IO.SYS", "MSDOS.SYS", "COMMAND.COM", "CONFIG.SYS", "AUTOEXEC.BAT"})
    drive.setMtime(name, k6May1988);
}

// TALVOR's install draws its directory's name from the clock and the
// process number: fixed, the run without a terminal draws the same.
std::vector<std::string> fixedClock() {
  return {"LD_PRELOAD=" + dostest::binPath("libfixed_clock.so"), "ASAN_OPTIONS=verify_asan_link_order=0",
          "DOSGUARD_TEST_TIME=1699957230", "DOSGUARD_TEST_PID=4242"};
}

std::vector<std::string> mapped(const dostest::TempDrive& drive) {
  return {drive.mapping('C'), "COMSPEC=" + dostest::binPath("doscmd")};
}

const std::vector<Program>& programs() {
  static const std::vector<Program> all = {
      {"talvor check with a difference",
       "talvor",
       {"C"},
       [](const dostest::TempDrive& drive) {
         putSystemFiles(drive);
         dostest::RunOptions batch;
         batch.env = mapped(drive);
         batch.workingDirectory = drive.root();
         EXPECT_EQ(dostest::run("talvor", {"I"}, batch).exitCode, 0);
         std::string command = drive.read("COMMAND.COM");
         command[99] = 'X';
         drive.write("COMMAND.COM", command);
         drive.setMtime("COMMAND.COM", k6May1988);
         return mapped(drive);
       },
       ""},
      {"talvor install",
       "talvor",
       {"I"},
       [](const dostest::TempDrive& drive) {
         putSystemFiles(drive);
         auto env = mapped(drive);
         for (const auto& entry : fixedClock()) env.push_back(entry);
         return env;
       },
       ""},
      {"talvor help page", "talvor", {}, [](const dostest::TempDrive& drive) { return mapped(drive); }, ""},
      {"fverify alarm",
       "fverify",
       {"TEST.COM", "1", "5-06-88"},
       [](const dostest::TempDrive& drive) {
         drive.write("TEST.COM", std::string(1234, 'T'));
         drive.setMtime("TEST.COM", k6May1988);
         return mapped(drive);
       },
       "x\r",
       true,
       true},
      {"fverify verified",
       "fverify",
       {"TEST.COM", "1234", "5-06-88"},
       [](const dostest::TempDrive& drive) {
         drive.write("TEST.COM", std::string(1234, 'T'));
         drive.setMtime("TEST.COM", k6May1988);
         return mapped(drive);
       },
       "",
       false,
       true},
      // Standard output alone: the terminal gets the text as it is.
      {"sentrax first run",
       "sentrax",
       {"C"},
       [](const dostest::TempDrive& drive) {
         putSystemFiles(drive);
         return mapped(drive);
       },
       "",
       false,
       false,
       false},
      {"sentrax change report",
       "sentrax",
       {"C"},
       [](const dostest::TempDrive& drive) {
         putSystemFiles(drive);
         dostest::RunOptions batch;
         batch.env = mapped(drive);
         EXPECT_EQ(dostest::run("sentrax", {"C"}, batch).exitCode, 0);
         drive.write("CONFIG.SYS", "FILES=30\r\nBUFFERS=9\r\n");
         return mapped(drive);
       },
       "n",
       false,
       false,
       true,
       true},
      // The note on the missing DOS_DRIVE_C comes before the one on the size.
      {"sentrax no disk",
       "sentrax",
       {"C"},
       [](const dostest::TempDrive&) { return std::vector<std::string>{}; },
       "",
       false,
       false,
       false},
      {"doscmd DIR",
       "doscmd",
       {"/C", "DIR"},
       [](const dostest::TempDrive& drive) {
         putSystemFiles(drive);
         return mapped(drive);
       },
       "",
       false,
       false,
       false},
  };
  return all;
}

// The lines of a run's standard output as a terminal shows them: bells
// left out, trailing blanks dropped, cut at `columns` characters (UTF-8),
// blank lines left out.
std::vector<std::string> shownLines(const std::string& out, int columns) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    std::string line;
    int characters = 0;
    for (size_t i = at; i < end; ++i) {
      char c = out[i];
      if (c == '\a' || c == '\r') continue;
      bool starts = (static_cast<unsigned char>(c) & 0xC0) != 0x80;
      if (starts && ++characters > columns) break;
      line += c;
    }
    line.erase(line.find_last_not_of(' ') + 1);
    if (!line.empty()) lines.push_back(line);
    at = end + 1;
  }
  return lines;
}

// Where `wanted` stands in `all` as a sequence in order (each entry at a
// later place than the one before), or the first entry missing.
std::string missingInOrder(const std::vector<std::string>& all, const std::vector<std::string>& wanted,
                           size_t& lastAt) {
  size_t at = 0;
  for (const auto& line : wanted) {
    while (at < all.size() && all[at] != line) ++at;
    if (at == all.size()) return line;
    lastAt = at++;
  }
  return "";
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += "  |" + line + "\n";
  return text;
}

struct Size {
  int columns, rows;
};

// One run on the terminal; gives what went wrong, empty when nothing did.
// `term` replaces xterm-256color; `cursorAsked`: its entry has the cursor
// question (without it the run takes the last row for its start).
std::string runOnTerminal(const Program& program, Size size, int startRow, const std::string& term = "",
                          bool cursorAsked = true) {
  dostest::TempDrive drive;
  std::vector<std::string> env = program.setUp(drive);
  env.push_back("LC_ALL=C.UTF-8");
  if (!term.empty()) env.push_back("TERM=" + term);

  // The run without a terminal, on a drive in the same state, says what
  // the program writes.
  dostest::TempDrive twin;
  std::vector<std::string> twinEnv = program.setUp(twin);
  for (auto& entry : twinEnv)
    if (entry.rfind("DOS_DRIVE_C=", 0) == 0) entry = twin.mapping('C');
  twinEnv.push_back("LC_ALL=C.UTF-8");
  dostest::RunOptions batch;
  batch.env = twinEnv;
  batch.workingDirectory = twin.root();
  batch.input = program.keys;
  std::vector<std::string> written =
      shownLines(dostest::run(program.program, program.args, batch).out, std::min(size.columns, 80));
  if (program.firstLineStays && (startRow >= 24 || !cursorAsked) && !written.empty())
    std::rotate(written.begin(), written.begin() + 1, written.end());

  // What the terminal shows before: lines of earlier output, some gone up
  // into its scrollback already, the user's command last.
  std::vector<std::string> before;
  int count = startRow == size.rows - 1 ? size.rows + 3 : startRow;
  for (int i = 0; i + 1 < count; ++i) before.push_back("earlier output " + std::to_string(i));
  if (count > 0) before.push_back("$ " + program.program + (program.args.empty() ? "" : " " + program.args[0]));
  dostest::PtyOptions options;
  options.rows = size.rows;
  options.columns = size.columns;
  options.env = env;
  options.workingDirectory = drive.root();
  for (const auto& line : before) options.before += line + "\r\n";

  dostest::PtyScreen tty(program.program, program.args, options);
  if (program.keyLook) {
    // FVERIFY's alarm drops a key typed before it, then looks once a second.
    if (!tty.waitForKeyMode(10000)) return "never looked for a key";
    tty.type(program.keys);
  } else {
    for (char key : program.keys) {
      if (!tty.waitForKeyWait(10000)) return "never waited for a key";
      tty.type(std::string(1, key));
    }
  }
  if (!tty.waitForExit(15000)) return "did not end";
  if (!tty.modesRestored()) return "modes not put back";
  // The shell writes its prompt where the cursor is.
  tty.feed("PROMPT$ ");

  std::vector<std::string> all = tty.history();
  std::string report = "\nhistory:\n" + joined(all) + "program's lines:\n" + joined(written);
  size_t lastAt = 0;
  if (std::string lost = missingInOrder(all, before, lastAt); !lost.empty())
    return "earlier line lost or moved: " + lost + report;
  std::vector<std::string> sequence = before;
  sequence.insert(sequence.end(), written.begin(), written.end());
  if (std::string lost = missingInOrder(all, sequence, lastAt); !lost.empty())
    return "program's line not shown in order: " + lost + report;
  // The last line written is on the screen itself.
  size_t screenStart = all.size() - static_cast<size_t>(size.rows);
  if (!written.empty() && lastAt < screenStart && !program.endsCleared)
    return "the last line went off the screen" + report;
  // The prompt on a line of its own, below everything else.
  int promptRow = tty.cursor().row;
  if (tty.row(promptRow) != "PROMPT$") return "prompt shares its line: " + tty.row(promptRow) + report;
  if (screenStart + static_cast<size_t>(promptRow) <= lastAt) return "prompt above the program's lines" + report;
  for (int r = promptRow + 1; r < size.rows; ++r)
    if (!tty.row(r).empty()) return "text below the prompt" + report;
  // A smaller terminal than the PC's gets the note on its size.
  bool small = size.rows < 25 || size.columns < 80;
  bool noted = tty.text().find(program.program + ": the terminal is " + std::to_string(size.columns) + "x" +
                               std::to_string(size.rows)) != std::string::npos;
  if (noted != (small && program.drawsOrWaits))
    return std::string(noted ? "a note on the size" : "no note on the size") + report;
  return "";
}

TEST(ConsoleScreens, EveryScreenAtEverySizeAndStartRowLosesNothing) {
  struct Case {
    const Program* program;
    Size size;
    int startRow;
    std::string failure;
  };
  std::vector<Case> cases;
  for (const Program& program : programs())
    for (Size size : {Size{60, 20}, Size{80, 25}, Size{120, 40}})
      for (int startRow : {0, size.rows / 2, size.rows - 1}) cases.push_back({&program, size, startRow, ""});
  // The runs are independent: a few at a time keeps the test short.
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 6; ++w) {
    workers.emplace_back([&] {
      for (size_t i = next++; i < cases.size(); i = next++) {
        cases[i].failure = runOnTerminal(*cases[i].program, cases[i].size, cases[i].startRow);
      }
    });
  }
  for (auto& worker : workers) worker.join();
  for (const Case& c : cases) {
    EXPECT_EQ(c.failure, "") << c.program->name << " at " << c.size.columns << "x" << c.size.rows << " from row "
                             << c.startRow;
  }
}

TEST(ConsoleScreens, TerminalsWithoutTheCursorQuestionOrLineInsertsLoseNothing) {
  // rxvt's entry has no cursor question: the screen starts on the last row
  // as far as the run knows, and its relative moves keep the text together
  // wherever the cursor really is. vt100's has no line insert: the row
  // below a partial scroll is drawn again instead.
  struct Case {
    std::string term, program;
    int startRow;
  };
  const std::vector<Case> cases = {
      {"rxvt", "talvor check with a difference", 12},
      {"rxvt", "talvor help page", 12},
      {"rxvt", "sentrax change report", 5},
      {"rxvt", "fverify alarm", 3},
      {"vt100", "fverify verified", 24},
      {"vt100", "fverify alarm", 24},
      {"linux", "talvor check with a difference", 24},
      {"screen", "sentrax no disk", 24},
  };
  for (const Case& c : cases) {
    auto program =
        std::find_if(programs().begin(), programs().end(), [&](const Program& p) { return p.name == c.program; });
    ASSERT_NE(program, programs().end()) << c.program;
    EXPECT_EQ(runOnTerminal(*program, {80, 25}, c.startRow, c.term, c.term != "rxvt"), "")
        << c.program << " on " << c.term << " from row " << c.startRow;
  }
}

}  // namespace
