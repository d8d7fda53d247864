// SPDX-License-Identifier: MIT
// How the tools write counts: "1 stream", "2 streams", with the noun in the
// number that the count asks for.
//
// Thread-safety: pure functions.
#ifndef DGRAMFLOW_TOOLS_COMMON_WORDING_H_
#define DGRAMFLOW_TOOLS_COMMON_WORDING_H_

#include <cstdint>
#include <string>

namespace wording {

// The noun alone, singular for 1 and plural otherwise (plural: singular
// followed by "s" unless given).
inline std::string Noun(uint64_t n, const char* singular, const char* plural = nullptr) {
  if (n == 1) return singular;
  return plural != nullptr ? std::string(plural) : std::string(singular) + "s";
}

// The count and its noun: Count(1, "stream") is "1 stream".
inline std::string Count(uint64_t n, const char* singular, const char* plural = nullptr) {
  return std::to_string(n) + " " + Noun(n, singular, plural);
}

}  // namespace wording

#endif  // DGRAMFLOW_TOOLS_COMMON_WORDING_H_
