// Makes a folder of many long names for the benchmark cases:
//   make_names DIRECTORY COUNT
// creates DIRECTORY (if need be) and COUNT empty files in it, named
// "Long file name 00001.text", "Long file name 00002.text", ... (names
// that share their first letters, so that every one needs an alias).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: make_names DIRECTORY COUNT\n");
    return 2;
  }
  std::string directory = argv[1];
  long count = std::strtol(argv[2], nullptr, 10);
  if (::mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) {
    std::fprintf(stderr, "make_names: %s: %s\n", directory.c_str(), std::strerror(errno));
    return 1;
  }
  for (long i = 1; i <= count; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "/Long file name %05ld.text", i);
    std::string path = directory + name;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
      std::fprintf(stderr, "make_names: %s: %s\n", path.c_str(), std::strerror(errno));
      return 1;
    }
    ::close(fd);
  }
  return 0;
}
