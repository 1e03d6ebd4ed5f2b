// dosguard: the suite's host-side command. `dosguard check [DRIVE...]`
// runs SENTRAX's check of each drive (answering N where it asks to store
// new values) and, where TALVOR was installed, TALVOR's check, as a batch
// job without a terminal, and sums their reports up: one line per drive and
// an exit code that a script can act on (0 every drive unchanged, 1 a
// change or a possible virus, 2 a drive that could not be checked).
//
// The DOS programs run exactly as a user would run them (DOS_CONSOLE=stdio,
// keys from standard input), so every drive ends as SENTRAX's own check run
// leaves it. This command writes nothing to any drive itself: it only looks
// at the roots, through the DOS machine, for the system files and TALVOR's
// status file.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cp437.h"
#include "platform/dos.h"

extern char** environ;

namespace {

constexpr std::string_view kUsage =
    "usage: dosguard check [--json] [DRIVE...]   check drives with SENTRAX and TALVOR\n"
    "       dosguard --help | --version\n"
    "DRIVE is a letter (C or C:); without one, every drive that a DOS_DRIVE_<L> maps.\n"
    "Exit status: 0 every drive unchanged, 1 a change or a possible virus,\n"
    "2 a drive that could not be checked (or a wrong command line).\n";

// How many lines of TALVOR's byte differences the details keep per drive.
constexpr size_t kMostDifferenceLines = 8;

enum Code { kUnchanged = 0, kChanged = 1, kNotChecked = 2 };

// What the look at a drive's root found.
struct RootFacts {
  bool msdosFiles = false;  // IO.SYS or MSDOS.SYS
  bool pcdosFiles = false;  // IBMBIO.COM or IBMDOS.COM
  bool talvorStatus = false;
};

// One drive's check.
struct DriveReport {
  char letter = 'C';
  std::string source;  // the DOS_DRIVE_<L> value: a host directory or an image
  std::string sentrax = "not run";
  std::string talvor = "not installed";
  std::vector<std::string> details;
  int code = kUnchanged;
};

// A program's run: its exit code (-1 when a signal ended it) and streams.
struct Captured {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// The run of this command.
struct CheckRun {
  std::string binDir;  // where sentrax and talvor lie: beside this program
  bool json = false;
  std::vector<DriveReport> drives;
};

[[noreturn]] void fail(std::string_view message) {
  std::fprintf(stderr, "dosguard: %.*s\n", static_cast<int>(message.size()), message.data());
  std::exit(kNotChecked);
}

std::string driveVariable(char letter) { return std::string("DOS_DRIVE_") + letter; }

std::string mappedSource(char letter) {
  const char* value = std::getenv(driveVariable(letter).c_str());
  return value ? value : "";
}

// ---- The command line ---------------------------------------------------

// "C", "c" or "C:" for a drive A to Y; 0 for anything else.
char driveLetterOf(std::string_view word) {
  if (word.size() == 2 && word[1] != ':') return 0;
  if (word.empty() || word.size() > 2) return 0;
  char letter = cp437::upper(word[0]);
  return letter >= 'A' && letter <= 'Y' ? letter : '\0';
}

void readCommandLine(CheckRun& run, int argc, char** argv) {
  if (argc < 2 || std::string_view(argv[1]) != "check")
    fail("the command is `dosguard check [--json] [DRIVE...]` (see dosguard --help)");
  std::vector<char> letters;
  for (int i = 2; i < argc; ++i) {
    std::string_view word = argv[i];
    if (word == "--json") {
      run.json = true;
      continue;
    }
    char letter = driveLetterOf(word);
    if (letter == 0) fail("`" + std::string(word) + "` is no drive letter (A to Y, as C or C:)");
    if (std::find(letters.begin(), letters.end(), letter) == letters.end()) letters.push_back(letter);
  }
  if (letters.empty()) {
    for (char letter = 'A'; letter <= 'Y'; ++letter) {
      if (!mappedSource(letter).empty()) letters.push_back(letter);
    }
    if (letters.empty())
      fail(
          "no DOS_DRIVE_<L> is set, so there is no drive to check (set DOS_DRIVE_C to a drive's host directory or disk "
          "image)");
  }
  for (char letter : letters) {
    DriveReport drive;
    drive.letter = letter;
    drive.source = mappedSource(letter);
    run.drives.push_back(drive);
  }
}

std::string programDirectory() {
  std::vector<char> self(4096);
  ssize_t length = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
  if (length <= 0) fail("cannot tell where this program lies (/proc/self/exe)");
  std::string path(self.data(), static_cast<size_t>(length));
  return path.substr(0, path.rfind('/') + 1);
}

// ---- Looking at the roots -----------------------------------------------

bool foundInRoot(char letter, std::string_view name) {
  dos::Search search;
  std::string pattern = std::string(1, letter) + ":\\" + std::string(name);
  return dos::findFirst(pattern, 0x27, search) == dos::kOk;
}

// The facts of every drive's root, looked up through the DOS machine in a
// process of its own that has ended before any program runs: a disk image
// stays open, and locked, only while that process lives. Its warnings are
// left out; the programs' runs give them again, in their own words.
std::vector<RootFacts> lookAtRoots(const CheckRun& run) {
  int channel[2];
  if (::pipe(channel) != 0) fail("cannot make a pipe");
  pid_t child = ::fork();
  if (child < 0) fail("cannot start a process");
  if (child == 0) {
    ::close(channel[0]);
    ::setsid();
    int quiet = ::open("/dev/null", O_RDWR);
    ::dup2(quiet, STDIN_FILENO);
    ::dup2(quiet, STDOUT_FILENO);
    ::dup2(quiet, STDERR_FILENO);
    char name[] = "dosguard";
    char* args[] = {name, nullptr};
    dos::start(1, args);
    dos::setCriticalPolicy(dos::CriticalPolicy::FailCall);
    std::string facts;
    for (const DriveReport& drive : run.drives) {
      char letter = drive.letter;
      facts += static_cast<char>((foundInRoot(letter, "IO.SYS") || foundInRoot(letter, "MSDOS.SYS") ? 1 : 0) |
                                 (foundInRoot(letter, "IBMBIO.COM") || foundInRoot(letter, "IBMDOS.COM") ? 2 : 0) |
                                 (foundInRoot(letter, "TALVOR") ? 4 : 0));
    }
    bool sent = ::write(channel[1], facts.data(), facts.size()) == static_cast<ssize_t>(facts.size());
    ::_exit(sent ? 0 : 1);
  }
  ::close(channel[1]);
  std::string facts;
  char buffer[256];
  for (ssize_t got; (got = ::read(channel[0], buffer, sizeof buffer)) != 0;) {
    if (got > 0) facts.append(buffer, static_cast<size_t>(got));
  }
  ::close(channel[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  std::vector<RootFacts> roots(run.drives.size());
  for (size_t k = 0; k < roots.size() && k < facts.size(); ++k) {
    roots[k].msdosFiles = (facts[k] & 1) != 0;
    roots[k].pcdosFiles = (facts[k] & 2) != 0;
    roots[k].talvorStatus = (facts[k] & 4) != 0;
  }
  return roots;
}

// ---- Running a program ---------------------------------------------------

// A file in memory that holds `bytes`, read from its start.
int memoryFile(std::string_view bytes) {
  int fd = ::memfd_create("dosguard", MFD_CLOEXEC);
  if (fd < 0) fail("cannot make a file in memory");
  if (!bytes.empty() && ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
    fail("cannot write a file in memory");
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

std::string readWhole(int fd) {
  std::string text;
  ::lseek(fd, 0, SEEK_SET);
  char buffer[65536];
  for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) != 0;) {
    if (got < 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  return text;
}

// The environment of a program's run: this one's, with the console on the
// standard streams, the raw code page 437 text, and drive `letter` current
// at its root.
std::vector<std::string> programEnvironment(char letter) {
  std::vector<std::string> env;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text = *entry;
    if (text.starts_with("DOS_CONSOLE=") || text.starts_with("LC_ALL=") || text.starts_with("DOS_CURRENT=")) continue;
    env.emplace_back(text);
  }
  env.push_back("DOS_CONSOLE=stdio");
  env.push_back("LC_ALL=C");
  env.push_back(std::string("DOS_CURRENT=") + letter + ":\\");
  return env;
}

// Runs a program of the suite in a session of its own (no terminal), with
// `keys` as standard input, and takes what it writes.
Captured runProgram(const CheckRun& run, const std::string& program, const std::string& argument, char letter,
                    std::string_view keys) {
  std::string path = run.binDir + program;
  std::vector<std::string> env = programEnvironment(letter);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string name = program, word = argument;
  char* args[] = {name.data(), word.data(), nullptr};

  int in = memoryFile(keys), out = memoryFile(""), err = memoryFile("");
  pid_t child = ::fork();
  if (child < 0) fail("cannot start a process");
  if (child == 0) {
    ::setsid();
    ::dup2(in, STDIN_FILENO);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    ::execve(path.c_str(), args, envp.data());
    ::dprintf(STDERR_FILENO, "dosguard: cannot run %s: %s\n", path.c_str(), std::strerror(errno));
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  Captured captured;
  captured.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  captured.out = readWhole(out);
  captured.err = readWhole(err);
  ::close(in);
  ::close(out);
  ::close(err);
  return captured;
}

// ---- Reading the reports -------------------------------------------------

// The lines of a program's text: CR, BEL and the frame characters of the
// boxes at either end taken off, blanks trimmed, code page 437 as UTF-8.
std::vector<std::string> textLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string line(text.substr(start, end - start));
    start = end + 1;
    std::erase_if(line, [](char c) { return c == '\r' || c == '\a'; });
    auto isFrame = [](char c) {
      auto byte = static_cast<unsigned char>(c);
      return byte == ' ' || (byte >= 0xB3 && byte <= 0xDA);
    };
    while (!line.empty() && isFrame(line.back())) line.pop_back();
    size_t first = 0;
    while (first < line.size() && isFrame(line[first])) ++first;
    line.erase(0, first);
    if (!line.empty()) lines.push_back(cp437::toUtf8Screen(line));
  }
  return lines;
}

bool holds(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

void addLinesWith(DriveReport& drive, const std::vector<std::string>& lines, std::string_view part) {
  for (const std::string& line : lines)
    if (holds(line, part)) drive.details.push_back(line);
}

void raise(DriveReport& drive, int code) { drive.code = std::max(drive.code, code); }

// The warnings a program wrote on standard error belong to the details,
// but for those about another drive's variables.
void addWarnings(DriveReport& drive, const Captured& run) {
  for (const std::string& line : textLines(run.err)) {
    size_t at = line.find("DOS_DRIVE_");
    if (at == std::string::npos || line.compare(at, 11, driveVariable(drive.letter)) == 0)
      drive.details.push_back(line);
  }
}

void readSentraxReport(DriveReport& drive, const Captured& run) {
  std::vector<std::string> lines = textLines(run.out);
  addWarnings(drive, run);
  if (run.exitCode != 0) {
    drive.sentrax = "failed";
    addLinesWith(drive, lines, "Runtime error");
    if (run.exitCode == 255) drive.details.push_back("sentrax ended at a key wait (exit status 255)");
    raise(drive, kNotChecked);
  } else if (holds(run.out, "A B O R T E D")) {
    drive.sentrax = holds(run.out, "does NOT contain the target files") ? "no start-up files" : "not checked";
    // The abort screen's message, below its banner.
    for (const std::string& line : lines)
      if (!holds(line, "A B O R T E D")) drive.details.push_back(line);
    raise(drive, kNotChecked);
  } else if (holds(run.out, "WARNING:")) {
    drive.sentrax = "changed";
    addLinesWith(drive, lines, "WARNING:");
    raise(drive, kChanged);
  } else if (holds(run.out, "unchanged since the last time SENTRAX ran")) {
    drive.sentrax = "unchanged";
  } else if (holds(run.out, "data  file  CREATED")) {
    drive.sentrax = "created";
    drive.details.push_back("SENTRAX.OFI created: the next check compares with the files as they are now");
  } else {
    drive.sentrax = "failed";
    raise(drive, kNotChecked);
  }
}

void readTalvorReport(DriveReport& drive, const Captured& run) {
  std::vector<std::string> lines = textLines(run.out);
  addWarnings(drive, run);
  size_t clean = static_cast<size_t>(std::count_if(
      lines.begin(), lines.end(), [](const std::string& line) { return line.starts_with("No problems with "); }));
  if (run.exitCode == 0 && holds(run.out, "Problem with ")) {
    drive.talvor = "possible virus";
    size_t differences = 0;
    for (const std::string& line : lines) {
      if (holds(line, "Difference in byte")) {
        if (++differences <= kMostDifferenceLines) drive.details.push_back(line);
      } else if (holds(line, " is WRONG!") || line.starts_with("Problem with ")) {
        drive.details.push_back(line);
      }
    }
    if (differences > kMostDifferenceLines)
      drive.details.push_back(std::to_string(differences - kMostDifferenceLines) + " more bytes differ");
    raise(drive, kChanged);
  } else if (run.exitCode == 0 && holds(run.out, "Could not find")) {
    // Installed once, and now the system files are gone.
    drive.talvor = "changed";
    addLinesWith(drive, lines, "Could not find");
    raise(drive, kChanged);
  } else if (run.exitCode == 0 && clean == 3) {
    drive.talvor = "unchanged";
  } else {
    drive.talvor = "not checked";
    addLinesWith(drive, lines, "Unable to open");
    addLinesWith(drive, lines, "Runtime error");
    addLinesWith(drive, lines, "Status file missing or damaged");
    raise(drive, kNotChecked);
  }
}

// What a user who may not read or write the drive's folder or image needs
// to hear; the programs' DOS words say only that there is no disk, or no
// files. Whether the user may read it at all.
bool notePermissions(DriveReport& drive) {
  struct stat facts {};
  if (::stat(drive.source.c_str(), &facts) != 0) return true;
  bool folder = S_ISDIR(facts.st_mode);
  std::string what = folder ? "the folder " : "the image ";
  if (::access(drive.source.c_str(), folder ? R_OK | X_OK : R_OK) != 0) {
    drive.details.push_back("you may not read " + what + drive.source);
    return false;
  }
  if (::access(drive.source.c_str(), W_OK) != 0)
    drive.details.push_back("you may not write " + what + drive.source + " (SENTRAX cannot set the attributes)");
  return true;
}

void checkDrive(const CheckRun& run, DriveReport& drive, const RootFacts& root) {
  if (drive.source.empty()) {
    drive.sentrax = drive.talvor = "not checked";
    drive.details.push_back("no " + driveVariable(drive.letter) + " is set, so there is no drive " + drive.letter +
                            ":");
    raise(drive, kNotChecked);
    return;
  }
  if (!notePermissions(drive)) {
    drive.sentrax = "not checked";
    if (root.talvorStatus) drive.talvor = "not checked";
    raise(drive, kNotChecked);
    return;
  }
  if (drive.letter > 'D') {
    drive.sentrax = "not supported";
    drive.details.push_back("SENTRAX checks drives A to D only");
    if (::access(drive.source.c_str(), F_OK) != 0)
      drive.details.push_back(drive.source + ": no such file or directory");
    raise(drive, kNotChecked);
  } else {
    // Keys for every wait SENTRAX may make: the diskette prompt of A: and
    // B:, a key per missing file on a first run, and N to the question
    // whether to store the new values.
    readSentraxReport(drive,
                      runProgram(run, "sentrax", std::string(1, drive.letter), drive.letter, std::string(16, 'n')));
  }
  if (root.talvorStatus) readTalvorReport(drive, runProgram(run, "talvor", "C", drive.letter, ""));
  bool rootSeen = drive.sentrax != "not checked" && drive.sentrax != "failed" && drive.sentrax != "not supported";
  // The programs guard the system files of MS-DOS (IO.SYS, MSDOS.SYS) and
  // PC DOS (IBMBIO.COM, IBMDOS.COM); say so where a drive has neither.
  std::string place = std::string("the root of ") + drive.letter + ":";
  if (!root.msdosFiles && !root.pcdosFiles && rootSeen) {
    drive.details.push_back(
        "no MS-DOS or PC DOS system files to protect: " + place +
        " holds neither IO.SYS and MSDOS.SYS nor IBMBIO.COM and IBMDOS.COM " +
        (drive.sentrax == "no start-up files"
             ? "nor any other start-up file, so SENTRAX and TALVOR have nothing to guard there"
             : "(SENTRAX watches only the other start-up files there, and TALVOR cannot be installed)"));
  } else if (!root.msdosFiles && root.pcdosFiles && rootSeen) {
    drive.details.push_back("PC DOS system files: TALVOR guards IBMBIO.COM and IBMDOS.COM of " + place +
                            ", SENTRAX (which watches IO.SYS and MSDOS.SYS) only the other start-up files");
  }
}

// ---- The summary ----------------------------------------------------------

// A JSON string: quotes, backslashes and control characters escaped, a
// byte that is not part of valid UTF-8 as U+FFFD.
std::string jsonString(std::string_view text) {
  std::string out = "\"";
  for (size_t k = 0; k < text.size();) {
    auto byte = static_cast<unsigned char>(text[k]);
    if (byte == '"' || byte == '\\') {
      out += '\\';
      out += static_cast<char>(byte);
      ++k;
    } else if (byte < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
      out += escaped;
      ++k;
    } else if (byte < 0x80) {
      out += static_cast<char>(byte);
      ++k;
    } else {
      size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC2 ? 2 : 0;
      bool valid = length > 0 && byte < 0xF5 && k + length <= text.size();
      for (size_t m = 1; valid && m < length; ++m) valid = (static_cast<unsigned char>(text[k + m]) & 0xC0) == 0x80;
      if (valid) {
        out.append(text.substr(k, length));
        k += length;
      } else {
        out += "\xef\xbf\xbd";
        ++k;
      }
    }
  }
  return out + "\"";
}

std::string sourceText(const DriveReport& drive) { return drive.source.empty() ? "-" : drive.source; }

void writeOut(std::string_view text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) fail("standard output cannot be written");
}

void writeText(const CheckRun& run) {
  for (const DriveReport& drive : run.drives)
    for (const std::string& line : drive.details) writeOut(std::string(1, drive.letter) + ": " + line + "\n");
  for (const DriveReport& drive : run.drives) {
    writeOut(std::string(1, drive.letter) + ":  " + sourceText(drive) + "  sentrax: " + drive.sentrax +
             "  talvor: " + drive.talvor + "\n");
  }
}

void writeJson(const CheckRun& run) {
  writeOut("[\n");
  for (size_t k = 0; k < run.drives.size(); ++k) {
    const DriveReport& drive = run.drives[k];
    std::string details;
    for (const std::string& line : drive.details) details += (details.empty() ? "" : ", ") + jsonString(line);
    writeOut("  {\"drive\": " + jsonString(std::string(1, drive.letter) + ":") +
             ", \"source\": " + jsonString(drive.source) + ", \"sentrax\": " + jsonString(drive.sentrax) +
             ", \"talvor\": " + jsonString(drive.talvor) + ", \"details\": [" + details + "]}" +
             (k + 1 < run.drives.size() ? ",\n" : "\n"));
  }
  writeOut("]\n");
}

}  // namespace

int main(int argc, char** argv) {
  dos::answerLinuxOptions(argc, argv, "dosguard", kUsage);
  CheckRun run;
  readCommandLine(run, argc, argv);
  run.binDir = programDirectory();
  std::vector<RootFacts> roots = lookAtRoots(run);
  int code = kUnchanged;
  for (size_t k = 0; k < run.drives.size(); ++k) {
    checkDrive(run, run.drives[k], roots[k]);
    code = std::max(code, run.drives[k].code);
  }
  if (run.json) {
    writeJson(run);
  } else {
    writeText(run);
  }
  if (std::fflush(stdout) != 0) fail("standard output cannot be written");
  return code;
}
