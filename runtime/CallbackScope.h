// SPDX-License-Identifier: MIT
// CCallbackScope: marks the calling thread, for the scope's lifetime, as one
// on which the module runs code that may call the host - a network-library
// thread inside a read queue's callback, or a send thread handling its
// records. A call that the host makes into the module can then tell whether
// it comes from inside a module callback, where waiting for one of the
// module's threads may mean waiting for the very thread it runs on.
//
// A scope object lives outside the failure guard of the code it marks: a
// fault unwinds nothing between the guard and the fault, so a scope inside
// the guard would never be left.
//
// Thread-safety: the mark belongs to the calling thread; scopes nest.
#ifndef DGRAMFLOW_RUNTIME_CALLBACKSCOPE_H_
#define DGRAMFLOW_RUNTIME_CALLBACKSCOPE_H_

class CCallbackScope {
 public:
  enum Kind { kNone = 0, kReceive, kSend };

  // Inline, on a variable with constant initialisation: a datagram pays a
  // load and two stores for its mark.
  explicit CCallbackScope(Kind kind) : m_ePrevious(t_eKind) { t_eKind = kind; }
  ~CCallbackScope() { t_eKind = m_ePrevious; }
  CCallbackScope(const CCallbackScope&) = delete;
  CCallbackScope& operator=(const CCallbackScope&) = delete;

  // The innermost scope of the calling thread, kNone outside every scope.
  static Kind Current() { return t_eKind; }
  static bool InsideCallback() { return Current() != kNone; }

 private:
  // Initial-exec: no call per access from the shared library either (the
  // 4 bytes come from the static TLS space that the loader keeps spare).
  static __thread Kind t_eKind __attribute__((tls_model("initial-exec")));
  Kind m_ePrevious;
};

#endif  // DGRAMFLOW_RUNTIME_CALLBACKSCOPE_H_
