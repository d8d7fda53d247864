// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "runtime/RequestQueue.h"

namespace {

// Sees where the queue keeps things, to check the placement rules.
class ProbeQueue : public CRequestQueue {
 public:
  explicit ProbeQueue(uint32_t capacity) : CRequestQueue(capacity) {}
  long ReadAt() const { return m_pRead - m_pBuffer; }
  long WriteAt() const { return m_pWrite - m_pBuffer; }
  uint32_t WordAt(long off) const {
    uint32_t v;
    std::memcpy(&v, m_pBuffer + off, 4);
    return v;
  }
  std::string BytesAt(long off, size_t n) const { return std::string(m_pBuffer + off, n); }
};

bool PushStr(CRequestQueue& q, const std::string& s) {
  RequestBuf rec = {static_cast<uint32_t>(s.size()), const_cast<char*>(s.data())};
  return q.Push(rec);
}

// Pops with room for `room` bytes and at most uMax records; returns the
// payloads and checks that they lie one after another at the area's start.
std::vector<std::string> PopStrs(CRequestQueue& q, uint32_t room, uint32_t uMax = 64) {
  std::vector<char> area(room + 1);
  std::vector<RequestBuf> out(uMax);
  const uint32_t n = q.Pop({room, area.data()}, out.data(), uMax);
  std::vector<std::string> got;
  char* expectAt = area.data();
  for (uint32_t i = 0; i < n; ++i) {
    EXPECT_EQ(out[i].pData, expectAt);
    got.emplace_back(static_cast<char*>(out[i].pData), out[i].uLen);
    expectAt += out[i].uLen;
  }
  EXPECT_LE(static_cast<uint32_t>(expectAt - area.data()), room);
  return got;
}

std::string Payload(size_t n, char first) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(first + i);
  return s;
}

TEST(RequestQueue, EmptyRecordIsAcceptedAndStoresNothing) {
  CRequestQueue q(64);
  EXPECT_TRUE(q.IsOpen());
  EXPECT_TRUE(q.Push({0, nullptr}));
  EXPECT_EQ(q.GetCount(), 0u);
  EXPECT_EQ(q.GetUsed(), 0u);
  EXPECT_EQ(q.GetFree(), 64u);
  EXPECT_TRUE(PopStrs(q, 100).empty());

  q.Close();
  EXPECT_FALSE(q.IsOpen());
  EXPECT_TRUE(PushStr(q, "still taken"));  // Push does not look at the flag
  EXPECT_EQ(PopStrs(q, 100), std::vector<std::string>{"still taken"});
}

TEST(RequestQueue, ExactCapacityFillsThenRefusesUntilPop) {
  CRequestQueue q(64);
  for (char c = 'a'; c < 'e'; ++c) EXPECT_TRUE(PushStr(q, Payload(12, c)));  // 4 x (12 + 4)
  EXPECT_EQ(q.GetFree(), 0u);
  EXPECT_EQ(q.GetUsed(), 64u);
  EXPECT_FALSE(PushStr(q, "x"));
  EXPECT_EQ(q.GetCount(), 4u);
  EXPECT_EQ(q.GetUsed(), 64u);

  EXPECT_EQ(PopStrs(q, 12, 1), std::vector<std::string>{Payload(12, 'a')});
  EXPECT_FALSE(PushStr(q, Payload(13, 'z')));  // 17 > 16 free
  EXPECT_TRUE(PushStr(q, Payload(12, 'e')));   // wraps to the start
  EXPECT_EQ(PopStrs(q, 1000), (std::vector<std::string>{Payload(12, 'b'), Payload(12, 'c'),
                                                        Payload(12, 'd'), Payload(12, 'e')}));
}

TEST(RequestQueue, OversizedRecordsAreRefusedWithoutTouchingMemory) {
  CRequestQueue q(64);
  char byte = 0;
  EXPECT_FALSE(q.Push({61, &byte}));  // 65 > 64
  // A length whose sum with the length word wraps 32 bits.
  for (uint32_t len : {0xFFFFFFFFu, 0xFFFFFFFDu, 0xFFFFFFFCu}) EXPECT_FALSE(q.Push({len, &byte}));
  EXPECT_EQ(q.GetFree(), 64u);
  EXPECT_TRUE(PushStr(q, Payload(60, 'A')));  // exactly the capacity
}

TEST(RequestQueue, WithoutARingPushRefusesAndPopFindsNothing) {
  CRequestQueue q(0);
  EXPECT_TRUE(q.Push({0, nullptr}));
  EXPECT_FALSE(PushStr(q, "a"));
  EXPECT_EQ(q.GetFree(), 0u);
  EXPECT_TRUE(PopStrs(q, 100).empty());
}

