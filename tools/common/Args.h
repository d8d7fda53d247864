// SPDX-License-Identifier: MIT
// The tools' command lines: strict number parsing (the whole text must be a
// number within range) and a parser driven by a table of options, so that
// every tool says the same things the same way:
//
//   unknown option: --bogus
//   missing value after --port (1 to 65535)
//   bad value for --size: 500 (0 to 448)
//   --quiet takes no value
//
// A value follows its option as the next word (--port 7400) or after an
// equals sign (--port=7400). A next word that begins with "--" is taken for
// the next option, not for a value ("--port --json" misses the port's
// value); a value that really begins so is written --opt=--value.
// "--help" (or "-h") and "--version" are every tool's own.
//
// Thread-safety: pure functions; call from one thread.
#ifndef DGRAMFLOW_TOOLS_COMMON_ARGS_H_
#define DGRAMFLOW_TOOLS_COMMON_ARGS_H_

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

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

// One option of a tool. Flags take no value; the others take the next
// argument. pGiven, when set, becomes true when the option is on the line.
struct Option {
  enum Kind {
    kFlag,          // bool*
    kUnsigned,      // uint32_t*, dMin to dMax
    kUnsignedList,  // std::vector<uint32_t>*, repeatable, each dMin to dMax
    kReal,          // double*, dMin to dMax
    kText,          // std::string*
  };
  const char* pName;
  Kind eKind;
  void* pTarget;
  double dMin;
  double dMax;
  bool* pGiven;
};

inline Option Flag(const char* name, bool* target) { return Option{name, Option::kFlag, target, 0, 0, nullptr}; }
inline Option Unsigned(const char* name, uint32_t* target, uint32_t min, uint32_t max, bool* given = nullptr) {
  return Option{name, Option::kUnsigned, target, double(min), double(max), given};
}
inline Option UnsignedList(const char* name, std::vector<uint32_t>* target, uint32_t min, uint32_t max) {
  return Option{name, Option::kUnsignedList, target, double(min), double(max), nullptr};
}
inline Option Real(const char* name, double* target, double min, double max, bool* given = nullptr) {
  return Option{name, Option::kReal, target, min, max, given};
}
inline Option Text(const char* name, std::string* target, bool* given = nullptr) {
  return Option{name, Option::kText, target, 0, 0, given};
}

enum ParseResult { kParsed, kHelp, kVersion, kBadArguments };

// Parses argv[1..] by the table. "--help" and "-h" give kHelp, "--version"
// kVersion (whichever comes first). On kBadArguments, *pError says what was
// wrong (no trailing newline).
ParseResult Parse(int argc, char** argv, const std::vector<Option>& options, std::string* pError);

// "1 to 65535", "0.001 to 100000": the range of an option, as the messages
// print it.
std::string RangeText(const Option& option);

}  // namespace toolargs

#endif  // DGRAMFLOW_TOOLS_COMMON_ARGS_H_
