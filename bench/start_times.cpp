// start_times RUNS PROGRAM [ARGS...] -- PEER [ARGS...]: starts the program
// and the peer RUNS times each, one after the other, with standard input,
// output and error on /dev/null, and prints the median wall time of each
// in seconds, from the start of the process to the end of the wait. A shell
// between would cost more than the programs themselves.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

extern char** environ;

namespace {

double now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// One run of argv; gives its wall time, or a negative value when it could
// not be started.
double timeOneRun(char** argv, const posix_spawn_file_actions_t* actions) {
  double start = now();
  pid_t pid;
  if (posix_spawn(&pid, argv[0], actions, nullptr, argv, environ) != 0) return -1;
  int status;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return now() - start;
}

double median(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  size_t n = times.size();
  return n % 2 ? times[n / 2] : (times[n / 2 - 1] + times[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  int split = 0;
  for (int i = 2; i < argc; ++i)
    if (std::strcmp(argv[i], "--") == 0) split = i;
  int runs = argc > 1 ? std::atoi(argv[1]) : 0;
  if (runs <= 0 || split < 3 || split + 1 >= argc) {
    std::fprintf(stderr, "usage: start_times RUNS PROGRAM [ARGS...] -- PEER [ARGS...]\n");
    return 2;
  }
  argv[split] = nullptr;
  char** program = argv + 2;
  char** peer = argv + split + 1;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd <= 2; ++fd)
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);

  std::vector<double> programTimes, peerTimes;
  for (int i = 0; i < runs; ++i) {
    double p = timeOneRun(program, &actions), q = timeOneRun(peer, &actions);
    if (p < 0 || q < 0) {
      std::fprintf(stderr, "start_times: cannot start %s\n", p < 0 ? program[0] : peer[0]);
      return 1;
    }
    programTimes.push_back(p);
    peerTimes.push_back(q);
  }
  std::printf("%.6f %.6f\n", median(programTimes), median(peerTimes));
  return 0;
}
