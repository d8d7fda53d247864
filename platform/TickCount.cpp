// SPDX-License-Identifier: MIT
// port:: front end of the shared tick counter (see platform/Clock.cpp).
#include "WirevaleClock.h"
#include "platform/Port.h"

namespace port {

uint32_t GetTickCount() { return WirevaleGetTickCount(); }
void SetTimeScale(double scale) { WirevaleSetTimeScale(scale); }
double GetTimeScale() { return WirevaleGetTimeScale(); }
void SetManualClock(uint32_t tick) { WirevaleSetManualClock(tick); }
void AdvanceClock(uint32_t ms) { WirevaleAdvanceClock(ms); }
void SetRealClock() { WirevaleSetRealClock(); }
bool IsManualClock() { return WirevaleIsManualClock() != 0; }

}  // namespace port
