// The calls on names and directories, directory search and free space.
#include <algorithm>
#include <cstring>

#include "dos/internal.h"
#include "platform/cp437.h"

namespace dos {

struct Search::State {
  std::vector<internal::Entry> matches;
  size_t next = 0;
  uint8_t drive = 0;
  std::string templ;
  uint8_t mask = 0;
  // What was searched for, and whether only the first match is known yet
  // (found without listing the directory; the rest are listed when asked).
  internal::Components directory;
  std::string name;
  bool firstOnly = false;
};

using namespace internal;

namespace {

// Runs a step that changes what a path names on its drive, under the
// critical-error policy. A device is no file to change.
template <class Step>
uint16_t onPath(uint8_t function, std::string_view path, Step step) {
  auto parsed = parsePath(path);
  if (!parsed.ok()) return parsed.status.error;
  if (namesDevice(parsed.value)) return kAccessDenied;
  return settle(function, parsed.value.drive,
                [&] { return step(*drive(parsed.value.drive), parsed.value.components); });
}

// Whether a path names a drive's current directory or one above it.
bool holdsCurrent(const DosPath& path) {
  const Components& current = currentComponents(path.drive);
  if (path.components.size() > current.size()) return false;
  for (size_t i = 0; i < path.components.size(); ++i) {
    if (!cp437::sameName(path.components[i], current[i])) return false;
  }
  return true;
}

// Whether an entry's attributes let a search with `mask` find it.
bool maskLets(const Entry& e, uint8_t mask) {
  uint8_t special = e.attribute & (kAttrHidden | kAttrSystem | kAttrDirectory);
  return !(special & ~mask);
}

// Lists the entries a search finds (by its name, then its attribute
// mask) into `matches`, in the drive's order; DOS function `function` is
// the one whose critical-error policy applies. A device is found by no
// search, even by its own name, and a host entry of a device's name (nul,
// con.txt) is none to DOS; a search for the volume label alone looks at no
// entry (but fails, as every search, where the directory is not there).
uint16_t listMatches(uint8_t function, const Search::State& state, std::vector<Entry>& matches) {
  bool wild = hasWildcards(state.name);
  bool entries = state.mask != kAttrVolume && !deviceNamed(state.name);
  auto named = [&](std::string_view shortName, std::string_view longName) {
    if (!entries) return false;
    if (!matchesTemplate(shortName, state.templ) &&
        (wild || longName.empty() || !cp437::sameName(longName, state.name))) {
      return false;
    }
    return !deviceNamed(shortName);
  };
  auto listed =
      settleValue(function, state.drive, [&] { return drive(state.drive)->listMatching(state.directory, named); });
  if (listed.error) return listed.error;
  for (auto& e : listed.value) {
    if (maskLets(e, state.mask)) matches.push_back(std::move(e));
  }
  return kOk;
}

void fill(Search& search) {
  const Entry& e = search.state->matches[search.state->next];
  FindData& d = search.data;
  std::memset(&d, 0, sizeof d);
  // What DOS keeps for the next call: the drive, the search template and
  // the attribute mask.
  d.reserved[0] = static_cast<uint8_t>(search.state->drive + 1);
  std::memcpy(d.reserved + 1, search.state->templ.data(), 11);
  d.reserved[12] = search.state->mask;
  d.attribute = e.attribute;
  d.time = e.stamp.time;
  d.date = e.stamp.date;
  d.size = e.size > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(e.size);
  std::strncpy(d.name, e.shortName.c_str(), sizeof d.name - 1);
  search.longName = e.longName;
}

}  // namespace

Result<uint8_t> getAttributes(std::string_view path) {
  auto parsed = parsePath(path);
  if (!parsed.ok()) return {0, parsed.status.error};
  if (namesDevice(parsed.value)) return {0, kFileNotFound};
  return settleValue(0x43, parsed.value.drive,
                     [&] { return drive(parsed.value.drive)->getAttributes(parsed.value.components); });
}

uint16_t setAttributes(std::string_view path, uint8_t attribute) {
  return onPath(0x43, path, [&](Drive& d, const Components& c) { return d.setAttributes(c, attribute); });
}

uint16_t remove(std::string_view path) {
  return onPath(0x41, path, [&](Drive& d, const Components& c) { return d.remove(c); });
}

namespace {

uint16_t move(std::string_view from, std::string_view to, bool replace) {
  flushAllFiles();
  auto source = parsePath(from);
  if (!source.ok()) return source.status.error;
  auto target = parsePath(to);
  if (!target.ok()) return target.status.error;
  if (source.value.drive != target.value.drive) return kNotSameDevice;
  if (namesDevice(source.value) || namesDevice(target.value)) return kAccessDenied;
  if (hasWildcards(source.value.components.empty() ? "" : source.value.components.back()) ||
      hasWildcards(target.value.components.empty() ? "" : target.value.components.back())) {
    return kPathNotFound;
  }
  return settle(0x56, source.value.drive, [&] {
    return drive(source.value.drive)->rename(source.value.components, target.value.components, replace);
  });
}

}  // namespace

uint16_t rename(std::string_view from, std::string_view to) { return move(from, to, false); }
uint16_t replace(std::string_view from, std::string_view to) { return move(from, to, true); }

uint16_t makeDirectory(std::string_view path) {
  return onPath(0x39, path, [&](Drive& d, const Components& c) { return d.makeDirectory(c); });
}

uint16_t removeDirectory(std::string_view path) {
  auto parsed = parsePath(path);
  if (!parsed.ok()) return parsed.status.error;
  if (parsed.value.components.empty() || namesDevice(parsed.value)) return kAccessDenied;
  // The current directory of its drive (or one above it) stays.
  if (holdsCurrent(parsed.value)) return kCurrentDirectory;
  return settle(0x3A, parsed.value.drive,
                [&] { return drive(parsed.value.drive)->removeDirectory(parsed.value.components); });
}

uint16_t changeDirectory(std::string_view path) {
  auto parsed = parsePath(path);
  if (!parsed.ok()) return parsed.status.error;
  if (namesDevice(parsed.value)) return kPathNotFound;
  auto place =
      settleValue(0x3B, parsed.value.drive, [&] { return drive(parsed.value.drive)->locate(parsed.value.components); });
  if (place.error == kFileNotFound || (place.ok() && !place.value.isDirectory)) return kPathNotFound;
  if (place.error) return place.error;
  setCurrentDirectory(parsed.value.drive, std::move(place.value));
  return kOk;
}

namespace {
// Components as DOS shows them, joined by backslashes: 8.3 names in upper
// case, long host names as they are.
std::string shownPath(const Components& components) {
  std::string out;
  for (const auto& name : components) {
    if (!out.empty()) out += '\\';
    out += shortForm(name).value_or(name);
  }
  return out;
}
}  // namespace

Result<std::string> currentDirectory(uint8_t driveNumber) {
  int index = driveNumber == 0 ? currentDriveIndex() : driveNumber - 1;
  if (driveNumber != 0) noteDriveNamed(index);
  if (!drive(index)) return {{}, kInvalidDrive};
  return {shownPath(currentComponents(index)), kOk};
}

std::optional<std::string> deviceName(std::string_view path) {
  size_t cut = path.find_last_of("\\/");
  std::string_view last = cut == std::string_view::npos ? path : path.substr(cut + 1);
  if (cut == std::string_view::npos && last.size() >= 2 && last[1] == ':') last.remove_prefix(2);
  auto device = deviceNamed(last);
  if (!device) return std::nullopt;
  return device->name;
}

Result<std::string> trueName(std::string_view path) {
  auto parsed = parsePath(path);
  if (!parsed.ok()) return {{}, parsed.status.error};
  return {std::string(1, static_cast<char>('A' + parsed.value.drive)) + ":\\" + shownPath(parsed.value.components),
          kOk};
}

namespace {
// A label of up to 11 characters in the 8.3 form a search reports it in.
std::string labelAsName(const std::string& label) {
  return label.size() > 8 ? label.substr(0, 8) + "." + label.substr(8) : label;
}
}  // namespace

uint16_t findFirst(std::string_view pattern, uint8_t attributeMask, Search& search) {
  search.state.reset();
  search.longName.clear();
  std::memset(&search.data, 0, sizeof search.data);
  auto parsed = parsePath(pattern);
  if (!parsed.ok()) return parsed.status.error;
  Components directory = parsed.value.components;
  if (directory.empty()) return kFileNotFound;
  auto state = std::make_shared<Search::State>();
  state->drive = static_cast<uint8_t>(parsed.value.drive);
  state->name = directory.back();
  directory.pop_back();
  state->directory = std::move(directory);
  state->templ = searchTemplate(state->name);
  state->mask = attributeMask;
  bool wild = hasWildcards(state->name);
  // A plain 8.3 name that the drive finds at once is the search's first
  // match; the others, if any are asked for, are listed then.
  std::string upper = upperName(state->name);
  if (!wild && attributeMask != kAttrVolume && !deviceNamed(upper) && shortForm(upper) == upper) {
    auto first = drive(state->drive)->firstNamed(state->directory, upper);
    if (first.told && !first.entry) return kFileNotFound;
    if (first.entry && maskLets(*first.entry, attributeMask)) {
      state->matches.push_back(std::move(*first.entry));
      state->firstOnly = true;
    }
  }
  if (!state->firstOnly) {
    if (uint16_t error = listMatches(0x4E, *state, state->matches)) return error;
  }
  // A search for the volume label alone finds the label of the root, on
  // a disk that has one (a host directory has none).
  if (attributeMask == kAttrVolume) {
    auto label = state->directory.empty() ? drive(state->drive)->volumeLabel() : std::nullopt;
    if (label && matchesTemplate(labelAsName(*label), state->templ)) {
      Entry e;
      e.shortName = labelAsName(*label);
      e.attribute = kAttrVolume;
      state->matches.push_back(std::move(e));
    }
  }
  if (state->matches.empty()) return wild ? kNoMoreFiles : kFileNotFound;
  search.state = std::move(state);
  fill(search);
  return kOk;
}

uint16_t findNext(Search& search) {
  if (search.state && search.state->firstOnly) {
    // The matches after the first: those that follow it in the listing.
    Search::State& state = *search.state;
    state.firstOnly = false;
    std::vector<Entry> all;
    if (uint16_t error = listMatches(0x4F, state, all)) return error;
    auto rest =
        std::find_if(all.begin(), all.end(), [&](const Entry& e) { return e.shortName == state.matches[0].shortName; });
    rest = rest == all.end() ? all.begin() : rest + 1;
    state.matches.insert(state.matches.end(), std::make_move_iterator(rest), std::make_move_iterator(all.end()));
  }
  if (!search.state || search.state->next + 1 >= search.state->matches.size()) return kNoMoreFiles;
  ++search.state->next;
  fill(search);
  return kOk;
}

FreeSpace getFreeSpace(uint8_t driveNumber) {
  int index = driveNumber == 0 ? currentDriveIndex() : driveNumber - 1;
  if (driveNumber != 0) noteDriveNamed(index);
  FreeSpace invalid;
  invalid.sectorsPerCluster = 0xFFFF;
  if (!drive(index)) return invalid;
  auto space = settleValue(0x36, index, [&] { return drive(index)->freeSpace(); });
  return space.error ? invalid : space.value;
}

}  // namespace dos
