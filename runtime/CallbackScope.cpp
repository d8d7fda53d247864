#include "runtime/CallbackScope.h"

namespace {
thread_local CCallbackScope::Kind t_eKind = CCallbackScope::kNone;
}  // namespace

CCallbackScope::CCallbackScope(Kind kind) : m_ePrevious(t_eKind) { t_eKind = kind; }

CCallbackScope::~CCallbackScope() { t_eKind = m_ePrevious; }

CCallbackScope::Kind CCallbackScope::Current() { return t_eKind; }
