#include "fat/nbd_disk.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#if DOSGUARD_HAVE_LIBNBD
#include <libnbd.h>
#endif

extern char** environ;

namespace dos::internal {

#if DOSGUARD_HAVE_LIBNBD

namespace {

// The largest request sent at once: well below what NBD servers take.
constexpr size_t kMostPerRequest = 8 << 20;
// A large read goes out as requests of this size, all in flight at once,
// so that QEMU reads the pieces side by side.
constexpr size_t kReadPiece = 1024 << 10;
constexpr size_t kMostInFlight = 16;
// What a file read straight on is read ahead by, in pieces of kReadPiece
// all in flight while the program uses what came before.
constexpr size_t kAhead = 8 << 20;
// The size of read from which reads in a row count as a file read straight on.
constexpr size_t kStraightOn = 64 << 10;
// Small reads (the FAT's pages, directory sectors) are served from blocks
// of this size, the last few kept: each request is a round trip to the
// server, a pread of the same bytes is not.
constexpr size_t kBlock = 64 << 10;
constexpr size_t kSmall = 16 << 10;

// libnbd, loaded on first use.
struct Nbd {
  decltype(&nbd_create) create;
  decltype(&nbd_close) close;
  decltype(&nbd_get_error) getError;
  decltype(&nbd_get_errno) getErrno;
  decltype(&nbd_connect_socket) connectSocket;
  decltype(&nbd_is_read_only) isReadOnly;
  decltype(&nbd_get_size) getSize;
  decltype(&nbd_pread) pread;
  decltype(&nbd_pwrite) pwrite;
  decltype(&nbd_flush) flush;
  decltype(&nbd_shutdown) shutdown;
  decltype(&nbd_get_block_size) getBlockSize;
  decltype(&nbd_aio_pread) aioPread;
  decltype(&nbd_aio_command_completed) aioCompleted;
  decltype(&nbd_poll) poll;
};

const Nbd* loadNbd() {
  static const Nbd* loaded = []() -> const Nbd* {
    void* lib = ::dlopen("libnbd.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return nullptr;
    static Nbd n;
    bool all = true;
    auto get = [&](auto& into, const char* name) {
      into = reinterpret_cast<std::remove_reference_t<decltype(into)>>(::dlsym(lib, name));
      all = all && into != nullptr;
    };
    get(n.create, "nbd_create");
    get(n.close, "nbd_close");
    get(n.getError, "nbd_get_error");
    get(n.getErrno, "nbd_get_errno");
    get(n.connectSocket, "nbd_connect_socket");
    get(n.isReadOnly, "nbd_is_read_only");
    get(n.getSize, "nbd_get_size");
    get(n.pread, "nbd_pread");
    get(n.pwrite, "nbd_pwrite");
    get(n.flush, "nbd_flush");
    get(n.shutdown, "nbd_shutdown");
    get(n.getBlockSize, "nbd_get_block_size");
    get(n.aioPread, "nbd_aio_pread");
    get(n.aioCompleted, "nbd_aio_command_completed");
    get(n.poll, "nbd_poll");
    return all ? &n : nullptr;
  }();
  return loaded;
}

// The qemu-nbd that PATH finds (the standard places when PATH is unset).
std::string findQemuNbd() {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    start = end + 1;
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate = dir + "/qemu-nbd";
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return {};
}

// A directory for the moment the socket has a name: the user's runtime
// directory where there is one, else TMPDIR or /tmp; a private directory
// in it (mode 0700) in any case.
std::string privateDirectory() {
  for (const char* variable : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
    const char* dir = std::getenv(variable);
    // The socket's whole name must fit in sockaddr_un.
    if (dir && dir[0] == '/' && std::strlen(dir) < 60 && ::access(dir, W_OK | X_OK) == 0) {
      std::string pattern = std::string(dir) + "/dosguard-XXXXXX";
      if (::mkdtemp(pattern.data())) return pattern;
    }
  }
  std::string pattern = "/tmp/dosguard-XXXXXX";
  return ::mkdtemp(pattern.data()) ? pattern : std::string();
}

// The pair of connectedPair(), made in a private directory.
bool namedPair(int& listener, int& client, std::string& why) {
  std::string dir = privateDirectory();
  if (dir.empty()) {
    why = std::string("no private directory for the disk server's socket: ") + std::strerror(errno);
    return false;
  }
  std::string name = dir + "/s";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
  listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool made =
      listener >= 0 && client >= 0 && ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::listen(listener, 1) == 0 && ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  int error = errno;
  ::unlink(name.c_str());
  ::rmdir(dir.c_str());
  if (!made) {
    why = std::string("the disk server's socket cannot be made: ") + std::strerror(error);
    if (listener >= 0) ::close(listener);
    if (client >= 0) ::close(client);
    listener = client = -1;
  }
  return made;
}

// A listening socket and a connection to it, made while the socket has a
// name, which is then removed: nothing else can ever reach the server.
// The signals that end a run wait meanwhile, so that only a SIGKILL in
// those microseconds can leave the name behind.
bool connectedPair(int& listener, int& client, std::string& why) {
  sigset_t all, saved;
  sigfillset(&all);
  ::sigprocmask(SIG_BLOCK, &all, &saved);
  bool made = namedPair(listener, client, why);
  ::sigprocmask(SIG_SETMASK, &saved, nullptr);
  return made;
}

// Moves a descriptor out of the way of 0-3 (the child's standard streams
// and its socket).
int above(int fd) {
  if (fd < 0 || fd > 3) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  ::close(fd);
  return moved;
}

// Closes every descriptor from `first` on (one by one where the kernel
// has no close_range).
void closeFrom(int first) {
  if (::close_range(static_cast<unsigned>(first), ~0U, 0) == 0) return;
  for (int fd = first; fd < 4096; ++fd) ::close(fd);
}

void putDecimal(char* at, long value) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  while (n > 0) *at++ = digits[--n];
  *at = '\0';
}

// What qemu-nbd said on its standard error, as one line without its name.
std::string firstLine(int errors) {
  char text[1024];
  ssize_t n = ::pread(errors, text, sizeof text - 1, 0);
  std::string said(text, n > 0 ? static_cast<size_t>(n) : 0);
  said = said.substr(0, said.find('\n'));
  if (said.starts_with("qemu-nbd: ")) said.erase(0, 10);
  return said;
}

// Waits for the watcher, which ends once qemu-nbd has closed the image; a
// server that takes more than a few seconds is told to end by closing the
// pipe, and the watcher sees to it.
void waitFor(pid_t watcher, int& alive) {
  int ended = static_cast<int>(::syscall(SYS_pidfd_open, watcher, 0));
  for (int i = 0;; ++i) {
    int status = 0;
    pid_t done = ::waitpid(watcher, &status, i < 5000 ? WNOHANG : 0);
    if (done == watcher || (done < 0 && errno != EINTR)) break;
    if (i == 4999 && alive >= 0) {
      ::close(alive);
      alive = -1;
    }
    if (i >= 5000) continue;
    // Woken as it ends (where the kernel has pidfds), else every 1 ms.
    pollfd p{ended, POLLIN, 0};
    if (ended < 0 || ::poll(&p, 1, 1) < 0) {
      timespec pause{0, 1000000};
      ::nanosleep(&pause, nullptr);
    }
  }
  if (ended >= 0) ::close(ended);
  if (alive >= 0) ::close(alive);
  alive = -1;
}

// The watcher's life (see start()): on standard input the pipe from the
// program. Ends when the server has ended.
[[noreturn]] void watchServer(pid_t server) {
  bool programGone = false;
  int sent = 0;
  // The server's end wakes the watcher at once (where the kernel has
  // pidfds; else it looks every 100 ms).
  int ended = static_cast<int>(::syscall(SYS_pidfd_open, server, 0));
  for (;;) {
    int status = 0;
    if (::waitpid(server, &status, WNOHANG) == server) _exit(0);
    if (!programGone) {
      pollfd p[2] = {{0, POLLIN, 0}, {ended, POLLIN, 0}};
      char c;
      if (::poll(p, ended >= 0 ? 2 : 1, ended >= 0 ? -1 : 100) > 0 && (p[0].revents & (POLLIN | POLLHUP)) &&
          ::read(0, &c, 1) <= 0) {
        programGone = true;
      }
      continue;
    }
    // Again and again, as one sent while QEMU starts is lost; after 10 s a
    // server that hangs is ended outright.
    ::kill(server, sent < 1000 ? SIGTERM : SIGKILL);
    ++sent;
    timespec pause{0, 10000000};
    ::nanosleep(&pause, nullptr);
  }
}

}  // namespace

#endif

NbdOpened NbdDisk::open(const std::string& path, const std::string& format, bool writable) {
  NbdOpened opened;
#if DOSGUARD_HAVE_LIBNBD
  std::error_code error;
  std::string absolute = std::filesystem::absolute(path, error).string();
  if (error) absolute = path;
  std::unique_ptr<NbdDisk> disk(new NbdDisk(absolute, format, writable));
  if (disk->start(opened.why)) opened.disk = std::move(disk);
#else
  (void)path;
  (void)format;
  (void)writable;
  opened.why = "this build of the programs has no libnbd (Debian package libnbd-dev when building)";
#endif
  return opened;
}

NbdDisk::~NbdDisk() { letGo(); }

#if DOSGUARD_HAVE_LIBNBD

// Starts qemu-nbd on the disk and connects to it: for writing when that is
// wanted, else (or when another program holds the disk for writing)
// read-only, sharing the disk with that program.
bool NbdDisk::start(std::string& why) {
  std::string qemuNbd = findQemuNbd();
  if (qemuNbd.empty()) {
    why = "qemu-nbd is not installed (Debian package qemu-utils)";
    return false;
  }
  // For writing when that is wanted, else read-only; a disk held
  // elsewhere (qemu-nbd cannot take its lock) then read-only, shared with
  // the holder.
  bool readOnly = !wanted_, share = false;
  for (;;) {
    int listener = -1, client = -1;
    if (!connectedPair(listener, client, why)) return false;
    int errors = above(static_cast<int>(::memfd_create("qemu-nbd", MFD_CLOEXEC)));
    int nothing = above(::open("/dev/null", O_RDWR | O_CLOEXEC));
    listener = above(listener);

    std::vector<std::string> args = {qemuNbd, "--cache=writeback"};
    if (readOnly) args.push_back("--read-only");
    if (share) {
      // Sharing is opening the file without QEMU's image locks.
      struct stat st {};
      bool device = ::stat(path_.c_str(), &st) == 0 && S_ISBLK(st.st_mode);
      std::string escaped;
      for (char c : path_) escaped += c == ',' ? std::string(",,") : std::string(1, c);
      args.push_back("--image-opts");
      args.push_back("--");
      args.push_back("driver=" + format_ + ",file.driver=" + (device ? "host_device" : "file") +
                     ",file.filename=" + escaped + ",file.locking=off");
    } else {
      args.push_back("--format=" + format_);
      args.push_back("--");
      args.push_back(path_);
    }
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The environment as it is, less another socket activation's.
    std::vector<char*> envp;
    for (char** e = environ; e && *e; ++e) {
      if (std::strncmp(*e, "LISTEN_", 7) != 0) envp.push_back(*e);
    }
    char fds[] = "LISTEN_FDS=1";
    char pid[40] = "LISTEN_PID=";
    envp.push_back(fds);
    envp.push_back(pid);
    envp.push_back(nullptr);

    // The watcher: a copy of this process that holds nothing but the read
    // end of a pipe whose write end only this process holds. It starts
    // qemu-nbd and waits for it; when this process is gone (the pipe reads
    // as ended), it ends the server with SIGTERM, on which QEMU writes out
    // and closes the image. The server alone cannot be trusted to see it:
    // QEMU drops a SIGTERM that comes while it starts, and a client that
    // never finished its handshake does not end it.
    int alive[2];
    if (::pipe2(alive, O_CLOEXEC) != 0) {
      why = std::string("qemu-nbd cannot be started: ") + std::strerror(errno);
      return false;
    }
    alive[0] = above(alive[0]);
    pid_t child = ::fork();
    if (child == 0) {
      // A session of its own: the terminal's Ctrl-C and hang-up are the
      // program's to handle, not the server's.
      ::setsid();
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT, SIGCHLD}) ::signal(s, SIG_DFL);
      pid_t server = ::fork();
      if (server == 0) {
        ::dup2(nothing, 0);
        ::dup2(nothing, 1);
        ::dup2(errors, 2);
        ::dup2(listener, 3);
        closeFrom(4);
        putDecimal(pid + 11, ::getpid());
        ::execve(argv[0], argv.data(), envp.data());
        _exit(127);
      }
      ::dup2(alive[0], 0);
      closeFrom(1);
      if (server < 0) _exit(127);
      watchServer(server);
    }
    ::close(alive[0]);
    ::close(listener);
    ::close(nothing);
    if (child < 0) {
      why = std::string("qemu-nbd cannot be started: ") + std::strerror(errno);
      ::close(alive[1]);
      ::close(client);
      ::close(errors);
      return false;
    }
    alive_ = alive[1];
    server_ = child;
    // libnbd is loaded while the server starts.
    const Nbd* nbd = loadNbd();
    if (!nbd) {
      ::close(client);
      ::close(errors);
      ::close(alive_);  // the watcher ends the server
      alive_ = -1;
      waitFor(server_, alive_);
      server_ = -1;
      why = "libnbd cannot be loaded (Debian package libnbd0)";
      return false;
    }
    nbd_handle* h = nbd->create();
    // libnbd owns the client socket from here, whatever comes of it.
    bool served = h && nbd->connectSocket(h, client) == 0;
    if (!h) ::close(client);
    if (served) {
      int64_t bytes = nbd->getSize(h);
      if (bytes >= 0) {
        handle_ = h;
        size_ = static_cast<uint64_t>(bytes);
        // Some formats (VHDX) take whole sectors only.
        int64_t minimum = nbd->getBlockSize(h, LIBNBD_SIZE_MINIMUM);
        align_ = minimum > 1 && minimum <= 65536 ? static_cast<size_t>(minimum) : 1;
        readOnly_ = readOnly || nbd->isReadOnly(h) == 1;
        heldElsewhere_ = share && wanted_;
        ::close(errors);
        return true;
      }
    }
    if (h) nbd->close(h);
    ::close(alive_);  // a server that is still there is ended
    alive_ = -1;
    waitFor(server_, alive_);
    server_ = -1;
    std::string said = firstLine(errors);
    ::close(errors);
    why = said.empty() ? std::string("qemu-nbd ended without serving the disk") : said;
    if (share || said.find("lock") == std::string::npos) return false;
    readOnly = share = true;
  }
}

