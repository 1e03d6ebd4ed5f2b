// The checks of every fuzz target: a failed one ends the fuzzer as a crash,
// so that libFuzzer keeps the input that caused it.
#pragma once

#include <string>
#include <string_view>

namespace fuzz {

[[noreturn]] void fail(const std::string& what);
inline void require(bool ok, const std::string& what) {
  if (!ok) fail(what);
}

// Bytes as text for a failure message: outside printable ASCII as \xNN.
std::string shown(std::string_view bytes);

}  // namespace fuzz
