// Snapshots of host trees: what a run may not have changed, and what puts a
// drive back as it was between two inputs.
#pragma once

#include <ctime>
#include <filesystem>
#include <map>
#include <string>

namespace reliability {

// One entry, links not followed.
struct Node {
  enum Kind { File, Directory, Link } kind = File;
  std::string content;       // a file's bytes, or a link's target
  time_t mtime = 0;          // files: so that a restored file fingerprints as it did
  unsigned mode = 0;         // permission bits
  std::string dosAttribute;  // user.DOSATTRIB, empty when absent
  bool operator==(const Node&) const = default;
};
// Every entry below a directory by its relative path.
using Tree = std::map<std::string, Node>;

Tree snapshot(const std::filesystem::path& dir);
// Puts `dir` back to `tree`: entries that are not in it go, the others come
// back where they differ.
void restore(const std::filesystem::path& dir, const Tree& tree);
// The names in which two snapshots differ, for a failure message.
std::string difference(const Tree& before, const Tree& after);

}  // namespace reliability