// A record pushed when `left` bytes remain before the ring's end, with the
// ring's start free. Capacity 64: record A (16 bytes) at 0, record B up to
// 64 - left, A popped, then the record under test C (payload 8, 12 bytes).
struct PlacementCase {
  int left;
  long wordAt;      // where C's length word goes
  long payloadAt;   // where C's first payload byte goes
  long writeAfter;  // m_pWrite after C
};

const PlacementCase kPlacement[] = {
    {0, 0, 4, 12},    // write position exactly at the end: all at the start
    {1, 63, 0, 8},    // 1 to 4 bytes left: word at the old position (into the
    {2, 62, 0, 8},    // spare bytes for 1 to 3), whole payload at the start
    {3, 61, 0, 8},
    {4, 60, 0, 8},
    {5, 59, 63, 7},   // payload crosses the end: 1 byte before, 7 after
    {9, 55, 59, 3},   // 5 before, 3 after
    {11, 53, 57, 1},  // 7 before, 1 after
    {12, 52, 56, 64}, // fits exactly up to the end
};

TEST(RequestQueue, PlacementNearTheEndAndPopMirrorsIt) {
  for (const PlacementCase& c : kPlacement) {
    SCOPED_TRACE("left=" + std::to_string(c.left));
    ProbeQueue q(64);
    const std::string a = Payload(12, 'a');
    const std::string b = Payload(64 - 16 - c.left - 4, 'B');
    const std::string item = Payload(8, 'c');
    ASSERT_TRUE(PushStr(q, a));
    ASSERT_TRUE(PushStr(q, b));
    ASSERT_EQ(q.WriteAt(), 64 - c.left);
    ASSERT_EQ(PopStrs(q, 12, 1), std::vector<std::string>{a});

    ASSERT_TRUE(PushStr(q, item));
    EXPECT_EQ(q.WordAt(c.wordAt), 12u);
    EXPECT_EQ(q.BytesAt(c.payloadAt, 1), item.substr(0, 1));
    EXPECT_EQ(q.WriteAt(), c.writeAfter);
    EXPECT_EQ(q.GetFree(), static_cast<uint32_t>(16 + c.left - 12));

    // Pop mirrors it: both come out whole, in order, one after the other.
    EXPECT_EQ(PopStrs(q, 1000), (std::vector<std::string>{b, item}));
    EXPECT_EQ(q.GetCount(), 0u);
    EXPECT_EQ(q.GetFree(), 64u);
    EXPECT_EQ(q.ReadAt(), 0);
    EXPECT_EQ(q.WriteAt(), 0);
  }
}

TEST(RequestQueue, AfterTheLastPopTheNextRecordGoesToTheStart) {
  ProbeQueue q(64);
  ASSERT_TRUE(PushStr(q, Payload(20, 'a')));
  ASSERT_TRUE(PushStr(q, Payload(10, 'b')));
  EXPECT_EQ(PopStrs(q, 1000).size(), 2u);
  ASSERT_TRUE(PushStr(q, "xyz"));
  EXPECT_EQ(q.WordAt(0), 7u);
  EXPECT_EQ(q.BytesAt(4, 3), "xyz");
  EXPECT_EQ(q.WriteAt(), 7);
}

// A backlog touched the ring far beyond its start; once it is empty the
// pages past the kept bytes go back to the system, and the ring works on.
TEST(RequestQueue, AnEmptyRingGivesBackThePagesABacklogTouched) {
  const uint32_t capacity = 1 << 20;
  ProbeQueue q(capacity);
  const std::string record = Payload(1000, 'a');
  uint32_t pushed = 0;
  while (PushStr(q, record)) ++pushed;
  EXPECT_FALSE(q.DiscardIdlePages(16384)) << "not while records wait";
  EXPECT_EQ(q.GetCount(), pushed);
  while (!PopStrs(q, 32768).empty()) {
  }
  EXPECT_TRUE(q.DiscardIdlePages(16384));
#ifndef _WIN32
  EXPECT_EQ(q.WordAt(capacity / 2), 0u) << "a page far past the kept bytes reads zero-filled";
#endif
  EXPECT_EQ(q.WordAt(0), 1004u) << "the kept bytes are as they were";
  ASSERT_TRUE(PushStr(q, "xyz"));
  EXPECT_EQ(q.WriteAt(), 7);
  EXPECT_EQ(PopStrs(q, 100), (std::vector<std::string>{"xyz"}));
}

