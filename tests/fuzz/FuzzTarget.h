// SPDX-License-Identifier: MIT
// What every fuzz target shares: the libFuzzer entry points, the check that
// ends the process so that the fuzzer (or the replay runner) reports the
// input, and a reader that turns the fuzzer's bytes into decisions.
//
// Each target is one source file that defines LLVMFuzzerTestOneInput (and
// may define LLVMFuzzerInitialize). It is linked twice: with libFuzzer in the
// fuzz build (clang, -DDGF_FUZZ=ON), and with ReplayMain.cpp in every build,
// where it runs the checked-in corpus and regression inputs as a test.
#ifndef DGRAMFLOW_TESTS_FUZZ_FUZZTARGET_H_
#define DGRAMFLOW_TESTS_FUZZ_FUZZTARGET_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);

// For the replay of the seed corpus: true when the inputs run so far reached
// every state the target names as the corpus's purpose; otherwise the names
// of the ones missed, comma-separated, in *pMissing.
bool FuzzRequiredEventsSeen(std::string* pMissing);

// FuzzRequiredEventsSeen for a target that counts its events in an array:
// true when every one was counted at least once, else the names of the
// others in *pMissing.
inline bool AllEventsSeen(const uint64_t* pCounts, const char* const* ppNames, int nEvents, std::string* pMissing) {
  for (int i = 0; i < nEvents; ++i)
    if (pCounts[i] == 0) *pMissing += std::string(pMissing->empty() ? "" : ", ") + ppNames[i];
  return pMissing->empty();
}

// A broken invariant: says which, then aborts so that the input is kept.
#define FUZZ_CHECK(cond, what)                                                       \
  do {                                                                               \
    if (!(cond)) {                                                                   \
      std::fprintf(stderr, "fuzz check failed: %s (%s) at %s:%d\n", what, #cond,     \
                   __FILE__, __LINE__);                                              \
      std::abort();                                                                  \
    }                                                                                \
  } while (0)

// Reads the input front to back. Past the end every read yields zeros, so
// that any input, however short, decodes to something.
class CFuzzInput {
 public:
  CFuzzInput(const uint8_t* data, size_t size) : m_p(data), m_left(size) {}

  bool Empty() const { return m_left == 0; }
  size_t Left() const { return m_left; }

  uint8_t Byte() {
    if (m_left == 0) return 0;
    --m_left;
    return *m_p++;
  }
  uint16_t U16() { return static_cast<uint16_t>(Byte() | Byte() << 8); }
  uint32_t U32() { return static_cast<uint32_t>(U16()) | static_cast<uint32_t>(U16()) << 16; }

  // Copies n bytes to out; what the input lacks is zero.
  void Fill(void* out, size_t n) {
    const size_t have = n < m_left ? n : m_left;
    if (have > 0) std::memcpy(out, m_p, have);
    if (n > have) std::memset(static_cast<uint8_t*>(out) + have, 0, n - have);
    m_p += have;
    m_left -= have;
  }

 private:
  const uint8_t* m_p;
  size_t m_left;
};

#endif  // DGRAMFLOW_TESTS_FUZZ_FUZZTARGET_H_
