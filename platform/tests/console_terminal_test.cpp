// The console on a terminal, seen through a pseudo-terminal and libvterm.
#include <signal.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "harness.h"
#include "pty_screen.h"

namespace {

using dostest::CursorPosition;
using dostest::PtyScreen;

// Standard output goes to the file and the other options keep their defaults, so what a test still
// finds in the PtyScreen got there by another way than standard output.
dostest::PtyOptions toFile(const std::filesystem::path& file) {
  dostest::PtyOptions options;
  options.stdoutFile = file;
  return options;
}

// Reads in binary so that \r\n and \a compare byte for byte. A file that can't be opened gives an
// empty string, which then fails the comparison in the test.
std::string fileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

TEST(ConsoleTerminal, FrameCharactersShowAsTheirGlyphs) {
  // The doubled backslashes hand the escapes over as text, and the program turns them into code
  // page 437 bytes: D5 CD CD B8 must show as ╒══╕. 10h and 11h are control codes elsewhere, but
  // here they must show as arrows.
  PtyScreen tty("consoletest", {"out:\\xd5\\xcd\\xcd\\xb8\\r\\n\\xb3\\x10\\x11\\xb3\\r\\n\\xd4\\xcd\\xcd\\xbe\\r\\n"});
  ASSERT_TRUE(tty.waitForExit());
  EXPECT_EQ(tty.row(0), "╒══╕");
  EXPECT_EQ(tty.row(1), "│►◄│");
  EXPECT_EQ(tty.row(2), "╘══╛");
  // Standard output alone touches nothing else on the terminal.
  EXPECT_EQ(tty.output().find('\x1b'), std::string::npos);
}

TEST(ConsoleTerminal, ClearScreenBlanksEveryCellAndHomesTheCursor) {
  PtyScreen tty("consoletest", {"out:old text\\r\\nmore\\r\\n", "clear", "out:new", "key"});
  // The key step comes last, so once the program reaches it the steps before it have run, and the
  // program stays alive while the screen is looked at.
  ASSERT_TRUE(tty.waitForKeyMode());
  EXPECT_EQ(tty.text(), "new\n");
  EXPECT_EQ(tty.cursor(), (CursorPosition{0, 3}));
  tty.type("x");
  ASSERT_TRUE(tty.waitForExit());
}

// Types each key once the program waits for it, and waits for its report
// on the next row: keys typed between two key waits meet the terminal's own
// line handling (Ctrl-C there is Ctrl-Break, as on a PC).
template <class Key>
void sendKeys(PtyScreen& tty, const std::vector<std::pair<Key, std::string>>& keys) {
  // Row 0 holds "ready", so the first report is on row 1.
  int row = 1;
  for (const auto& [key, report] : keys) {
    ASSERT_TRUE(tty.waitForKeyWait());
    // The branch is chosen at compile time, because press takes a named key and type takes text;
    // the branch not taken would not compile for the other type.
    if constexpr (std::is_same_v<Key, PtyScreen::Key>) {
      tty.press(key);
    } else {
      tty.type(key);
    }
    // A failed ASSERT leaves only this helper, not the calling test, which goes on to its own
    // waitForExit.
    ASSERT_TRUE(tty.waitForRow(row++, report)) << report;
  }
}

// The steps that read each key (two reads for an extended key) and put its
// report on a row of its own.
template <class Key>
std::vector<std::string> keySteps(const std::vector<std::pair<Key, std::string>>& keys) {
  // The line break after "ready" puts the first report on row 1, where sendKeys starts to look.
  std::vector<std::string> steps{"policy:end", "out:ready\\r\\n"};
  for (const auto& key : keys) {
    steps.push_back("key");
    // The length of the report tells the number of reads: "[61]" has 4 characters and takes one,
    // "[00][48]" has 8 and takes two. Without the second read the scan code would be left for the
    // next key step.
    if (key.second.size() > 4) steps.push_back("key");
    steps.push_back("out:\\r\\n");
  }
  return steps;
}

TEST(ConsoleTerminal, KeysArriveAsOnAPc) {
  // During a key wait Ctrl-C must come in as the plain character 03. Were it taken as a break,
  // policy:end would end the run with 255 instead of the 0 checked below.
  const std::vector<std::pair<std::string, std::string>> keys = {
      {"a", "[61]"}, {"\x03", "[03]"}, {"\r", "[0D]"}, {"\x1b", "[1B]"}};
  PtyScreen tty("consoletest", keySteps(keys));
  sendKeys(tty, keys);
  ASSERT_TRUE(tty.waitForExit());
  EXPECT_EQ(tty.exitCode(), 0);
}

TEST(ConsoleTerminal, ExtendedKeysFollowTerminfo) {
  using Key = PtyScreen::Key;
  const std::vector<std::pair<Key, std::string>> keys = {
      {Key::Up, "[00][48]"},       {Key::F1, "[00][3B]"},     {Key::Down, "[00][50]"},   {Key::Left, "[00][4B]"},
      {Key::Right, "[00][4D]"},    {Key::Home, "[00][47]"},   {Key::End, "[00][4F]"},    {Key::PageUp, "[00][49]"},
      {Key::PageDown, "[00][51]"}, {Key::Insert, "[00][52]"}, {Key::Delete, "[00][53]"}, {Key::F5, "[00][3F]"},
      {Key::F10, "[00][44]"},      {Key::Backspace, "[08]"},
  };
  PtyScreen tty("consoletest", keySteps(keys));
  sendKeys(tty, keys);
  ASSERT_TRUE(tty.waitForExit());
  EXPECT_EQ(tty.exitCode(), 0);
}

TEST(ConsoleTerminal, LineEditingWithBackspaceAndEsc) {
  PtyScreen tty("consoletest", {"out:ENTER  DRIVE: ", "line", "out:\\r\\n"});
  ASSERT_TRUE(tty.waitForKeyMode());
  tty.type("ab");
  tty.press(PtyScreen::Key::Backspace);
  // Backspace is echoed as step back, blank, step back, which wipes the b and leaves the cursor
  // where it stood.
  ASSERT_TRUE(tty.waitForOutput("ab\b \b"));
  EXPECT_EQ(tty.row(0), "ENTER  DRIVE: a");
  tty.type("xyz");
  tty.press(PtyScreen::Key::Escape);
  // Esc wipes the whole entry: the a that was left plus xyz makes four characters, so the wiping
  // sequence comes four times.
  ASSERT_TRUE(tty.waitForOutput("\b \b\b \b\b \b\b \b"));
  // The prompt ends in a blank that row() doesn't give back, so the expected text stops at the
  // colon.
  EXPECT_EQ(tty.row(0), "ENTER  DRIVE:");
  tty.type("c\r");
  ASSERT_TRUE(tty.waitForExit());
  EXPECT_EQ(tty.text(), "ENTER  DRIVE: c\n[line c]\n");
}

TEST(ConsoleTerminal, CtrlBreakDuringAKeyWaitEchoesAndEnds) {
  // The last step must never run: its text would show up in row 0 behind the ^C.
  PtyScreen tty("consoletest", {"policy:end", "out:Press a key", "key", "out:never"});
  ASSERT_TRUE(tty.waitForKeyWait());
  tty.sendSignal(SIGINT);
  ASSERT_TRUE(tty.waitForExit());
  EXPECT_EQ(tty.exitCode(), 255);
  EXPECT_EQ(tty.row(0), "Press a key^C");
  // After the ^C the cursor goes to the start of the next row, so that a shell prompt would not
  // land behind the program's text.
  EXPECT_EQ(tty.cursor(), (CursorPosition{1, 0}));
  EXPECT_TRUE(tty.modesRestored());
}

TEST(ConsoleTerminal, ScreenMemoryShowsInThePcColours) {
  // The help page way: the whole screen in 1Fh, text on rows 3-4, the
  // hardware cursor through the video service.
  // At the end the terminal's cursor goes to a line of its own below the
  // page, so the page stands one row higher.
  PtyScreen tty("consoletest",
                {"fill:1F:20", "text:2:9:1F:This program", "text:3:9:4E:warn", "quiet:int10:0200:0000:0:1600"});
  ASSERT_TRUE(tty.waitForExit());
  EXPECT_EQ(tty.row(1), "         This program");
  for (auto [row, column] : {std::pair{0, 0}, {1, 9}, {1, 20}, {23, 79}, {12, 40}}) {
    auto cell = tty.cell(row, column);
    EXPECT_EQ(cell.attribute(), 0x1F) << row << "," << column;
    EXPECT_EQ(cell.background, 4) << "ANSI blue";
    EXPECT_EQ(cell.foreground, 15) << "bright white";
  }
  EXPECT_EQ(tty.cell(2, 9).attribute(), 0x4E);  // yellow on red
  EXPECT_EQ(tty.cell(2, 9).text, "w");
  EXPECT_EQ(tty.cell(24, 0).attribute(), 0x07);
  EXPECT_EQ(tty.cursor(), (CursorPosition{24, 0}));
  EXPECT_TRUE(tty.modesRestored());
}

TEST(ConsoleTerminal, TextAtTheCursorStartsWhereTheTerminalCursorIs) {
  // The shell left the cursor on row 5: text at the cursor starts there,
  // wraps at the right edge, and the cursor question answers the same.
  PtyScreen tty("consoletest", {"out:1\\r\\n2\\r\\n3\\r\\n4\\r\\n5\\r\\nprompt> ", "cursor",
                                "at:" + std::string(75, 'x') + "yz", "cursor"});
  ASSERT_TRUE(tty.waitForExit());
  EXPECT_EQ(tty.row(5).substr(0, 20), "prompt> [cursor 5 8]");
  EXPECT_EQ(tty.row(6), std::string(15, 'x') + "yz[cursor 6 17]");
}

TEST(ConsoleTerminal, ScrollingKeepsTheBottomLineWhereAsked) {
  // Lines 1-24 scroll and line 25 stays: FVERIFY's rule, built from
  // scrollUp and the cursor calls; writeCells fills the last cell.
  std::vector<std::string> steps{"clear"};
  // The last line gets no line break: on row 24 it would scroll the screen before the scroll under
  // test.
  for (int r = 0; r < 25; ++r) steps.push_back("at:line " + std::to_string(r) + (r < 24 ? "\\r\\n" : ""));
  // Rows 0 to 23 go up by one and leave row 23 blank for "new 23". At 24:79 there is room for one
  // cell only, so # shows, ! is dropped and nothing scrolls.
  steps.insert(steps.end(), {"scroll:0:23:07", "move:23:0", "at:new 23", "move:24:79", "cells:#!", "quiet:key"});
  PtyScreen tty("consoletest", steps);
  ASSERT_TRUE(tty.waitForKeyMode());
  EXPECT_EQ(tty.row(0), "line 1");
  EXPECT_EQ(tty.row(22), "line 23");
  EXPECT_EQ(tty.row(23), "new 23");
  // Just the start of the row is compared, because the # in column 79 belongs to it too.
  EXPECT_EQ(tty.row(24).substr(0, 7), "line 24");
  EXPECT_EQ(tty.cell(24, 79).text, "#");
  EXPECT_EQ(tty.cursor(), (CursorPosition{24, 79}));
  tty.type("q");
  ASSERT_TRUE(tty.waitForExit());
}

TEST(ConsoleTerminal, TextAtTheBottomScrollsTheWholeScreen) {
  std::vector<std::string> steps{"clear"};
  // 27 lines, each with a line break, need 28 rows. The screen has 25, so three lines go off the
  // top and the cursor ends on an empty row 24.
  for (int r = 0; r < 27; ++r) steps.push_back("at:row " + std::to_string(r) + "\\r\\n");
  PtyScreen tty("consoletest", steps);
  ASSERT_TRUE(tty.waitForExit());
  EXPECT_EQ(tty.row(0), "row 3");
  EXPECT_EQ(tty.row(23), "row 26");
  EXPECT_EQ(tty.row(24), "");
  EXPECT_EQ(tty.cursor(), (CursorPosition{24, 0}));
}

TEST(ConsoleTerminal, RedirectedOutputLeavesClearAndKeysOnTheTerminal) {
  dostest::TempDrive dir;
  auto file = dir.path("out.txt");
  PtyScreen tty("consoletest", {"policy:end", "clear", "out:box \\xcd\\x07\\r\\n", "key", "out:done"}, toFile(file));
  ASSERT_TRUE(tty.waitForKeyMode());
  // Nothing of the box line may reach the terminal, though the clear before it did go there.
  EXPECT_EQ(tty.text(), "");
  tty.type("k");
  ASSERT_TRUE(tty.waitForExit());
  // The key is typed at the terminal, but its report [6B] goes to standard output and so to the
  // file. CDh arrives as UTF-8, while the bell byte stays a bell byte.
  EXPECT_EQ(fileText(file), "box ═\a\r\n[6B]done");
}

TEST(ConsoleTerminal, CriticalQuestionIsAskedOnTheTerminal) {
  dostest::TempDrive dir;
  auto file = dir.path("out.txt");
  PtyScreen tty("consoletest", {"out:listing", "critical:A:2:R"}, toFile(file));
  ASSERT_TRUE(tty.waitForKeyMode());
  ASSERT_TRUE(tty.waitForText("Abort, Retry, Fail?"));
  EXPECT_EQ(tty.row(0), "Not ready error reading drive A");
  // q is not one of the answers: it is not echoed, and the question waits on until f, which shows
  // and counts as a capital F.
  tty.type("q");
  tty.type("f");
  ASSERT_TRUE(tty.waitForExit());
  EXPECT_EQ(tty.row(1), "Abort, Retry, Fail?F");
  EXPECT_EQ(fileText(file), "listing[answer F]");
}

TEST(ConsoleTerminal, TerminalIsPutBackOnEveryWayOut) {
  struct WayOut {
    const char* name;
    std::vector<std::string> steps;
    int signal;  // sent while the key wait runs; 0: a key is typed
    int exitCode, endSignal;
  };
  // An exit code of -1 goes with a process that a signal ended; an endSignal of 0 goes with one
  // that exited by itself. So Ctrl-Break gives 255 under policy:end, but death by SIGINT under
  // policy:system.
  const WayOut ways[] = {
      {"normal end", {"fill:1F:41", "out:ready", "key"}, 0, 0, 0},
      {"exit code", {"fill:1F:41", "out:ready", "key", "exit:7"}, 0, 7, 0},
      {"runtime error", {"fill:1F:41", "out:ready", "key", "runtime:101"}, 0, 101, 0},
      {"Ctrl-Break", {"policy:end", "fill:1F:41", "out:ready", "key"}, SIGINT, 255, 0},
      {"Ctrl-Break left to the system", {"policy:system", "fill:1F:41", "out:ready", "key"}, SIGINT, -1, SIGINT},
      {"SIGTERM", {"policy:end", "fill:1F:41", "out:ready", "key"}, SIGTERM, -1, SIGTERM},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    PtyScreen tty("consoletest", way.steps);
    ASSERT_TRUE(tty.waitForKeyWait());
    // The modes must really be changed at this point, or the check after the exit would prove
    // nothing.
    EXPECT_FALSE(tty.modesRestored());
    if (way.signal) {
      tty.sendSignal(way.signal);
    } else {
      tty.type("k");
    }
    ASSERT_TRUE(tty.waitForExit());
    EXPECT_EQ(tty.exitCode(), way.exitCode);
    EXPECT_EQ(tty.signal(), way.endSignal);
    EXPECT_TRUE(tty.modesRestored());
    EXPECT_TRUE(tty.cursorVisible());
    // Keypad mode and colours are back to the terminal's own.
    const std::string& out = tty.output();
    // rfind gives npos, the largest value, for a string that is not there. So the keypad-off
    // sequence is first shown to be present, and then to come after the last keypad-on.
    EXPECT_NE(out.rfind("\x1b[?1l\x1b>"), std::string::npos);
    EXPECT_GT(out.rfind("\x1b[?1l\x1b>"), out.rfind("\x1b[?1h\x1b="));
    EXPECT_GT(out.rfind("\x1b(B\x1b[m"), out.rfind("\x1b[44m"));
  }
}

// Between holdEnding and letEndingGo a Ctrl-Break or SIGTERM waits for the
// program: it finishes its step, sees the signal held, puts right what it
// had begun, and the run then ends as the signal would have ended it.
TEST(ConsoleTerminal, HeldSignalEndsTheRunWhenLetGo) {
  struct Way {
    int signal;
    int exitCode;
    int endSignal;
  } ways[] = {{SIGINT, 255, 0}, {SIGTERM, -1, SIGTERM}};
  for (const auto& way : ways) {
    SCOPED_TRACE(way.signal);
    PtyScreen tty("consoletest", {"policy:end", "hold", "out:working", "flush", "sleep:2000", "held", "out: undone",
                                  "letgo", "out:never"});
    ASSERT_TRUE(tty.waitForText("working"));
    tty.sendSignal(way.signal);
    ASSERT_TRUE(tty.waitForExit());
    EXPECT_EQ(tty.exitCode(), way.exitCode);
    EXPECT_EQ(tty.signal(), way.endSignal);
    EXPECT_EQ(tty.row(0), "working[held 1] undone");
    EXPECT_TRUE(tty.modesRestored());
  }
  // With none held the signals take their usual course again.
  PtyScreen tty("consoletest", {"policy:end", "hold", "held", "letgo", "out:ready", "key"});
  ASSERT_TRUE(tty.waitForKeyWait());
  tty.sendSignal(SIGINT);
  ASSERT_TRUE(tty.waitForExit());
  EXPECT_EQ(tty.exitCode(), 255);
  EXPECT_EQ(tty.row(0), "[held 0]ready^C");
}

TEST(ConsoleTerminal, DumbTerminalGetsNoEscapeSequences) {
  dostest::PtyOptions dumb;
  dumb.env = {"TERM=dumb"};
  PtyScreen tty("consoletest",
                {"clear", "at:at cursor\\r\\n", "fill:1F:20", "text:0:0:1F:memory", "move:2:4", "out:ready", "key"},
                dumb);
  ASSERT_TRUE(tty.waitForKeyMode());
  tty.press(PtyScreen::Key::Up);
  ASSERT_TRUE(tty.waitForExit());
  EXPECT_EQ(tty.output().find('\x1b'), std::string::npos) << tty.output();
  EXPECT_NE(tty.text().find("at cursor"), std::string::npos);
  EXPECT_NE(tty.text().find("memory"), std::string::npos);
  EXPECT_TRUE(tty.modesRestored());
}

}  // namespace

