// The load tool's command line: its options and their defaults, parsed by
// the tools' common table parser (unknown options, missing values and values
// out of range are reported with the option's range).
#ifndef DGRAMFLOW_TOOLS_DGRAMFLOW_LOAD_OPTIONS_H_
#define DGRAMFLOW_TOOLS_DGRAMFLOW_LOAD_OPTIONS_H_

#include <cstdint>
#include <string>

namespace dgfload {

const uint16_t kCmdBase = 16;  // message k of a session travels with usCmd kCmdBase + k
const uint32_t kMaxMessages = 65535 - kCmdBase;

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
  double duration = 0.0;
  bool json = false;
  uint32_t threads = 4;
  double timeScale = 1.0;
  bool reconnect = false;

  uint32_t Messages() const { return packets + streams; }
};

// Parses the command line into *pOptions and applies the defaults that
// depend on other options. True when the tool may run; otherwise *pExitCode
// is what main returns (0 after --help, 2 for bad arguments, with a message
// and the usage on stderr).
bool ParseOptions(int argc, char** argv, Options* pOptions, int* pExitCode);

}  // namespace dgfload

#endif  // DGRAMFLOW_TOOLS_DGRAMFLOW_LOAD_OPTIONS_H_
