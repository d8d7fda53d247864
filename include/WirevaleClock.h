// SPDX-License-Identifier: MIT
/*
 * The clock shared by DgramFlow and the Wirevale network library.
 *
 * Both libraries read one millisecond tick counter, kept in Wirevale. A host
 * may run it faster than real time (for tests and demonstrations): with a
 * time scale of X, the tick counter and the network library's timers advance
 * X times faster. Set the scale before starting the module. The manual clock
 * functions are for test programs: while the manual clock is on, the tick
 * counter moves only when WirevaleAdvanceClock is called.
 *
 * Thread-safety: all functions may be called from any thread.
 */
#ifndef WIREVALE_CLOCK_H_
#define WIREVALE_CLOCK_H_

#include <stdint.h>

#if defined(_WIN32)
#if defined(WIREVALE_BUILD)
#define WIREVALE_API __declspec(dllexport)
#elif defined(WIREVALE_STATIC)
#define WIREVALE_API
#else
#define WIREVALE_API __declspec(dllimport)
#endif
#else
#define WIREVALE_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* 32-bit millisecond tick count; wraps after 2^32 ms. */
WIREVALE_API uint32_t WirevaleGetTickCount(void);
/* Speed of the clock relative to real time; values <= 0 are ignored. */
WIREVALE_API void WirevaleSetTimeScale(double scale);
WIREVALE_API double WirevaleGetTimeScale(void);

WIREVALE_API void WirevaleSetManualClock(uint32_t tick);
WIREVALE_API void WirevaleAdvanceClock(uint32_t ms);
WIREVALE_API void WirevaleSetRealClock(void);
WIREVALE_API int WirevaleIsManualClock(void);

#ifdef __cplusplus
}
#endif

#endif /* WIREVALE_CLOCK_H_ */
