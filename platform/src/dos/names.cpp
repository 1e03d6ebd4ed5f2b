// The DOS forms of names, dates and free space, and the rules of a
// directory search: pure functions, shared by every drive.
#include <time.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "dos/internal.h"
#include "platform/cp437.h"

namespace dos::internal {
namespace {

// Characters DOS allows in an 8.3 name (besides the dot between its parts).
constexpr std::array<bool, 256> kShortChars = [] {
  std::array<bool, 256> allowed{};
  for (int c = 0x21; c < 0x100; ++c) allowed[c] = c != 0x7F;
  for (char c : std::string_view("\"*+,./:;<=>?[\\]|")) allowed[static_cast<uint8_t>(c)] = false;
  return allowed;
}();
bool shortChar(uint8_t c) { return kShortChars[c]; }

// A name's characters made fit for an alias: forbidden ones become "_",
// blanks and dots drop out.
std::string aliasPart(std::string_view part, size_t length) {
  std::string out;
  for (char c : part) {
    if (out.size() == length) break;
    auto b = static_cast<uint8_t>(c);
    if (b == ' ' || b == '.') continue;
    out += shortChar(b) ? cp437::dosUpper(c) : '_';
  }
  return out;
}

}  // namespace

std::string upperName(std::string_view name) {
  std::string out(name);
  for (char& c : out) c = cp437::dosUpper(c);
  return out;
}

std::optional<std::string> shortForm(std::string_view name) {
  size_t dot = name.find('.');
  std::string_view base = name.substr(0, dot);
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  if (base.empty() || base.size() > 8 || ext.size() > 3) return std::nullopt;
  for (char c : base) {
    if (!shortChar(static_cast<uint8_t>(c))) return std::nullopt;
  }
  for (char c : ext) {
    if (!shortChar(static_cast<uint8_t>(c))) return std::nullopt;
  }
  std::string out = upperName(base);
  if (!ext.empty()) out += "." + upperName(ext);
  return out;
}

std::vector<std::string> shortNames(const std::vector<std::string>& names) {
  std::vector<std::string> out(names.size());
  std::unordered_set<std::string> taken;
  taken.reserve(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    // Two names of one 8.3 form (README.TXT and readme.txt on the host,
    // or dèjà.txt beside deja.txt): the first keeps it, the other gets
    // an alias, so that no two entries show the same name.
    if (auto s = shortForm(names[i]); s && taken.insert(*s).second) out[i] = *s;
  }
  // Each name that needs an alias takes the lowest ~N of its stem (the
  // alias's base and extension) that no name has. A stem's next try starts
  // where its last alias was found: every number below that was taken when
  // it was tried, and a taken alias stays taken, so one pass gives the
  // same aliases as trying ~1, ~2, ... afresh for every name.
  std::unordered_map<std::string, unsigned> nextOfStem;
  for (size_t i = 0; i < names.size(); ++i) {
    if (!out[i].empty()) continue;
    std::string_view name = names[i];
    size_t dot = name.rfind('.');
    // A leading dot (".profile") starts no extension.
    if (dot == 0) dot = std::string_view::npos;
    std::string base = aliasPart(name.substr(0, dot), 6);
    std::string ext = dot == std::string_view::npos ? "" : aliasPart(name.substr(dot + 1), 3);
    if (base.empty()) base += '_';
    unsigned& n = nextOfStem.try_emplace(base + '.' + ext, 1).first->second;
    for (;; ++n) {
      std::string tail = "~" + std::to_string(n);
      std::string candidate = base.substr(0, std::min(base.size(), 8 - tail.size())) + tail;
      if (!ext.empty()) {
        candidate += '.';
        candidate += ext;
      }
      if (taken.insert(candidate).second) {
        out[i] = std::move(candidate);
        ++n;
        break;
      }
    }
  }
  return out;
}

bool validNewName(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  if (name == "." || name == "..") return false;
  for (char c : name) {
    auto b = static_cast<uint8_t>(c);
    if (b < 0x20 || std::strchr("\"*:<>?\\/|", b) != nullptr) return false;
  }
  return true;
}

std::optional<DeviceName> deviceNamed(std::string_view name) {
  if (!name.empty() && name.back() == ':') name.remove_suffix(1);
  std::string_view base = name.substr(0, name.find('.'));
  static constexpr std::pair<std::string_view, DeviceKind> kDevices[] = {
      {"NUL", DeviceKind::Null},    {"CON", DeviceKind::Console}, {"PRN", DeviceKind::Absent},
      {"AUX", DeviceKind::Absent},  {"LPT1", DeviceKind::Absent}, {"LPT2", DeviceKind::Absent},
      {"LPT3", DeviceKind::Absent}, {"COM1", DeviceKind::Absent}, {"COM2", DeviceKind::Absent},
      {"COM3", DeviceKind::Absent}, {"COM4", DeviceKind::Absent},
  };
  for (const auto& [device, kind] : kDevices) {
    if (cp437::sameName(base, device)) return DeviceName{kind, std::string(device)};
  }
  return std::nullopt;
}

bool hasWildcards(std::string_view name) { return name.find_first_of("*?") != std::string_view::npos; }

namespace {

// Fills the 11 characters of a search name's template.
void fillTemplate(std::string_view pattern, char* templ) {
  std::fill(templ, templ + 11, ' ');
  // "." and ".." stand for themselves, as in DOS's own parsing.
  if (pattern == "." || pattern == "..") {
    std::copy(pattern.begin(), pattern.end(), templ);
    return;
  }
  auto fill = [&](std::string_view part, size_t at, size_t width) {
    for (size_t i = 0; i < part.size() && i < width; ++i) {
      if (part[i] == '*') {
        std::fill(templ + at + i, templ + at + width, '?');
        return;
      }
      templ[at + i] = cp437::dosUpper(part[i]);
    }
  };
  size_t dot = pattern.find('.');
  fill(pattern.substr(0, dot), 0, 8);
  if (dot != std::string_view::npos) fill(pattern.substr(dot + 1), 8, 3);
}

}  // namespace

std::string searchTemplate(std::string_view pattern) {
  std::string templ(11, ' ');
  fillTemplate(pattern, templ.data());
  return templ;
}

bool matchesTemplate(std::string_view shortName, std::string_view templ) {
  char name[11];
  fillTemplate(shortName, name);
  for (size_t i = 0; i < 11; ++i) {
    if (templ[i] != '?' && templ[i] != name[i]) return false;
  }
  return true;
}

FileDateTime packTime(int64_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  struct tm local {};
  bool known = localtime_r(&t, &local) != nullptr;
  int year = known ? local.tm_year + 1900 : 1980;
  if (!known || year < 1980) return {0, (1 << 5) | 1};
  if (year > 2107) return {(23 << 11) | (59 << 5) | 29, ((2107 - 1980) << 9) | (12 << 5) | 31};
  FileDateTime out;
  // A leap second (60) is kept within the two-second steps.
  int sec = std::min(local.tm_sec, 59);
  out.time = static_cast<uint16_t>(local.tm_hour << 11 | local.tm_min << 5 | sec / 2);
  out.date = static_cast<uint16_t>((year - 1980) << 9 | (local.tm_mon + 1) << 5 | local.tm_mday);
  return out;
}

int64_t unpackTime(FileDateTime stamp) {
  struct tm local {};
  local.tm_year = (stamp.date >> 9) + 80;
  local.tm_mon = ((stamp.date >> 5) & 0x0F) - 1;
  local.tm_mday = stamp.date & 0x1F;
  local.tm_hour = stamp.time >> 11;
  local.tm_min = (stamp.time >> 5) & 0x3F;
  local.tm_sec = (stamp.time & 0x1F) * 2;
  local.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&local));
}

