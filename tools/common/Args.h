// Strict number parsing for the tools' command lines: the whole text must be
// a number within the given range.
#ifndef DGRAMFLOW_TOOLS_COMMON_ARGS_H_
#define DGRAMFLOW_TOOLS_COMMON_ARGS_H_

#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace toolargs {

inline bool ParseU32(const char* text, uint32_t uMin, uint32_t uMax, uint32_t* pValue) {
  if (text == nullptr || *text < '0' || *text > '9') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0' || v < uMin || v > uMax) return false;
  *pValue = static_cast<uint32_t>(v);
  return true;
}

inline bool ParseDouble(const char* text, double dMin, double dMax, double* pValue) {
  if (text == nullptr || *text == '\0') return false;
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  if (errno != 0 || *end != '\0' || !(v >= dMin && v <= dMax)) return false;
  *pValue = v;
  return true;
}

}  // namespace toolargs

#endif  // DGRAMFLOW_TOOLS_COMMON_ARGS_H_
