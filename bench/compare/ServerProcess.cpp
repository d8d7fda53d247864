// SPDX-License-Identifier: MIT
#include "bench/compare/ServerProcess.h"

#include <sstream>

namespace dgfcompare {

bool CServerProcess::Start(const std::vector<std::string>& argv, const char* pszStderrPath,
                           unsigned uTimeoutMs, std::string* pWhy) {
  const std::vector<std::string> args(argv.begin() + 1, argv.end());
  if (!m_Child.Start(argv[0], args, pszStderrPath ? pszStderrPath : "/dev/null", pWhy)) return false;
  // Wait for the listening line.
  const std::string line = m_Child.WaitLine("", static_cast<int>(uTimeoutMs));
  if (line.empty()) {
    *pWhy = m_Child.OutputEnded() ? argv[0] + " exited before it was listening (is the port free?)"
                                  : argv[0] + " printed no listening line within " +
                                        std::to_string(uTimeoutMs / 1000) + " s";
    Stop();
    return false;
  }
  if (line.compare(0, 9, "listening") != 0) {
    *pWhy = argv[0] + " said: " + line;
    Stop();
    return false;
  }
  std::istringstream ports(line.substr(9));
  m_Ports.clear();
  for (unsigned p = 0; ports >> p;) m_Ports.push_back(static_cast<uint16_t>(p));
  return true;
}

}  // namespace dgfcompare