int NbdDisk::transfer(uint64_t at, void* bytes, size_t count, bool writing) {
  const Nbd* nbd = loadNbd();
  if (!writing && count > kReadPiece) {
    for (size_t done = 0; done < count;) {
      int64_t cookies[kMostInFlight];
      size_t sent = 0;
      for (; sent < kMostInFlight && done < count; ++sent) {
        size_t n = std::min(count - done, kReadPiece);
        cookies[sent] = nbd->aioPread(handle_, static_cast<char*>(bytes) + done, n, at + done, NBD_NULL_COMPLETION, 0);
        if (cookies[sent] < 0) break;
        done += n;
      }
      int failed = sent == 0 ? (nbd->getErrno() ? nbd->getErrno() : EIO) : 0;
      // Every request sent is waited for, whatever came of the others: the
      // buffer is theirs until then.
      for (size_t i = 0; i < sent; ++i) {
        int state;
        while ((state = nbd->aioCompleted(handle_, static_cast<uint64_t>(cookies[i]))) == 0) {
          if (nbd->poll(handle_, -1) < 0) break;
        }
        if (state != 1 && !failed) failed = nbd->getErrno() ? nbd->getErrno() : EIO;
        if (state == 0) return failed;  // the connection is gone
      }
      if (failed) return failed;
    }
    return 0;
  }
  for (size_t done = 0; done < count;) {
    size_t n = std::min(count - done, kMostPerRequest);
    char* piece = static_cast<char*>(bytes) + done;
    int failed = writing ? nbd->pwrite(handle_, piece, n, at + done, 0) : nbd->pread(handle_, piece, n, at + done, 0);
    if (failed != 0) {
      int e = nbd->getErrno();
      return e ? e : EIO;
    }
    done += n;
  }
  return 0;
}