FreeSpace dosFreeSpace(uint64_t freeBytes, uint64_t totalBytes) {
  constexpr uint64_t kMost = 2147483647;  // what DOS's 16-bit fields may multiply to
  constexpr uint64_t kLargestCluster = 32768;
  freeBytes = std::min(freeBytes, kMost);
  totalBytes = std::min(std::max(totalBytes, freeBytes), kMost);
  // A cluster that gives the free bytes exactly where one exists (a drive
  // with free=61 shows 61 bytes), 512-byte sectors where they can; else
  // the smallest 512-byte-sector cluster that holds them in 65535 clusters.
  uint64_t sector = 0, perCluster = 0;
  for (uint64_t s = 512; s >= 1 && !sector; s /= 2) {
    for (uint64_t n = 1; s * n <= kLargestCluster; n *= 2) {
      if (freeBytes % (s * n) == 0 && freeBytes / (s * n) <= 65535) {
        sector = s;
        perCluster = n;
        break;
      }
    }
  }
  if (!sector) {
    sector = 512;
    perCluster = 1;
    while (sector * perCluster < kLargestCluster && freeBytes / (sector * perCluster) > 65535) perCluster *= 2;
  }
  uint64_t cluster = sector * perCluster;
  FreeSpace out;
  out.sectorsPerCluster = static_cast<uint16_t>(perCluster);
  out.bytesPerSector = static_cast<uint16_t>(sector);
  out.freeClusters = static_cast<uint16_t>(std::min<uint64_t>(freeBytes / cluster, 65535));
  out.totalClusters =
      static_cast<uint16_t>(std::max<uint64_t>(std::min<uint64_t>(totalBytes / cluster, 65535), out.freeClusters));
  return out;
}

}  // namespace dos::internal

namespace dos {

std::vector<std::string> commandWords(std::string_view tail) {
  std::vector<std::string> words;
  size_t i = 0;
  auto blank = [&](size_t at) { return tail[at] == ' ' || tail[at] == '\t'; };
  auto ends = [&](size_t at) { return tail[at] == '\r' || tail[at] == '\0'; };
  while (i < tail.size() && !ends(i)) {
    while (i < tail.size() && blank(i)) ++i;
    size_t start = i;
    while (i < tail.size() && !blank(i) && !ends(i)) ++i;
    if (i > start) words.emplace_back(tail.substr(start, i - start));
  }
  return words;
}

}  // namespace dos
