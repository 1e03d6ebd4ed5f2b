// The one loop that hands a whole buffer to a descriptor.
#include <cerrno>

#include "host/host.h"

namespace host {

Written writeAll(int fd, const void* data, size_t count) {
  const char* bytes = static_cast<const char*>(data);
  Written out;
  while (out.count < count) {
    ssize_t n = ::write(fd, bytes + out.count, count - out.count);
    if (n > 0) {
      out.count += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      out.error = n < 0 ? errno : ENOSPC;
      break;
    }
  }
  return out;
}

}  // namespace host
