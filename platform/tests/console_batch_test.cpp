// The console without a controlling terminal, as in a batch run or a pipe:
// standard output, keys from standard input, its end acting as Ctrl-Break,
// screen text and screen memory on standard output.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "harness.h"

namespace {

dostest::RunResult console(const std::vector<std::string>& steps, const std::string& input = "",
                           std::vector<std::string> env = {}) {
  dostest::RunOptions options;
  options.input = input;
  options.env = std::move(env);
  return dostest::run("consoletest", steps, options);
}

const std::string kUtf8 = "LC_ALL=C.UTF-8";

TEST(ConsoleBatch, StandardOutputIsUtf8OnlyWhereTheLocaleIs) {
  // Frame characters, the markers, the house; BEL, BS, TAB, CR and LF pass.
  std::string text = "\\xd5\\xcd\\xb8\\xb3\\x10\\x11\\x7f\\xae\\xaf\\a\\b\\t\\r\\n";
  auto utf8 = console({"out:" + text}, "", {kUtf8});
  EXPECT_EQ(utf8.out, "╒═╕│►◄⌂«»\a\b\t\r\n");
  auto raw = console({"out:" + text});
  EXPECT_EQ(raw.out, "\xd5\xcd\xb8\xb3\x10\x11\x7f\xae\xaf\a\b\t\r\n");
}

TEST(ConsoleBatch, PlainTextFirstLeavesLaterTextInTheLocalesForm) {
  // Plain ASCII goes out before anything asks the locale; the characters
  // that follow, on standard output and standard error, still take its form.
  std::vector<std::string> steps = {"out:plain text, longer than sixteen bytes\\r\\n", "out:\\xdb\\x01", "err:\\xb0"};
  auto utf8 = console(steps, "", {kUtf8});
  EXPECT_EQ(utf8.out, "plain text, longer than sixteen bytes\r\n█☺");
  EXPECT_EQ(utf8.err, "░");
  auto raw = console(steps);
  EXPECT_EQ(raw.out, "plain text, longer than sixteen bytes\r\n\xdb\x01");
  EXPECT_EQ(raw.err, "\xb0");
}

TEST(ConsoleBatch, LargeAndSmallWritesKeepTheirOrder) {
  std::vector<std::string> steps;
  std::string expected;
  for (int i = 0; i < 3000; ++i) {
    steps.push_back(i % 2 ? "out:\\xdb" : "out:ab\\xb0");
    expected += i % 2 ? "█" : "ab░";
  }
  steps.push_back("err:E");
  auto result = console(steps, "", {kUtf8});
  EXPECT_EQ(result.out, expected);
  EXPECT_EQ(result.err, "E");
}

TEST(ConsoleBatch, RuntimeErrorComesAfterWhatWasWritten) {
  auto result = console({"out:half a line", "runtime:101"});
  EXPECT_EQ(result.out, "half a lineRuntime error 101 at 1234:5678.\r\n");
  EXPECT_EQ(result.exitCode, 101);
}

TEST(ConsoleBatch, KeysComeFromStandardInputOneByteEach) {
  // A line feed is Enter, as a Linux user types it; the LF of a CR LF pair
  // belongs to the Enter of its CR.
  auto result = console({"key", "key", "key", "waiting", "key", "key", "key"}, "y\r\n\n\x1b\x03\n");
  EXPECT_EQ(result.out, "[79][0D][0D][waiting 1][1B][03][0D]");
  EXPECT_EQ(result.exitCode, 0);
}

TEST(ConsoleBatch, EndOfInputAtAKeyWaitActsAsCtrlBreak) {
  struct Case {
    const char* policy;
    const char* step;
    std::string out;
    int exitCode;
    int signal;
  };
  const Case cases[] = {
      {"end", "key", "before^C\r\n", 255, 0},
      {"end", "line", "before^C\r\n", 255, 0},
      {"end", "waiting", "before^C\r\n", 255, 0},
      {"note", "key", "before[00][noted 1]after", 0, 0},
      {"note", "waiting", "before[waiting 0][noted 1]after", 0, 0},
      {"system", "key", "before^C\r\n", -1, SIGINT},
  };
  for (const auto& c : cases) {
    auto result = console({std::string("policy:") + c.policy, "out:before", c.step, "noted", "out:after"});
    EXPECT_EQ(result.out, c.out) << c.policy << " " << c.step;
    EXPECT_EQ(result.exitCode, c.exitCode) << c.policy << " " << c.step;
    EXPECT_EQ(result.signal, c.signal) << c.policy << " " << c.step;
  }
}

TEST(ConsoleBatch, LineReadEditsAndEchoesToStandardOutput) {
  // Backspace deletes one character, Esc the whole line, Enter ends it; the
  // LF of a CR LF pair belongs to the line end before it.
  auto result = console({"line", "line", "line:3", "key"}, "ab\bc\r\nxy\x1bz\rabcd\rK");
  EXPECT_EQ(result.out,
            "ab\b \bc\r\n[line ac]"
            "xy\b \b\b \bz\r\n[line z]"
            "abc\a\r\n[line abc][4B]");
}

TEST(ConsoleBatch, LineEndsWithLineFeedFromAPipe) {
  auto result = console({"line", "line"}, "c\n\n");
  EXPECT_EQ(result.out, "c\r\n[line c]\r\n[line ]");
}

TEST(ConsoleBatch, ControlCInALineReadIsCtrlBreak) {
  auto result = console({"policy:end", "line", "out:never"}, "ab\x03zz\r");
  EXPECT_EQ(result.out, "ab^C\r\n");
  EXPECT_EQ(result.exitCode, 255);
}

TEST(ConsoleBatch, DroppedKeysAreGone) {
  auto result = console({"drop", "policy:note", "key", "noted"}, "abc");
  EXPECT_EQ(result.out, "[00][noted 1]");
}

TEST(ConsoleBatch, ClearWritesNothingAndScreenTextGoesOutAsItsBytes) {
  auto result = console({"out:one ", "clear", "at:two\\r\\n", "bell", "out:three"}, "", {kUtf8});
  EXPECT_EQ(result.out, "one two\r\n\athree");
}

TEST(ConsoleBatch, CursorMovesBecomeLineEndsAndBlanks) {
  // Down a row: a line end; further right: blanks; back to the start of the
  // same row or up: a new line; a scroll over the current line: a line end.
  auto result = console({"at:ab", "move:1:0", "at:cd", "move:1:5", "at:e", "move:1:0", "at:f", "cursor", "move:24:0",
                         "at:g", "scroll:0:23:07", "move:23:0", "at:h", "move:3:2", "at:i"});
  EXPECT_EQ(result.out,
            "ab\r\ncd   e\r\nf[cursor 1 1]"
            "\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\ng"
            "\r\nh\r\n  i");
  // The last move of a run still gives its line end.
  EXPECT_EQ(console({"at:x", "move:1:0"}).out, "x\r\n");
}

TEST(ConsoleBatch, CursorFollowsTextWrapAndScroll) {
  std::string eighty(80, 'x');
  auto result = console({"at:" + eighty, "cursor", "move:24:78", "at:abc", "cursor"});
  EXPECT_NE(result.out.find("[cursor 1 0]"), std::string::npos);
  EXPECT_NE(result.out.find("abc[cursor 24 1]"), std::string::npos) << result.out;
}

std::string repeated(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// Long reports: the cursor ends where the text after its last CR puts it,
// and what screen memory held scrolls away only once enough lines went by.
TEST(ConsoleBatch, CursorAfterManyLinesInOneWrite) {
  struct Case {
    std::vector<std::string> steps;
    std::string cursor;
  };
  const Case cases[] = {
      {{"at:" + repeated("line\\r\\n", 60) + "ab\\bcd"}, "[cursor 24 3]"},
      {{"at:abc\\r" + repeated("\\n", 60) + "xy"}, "[cursor 24 2]"},
      {{"move:24:0", "at:" + repeated("x\\r\\n", 25) + "12345"}, "[cursor 24 5]"},
      {{"at:" + repeated("\\r\\n", 60) + std::string(85, 'y')}, "[cursor 24 5]"},
      {{"at:" + repeated(std::string(80, 'w'), 30) + "\\rzz"}, "[cursor 24 2]"},
      {{"at:" + repeated("\\n", 10) + "\\r" + std::string(50, 'v')}, "[cursor 10 50]"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> steps = c.steps;
    steps.push_back("cursor");
    std::string out = console(steps).out;
    EXPECT_EQ(out.substr(out.rfind('[')), c.cursor) << steps[steps.size() - 2].substr(0, 40);
  }
  // From the top row, 48 line feeds leave the bottom row's text on the
  // top row; 49 scroll it away with the rest.
  auto kept = console({"fill:1F:20", "text:24:0:07:keep", "at:" + repeated("\\r\\n", 48)});
  EXPECT_EQ(kept.out.substr(kept.out.size() - 6), "keep\r\n");
  auto gone = console({"fill:1F:20", "text:24:0:07:keep", "at:" + repeated("\\r\\n", 49)});
  EXPECT_EQ(gone.out, repeated("\r\n", 49));
}

TEST(ConsoleBatch, ScreenMemoryRowsGoOutAtTheEnd) {
  // Down to the last non-blank row, trailing blanks dropped, every byte as
  // its glyph; text written at the cursor is not repeated.
  auto result =
      console({"fill:1F:20", "text:1:2:1F:\\xc9\\xcd\\xbb", "text:3:0:07:a\\x07b  ", "at:tty text\\r\\n"}, "", {kUtf8});
  EXPECT_EQ(result.out, "tty text\r\n\r\n  ╔═╗\r\n\r\na•b\r\n");
  auto none = console({"at:only text"});
  EXPECT_EQ(none.out, "only text");
  // A cursor placed for the prompt after a page drawn into memory adds no
  // line ends before its rows.
  auto page = console({"fill:1F:20", "text:2:9:1F:Help", "quiet:int10:0200:0000:0:1600"});
  EXPECT_EQ(page.out, "\r\n\r\n         Help\r\n");
}

TEST(ConsoleBatch, CriticalQuestionReadsItsAnswerAndFailsAtTheEnd) {
  auto answered = console({"policy:end", "critical:A:2:R", "critical:B:0:W"}, "x?r");
  EXPECT_EQ(answered.out,
            "Not ready error reading drive A\r\nAbort, Retry, Fail?R\r\n[answer R]"
            "Write protect error writing drive B\r\nAbort, Retry, Fail?F\r\n[answer F]");
  EXPECT_EQ(answered.exitCode, 0);
}

TEST(ConsoleBatch, ToneIsABellAndAWait) {
  auto start = std::chrono::steady_clock::now();
  auto result = console({"tone:440:300", "starttone:800:200", "out:x", "waittone"});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(result.out, "\a\ax");
  EXPECT_GE(took, std::chrono::milliseconds(500));
}

TEST(ConsoleBatch, ClosedPipeEndsQuietly) {
  auto result = dostest::run(
      "/bin/bash", {"-c", dostest::binPath("consoletest") + " out:first flush sleep:200 out:second flush sleep:200 "
                                                            "| head -c 1 >/dev/null; echo ${PIPESTATUS[0]}"});
  EXPECT_EQ(result.out, "141\n");
  EXPECT_EQ(result.err, "");
}

// SIGTERM while a flush waits on a full pipe: the flush finishes first and
// the signal ends the run after it, so what arrives is the start of the
// text with no byte twice.
TEST(ConsoleBatch, SignalDuringAFlushWaitsForIt) {
  std::string script =
      "dir=$(mktemp -d) && cd \"$dir\" && seq 1 1000000 > in && mkfifo pipe\n"
      "(sleep 0.6; cat) < pipe > out &\n"
      "reader=$!\n" +
      dostest::binPath("consoletest") +
      " copy:in > pipe &\n"
      "writer=$!\n"
      "sleep 0.3; kill -TERM $writer; wait $writer; echo \"exit $?\"; wait $reader\n"
      "size=$(stat -c %s out)\n"
      "cmp -s -n \"$size\" in out && echo prefix\n"
      "[ \"$size\" -ge 65536 ] && [ \"$size\" -lt \"$(stat -c %s in)\" ] && echo partial\n"
      "cd / && rm -rf \"$dir\"\n";
  auto result = dostest::run("/bin/bash", {"-c", script});
  EXPECT_EQ(result.out, "exit " + std::to_string(128 + SIGTERM) + "\nprefix\npartial\n");
  EXPECT_EQ(result.err, "");
}

TEST(ConsoleBatch, FullDiskIsAShortWrite) {
  auto result =
      dostest::run("/bin/bash", {"-c", dostest::binPath("consoletest") + " out:x flush try:more try:more >/dev/full"});
  EXPECT_EQ(result.err, "[error 0 written 0][error 0 written 0]");
  EXPECT_EQ(result.exitCode, 0);
}

}  // namespace
