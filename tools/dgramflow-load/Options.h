// SPDX-License-Identifier: MIT
// The load tool's command line: its options and their defaults, parsed by
// the tools' common table parser (unknown options, missing values and values
// out of range are reported with the option's range); and what the workload
// they describe costs a session in data datagrams, which the module limits
// (the peer library paces each session at kRateLimit per kRateWindowS).
#ifndef DGRAMFLOW_TOOLS_DGRAMFLOW_LOAD_OPTIONS_H_
#define DGRAMFLOW_TOOLS_DGRAMFLOW_LOAD_OPTIONS_H_

#include <cstdint>
#include <string>
#include <vector>

namespace dgfload {

const uint16_t kCmdBase = 16;  // message k of a session travels with usCmd kCmdBase + k
const uint32_t kMaxMessages = 65535 - kCmdBase;
// The peer library's pacing, the module's limit: data datagrams per session.
const uint32_t kRateLimit = 200;
const double kRateWindowS = 150.0;

enum FloodMode { kNoFlood, kFloodCreate, kFloodStreams };

struct Options {
  std::string host = "127.0.0.1";
  uint32_t port = 0;
  uint32_t sessions = 100;
  uint32_t packets = 100;
  uint32_t size = 64;
  uint32_t window = 1;
  double ackedShare = 1.0;
  uint32_t streamBytes = 0;
  uint32_t streams = 0;
  double loss = 0.0;
  // Delay and reordering injected in each direction (client/LinkConditioner.h).
  uint32_t delayMs = 0;
  uint32_t jitterMs = 0;
  double reorder = 0.0;
  uint32_t reorderMs = 0;  // 0: the default, half the round trip the delay makes
  // Sessions that come and go: a session leaves lifetime seconds (real
  // time, as duration) after it
  // opened (silently, as a peer that vanishes) and a new one from a new
  // socket goes on with its messages; 0: sessions stay.
  double lifetime = 0.0;
  double progress = 0.0;  // seconds between progress lines on stdout; 0: none
  double duration = 0.0;
  bool json = false;
  std::string report;  // --report: the HTML page's file ("": none)
  uint32_t threads = 4;
  double timeScale = 1.0;
  bool reconnect = false;
  // Hostile traffic beside the sessions (Flood.h).
  FloodMode flood = kNoFlood;
  uint32_t floodPeers = 0;     // sources (create) or sessions (streams); 0: the mode's default
  double floodInterval = 1.0;  // seconds between a create source's requests
  std::string floodFrom;       // local address the flood's sockets bind to ("": any)
  // Local addresses the sessions' sockets bind to, in turn (session i to
  // from[i % size], in the form Connect takes); empty: any. Several make the
  // sessions look like peers of several machines.
  std::vector<uint32_t> from;

  uint32_t Messages() const { return packets + streams; }
  uint32_t PacketsPerStream() const { return (streamBytes + 447) / 448; }
  // Data datagrams one stream takes with its resends at the injected loss,
  // on average: a datagram and its answer both have to get through.
  double StreamDatagrams() const;
  // Data datagrams one session takes at most, on average, resends
  // included: what its budget has to carry.
  double SessionDatagrams() const;
  // The longest a valid workload may take, in seconds of real time: the
  // schedule (--duration, or 600 s without one), the peer library's waits
  // for the budget (every kRateLimit datagrams beyond the first wait up to
  // kRateWindowS) and the last resends.
  double DeadlineSeconds() const;
};

// Parses the command line into *pOptions and applies the defaults that
// depend on other options. True when the tool may run; otherwise *pExitCode
// is what main returns (0 after --help or --version, 2 for bad arguments,
// with a message and the usage on stderr).
bool ParseOptions(int argc, char** argv, Options* pOptions, int* pExitCode);

// The IPv4 address of an address option's value (--host, --flood-from).
// False, with a message on stderr, when it has none: "IPv4 only" for an
// IPv6 address or a name with IPv6 addresses alone.
bool ResolveAddressOption(const char* pOption, const std::string& value, uint32_t* pIP);

}  // namespace dgfload

#endif  // DGRAMFLOW_TOOLS_DGRAMFLOW_LOAD_OPTIONS_H_