int NbdDisk::readSmall(uint64_t at, void* into, size_t count) {
  uint64_t start = at / kBlock * kBlock;
  Block* slot = nullptr;
  for (Block& b : blocks_) {
    if (!b.bytes.empty() && b.at == start) {
      slot = &b;
      break;
    }
  }
  if (!slot) {
    // The block used longest ago makes room.
    slot = blocks_.data();
    for (Block& b : blocks_) {
      if (b.used < slot->used) slot = &b;
    }
    size_t n = static_cast<size_t>(std::min<uint64_t>(kBlock, size_ - start)) / align_ * align_;
    slot->bytes.assign(n, '\0');
    if (int e = transfer(start, slot->bytes.data(), n, false)) {
      slot->bytes.clear();
      return e;
    }
    slot->at = start;
  }
  slot->used = ++uses_;
  std::memcpy(into, slot->bytes.data() + (at - start), count);
  return 0;
}

int NbdDisk::read(uint64_t at, void* into, size_t count) {
  if (!handle_) return ENOTCONN;
  // A small read within one block, the disk's size a whole number of the
  // server's blocks.
  if (count <= kSmall && at / kBlock == (at + count - 1) / kBlock && at + count <= size_ && size_ % align_ == 0 &&
      kBlock % align_ == 0) {
    return readSmall(at, into, count);
  }
  bool straightOn = at == lastEnd_ && count >= kStraightOn;
  lastEnd_ = at + count;
  uint64_t regionEnd = aheadAt_ + ahead_.size();
  if (!ahead_.empty() && at >= aheadAt_ && at < regionEnd) {
    size_t head = static_cast<size_t>(std::min<uint64_t>(count, regionEnd - at));
    if (awaitAhead(at, head) == 0) {
      std::memcpy(into, ahead_.data() + (at - aheadAt_), head);
      // All of the stretch used: the next one, into the same buffer, and
      // what is left of this read from there.
      if (at + head == regionEnd) readAhead(regionEnd);
      size_t rest = count - head;
      if (rest == 0) return 0;
      if (!ahead_.empty() && aheadAt_ == at + head && rest <= ahead_.size() && awaitAhead(at + head, rest) == 0) {
        std::memcpy(static_cast<char*>(into) + head, ahead_.data(), rest);
        return 0;
      }
    }
  }
  dropAhead();
  int e = 0;
  if (at % align_ == 0 && count % align_ == 0) {
    e = transfer(at, into, count, false);
  } else {
    // The whole blocks around the bytes, read and cut.
    uint64_t low = at / align_ * align_, high = (at + count + align_ - 1) / align_ * align_;
    std::vector<char> blocks(high - low);
    e = transfer(low, blocks.data(), blocks.size(), false);
    if (e == 0) std::memcpy(into, blocks.data() + (at - low), count);
  }
  if (e == 0 && straightOn) readAhead(at + count);
  return e;
}

