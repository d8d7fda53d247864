// SPDX-License-Identifier: MIT
#include "tools/dgramflow-load/Totals.h"

#include <algorithm>

namespace dgfload {

void Totals::Add(const Totals& x) {
  opened += x.opened;
  connectNoReply += x.connectNoReply;
  connectNotAccepted += x.connectNotAccepted;
  connectRefused += x.connectRefused;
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
}

}  // namespace dgfload
