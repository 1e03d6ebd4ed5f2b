#include "fat/damage.h"

#include <array>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

namespace dos::internal {

namespace {

// One bit per cluster, in pages of 32768 clusters made when first touched.
class ClusterBits {
 public:
  explicit ClusterBits(uint32_t lastCluster) : pages_(lastCluster / kPerPage + 1) {}

  // Marks a cluster; false when it was marked already.
  bool mark(uint32_t cluster) {
    auto& page = pages_[cluster / kPerPage];
    if (!page) page = std::make_unique<Page>();
    uint32_t bit = cluster % kPerPage;
    uint64_t& word = (*page)[bit / 64];
    uint64_t mask = uint64_t{1} << (bit % 64);
    if (word & mask) return false;
    word |= mask;
    return true;
  }

 private:
  static constexpr uint32_t kPerPage = 32768;
  using Page = std::array<uint64_t, kPerPage / 64>;
  std::vector<std::unique_ptr<Page>> pages_;
};

struct Owner {
  std::string name;
  uint32_t first;
};

class Walk {
 public:
  Walk(const Directories& dirs, FatTable& table, const fat::Volume& volume)
      : dirs_(dirs), table_(table), v_(volume), owned_(volume.lastCluster()) {}

  Got<std::optional<std::string>> run() {
    // The root, then each directory found, breadth first.
    std::deque<std::pair<uint32_t, std::string>> pending;
    if (v_.bits == 32) {
      if (!chain(v_.rootCluster, "the root directory")) return damage_;
    }
    pending.push_back({0, ""});
    while (!pending.empty()) {
      auto [cluster, path] = pending.front();
      pending.pop_front();
      auto dir = dirs_.loadDir(cluster);
      if (!dir.ok()) return dir.status;
      // Entries past the end mark too: DOS does not see them, but fsck.fat
      // counts them as files, and their clusters are not free to take.
      for (const auto& e : scan(dir.value, v_.bits, true)) {
        if (e.label || e.shown == "." || e.shown == "..") continue;
        std::string name = path + "\\" + e.shown;
        bool isDirectory = e.entry.attribute & kAttrDirectory;
        if (isDirectory && e.entry.cluster == 0) return said("the directory " + name + " has no cluster");
        auto clusters = chain(e.entry.cluster, name);
        if (!clusters) return damage_;
        if (isDirectory) {
          pending.push_back({e.entry.cluster, name});
        } else if (*clusters * v_.clusterBytes() < e.entry.size) {
          return said("the chain of " + name + " ends before its size");
        }
      }
    }
    return damage_;
  }

 private:
  std::optional<std::string> said(std::string what) {
    damage_ = std::move(what);
    return damage_;
  }

  // Walks and marks one chain; its length in clusters, or nothing with the
  // damage noted.
  std::optional<uint64_t> chain(uint32_t first, const std::string& name) {
    if (first == 0) return 0;
    uint64_t clusters = 0;
    for (uint32_t c = first;;) {
      if (c < 2 || c > v_.lastCluster()) return fail("the chain of " + name + " leads out of the volume");
      if (!owned_.mark(c)) return fail(crossing(first, clusters, c, name));
      std::optional<uint32_t> link = table_.entry(c);
      if (!link) return fail("the FAT cannot be read at cluster " + std::to_string(c));
      uint32_t next = *link;
      if (next == fat::kFree) return fail("the chain of " + name + " runs into a free cluster");
      if (next == fat::badMark(v_.bits)) return fail("the chain of " + name + " holds a bad cluster");
      ++clusters;
      if (fat::isEnd(v_.bits, next)) break;
      c = next;
    }
    owners_.push_back({name, first});
    return clusters;
  }

  // The link of a cluster walked before (0 where it cannot be read now).
  uint32_t next(uint32_t cluster) { return table_.entry(cluster).value_or(0); }

  std::nullopt_t fail(std::string what) {
    damage_ = std::move(what);
    return std::nullopt;
  }

  // A cluster met twice: in the chain being walked (a loop), or in one
  // walked before (a cross-link), found by walking those again.
  std::string crossing(uint32_t first, uint64_t steps, uint32_t cluster, const std::string& name) {
    uint32_t c = first;
    for (uint64_t i = 0; i < steps; ++i, c = next(c)) {
      if (c == cluster) return "the chain of " + name + " loops";
    }
    for (const auto& o : owners_) {
      c = o.first;
      for (uint64_t i = 0; i <= v_.clusters && c >= 2 && c <= v_.lastCluster(); ++i, c = next(c)) {
        if (c == cluster) return o.name + " and " + name + " share clusters";
      }
    }
    return name + " shares clusters with another entry";
  }

  const Directories& dirs_;
  FatTable& table_;
  const fat::Volume& v_;
  ClusterBits owned_;
  std::vector<Owner> owners_;
  std::optional<std::string> damage_;
};

}  // namespace

Got<std::optional<std::string>> findDamage(const Directories& dirs, FatTable& table, const fat::Volume& volume) {
  return Walk(dirs, table, volume).run();
}

}  // namespace dos::internal