void NbdDisk::readAhead(uint64_t from) {
  dropAhead();
  // The pieces on whole multiples of their size, as the format's clusters
  // lie: a piece across two of them costs QEMU two reads.
  from = from / kReadPiece * kReadPiece;
  if (from % align_ != 0 || from >= size_) return;
  size_t count = static_cast<size_t>(std::min<uint64_t>(kAhead, size_ - from)) / align_ * align_;
  if (count == 0) return;
  const Nbd* nbd = loadNbd();
  ahead_.resize(count);
  aheadAt_ = from;
  for (size_t done = 0; done < count;) {
    size_t n = std::min(count - done, kReadPiece);
    int64_t cookie = nbd->aioPread(handle_, ahead_.data() + done, n, from + done, NBD_NULL_COMPLETION, 0);
    if (cookie < 0) break;
    pieces_.push_back({cookie, from + done, n});
    done += n;
  }
  if (pieces_.empty()) ahead_.clear();
}

int NbdDisk::awaitAhead(uint64_t at, size_t count) {
  const Nbd* nbd = loadNbd();
  int failed = 0;
  for (Piece& p : pieces_) {
    if (p.cookie == 0 || p.at >= at + count) continue;
    bool needed = p.at + p.count > at;
    int state;
    while ((state = nbd->aioCompleted(handle_, static_cast<uint64_t>(p.cookie))) == 0) {
      if (nbd->poll(handle_, -1) < 0) break;
    }
    if (state == 0) return EIO;  // the connection is gone
    p.cookie = 0;
    if (state != 1) p.count = 0;  // failed: never served
    if (needed && state != 1 && !failed) failed = EIO;
  }
  // A piece that failed, or one that was never sent, is read directly.
  uint64_t covered = aheadAt_;
  for (const Piece& p : pieces_) {
    if (p.at != covered || p.count == 0) break;
    covered += p.count;
  }
  return failed || covered < at + count ? EIO : 0;
}

