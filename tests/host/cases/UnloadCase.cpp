// SPDX-License-Identifier: MIT
// What the library leaves behind in a POSIX host after dlclose: its failure
// guard installs process-wide fault handlers (SIGSEGV, SIGBUS, SIGFPE,
// SIGILL) the first time it runs, and they point into the library. After
// the host has released the module and unloaded the library, a fault of the
// host's own must go where it would have gone without the library: to the
// host's own handler, or, with none, to the default action that ends the
// process. A handler left pointing into unmapped code would run whatever is
// mapped there next, or fault again for ever.
//
// Windows has nothing of the kind to leave behind (the guard there lives in
// the frames of guarded calls only), so the case is POSIX's alone.
#if !defined(_WIN32)
#include <setjmp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "host/HostPeer.h"
#include "host/HostRun.h"

namespace {

const uint16_t kPacketFaults = 103;

// The host's fault in a callback: caught by the module's guard.
class CFaultingSink : public CHostSink {
 public:
  void OnSessionPacketRead(IUDPSession* pSession, UDPPacketBuffer* pPacket) override {
    const uint16_t cmd = PacketCmd(pPacket);
    CHostSink::OnSessionPacketRead(pSession, pPacket);
    if (cmd == kPacketFaults) HostWriteThroughNull();
  }
};

// A whole life of the module: load, a peer whose packet makes a callback
// fault (the guard, and so its handlers, certainly ran), Stop, Release,
// unload. The general log beside the program is shared by every life of
// the module in this directory: this is life number uLife.
void UseAndUnload(CHostRun& run, size_t uLife) {
  IUDPModule* module = run.LoadAndCreateModule();
  if (module == nullptr) return;
  CFaultingSink sink;
  const uint16_t port = run.StartOnFreePort(module, 1, 10, &sink);
  CHostPeer peer;
  run.Check(peer.Connect(port), "a peer connects");
  run.Check(peer.Send(kPacketFaults, "fault", true), "its packet makes OnSessionPacketRead fault");
  run.Check(run.WaitForLine(CHostRun::kGeneralLog, "CUDPSession::PacketEvent Cmd:103 CmdType:83", uLife),
            "the module's guard caught the fault");
  run.Check(module->Stop() == 1, "Stop returns 1");
  module->Release();
  run.Unload();
}

bool SameHandler(const struct sigaction& a, const struct sigaction& b) {
  if ((a.sa_flags & SA_SIGINFO) != (b.sa_flags & SA_SIGINFO)) return false;
  return (a.sa_flags & SA_SIGINFO) ? a.sa_sigaction == b.sa_sigaction : a.sa_handler == b.sa_handler;
}

bool SegvHandlerIs(const struct sigaction& expected) {
  struct sigaction now;
  return sigaction(SIGSEGV, nullptr, &now) == 0 && SameHandler(now, expected);
}

sigjmp_buf g_hostJump;
volatile sig_atomic_t g_nHostCaught = 0;

void HostOnFault(int) {
  g_nHostCaught = 1;
  siglongjmp(g_hostJump, 1);
}

}  // namespace

HOST_CASE(UnloadGivesTheFaultHandlersBack) {
  // A host without a handler of its own, in a child process that dies of its
  // fault. (Under a sanitizer its runtime's handler was there before the
  // library and takes the fault back: the child then ends with its report.)
  struct sigaction original;
  sigaction(SIGSEGV, nullptr, &original);
  const bool defaultBefore = !(original.sa_flags & SA_SIGINFO) && original.sa_handler == SIG_DFL;
  std::fflush(stdout);
  const pid_t child = fork();
  if (child == 0) {
    CHostRun inChild("UnloadGivesTheFaultHandlersBack (child)");
    UseAndUnload(inChild, 1);
    inChild.Check(SegvHandlerIs(original), "child: after the unload SIGSEGV has the handler it had before the load");
    std::fflush(stdout);
    if (inChild.Failures() != 0) _exit(3);
    HostWriteThroughNull();
    _exit(4);  // survived its own fault
  }
  int status = 0;
  run.Check(child > 0 && waitpid(child, &status, 0) == child, "the child process ran");
  if (defaultBefore) {
    run.Check(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV,
              "the child's own fault after the unload ended it with SIGSEGV (status 0x%x)", static_cast<unsigned>(status));
  } else {
    run.Check(!(WIFEXITED(status) && (WEXITSTATUS(status) == 3 || WEXITSTATUS(status) == 4)),
              "the child's own fault after the unload went to the handler that was there before (status 0x%x)",
              static_cast<unsigned>(status));
  }

  // A host with its own handler, installed before it loads the library.
  struct sigaction host;
  host.sa_handler = HostOnFault;
  host.sa_flags = SA_NODEFER;
  sigemptyset(&host.sa_mask);
  run.Check(sigaction(SIGSEGV, &host, nullptr) == 0, "the host installs its own SIGSEGV handler");
  UseAndUnload(run, 2);
  run.Check(SegvHandlerIs(host), "after the unload SIGSEGV has the host's handler again");
  if (sigsetjmp(g_hostJump, 1) == 0) HostWriteThroughNull();
  run.Check(g_nHostCaught == 1, "the host's own fault after the unload reached the host's handler");
  sigaction(SIGSEGV, &original, nullptr);
}
#endif  // !_WIN32
