// doscmd: the command interpreter that COMSPEC names on the host.
//
//   doscmd /C DIR [name] [/W] [/P] [> file | >> file]
//
// DIR lists a directory the way DOS 3.3 does, one line per entry with CR LF
// line ends (five names to a line with /W, a pause per screen on a terminal
// with /P), to standard output or to the file that ">" names (created or
// cut) or ">>" names (appended to). Every other command gives "Bad command
// or file name". It runs unattended: a critical error is reported with
// DOS's message for the failed step and never waits for an answer; a
// program that started it under IgnoreAndNote learns the critical-error
// codes through the DOS services.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "platform/console.h"
#include "platform/cp437.h"
#include "platform/dos.h"

namespace {

constexpr uint8_t kDirMask = dos::kAttrDirectory;

struct Command {
  std::string text;    // the command and its words, without redirection
  std::string target;  // the file after > or >>, empty for none
  bool redirected = false;
  bool append = false;
};

// Output goes to standard output or the redirected file, through DOS.
struct Output {
  dos::Handle handle = dos::kStdout;
  bool failed = false;
  bool pausing = false;  // DIR /P on a terminal
  unsigned shown = 0;    // lines of the screen so far
  void line(std::string_view text = {});
  void put(std::string_view text) {
    if (failed || text.empty()) return;
    auto w = dos::write(handle, text.data(), static_cast<uint32_t>(text.size()));
    if (w.error || w.value < text.size()) failed = true;
  }
};

void say(std::string_view text) {
  std::string line = std::string(text) + "\r\n";
  dos::write(dos::kStdout, line.data(), static_cast<uint32_t>(line.size()));
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

char driveOf(std::string_view path) {
  auto full = dos::trueName(path.empty() ? "." : path);
  return full.error ? static_cast<char>('A' + dos::currentDrive()) : full.value[0];
}

// Whether the program that started this one handles its critical errors.
bool callerHandlesCritical = false;

// Tells of a critical error the last step met, if any; whether there was
// one. DOS's message is left to a caller that handles critical errors.
bool reportCritical(std::string_view path, bool writing) {
  auto code = dos::takeNotedCriticalError();
  if (!code) return false;
  if (callerHandlesCritical) return true;
  if (auto device = dos::deviceName(path)) {
    say(dos::criticalErrorMessage(*code, writing, *device));
  } else {
    say(dos::criticalErrorMessage(*code, writing, driveOf(path)));
  }
  return true;
}

std::string padded(std::string_view text, size_t width) {
  std::string out(text.substr(0, width));
  out.resize(width, ' ');
  return out;
}

// One entry as DOS 3.3 lists it: name and extension in columns 1-12, the
// length right-aligned to column 21 (or <DIR> from column 14), the date as
// M-DD-YY in columns 24-31, then the time; a long host name after it.
std::string entryLine(const dos::Search& s) {
  const dos::FindData& d = s.data;
  std::string name = d.name;
  std::string base = name, ext;
  if (name != "." && name != "..") {
    size_t dot = name.find('.');
    if (dot != std::string::npos) {
      base = name.substr(0, dot);
      ext = name.substr(dot + 1);
    }
  }
  char size[16];
  if (d.attribute & dos::kAttrDirectory) {
    std::snprintf(size, sizeof size, " <DIR>   ");
  } else {
    std::snprintf(size, sizeof size, "%9lu", static_cast<unsigned long>(d.size));
  }
  unsigned year = (d.date >> 9) + 1980, month = (d.date >> 5) & 0x0F, day = d.date & 0x1F;
  unsigned hour = d.time >> 11, minute = (d.time >> 5) & 0x3F;
  char when[32];
  std::snprintf(when, sizeof when, "%2u-%02u-%02u  %2u:%02u%c", month, day, year % 100, hour % 12 == 0 ? 12 : hour % 12,
                minute, hour < 12 ? 'a' : 'p');
  std::string line = padded(base, 8) + " " + padded(ext, 3) + size + "  " + when;
  if (!s.longName.empty()) line += " " + s.longName;
  return line;
}

// What DIR lists for its argument: the directory and the name pattern.
struct Listing {
  std::string directory;  // as given, may be empty (the current one)
  std::string pattern;
};

Listing whatToList(const std::string& argument) {
  if (argument.empty()) return {"", "*.*"};
  char last = argument.back();
  if (last == ':' || last == '\\' || last == '/') return {argument, "*.*"};
  auto attribute = dos::getAttributes(argument);
  if (!attribute.error && (attribute.value & dos::kAttrDirectory)) return {argument, "*.*"};
  size_t cut = argument.find_last_of("\\/:");
  std::string directory = cut == std::string::npos ? "" : argument.substr(0, cut + 1);
  std::string name = cut == std::string::npos ? argument : argument.substr(cut + 1);
  if (name == "." || name == "..") return {argument, "*.*"};
  return {directory, name};
}

std::string joined(const std::string& directory, const std::string& name) {
  if (directory.empty()) return name;
  char last = directory.back();
  return last == ':' || last == '\\' || last == '/' ? directory + name : directory + "\\" + name;
}

// What the second line of a listing says of a drive's label.
std::string volumeText(char drive) {
  dos::Search label;
  uint16_t found = dos::findFirst(std::string(1, drive) + ":\\*.*", dos::kAttrVolume, label);
  dos::takeNotedCriticalError();
  if (found != 0) return " has no label";
  std::string name = label.data.name;
  if (name.size() > 8 && name[8] == '.') name.erase(8, 1);
  return " is " + name;
}

// DIR's switches: /W lists five names to a line, /P pauses after every
// screenful.
struct Switches {
  bool wide = false;
  bool pause = false;
};

// Whether a word is made of DIR's switches only ("/W", "/p", "/W/P"), and
// takes them. Any other word, one starting with / included, is a name.
bool takeSwitches(std::string_view word, Switches& switches) {
  if (word.empty() || word.size() % 2 != 0) return false;
  Switches found = switches;
  for (size_t i = 0; i < word.size(); i += 2) {
    char letter = cp437::upper(word[i + 1]);
    if (word[i] != '/' || (letter != 'W' && letter != 'P')) return false;
    (letter == 'W' ? found.wide : found.pause) = true;
  }
  switches = found;
  return true;
}

// A screen holds this many lines of a listing before DIR /P pauses: the
// 25 rows less the prompt's and the cursor's.
constexpr unsigned kLinesPerScreen = 23;

// DIR /P's pause at the end of a screen: only where the listing goes to
// the screen, since a file or a pipe has nobody reading it as it comes
// (and without a terminal no key comes).
void pauseAfterScreens(Output& out) {
  if (!out.pausing || out.handle != dos::kStdout || ++out.shown < kLinesPerScreen) return;
  out.shown = 0;
  out.put("Strike a key when ready . . . ");
  if (out.failed || con::flush() != 0) return;
  uint8_t key = con::readKey();
  if (key == 0) con::readKey();  // an extended key comes as two codes
  if (key == 0x03) {
    out.put("^C\r\n");
    con::flush();
    dos::exit(1);
  }
  out.put("\r\n");
}

void Output::line(std::string_view text) {
  put(text);
  put("\r\n");
  pauseAfterScreens(*this);
}

// One entry of a wide listing: the name and extension in 12 columns.
std::string wideEntry(const dos::Search& s) { return entryLine(s).substr(0, 12); }

int dir(const std::vector<std::string>& words, Output& out) {
  Switches switches;
  std::vector<std::string> arguments;
  for (const auto& word : words) {
    if (!takeSwitches(word, switches)) arguments.push_back(word);
  }
  if (arguments.size() > 1) {
    say("Too many parameters");
    return 1;
  }
  out.pausing = switches.pause && con::standardOutputIsScreen();
  Listing what = whatToList(arguments.empty() ? "" : arguments[0]);
  dos::takeNotedCriticalError();

  // A name without an extension stands for every extension of it, as in
  // DOS's DIR (COMM* is COMM*.*, * is *.*); a long host name without a dot
  // is still found by itself.
  dos::Search search;
  std::string pattern = joined(what.directory, what.pattern);
  bool noExtension = what.pattern.find('.') == std::string::npos;
  uint16_t found = dos::findFirst(noExtension ? pattern + ".*" : pattern, kDirMask, search);
  if (found != 0 && noExtension && what.pattern.find_first_of("*?") == std::string::npos) {
    found = dos::findFirst(pattern, kDirMask, search);
  }
  if (reportCritical(pattern, false)) return 1;

  auto full = dos::trueName(what.directory.empty() ? "." : what.directory);
  std::string directory = full.error ? what.directory : full.value;
  char drive = directory.empty() ? static_cast<char>('A' + dos::currentDrive()) : directory[0];
  // A current directory that was removed is still shown by its name.
  if (directory.empty()) directory = std::string(1, drive) + ":\\" + dos::currentDirectory(0).value;
  // (Asked before anything is written: it forgets the critical errors it meets.)
  std::string volume = volumeText(drive);
  out.line();
  out.line(std::string(" Volume in drive ") + drive + volume);
  out.line(" Directory of  " + directory);
  out.line();
  if (found != 0) {
    out.line("File not found");
    // No directory to search is a failure of the command, not an answer.
    return out.failed || found == dos::kPathNotFound ? 1 : 0;
  }
  unsigned count = 0;
  std::string row;  // the wide listing's line being filled
  do {
    if (!switches.wide) {
      out.line(entryLine(search));
    } else {
      if (!row.empty()) row += "    ";
      row += wideEntry(search);
      if (count % 5 == 4) {
        out.line(row);
        row.clear();
      }
    }
    ++count;
  } while (dos::findNext(search) == 0);
  if (!row.empty()) out.line(row);
  auto space = dos::getFreeSpace(static_cast<uint8_t>(drive - 'A' + 1));
  unsigned long free = space.sectorsPerCluster == 0xFFFF ? 0
                                                         : static_cast<unsigned long>(space.sectorsPerCluster) *
                                                               space.bytesPerSector * space.freeClusters;
  char footer[64];
  std::snprintf(footer, sizeof footer, "%9u File(s) %9lu bytes free", count, free);
  out.line(footer);
  return out.failed ? 1 : 0;
}

// Takes "/C command [> file]" apart; false when it is not of that form.
bool parse(std::string_view tail, Command& command) {
  tail = trim(tail);
  if (tail.size() < 2 || tail[0] != '/' || (tail[1] != 'C' && tail[1] != 'c')) return false;
  tail = tail.substr(2);
  if (tail.find_first_of("<|") != std::string_view::npos) return false;
  size_t arrow = tail.find('>');
  if (arrow != std::string_view::npos) {
    command.redirected = true;
    std::string_view rest = tail.substr(arrow + 1);
    if (!rest.empty() && rest.front() == '>') {
      command.append = true;
      rest.remove_prefix(1);
    }
    command.target = std::string(trim(rest));
    tail = tail.substr(0, arrow);
  }
  command.text = std::string(trim(tail));
  return true;
}

// Opens the file of a redirection; false (and the message said) when it
// cannot be made.
bool openTarget(const Command& command, Output& out) {
  dos::takeNotedCriticalError();
  std::vector<std::string> names = dos::commandWords(command.target);
  if (names.size() != 1) {
    say("File creation error");
    return false;
  }
  const std::string& name = names[0];
  if (command.append) {
    auto h = dos::open(name, dos::kAccessWrite);
    if (!h.error) {
      dos::seek(h.value, 0, dos::SeekFrom::End);
      out.handle = h.value;
      return true;
    }
  }
  auto h = dos::create(name, 0);
  if (h.error) {
    reportCritical(name, true);
    say("File creation error");
    return false;
  }
  out.handle = h.value;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  dos::answerLinuxOptions(argc, argv, "doscmd",
                          "usage: doscmd /C DIR [NAME] [/W] [/P] [> FILE | >> FILE]\n"
                          "       doscmd --help | --version\n");
  dos::start(argc, argv);
  // Never ask: critical errors fail the step and are noted (and reported
  // to the program that started this one, when it asked for that).
  callerHandlesCritical = dos::criticalPolicy() == dos::CriticalPolicy::IgnoreAndNote;
  dos::setCriticalPolicy(dos::CriticalPolicy::IgnoreAndNote);

  Command command;
  if (!parse(dos::commandTail(), command)) {
    say("Bad command or file name");
    dos::exit(1);
  }
  std::vector<std::string> parts = dos::commandWords(command.text);
  if (parts.empty() && !command.redirected) dos::exit(0);
  // DIR/W and DIR/P: switches may follow the command word directly.
  Switches attached;
  if (!parts.empty() && parts[0].size() > 3 && cp437::sameName(parts[0].substr(0, 3), "DIR") &&
      takeSwitches(std::string_view(parts[0]).substr(3), attached)) {
    parts.insert(parts.begin() + 1, parts[0].substr(3));
    parts[0].resize(3);
  }
  if (parts.empty() || !cp437::sameName(parts[0], "DIR")) {
    say("Bad command or file name");
    dos::exit(1);
  }
  Output out;
  if (command.redirected && !openTarget(command, out)) dos::exit(1);
  int code = dir(std::vector<std::string>(parts.begin() + 1, parts.end()), out);
  if (out.failed) {
    if (!reportCritical(command.target, true)) say("Insufficient disk space");
    code = 1;
  }
  if (out.handle != dos::kStdout && dos::close(out.handle) != 0) code = 1;
  // A listing on standard output that never got out is a failure too.
  if (con::flush() != 0) code = 1;
  dos::exit(static_cast<uint8_t>(code));
}
