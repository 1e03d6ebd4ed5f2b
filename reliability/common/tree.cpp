/*
 * Records a directory tree as a map from relative path to node, puts a directory back to such a
 * record, and lists where two records differ. Restoring and comparing both rest on node equality,
 * so what a snapshot records must be something that can be written back. Restoring takes two
 * snapshots, one to clear away what differs and one to find what must be written.
 */
#include "tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace reliability {
namespace fs = std::filesystem;

namespace {

constexpr const char* kAttributeName = "user.DOSATTRIB";

std::string readFile(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

std::string storedAttribute(const fs::path& path) {
  char value[64];
  ssize_t length = ::lgetxattr(path.c_str(), kAttributeName, value, sizeof value);
  return length > 0 ? std::string(value, static_cast<size_t>(length)) : std::string();
}

void put(const fs::path& path, const Node& node) {
  std::error_code ec;
  switch (node.kind) {
    case Node::Directory: fs::create_directories(path, ec); break;
    // Returns early because the attribute and mode calls below follow links and would change the
    // target.
    case Node::Link: fs::create_symlink(node.content, path, ec); return;
    case Node::File: {
      std::ofstream file(path, std::ios::binary | std::ios::trunc);
      file.write(node.content.data(), static_cast<std::streamsize>(node.content.size()));
      file.close();
      // Set after the close, since writing out the data moves the time; the nanoseconds are zero
      // because a snapshot keeps whole seconds.
      timespec times[2] = {{node.mtime, 0}, {node.mtime, 0}};
      ::utimensat(AT_FDCWD, path.c_str(), times, 0);
      break;
    }
  }
  ::removexattr(path.c_str(), kAttributeName);
  // Done before the chmod, because a mode such as 0444 would refuse the attribute to anyone but
  // root.
  if (!node.dosAttribute.empty()) {
    ::setxattr(path.c_str(), kAttributeName, node.dosAttribute.data(), node.dosAttribute.size(), 0);
  }
  ::chmod(path.c_str(), node.mode);
}

}  // namespace

// The directory itself gets no entry, links are recorded but not entered, and a directory that
// cannot be opened gives an empty tree.
Tree snapshot(const fs::path& dir) {
  Tree tree;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    Node node;
    node.mode = st.st_mode & 07777;
    if (S_ISLNK(st.st_mode)) {
      node.kind = Node::Link;
      node.content = fs::read_symlink(it->path(), ec).string();
      // put sets no mode on a link, so none is recorded.
      node.mode = 0;
    } else {
      node.kind = S_ISDIR(st.st_mode) ? Node::Directory : Node::File;
      node.dosAttribute = storedAttribute(it->path());
      if (node.kind == Node::File) {
        node.content = readFile(it->path());
        node.mtime = st.st_mtim.tv_sec;
      }
    }
    tree[it->path().lexically_relative(dir).string()] = std::move(node);
  }
  return tree;
}

void restore(const fs::path& dir, const Tree& tree) {
  Tree now = snapshot(dir);
  if (now == tree) return;
  // Whatever is not as it was goes, deepest first; then it comes back,
  // parents first.
  for (auto it = now.rbegin(); it != now.rend(); ++it) {
    // In reverse order "A/B" comes before "A", so children are handled before their parent.
    auto wanted = tree.find(it->first);
    if (wanted != tree.end() && wanted->second == it->second) continue;
    std::error_code ec;
    fs::path path = dir / it->first;
    if (it->second.kind != Node::Link) ::chmod(path.c_str(), 0755);
    if (it->second.kind == Node::Directory && wanted != tree.end() && wanted->second.kind == Node::Directory) {
      put(path, wanted->second);  // only its attributes differ
      continue;
    }
    fs::remove_all(path, ec);
  }
  now = snapshot(dir);
  for (const auto& [name, node] : tree) {
    auto present = now.find(name);
    if (present == now.end() || !(present->second == node)) put(dir / name, node);
  }
}

// Empty when the trees are equal; A removed, B altered and C added give " gone:A changed:B new:C".
std::string difference(const Tree& before, const Tree& after) {
  std::string out;
  for (const auto& [name, node] : before) {
    auto it = after.find(name);
    if (it == after.end()) {
      out += " gone:" + name;
    } else if (!(it->second == node)) {
      out += " changed:" + name;
    }
  }
  for (const auto& [name, node] : after) {
    if (!before.count(name)) out += " new:" + name;
  }
  return out;
}

}  // namespace reliability
