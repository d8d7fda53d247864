// SPDX-License-Identifier: MIT
#include "tools/common/Args.h"

#include <cstdio>
#include <cstring>

namespace toolargs {

namespace {

std::string Number(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.15g", v);
  return buf;
}

bool Apply(const Option& o, const char* v) {
  switch (o.eKind) {
    case Option::kUnsigned:
      return ParseU32(v, uint32_t(o.dMin), uint32_t(o.dMax), static_cast<uint32_t*>(o.pTarget));
    case Option::kUnsignedList: {
      uint32_t n = 0;
      if (!ParseU32(v, uint32_t(o.dMin), uint32_t(o.dMax), &n)) return false;
      static_cast<std::vector<uint32_t>*>(o.pTarget)->push_back(n);
      return true;
    }
    case Option::kReal:
      return ParseDouble(v, o.dMin, o.dMax, static_cast<double*>(o.pTarget));
    case Option::kText:
      *static_cast<std::string*>(o.pTarget) = v;
      return true;
    case Option::kFlag:
      break;
  }
  return false;
}

}  // namespace

std::string RangeText(const Option& option) {
  if (option.eKind == Option::kText || option.eKind == Option::kFlag) return std::string();
  return Number(option.dMin) + " to " + Number(option.dMax);
}

ParseResult Parse(int argc, char** argv, const std::vector<Option>& options, std::string* pError) {
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "--help" || word == "-h") return kHelp;
    if (word == "--version") return kVersion;
    // --opt=value: the name before the first equals sign, the value after it.
    const size_t equals = word.compare(0, 2, "--") == 0 ? word.find('=') : std::string::npos;
    const std::string name = word.substr(0, equals);
    const Option* o = nullptr;
    for (const Option& x : options)
      if (name == x.pName) o = &x;
    if (o == nullptr) {
      *pError = "unknown option: " + name;
      return kBadArguments;
    }
    if (o->pGiven != nullptr) *o->pGiven = true;
    if (o->eKind == Option::kFlag) {
      if (equals != std::string::npos) {
        *pError = name + " takes no value";
        return kBadArguments;
      }
      *static_cast<bool*>(o->pTarget) = true;
      continue;
    }
    const std::string range = RangeText(*o);
    const std::string inRange = range.empty() ? "" : " (" + range + ")";
    std::string value;
    if (equals != std::string::npos) {
      value = word.substr(equals + 1);
    } else if (i + 1 < argc && std::strncmp(argv[i + 1], "--", 2) != 0) {
      value = argv[++i];
    } else {
      *pError = "missing value after " + name + inRange;
      return kBadArguments;
    }
    if (!Apply(*o, value.c_str())) {
      *pError = "bad value for " + name + ": " + value + inRange;
      return kBadArguments;
    }
  }
  return kParsed;
}

}  // namespace toolargs
