// A library that tests preload into a program (LD_PRELOAD) to fix what
// tells one run from another: DOSGUARD_TEST_TIME (seconds since the epoch)
// is the time of day CLOCK_REALTIME gives, DOSGUARD_TEST_PID the process
// number getpid gives. Without them both are the host's.
#include <dlfcn.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>

extern "C" pid_t getpid() {
  const char* fixed = std::getenv("DOSGUARD_TEST_PID");
  return fixed ? static_cast<pid_t>(std::atoi(fixed)) : static_cast<pid_t>(::syscall(SYS_getpid));
}

extern "C" int clock_gettime(clockid_t clock, timespec* now) {
  using ClockGettime = int (*)(clockid_t, timespec*);
  static const auto real = reinterpret_cast<ClockGettime>(::dlsym(RTLD_NEXT, "clock_gettime"));
  const char* fixed = std::getenv("DOSGUARD_TEST_TIME");
  if (clock != CLOCK_REALTIME || !fixed) return real(clock, now);
  now->tv_sec = static_cast<time_t>(std::atoll(fixed));
  now->tv_nsec = 0;
  return 0;
}
