// What the directory drive (directory_drive.cpp) and its open files
// (host_file.cpp) share: the limits the drive's options set on writes, and
// the buffered host file itself.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>

#include "dos/drive.h"
#include "host/host.h"

namespace dos::internal {

// The drive's read-only flag and its free=N budget: one record that the
// drive keeps and every file it opened writes against.
struct WriteLimits {
  bool readOnly = false;
  std::optional<uint64_t> budget;  // new file data free=N still allows

  bool limited() const { return budget.has_value(); }
  // How much of `wanted` new bytes the budget still allows.
  uint64_t allowance(uint64_t wanted) const { return budget ? std::min(wanted, *budget) : wanted; }
  void spend(uint64_t bytes) {
    if (budget) *budget -= std::min(bytes, *budget);
  }
};

// An open host file over `fd`. `writeProtected`: it was opened for reading
// only, on a disk that refused writing, and its writes fail as DOS's do.
// `made`: the file was made (or cut to nothing) for this handle.
std::unique_ptr<File> makeHostFile(host::UniqueFd fd, WriteLimits& limits, bool writeProtected, bool made = false);

}  // namespace dos::internal
