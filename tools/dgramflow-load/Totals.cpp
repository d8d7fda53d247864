// SPDX-License-Identifier: MIT
#include "tools/dgramflow-load/Totals.h"

#include <algorithm>

namespace dgfload {

void Totals::Add(const Totals& x) {
  opened += x.opened;
  connectNoReply += x.connectNoReply;
  connectNotAccepted += x.connectNotAccepted;
  connectRefused += x.connectRefused;
  connectUnreachable += x.connectUnreachable;
  messages += x.messages;
  sent += x.sent;
  echoed += x.echoed;
  packetsEchoed += x.packetsEchoed;
  streamsEchoed += x.streamsEchoed;
  bytesEchoed += x.bytesEchoed;
  streamBytesEchoed += x.streamBytesEchoed;
  lostAcked += x.lostAcked;
  lostUnacked += x.lostUnacked;
  wrong += x.wrong;
  duplicated += x.duplicated;
  packetResends += x.packetResends;
  streamResends += x.streamResends;
  packetTimeouts += x.packetTimeouts;
  streamFailures += x.streamFailures;
  serverTimeouts += x.serverTimeouts;
  dataDatagrams += x.dataDatagrams;
  injectedLosses += x.injectedLosses;
  budgetWaits += x.budgetWaits;
  badDatagrams += x.badDatagrams;
  repeatedFromServer += x.repeatedFromServer;
  departures += x.departures;
  rejoined += x.rejoined;
  rejoinFailures += x.rejoinFailures;
  reconnects += x.reconnects;
  lostToTimeout += x.lostToTimeout;
  overBudget += x.overBudget;
  ackRoundTripMsSum += x.ackRoundTripMsSum;
  replyMsSum += x.replyMsSum;
  figureSessions += x.figureSessions;
  firstSendUs = std::min(firstSendUs, x.firstSendUs);
  lastSendUs = std::max(lastSendUs, x.lastSendUs);
  lastEchoUs = std::max(lastEchoUs, x.lastEchoUs);
  packetRtt.insert(packetRtt.end(), x.packetRtt.begin(), x.packetRtt.end());
  streamRtt.insert(streamRtt.end(), x.streamRtt.begin(), x.streamRtt.end());
  connectRtt.insert(connectRtt.end(), x.connectRtt.begin(), x.connectRtt.end());
  echoAt.insert(echoAt.end(), x.echoAt.begin(), x.echoAt.end());
  packetRttAt.insert(packetRttAt.end(), x.packetRttAt.begin(), x.packetRttAt.end());
  streamRttAt.insert(streamRttAt.end(), x.streamRttAt.begin(), x.streamRttAt.end());
  auto addTicks = [](std::vector<uint32_t>& to, const std::vector<uint32_t>& from) {
    if (to.size() < from.size()) to.resize(from.size(), 0);
    for (size_t i = 0; i < from.size(); ++i) to[i] += from[i];
  };
  addTicks(packetResendsPerTick, x.packetResendsPerTick);
  addTicks(streamResendsPerTick, x.streamResendsPerTick);
  addTicks(budgetWaitsPerTick, x.budgetWaitsPerTick);
}

void Totals::AddAt(std::vector<uint32_t>* pSeries, uint64_t atMs, uint64_t n) {
  if (n == 0) return;
  const size_t tick = static_cast<size_t>(atMs / kTickMs);
  if (pSeries->size() <= tick) pSeries->resize(tick + 1, 0);
  (*pSeries)[tick] += static_cast<uint32_t>(n);
}

}  // namespace dgfload