void NbdDisk::dropAhead() {
  if (pieces_.empty() && ahead_.empty()) return;
  // The buffer belongs to the requests until they are done.
  awaitAhead(aheadAt_, ahead_.size());
  pieces_.clear();
  ahead_.clear();
}

int NbdDisk::write(uint64_t at, const void* data, size_t count) {
  if (!handle_) return ENOTCONN;
  if (readOnly_) return EROFS;
  if (!ahead_.empty() && at < aheadAt_ + ahead_.size() && aheadAt_ < at + count) dropAhead();
  int e = writeWhole(at, data, count);
  noteWrite(at, data, count, e == 0);
  return e;
}

int NbdDisk::writeWhole(uint64_t at, const void* data, size_t count) {
  if (at % align_ == 0 && count % align_ == 0) return transfer(at, const_cast<void*>(data), count, true);
  // The whole blocks around the bytes: the blocks at the two edges read
  // first, the bytes put in, all written at once.
  uint64_t low = at / align_ * align_, high = (at + count + align_ - 1) / align_ * align_;
  std::vector<char> blocks(high - low);
  if (int e = transfer(low, blocks.data(), align_, false)) return e;
  if (high - low > align_) {
    if (int e = transfer(high - align_, blocks.data() + blocks.size() - align_, align_, false)) return e;
  }
  std::memcpy(blocks.data() + (at - low), data, count);
  return transfer(low, blocks.data(), blocks.size(), true);
}