namespace {

TEST(ConsoleTerminal, StopGivesTheShellItsModesAndContinueTakesOursAgain) {
  PtyScreen tty("consoletest", {"policy:end", "out:ready", "key"});
  ASSERT_TRUE(tty.waitForKeyWait());
  tty.sendSignal(SIGTSTP);
  bool restored = false;
  // The signal takes effect at some later moment, so the modes are looked at repeatedly, at most
  // 100 times, until they are the shell's.
  for (int i = 0; i < 100 && !restored; ++i) {
    tty.settle(20, 50);
    restored = tty.modesRestored();
  }
  EXPECT_TRUE(restored);
  tty.sendSignal(SIGCONT);
  // The key may only be typed once the program has taken its modes again; before that it would
  // meet the terminal's own line handling.
  ASSERT_TRUE(tty.waitForKeyWait());
  tty.type("z");
  ASSERT_TRUE(tty.waitForExit());
  EXPECT_EQ(tty.row(0), "ready[7A]");
  EXPECT_TRUE(tty.modesRestored());
}

TEST(ConsoleTerminal, NotedBreakLetsTheKeyWaitGoOn) {
  PtyScreen tty("consoletest", {"policy:note", "out:ready", "key", "noted"});
  ASSERT_TRUE(tty.waitForKeyWait());
  tty.sendSignal(SIGINT);
  // Gives the program time to end, if the break were to end it, before exited() is asked.
  tty.settle(100);
  EXPECT_FALSE(tty.exited());
  tty.type("y");
  ASSERT_TRUE(tty.waitForExit());
  EXPECT_EQ(tty.exitCode(), 0);
  // The break left no ^C on the row and did not count as a key: the one key read is y, 79h, and
  // the break turns up only in the count of noted ones.
  EXPECT_EQ(tty.row(0), "ready[79][noted 1]");
}

TEST(ConsoleTerminal, BellAndToneRingTheTerminal) {
  PtyScreen tty("consoletest", {"out:a", "bell", "tone:440:100", "starttone:800:100", "waittone", "out:b"});
  ASSERT_TRUE(tty.waitForExit());
  // bell, tone and starttone ring once each, whatever pitch and length they ask for, and waittone
  // sends nothing.
  EXPECT_EQ(tty.output(), "a\a\a\ab");
}

}  // namespace

