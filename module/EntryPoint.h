// SPDX-License-Identifier: MIT
// What the library does when a process loads and unloads it: the logs are
// set up first (where module/LogDirectory.h says) and closed last, and the
// load and unload notices go to the debugger output. The shared library
// calls these from its load hooks; tests call them directly.
#ifndef DGRAMFLOW_MODULE_ENTRYPOINT_H_
#define DGRAMFLOW_MODULE_ENTRYPOINT_H_

// Exact bytes of the notices: "DgramFlow.DLL " and Chinese text in GBK.
extern const char kLoadNotice[];
extern const char kUnloadNotice[];

void OnProcessAttach();
void OnProcessDetach();

#endif  // DGRAMFLOW_MODULE_ENTRYPOINT_H_
