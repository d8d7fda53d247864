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
    const char* a = argv[i];
    if (std::strcmp(a, "--help") == 0 || std::strcmp(a, "-h") == 0) return kHelp;
    const Option* o = nullptr;
    for (const Option& x : options)
      if (std::strcmp(a, x.pName) == 0) o = &x;
    if (o == nullptr) {
      *pError = std::string("unknown option: ") + a;
      return kBadArguments;
    }
    if (o->pGiven != nullptr) *o->pGiven = true;
    if (o->eKind == Option::kFlag) {
      *static_cast<bool*>(o->pTarget) = true;
      continue;
    }
    const std::string range = RangeText(*o);
    if (i + 1 >= argc) {
      *pError = std::string("missing value after ") + a + (range.empty() ? "" : " (" + range + ")");
      return kBadArguments;
    }
    const char* v = argv[++i];
    if (!Apply(*o, v)) {
      *pError = std::string("bad value for ") + a + ": " + v + (range.empty() ? "" : " (" + range + ")");
      return kBadArguments;
    }
  }
  return kParsed;
}

}  // namespace toolargs
