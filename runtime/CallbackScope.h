// CCallbackScope: marks the calling thread, for the scope's lifetime, as one
// on which the module runs code that may call the host - a network-library
// thread inside a read queue's callbacks, or a send thread handling its
// records. A call that the host makes into the module can then tell whether
// it comes from inside a module callback, where waiting for one of the
// module's threads may mean waiting for the very thread it runs on.
//
// The scope object lives outside the failure guard of the code it marks: a
// fault unwinds nothing between the guard and the fault, so a scope inside
// the guard would never be left.
//
// Thread-safety: the mark belongs to the calling thread; scopes nest.
#ifndef DGRAMFLOW_RUNTIME_CALLBACKSCOPE_H_
#define DGRAMFLOW_RUNTIME_CALLBACKSCOPE_H_

class CCallbackScope {
 public:
  enum Kind { kNone = 0, kReceive, kSend };

  explicit CCallbackScope(Kind kind);
  ~CCallbackScope();
  CCallbackScope(const CCallbackScope&) = delete;
  CCallbackScope& operator=(const CCallbackScope&) = delete;

  // The innermost scope of the calling thread, kNone outside every scope.
  static Kind Current();
  static bool InsideCallback() { return Current() != kNone; }

 private:
  Kind m_ePrevious;
};

#endif  // DGRAMFLOW_RUNTIME_CALLBACKSCOPE_H_