namespace {

TEST(ConsoleTerminal, BufferedOutputSurvivesBreakAndSignals) {
  // The text sits in the buffer (a file gets no line-end flush) when the
  // signal comes; it must still reach the file.
  struct Case {
    const char* policy;
    int signal;
    int exitCode, endSignal;
  };
  // The note policy covers the break only: a SIGHUP still ends the program as that signal.
  const Case cases[] = {
      {"end", SIGINT, 255, 0},
      {"system", SIGINT, -1, SIGINT},
      {"end", SIGTERM, -1, SIGTERM},
      {"note", SIGHUP, -1, SIGHUP},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.policy) + " " + std::to_string(c.signal));
    dostest::TempDrive dir;
    auto file = dir.path("out.txt");
    PtyScreen tty("consoletest", {std::string("policy:") + c.policy, "out:kept \\xcd\\r\\nmore", "bell", "sleep:5000"},
                  toFile(file));
    // The bell goes to the terminal although standard output is a file. It tells that the text
    // before it has been handed over, and the sleep after it leaves time for the signal.
    ASSERT_TRUE(tty.waitForOutput("\a"));
    tty.sendSignal(c.signal);
    ASSERT_TRUE(tty.waitForExit());
    EXPECT_EQ(tty.exitCode(), c.exitCode);
    EXPECT_EQ(tty.signal(), c.endSignal);
    EXPECT_EQ(fileText(file), "kept ═\r\nmore");
  }
}

}  // namespace

