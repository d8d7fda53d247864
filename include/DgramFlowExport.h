// SPDX-License-Identifier: MIT
/* Export and calling-convention macros of the DgramFlow public headers. */
#ifndef DGRAMFLOW_EXPORT_H_
#define DGRAMFLOW_EXPORT_H_

#if defined(_WIN32)
#if defined(DGRAMFLOW_BUILD)
#define DGRAMFLOW_API __declspec(dllexport)
#elif defined(DGRAMFLOW_STATIC)
#define DGRAMFLOW_API
#else
#define DGRAMFLOW_API __declspec(dllimport)
#endif
#else
#define DGRAMFLOW_API __attribute__((visibility("default")))
#endif

#endif /* DGRAMFLOW_EXPORT_H_ */
