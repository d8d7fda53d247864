// SPDX-License-Identifier: MIT
// Where the module writes its two logs: DgramFlowLog/ and DgramFlowMemory/
// beside the host's executable, unless the host chooses another directory
// for both, with the environment variable DGRAMFLOW_LOG_DIR (read when the
// library is loaded) or with DgramFlowSetLogDirectory before Start
// (DgramFlow.h). The directory is taken as a path and nothing else, made
// absolute against the current directory at that moment (so a host that
// changes its directory later keeps its logs where they were), and created
// if missing (one level). Whether the opening banners reached their files
// tells whether the logs can be written there; a directory that cannot be
// written is reported to the host (DgramFlowGetLogDirectory) and in the
// debugger output, and the module goes on without its logs.
//
// Thread-safety: the load hook runs before any other code of the library;
// DgramFlowSetLogDirectory is refused while threads of the module run, and
// must not overlap itself or DgramFlowGetLogDirectory.
#ifndef DGRAMFLOW_MODULE_LOGDIRECTORY_H_
#define DGRAMFLOW_MODULE_LOGDIRECTORY_H_

// The environment variable that names the logs' directory.
extern const char kLogDirVariable[];

// Sets both logs up where the environment says (or beside the executable)
// and writes their opening banners: the load hook's first step.
void OpenLogsAtLoad();

#endif  // DGRAMFLOW_MODULE_LOGDIRECTORY_H_