TEST(RequestQueue, PopStopsAtTheRoomAndAtUMax) {
  ProbeQueue q(256);
  for (char c = 'a'; c < 'd'; ++c) ASSERT_TRUE(PushStr(q, Payload(10, c)));

  // Less room than the oldest payload: nothing popped, nothing changed.
  EXPECT_TRUE(PopStrs(q, 9).empty());
  EXPECT_EQ(q.GetCount(), 3u);
  EXPECT_EQ(q.GetUsed(), 42u);
  EXPECT_EQ(q.ReadAt(), 0);

  // Room for two of the three.
  EXPECT_EQ(PopStrs(q, 29), (std::vector<std::string>{Payload(10, 'a'), Payload(10, 'b')}));
  EXPECT_EQ(q.GetCount(), 1u);
  EXPECT_EQ(PopStrs(q, 10), std::vector<std::string>{Payload(10, 'c')});

  // At most uMax records even when more would fit.
  for (char c = 'a'; c < 'f'; ++c) ASSERT_TRUE(PushStr(q, std::string(1, c)));
  EXPECT_EQ(PopStrs(q, 1000, 3), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(PopStrs(q, 1000, 0).size(), 0u);
  EXPECT_EQ(PopStrs(q, 1000, 3), (std::vector<std::string>{"d", "e"}));
}

// Many wraps at every offset, checked against a plain model of the contents.
TEST(RequestQueue, RandomizedAgainstAModel) {
  const uint32_t kCapacity = 97;
  CRequestQueue q(kCapacity);
  std::deque<std::string> model;
  uint32_t modelUsed = 0;
  std::mt19937 rng(12345);
  uint32_t serial = 0;
  for (int step = 0; step < 200000; ++step) {
    if (rng() % 2 == 0) {
      std::string s(rng() % 41, '\0');
      for (char& ch : s) ch = static_cast<char>(serial++ * 31 + 7);
      const bool fits = s.empty() || modelUsed + s.size() + 4 <= kCapacity;
      ASSERT_EQ(PushStr(q, s), fits) << "step " << step;
      if (fits && !s.empty()) {
        model.push_back(s);
        modelUsed += static_cast<uint32_t>(s.size()) + 4;
      }
    } else {
      const uint32_t room = rng() % 100;
      const uint32_t uMax = 1 + rng() % 8;
      std::vector<std::string> expect;
      uint32_t left = room;
      while (expect.size() < uMax && !model.empty() && left > 0 && model.front().size() <= left) {
        left -= static_cast<uint32_t>(model.front().size());
        modelUsed -= static_cast<uint32_t>(model.front().size()) + 4;
        expect.push_back(model.front());
        model.pop_front();
      }
      ASSERT_EQ(PopStrs(q, room, uMax), expect) << "step " << step;
    }
    ASSERT_EQ(q.GetCount(), model.size());
    ASSERT_EQ(q.GetUsed(), modelUsed);
    ASSERT_EQ(q.GetFree(), kCapacity - modelUsed);
  }
}

// Eight posters and one consumer on a small ring that wraps and fills all the
// time: every record arrives once, and each poster's records in order.
TEST(RequestQueueConcurrency, ManyProducersOneConsumer) {
  const int kProducers = 8;
  const uint32_t kPerProducer = 5000;
  CRequestQueue q(200);
  std::atomic<bool> go{false};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      while (!go.load()) std::this_thread::yield();
      uint32_t rec[6];
      for (uint32_t seq = 0; seq < kPerProducer; ++seq) {
        // Variable size (8 to 24 bytes) so the records land at every offset.
        const uint32_t words = 2 + (seq + p) % 5;
        rec[0] = static_cast<uint32_t>(p);
        rec[1] = seq;
        for (uint32_t i = 2; i < words; ++i) rec[i] = seq * 7 + i;
        while (!q.Push({words * 4, rec})) std::this_thread::yield();
      }
    });
  }
  go.store(true);

  std::vector<uint32_t> next(kProducers, 0);
  uint32_t total = 0, bad = 0;
  char area[64];
  RequestBuf out[8];
  while (total < kProducers * kPerProducer) {
    const uint32_t n = q.Pop({sizeof(area), area}, out, 8);
    if (n == 0) {
      std::this_thread::yield();
      continue;
    }
    for (uint32_t i = 0; i < n; ++i) {
      ++total;
      uint32_t rec[6] = {};
      if (out[i].uLen > sizeof(rec)) {
        ++bad;
        continue;
      }
      std::memcpy(rec, out[i].pData, out[i].uLen);
      const uint32_t p = rec[0], seq = rec[1], words = out[i].uLen / 4;
      if (p >= static_cast<uint32_t>(kProducers)) {
        ++bad;
        continue;
      }
      if (seq != next[p] || words != 2 + (seq + p) % 5) ++bad;
      for (uint32_t w = 2; w < words; ++w)
        if (rec[w] != seq * 7 + w) ++bad;
      next[p] = seq + 1;
    }
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(bad, 0u);
  for (int p = 0; p < kProducers; ++p) EXPECT_EQ(next[p], kPerProducer);
  EXPECT_EQ(q.GetCount(), 0u);
  EXPECT_EQ(q.GetFree(), 200u);
}

}  // namespace
