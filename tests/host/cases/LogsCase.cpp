// SPDX-License-Identifier: MIT
// The two logs of a whole life of the module, read back from the day files
// beside the executable after the library is unloaded: the opening banners,
// the memory pools' chunk lines, the fixed lines written when host callbacks
// throw or fault, and the closing banners that the unload writes last.
#include <cstdio>
#include <string>
#include <vector>

#include "host/HostOs.h"
#include "host/HostPeer.h"
#include "host/HostRun.h"

namespace {

const uint16_t kOpenThrows = 101;   // OnSessionOpen throws (hostos::ThrowAsAHost)
const uint16_t kOpenFaults = 102;   // OnSessionOpen writes through a null pointer
const uint16_t kPacketFaults = 103;  // OnSessionPacketRead writes through a null pointer

class CFailingSink : public CHostSink {
 public:
  void OnSessionOpen(IUDPSession* pSession, UDPPacketBuffer* pPacket) override {
    const uint16_t cmd = PacketCmd(pPacket);
    CHostSink::OnSessionOpen(pSession, pPacket);
    pSession->CreateSendQueue();
    if (cmd == kOpenThrows) hostos::ThrowAsAHost();
    if (cmd == kOpenFaults) HostWriteThroughNull();
  }
  void OnSessionPacketRead(IUDPSession* pSession, UDPPacketBuffer* pPacket) override {
    const uint16_t cmd = PacketCmd(pPacket);
    CHostSink::OnSessionPacketRead(pSession, pPacket);
    if (cmd == kPacketFaults) HostWriteThroughNull();
  }
};

// "<pool> alloc size:<n> blocksize:<n> allSize:<n> " - the chunk lines of
// the memory pools, with the blank at the end.
struct PoolLine {
  std::string pool;
  long size;
  long blockSize;
  long allSize;
};

bool ParsePoolLine(const std::string& text, PoolLine* out) {
  char pool[64];
  long size = 0, block = 0, all = 0;
  int used = 0;
  if (std::sscanf(text.c_str(), "%63s alloc size:%ld blocksize:%ld allSize:%ld %n", pool, &size, &block, &all, &used) != 4)
    return false;
  *out = PoolLine{pool, size, block, all};
  char expected[160];
  std::snprintf(expected, sizeof expected, "%s alloc size:%ld blocksize:%ld allSize:%ld ", pool, size, block, all);
  const std::string name = pool;
  return text == expected && (name == "CFastMemPool" || name == "CIObjectPool" || name == "CFastNodePool");
}

void CheckGeneralLog(CHostRun& run) {
  const std::vector<std::string> lines = run.ReadLog(CHostRun::kGeneralLog);
  const std::string equals(40, '=');
  bool stamped = !lines.empty();
  for (const std::string& line : lines) stamped = stamped && CHostRun::IsStampedLine(line);
  run.Check(stamped, "every line of the general log is \"[hh:mm:ss]\\t<text>\\r\\n\" (%u lines)", static_cast<unsigned>(lines.size()));
  run.Check(lines.size() >= 4 && CHostRun::Text(lines[0]) == "                 start" &&
                CHostRun::Text(lines[1]) == equals,
            "the general log opens with the start banner");
  run.Check(lines.size() >= 4 && CHostRun::Text(lines[lines.size() - 2]) == equals &&
                CHostRun::Text(lines.back()) == "                 end",
            "the general log closes with the end banner, written at unload");
  for (uint16_t cmd : {kOpenThrows, kOpenFaults}) {
    const std::string text = "Error! CUDPReadQueue::OnRecv Cmd:" + std::to_string(cmd) + " Exception";
    run.Check(run.CountLines(CHostRun::kGeneralLog, text) == 1, "one \"%s\" line", text.c_str());
  }
  const std::string packet = "CUDPSession::PacketEvent Cmd:" + std::to_string(kPacketFaults) + " CmdType:83";
  run.Check(run.CountLines(CHostRun::kGeneralLog, packet) == 1, "one \"%s\" line", packet.c_str());
}

// Every chunk line adds its size to the process-wide total that the next
// line shows; the first chunk of the process starts from 0.
void CheckMemoryLog(CHostRun& run, int nMaxSessions) {
  const std::vector<std::string> lines = run.ReadLog(CHostRun::kMemoryLog);
  const std::string equals(40, '=');
  run.Check(lines.size() >= 3 && CHostRun::Text(lines.front()) == equals && CHostRun::Text(lines.back()) == equals,
            "the memory log opens and closes with its banner (%u lines)", static_cast<unsigned>(lines.size()));
  if (lines.size() < 3) return;
  bool wellFormed = true, totals = true;
  long expectedAll = 0;
  size_t receivePools = 0;
  for (size_t i = 1; i + 1 < lines.size(); ++i) {
    PoolLine pool;
    if (!CHostRun::IsStampedLine(lines[i]) || !ParsePoolLine(CHostRun::Text(lines[i]), &pool)) {
      run.Check(false, "pool line %u is in the pools' format: \"%s\"", static_cast<unsigned>(i), CHostRun::Text(lines[i]).c_str());
      wellFormed = false;
      continue;
    }
    totals = totals && pool.allSize == expectedAll;
    expectedAll += pool.size;
    // The receive buffers of the one port: one 512-byte block per session
    // of the port's share, in a chunk aligned by 15 bytes of slack.
    receivePools += pool.pool == "CFastMemPool" && pool.blockSize == 512 && pool.size == nMaxSessions * 512L + 15;
  }
  run.Check(wellFormed && lines.size() > 3, "the memory log holds the pools' chunk lines (%u)", static_cast<unsigned>(lines.size() - 2));
  run.Check(totals, "each chunk line's allSize is the total of the chunks before it, from 0");
  run.Check(receivePools >= 1, "the port's receive buffer pool logged its first chunk of %d blocks", nMaxSessions);
}

}  // namespace

HOST_CASE(Logs) {
  IUDPModule* module = run.LoadAndCreateModule();
  if (module == nullptr) return;
  const int kMaxSessions = 100;
  CFailingSink sink;
  const uint16_t port = run.StartOnFreePort(module, 2, kMaxSessions, &sink);

  // The opening packet is acknowledged before OnSessionOpen runs, so both
  // peers connect although the host fails there.
  CHostPeer throwing, faulting;
  run.Check(throwing.Connect(port, kOpenThrows), "a peer connects; OnSessionOpen throws");
  run.Check(faulting.Connect(port, kOpenFaults), "a peer connects; OnSessionOpen writes through null");
  run.Check(throwing.Send(kPacketFaults, "fault", true), "that peer sends a packet; OnSessionPacketRead faults");
  throwing.Run(300);
  const std::string packetLine = "CUDPSession::PacketEvent Cmd:" + std::to_string(kPacketFaults) + " CmdType:83";
  run.Check(run.WaitForLine(CHostRun::kGeneralLog, packetLine), "the failures reach the general log while it runs");
  run.Check(module->GetSessionCount() == 2, "both sessions live on");

  run.Check(module->Stop() == 1, "Stop returns 1");
  module->Release();
  if (!run.Unload()) return;
  CheckGeneralLog(run);
  CheckMemoryLog(run, kMaxSessions);
}
