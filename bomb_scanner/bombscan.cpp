// BOMBSCAN, the program bomb scanner: one pass over the program file named
// on the command line (after the header of an EXE file) that lists the
// readable text in it and then warns of code that reaches a disk below the
// file system. It only reads the file: it writes to no disk and never runs
// what it examines.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/console.h"
#include "platform/cp437.h"
#include "platform/dos.h"
#include "scanner.h"

namespace {

// Bytes fetched from the file at a time.
constexpr uint32_t kBlockSize = 64 * 1024;

// A command line of this many words or more is refused.
constexpr size_t kTooManyWords = 19;

struct RunState {
  std::string fileName;  // the first word of the command line
  bool isExe = false;
  dos::Handle handle = 0;
  int64_t fileSize = 0;
  uint32_t headerSize = 0;     // bytes skipped at the start of an EXE file
  std::vector<uint8_t> block;  // the part of the file being scanned
  bombscan::ScanState scan;    // window, listing and detector, output not yet written
};

// Upper-cases the name in place (a to z only) and says whether it ends in
// EXE. No dot is needed, and the contents of the file are not looked at.
bool endsWithExe(std::string& name) {
  for (char& c : name) c = cp437::upper(c);
  return name.size() >= 3 && name.compare(name.size() - 3, 3, "EXE") == 0;
}

void say(RunState& run, std::string_view text) { bombscan::appendMessage(run.scan.output, text); }

// Hands what was written so far to standard output. When standard output
// fails or comes up short (a full disk), the run ends there with exit
// status 1: the rest of the report would be lost, and the scan is no use
// without it. (A closed pipe ends the run in the console layer, by SIGPIPE.)
void handOver(RunState& run) {
  if (run.scan.output.empty()) return;
  uint32_t taken = 0;
  uint16_t error = con::writeStandard(1, run.scan.output, &taken);
  if (error != dos::kOk || taken < run.scan.output.size()) dos::exit(1);
  run.scan.output.clear();
}

// Hands over the rest and ends with `code`; with 1 when the output that the
// console still held could not be written out (a full disk found only now).
[[noreturn]] void endRun(RunState& run, uint8_t code) {
  handOver(run);
  if (con::flush() != dos::kOk) dos::exit(1);
  dos::exit(code);
}

// Reads the byte at `offset`; false when it cannot be read.
bool fetchByte(RunState& run, int64_t offset, uint8_t& byte) {
  if (!dos::seek(run.handle, offset, dos::SeekFrom::Start).ok()) return false;
  auto got = dos::read(run.handle, &byte, 1);
  return got.ok() && got.value == 1;
}

// A disk fails a sector at a time: once a byte of a sector cannot be read,
// the rest of that sector is taken as unreadable without asking again, and
// once this many sectors in a row have failed, so is the rest of the block.
constexpr int64_t kSectorBytes = 512;
constexpr int kFailedSectorsToGiveUp = 8;

// Fills the block with the `count` bytes from offset p on. Where the read
// of the block fails, its offsets are fetched one at a time, so a bad spot
// costs only the bytes that lie in it; a failed byte costs the rest of its
// sector, and a run of failed sectors the rest of the block, so a chain
// broken for the rest of a large file costs a few failed reads a block,
// not one a byte. A read that comes up short has met the end of the file
// (it was cut while being scanned): the offsets past that end cannot be
// read either.
void fetchBlock(RunState& run, int64_t p, uint32_t count) {
  uint8_t* block = run.block.data();
  if (dos::seek(run.handle, p, dos::SeekFrom::Start).ok()) {
    auto got = dos::read(run.handle, block, count);
    if (got.ok()) {
      std::fill(block + std::min(got.value, count), block + count, bombscan::kUnreadByte);
      return;
    }
  }
  int failedInRow = 0;
  for (uint32_t i = 0; i < count;) {
    if (fetchByte(run, p + i, block[i])) {
      failedInRow = 0;
      ++i;
      continue;
    }
    int64_t sectorEnd = ((p + i) / kSectorBytes + 1) * kSectorBytes;
    uint32_t skipTo = ++failedInRow >= kFailedSectorsToGiveUp
                          ? count
                          : static_cast<uint32_t>(std::min<int64_t>(count, sectorEnd - p));
    std::fill(block + i, block + skipTo, bombscan::kUnreadByte);
    i = skipTo;
  }
}

// The EXE header size: the little-endian word at offset 8 times 16 bytes.
// Bytes missing from a short file count as 0.
uint32_t exeHeaderSize(RunState& run) {
  uint8_t word[2] = {0, 0};
  if (dos::seek(run.handle, 8, dos::SeekFrom::Start).ok()) {
    auto got = dos::read(run.handle, word, 2);
    if (!got.ok()) word[0] = word[1] = 0;
  }
  return (static_cast<uint32_t>(word[1]) << 8 | word[0]) * 16;
}

// Prints the size and header lines, runs the byte loop from the start
// offset to the end of the file with the listing written as it goes, has
// the warnings printed, and gives the file size for the summary. Sizes and
// offsets are 64-bit, so a file of 2 GiB or more is scanned whole.
int64_t scanFile(RunState& run) {
  auto end = dos::seek(run.handle, 0, dos::SeekFrom::End);
  run.fileSize = end.ok() ? end.value : 0;
  say(run, "\nCHECKING " + std::to_string(run.fileSize) + " BYTES\n\n");

  int64_t start = 0;
  if (run.isExe) {
    run.headerSize = exeHeaderSize(run);
    say(run, "EXE file...skipping header of " + std::to_string(run.headerSize) + " bytes.\n");
    start = run.headerSize;
  }

  run.scan.window = {};
  run.scan.text = {};
  run.scan.flags = {};
  run.block.resize(kBlockSize);
  handOver(run);
  // A run of more than a second with its report going to a file shows how
  // far it has come on the terminal meanwhile.
  uint64_t total = static_cast<uint64_t>(std::max<int64_t>(run.fileSize, 0));
  con::showProgress(static_cast<uint64_t>(start), total);
  for (int64_t p = start; p < run.fileSize;) {
    uint32_t count = static_cast<uint32_t>(std::min<int64_t>(kBlockSize, run.fileSize - p));
    fetchBlock(run, p, count);
    bombscan::scanBytes(run.scan, run.block.data(), count);
    handOver(run);
    p += count;
    con::showProgress(static_cast<uint64_t>(p), total);
  }
  con::endProgress();

  bombscan::printWarnings(run.scan);
  return run.fileSize;
}

}  // namespace

