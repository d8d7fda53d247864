// SPDX-License-Identifier: MIT
// The tools run as child processes for black-box tests: the OS layer's
// runner (platform/ChildProcess.h).
#ifndef DGRAMFLOW_TESTS_E2E_CHILDPROCESS_H_
#define DGRAMFLOW_TESTS_E2E_CHILDPROCESS_H_

#include "platform/ChildProcess.h"

namespace e2e {
using port::CChildProcess;
}  // namespace e2e

#endif  // DGRAMFLOW_TESTS_E2E_CHILDPROCESS_H_
