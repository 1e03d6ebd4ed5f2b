// platform_read FILE: reads FILE (a DOS path) to its end in 4096-byte
// blocks through the DOS services and prints the byte count, the way the
// programs of the suite read their files.
#include <cstdio>
#include <string>

#include "platform/dos.h"

int main(int argc, char** argv) {
  dos::start(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: platform_read FILE\n");
    dos::exit(2);
  }
  auto h = dos::open(argv[1], dos::kAccessRead);
  if (h.error) {
    std::fprintf(stderr, "platform_read: %s: DOS error %u\n", argv[1], h.error);
    dos::exit(1);
  }
  static char buffer[4096];
  unsigned long long total = 0;
  for (;;) {
    auto r = dos::read(h.value, buffer, sizeof buffer);
    if (r.error) {
      std::fprintf(stderr, "platform_read: read: DOS error %u\n", r.error);
      dos::exit(1);
    }
    if (r.value == 0) break;
    total += r.value;
  }
  dos::close(h.value);
  std::printf("%llu\n", total);
  dos::exit(0);
}
