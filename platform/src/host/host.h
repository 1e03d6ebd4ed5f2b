// The host room: the few facts about Linux that every other room that
// touches the host shares. How a failed system call reads in DOS terms, a
// write that gives everything to a descriptor, an owned descriptor, and the
// form in which DOS attributes are kept in an extended attribute. Not for
// programs.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace host {

// ---- Host errors in DOS terms (errors.cpp) -------------------------------

// A failed host call as DOS sees it: a DOS error code, or a critical error
// (the failures DOS meets as a disk's: write protect, not ready, a read or
// write fault), which the critical-error policy then settles.
struct DosFailure {
  uint16_t error = 0;
  int critical = -1;     // critical-error code, -1 for none
  bool writing = false;  // whether the failed step was writing
};
// The one table of host errors to DOS. `lastComponent` tells whether ENOENT
// concerns the name itself (2) or a directory on the way (3).
DosFailure dosFailure(int error, bool writing, bool lastComponent = true);
// A full disk, a quota or a file-size limit: the write is cut short, which
// DOS reports as a short count, never as an error.
bool isDiskFull(int error);

// ---- Writing (write_all.cpp) ---------------------------------------------

// How a writeAll ended: the bytes taken, and 0 or the errno that stopped it
// (a write that took nothing counts as ENOSPC).
struct Written {
  size_t count = 0;
  int error = 0;
};
// Writes all `count` bytes to `fd`, again after an interruption. Calls only
// write(2), so a signal handler may use it.
Written writeAll(int fd, const void* data, size_t count);

// ---- Lines for the user on standard error (messages.cpp) -----------------

// A warning: a value of this machine's variables that cannot be used. One
// line, always, starting with the program's name ("bombscan: DOS_DRIVE_C:
// ..."). When standard error is the terminal the program draws on (the
// controlling terminal, DOS_CONSOLE not stdio), warnings are held and shown
// by showNote() after the program's last output, so no screen is drawn over
// them; otherwise they go out at once.
void warn(std::string_view text);
// Whether warnings are held for the end of the run.
bool messagesHeld();
// Text for standard error that a child program wrote while it ran, held
// with the warnings (whole lines, each ending with a line feed).
void holdText(std::string_view text);
// A host note: what a Linux user needs to hear where DOS's own message
// would leave them guessing. Only when standard error is a terminal, so a
// script's streams stay exactly the program's, and one a run: the first is
// kept and shown by showNote() when the run ends, below whatever the
// program left on the screen.
void note(std::string_view text);
// A note shown only when the run takes no other.
void noteUnlessOther(std::string_view text);
bool notesShown();
bool noteTaken();
// Writes the warnings held and the note kept, on a line of its own if asked
// (the program's last output may not have ended its line).
void showNote(bool onLineOfItsOwn);
// The same from a signal handler that ends the run (write(2) only; the
// note is left out).
void showHeldSignalSafe();

// ---- An owned descriptor -------------------------------------------------

// Closes its descriptor when it goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// ---- DOS attributes in an extended attribute (attributes.cpp) ------------

// The extended attribute that holds an entry's DOS attribute byte, in the
// form Samba and Wine keep it.
inline constexpr const char* kAttributeName = "user.DOSATTRIB";
// The attribute a stored value gives: the text "0x21" with or without a
// closing NUL, or Samba's binary xattr_DOSATTRIB of versions 1 to 5;
// nothing for any other form.
std::optional<uint8_t> parseAttributeValue(std::string_view value);
// The value to store: "0x21" and a closing NUL.
std::string attributeValue(uint8_t attribute);

}  // namespace host
