// The pure FAT functions over arbitrary bytes: the input is read as a boot
// sector, as a partition table whose logical drives lie in the input (in
// each sector size), as an image whose volume is looked for as a user asks,
// as a FAT of each width followed from every cluster, as long-name slots
// and as a name. Nothing may crash or read outside the input, a chain never
// holds a cluster twice or one outside the volume, and the values the boot
// sector gives keep the volume inside the bytes it was given.
#include <cstdint>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fat/layout.h"
#include "fuzz_check.h"

using namespace dos::fat;
using fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> bytes(data, data + size);
  bytes.resize(std::max<size_t>(size, 512), 0);

  // As the boot sector of these bytes, and of an image as large as it says.
  for (uint64_t available : {uint64_t{size}, UINT64_MAX}) {
    std::string why;
    if (auto v = parseBootSector(bytes.data(), available, &why)) {
      require(v->volumeBytes() <= available, "a volume larger than its bytes");
      require(v->clusterOffset(v->lastCluster()) + v->clusterBytes() <= v->volumeBytes(), "a cluster past the volume");
      require(v->fatOffset(v->fatCount) <= v->volumeBytes(), "a FAT past the volume");
      require(entryByte(v->bits, v->lastCluster()) + entryWidth(v->bits) <= v->fatBytes(), "an entry past the FAT");
      require(v->bits != 32 || (v->rootCluster >= 2 && v->rootCluster <= v->lastCluster()),
              "a root outside the volume");
    } else {
      require(!why.empty(), "a refusal without a reason");
    }
  }

  auto reader = [&](uint64_t at, uint8_t* into, size_t count) {
    if (at > size || count > size - at) return false;
    std::memcpy(into, data + at, count);
    return true;
  };
  // As a partition table in each sector size: a partition said to be
  // usable lies inside the image, after the table, and overlaps no other
  // usable one but its own extended partition.
  std::vector<std::vector<Partition>> tables;
  for (uint32_t unit : kSectorUnits) {
    auto table = readPartitions(bytes.data(), size, unit, reader);
    tables.push_back(table.value_or(std::vector<Partition>{}));
    if (!table) continue;
    for (const auto& p : *table) {
      require(p.number >= 1 && p.number < 5 + 256, "a partition number out of range");
      if (!p.problem.empty()) continue;
      require((p.start > 0 || parseBootSector(bytes.data(), size)) && (p.start + p.sectors) * unit <= size,
              "a usable partition outside the image");
      for (const auto& q : *table) {
        bool container = (isExtendedType(p.type) && q.number >= 5) || (isExtendedType(q.type) && p.number >= 5);
        if (q.number == p.number || !q.problem.empty() || container) continue;
        require(p.start + p.sectors <= q.start || q.start + q.sectors <= p.start, "usable partitions that overlap");
      }
    }
    chooseFatPartition(*table);
  }

  // The volume found as a user asks for it lies in the image, and one
  // found in a partition lies inside a usable extent of that partition.
  struct Asked {
    std::optional<int> partition;
    std::optional<uint64_t> offset;
  } asked[] = {{}, {1, {}}, {5, {}}, {6, {}}, {{}, 0}, {{}, 512}};
  for (const auto& a : asked) {
    std::string why;
    auto found = locateVolume(reader, size, a.partition, a.offset, why);
    if (!found) {
      require(!why.empty(), "a volume refused without a reason");
      continue;
    }
    const uint64_t end = found->at + found->volume.volumeBytes();
    require(end <= size, "a volume past the end of the image");
    if (a.offset) require(found->at == *a.offset, "a volume elsewhere than the offset asked for");
    if (!a.partition) continue;
    bool inside = false;
    for (size_t u = 0; u < tables.size(); ++u) {
      for (const auto& p : tables[u]) {
        inside = inside || (p.number == *a.partition && p.problem.empty() && found->at == p.start * kSectorUnits[u] &&
                            end <= (p.start + p.sectors) * kSectorUnits[u]);
      }
    }
    require(inside, "a volume outside the partition asked for");
  }

  // As the FAT of a DOS 1.x floppy.
  if (auto v = parseMediaByte(bytes.data(), size)) require(v->volumeBytes() <= size, "a floppy larger than its bytes");

  // The input as a FAT: every chain from every cluster.
  for (int bits : {12, 16, 32}) {
    Volume v;
    v.bits = bits;
    v.clusters = static_cast<uint32_t>(std::min<uint64_t>(size * 8 / static_cast<unsigned>(bits), 4000));
    if (v.clusters < 3) continue;
    v.clusters -= 2;
    for (uint32_t first = 0; first <= v.lastCluster() + 1 && first < 64; ++first) {
      Chain c = walkChain(bytes.data(), v, first);
      std::set<uint32_t> seen;
      uint64_t counted = 0;
      for (const auto& r : c.runs) {
        for (uint32_t i = 0; i < r.count; ++i) {
          require(r.first + i >= 2 && r.first + i <= v.lastCluster(), "a chain outside the volume");
          require(seen.insert(r.first + i).second, "a cluster twice in a chain");
        }
        counted += r.count;
      }
      require(counted == c.clusters, "runs that do not add up");
    }
  }

  // Long-name slots and the entry after them.
  std::vector<const uint8_t*> slots;
  for (size_t at = 0; at + 2 * kSlot <= size && slots.size() < 20; at += kSlot) slots.push_back(data + at);
  ShortName name;
  std::memcpy(name.data(), bytes.data() + 500, 11);
  if (auto ln = longName(slots, name)) toCodePage(*ln);
  displayName(name);
  if (auto stored = storedName(std::string(reinterpret_cast<const char*>(data), std::min<size_t>(size, 40)))) {
    require(displayName(*stored).size() <= 12, "a stored name longer than 8.3");
  }
  return 0;
}
