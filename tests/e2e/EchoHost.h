// SPDX-License-Identifier: MIT
// The echo host as the black-box tests start it: on ports that the system
// chooses (--port 0), read back from its "listening" line, so that no two
// tests, and no two test runs on one machine, ever share a port. And a port
// on which nothing answers, held by the test for as long as it needs it.
#ifndef DGRAMFLOW_TESTS_E2E_ECHOHOST_H_
#define DGRAMFLOW_TESTS_E2E_ECHOHOST_H_

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "client/ClientSocket.h"
#include "platform/Socket.h"

namespace e2e {

// The ports of a "listening P1 P2 ..." line; empty when it is not one.
inline std::vector<uint16_t> ListeningPorts(const std::string& line) {
  std::istringstream in(line);
  std::string word;
  std::vector<uint16_t> ports;
  if (!(in >> word) || word != "listening") return ports;
  unsigned long p = 0;
  while (in >> p) {
    if (p == 0 || p > 65535) return {};
    ports.push_back(static_cast<uint16_t>(p));
  }
  return ports;
}

// Starts the echo host (path) on nPorts free ports with the extra arguments
// after them and waits up to timeoutMs for its listening line. The ports it
// serves, in order; empty when it did not start.
inline std::vector<uint16_t> StartEchoOnFreePorts(CChildProcess& echo, const std::string& path, size_t nPorts,
                                                  const std::vector<std::string>& extra, int timeoutMs = 10000) {
  std::vector<std::string> args;
  for (size_t i = 0; i < nPorts; ++i) {
    args.push_back("--port");
    args.push_back("0");
  }
  args.insert(args.end(), extra.begin(), extra.end());
  if (!echo.Start(path, args)) return {};
  std::vector<uint16_t> ports = ListeningPorts(echo.WaitLine("listening", timeoutMs));
  if (ports.size() != nPorts) ports.clear();
  return ports;
}

// A port that is free at the moment of the call, for a server that takes
// only a number (the example host; the echo host where its port must be one
// it probes). Another program may take it before the server binds it - now
// and then, as the system hands such ports to new sockets at random from
// thousands - so StartEchoOnFreePorts is the way wherever it will do.
inline uint16_t FreeUdpPort() { return static_cast<uint16_t>(port::PickFreeUdpPort()); }

// A loopback port on which nothing answers: a socket of the test's own
// holds it and never reads, so no server can take it while the test runs.
class CSilentPort {
 public:
  CSilentPort() { m_Socket.Open(0, 0); }
  uint16_t Port() const { return m_Socket.LocalPort(); }

 private:
  dgfclient::CClientSocket m_Socket;
};

}  // namespace e2e

#endif  // DGRAMFLOW_TESTS_E2E_ECHOHOST_H_
