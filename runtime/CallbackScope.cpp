// SPDX-License-Identifier: MIT
#include "runtime/CallbackScope.h"

// __thread accepts only a constant initialiser.
__thread CCallbackScope::Kind CCallbackScope::t_eKind = CCallbackScope::kNone;