// What a write changed, in the blocks kept: put in when it was written,
// else the blocks dropped.
void NbdDisk::noteWrite(uint64_t at, const void* data, size_t count, bool written) {
  for (Block& b : blocks_) {
    if (b.bytes.empty() || at >= b.at + b.bytes.size() || b.at >= at + count) continue;
    if (!written) {
      b.bytes.clear();
      continue;
    }
    uint64_t low = std::max(at, b.at), high = std::min(at + count, b.at + b.bytes.size());
    std::memcpy(b.bytes.data() + (low - b.at), static_cast<const char*>(data) + (low - at), high - low);
  }
}

int NbdDisk::flush() {
  if (!handle_) return ENOTCONN;
  if (readOnly_) return 0;
  const Nbd* nbd = loadNbd();
  if (nbd->flush(handle_, 0) != 0) {
    int e = nbd->getErrno();
    return e ? e : EIO;
  }
  return 0;
}

void NbdDisk::letGo() {
  if (handle_) {
    dropAhead();
    for (Block& b : blocks_) b.bytes.clear();
    lastEnd_ = UINT64_MAX;
    const Nbd* nbd = loadNbd();
    if (!readOnly_) nbd->flush(handle_, 0);
    nbd->shutdown(handle_, 0);
    nbd->close(handle_);
    handle_ = nullptr;
  }
  if (server_ > 0) {
    waitFor(server_, alive_);
    server_ = -1;
  }
}

bool NbdDisk::takeBack(std::string& why) {
  if (handle_) return true;
  return start(why);
}

#else

bool NbdDisk::start(std::string& why) {
  why = "this build of the programs has no libnbd (Debian package libnbd-dev when building)";
  return false;
}
int NbdDisk::read(uint64_t, void*, size_t) { return EIO; }
int NbdDisk::write(uint64_t, const void*, size_t) { return EIO; }
int NbdDisk::flush() { return EIO; }
void NbdDisk::letGo() {}
bool NbdDisk::takeBack(std::string& why) { return start(why); }

#endif

}  // namespace dos::internal