namespace {

TEST(ConsoleTerminal, TallTerminalShowsTheScreenAroundTheCursor) {
  // 40 rows, the shell's cursor on row 30: the screen is rows 6-30 (its
  // cursor on its last row), so text at the cursor lands where the cursor
  // is and later lines move down and then scroll the terminal as usual.
  dostest::PtyOptions tall;
  tall.rows = 40;
  std::string lines;
  for (int i = 0; i < 30; ++i) lines += "l" + std::to_string(i) + "\\r\\n";
  std::vector<std::string> steps{"out:" + lines, "at:here\\r\\n", "cursor"};
  for (int i = 0; i < 12; ++i) steps.push_back("at:more " + std::to_string(i) + "\\r\\n");
  PtyScreen tty("consoletest", steps, tall);
  ASSERT_TRUE(tty.waitForExit());
  // Four lines went up at the bottom: the whole terminal moved with them.
  EXPECT_EQ(tty.row(0), "l4");
  EXPECT_EQ(tty.row(25), "l29");
  EXPECT_EQ(tty.row(26), "here");
  EXPECT_EQ(tty.row(27), "[cursor 24 0]more 0");
  EXPECT_EQ(tty.row(38), "more 11");
  EXPECT_EQ(tty.row(39), "");
}

}  // namespace