int main(int argc, char** argv) {
  dos::answerLinuxOptions(argc, argv, "bombscan",
                          "usage: bombscan FILE   list the text of a program file and warn of disk bombs\n"
                          "       bombscan --help | --version\n");
  dos::start(argc, argv);
  dos::setCriticalPolicy(dos::CriticalPolicy::AskUser);
  con::setBreakPolicy(con::BreakPolicy::System);
  RunState run;

  if (dos::versionMajor() < 2) {
    say(run, "NEEDS DOS 2.0");
    endRun(run, 0);
  }
  std::vector<std::string> words = dos::commandWords(dos::commandTail());
  if (words.size() >= kTooManyWords) {
    std::string refusal;
    bombscan::appendMessage(refusal, "\nTOO MANY ARGS");
    con::writeStandard(2, refusal);
    dos::exit(130);
  }
  if (words.empty()) {
    say(run, "Please enter filename on command line.");
    endRun(run, 0);
  }

  run.fileName = words[0];
  auto opened = dos::open(run.fileName, dos::kAccessRead);
  if (!opened.ok()) {
    say(run, "Can't Find File " + run.fileName + "\n");
    endRun(run, 0);
  }
  run.handle = opened.value;
  run.isExe = endsWithExe(run.fileName);

  say(run, "CHECKING FOR BOMBS AND ASCII CHARACTERS IN FILE " + run.fileName + ".\n\n");
  say(run, "Note that some machine code will print as ASCII characters and\n");
  say(run, "appear as gibberish....other ASCII strings in the program will\n");
  say(run, "be readable. Most programs have the code first, followed by data.\n");
  int64_t count = scanFile(run);
  dos::close(run.handle);
  say(run, "\n\n<END OF FILE>  " + std::to_string(count) + " Bytes in file were read.\n");
  endRun(run, 0);
}
