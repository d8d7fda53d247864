// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "runtime/FastTimer.h"

namespace {

struct Event {
  uint32_t tick;
  int id;
  bool end;  // OnEnd, else OnTimer
  bool operator==(const Event& o) const { return tick == o.tick && id == o.id && end == o.end; }
};

// Records every callback with the wheel's tick count; optional hooks add
// behaviour inside the callbacks.
class TestClient : public IFastTimerClient {
 public:
  TestClient(int id, CFastTimer* wheel, std::vector<Event>* log) : m_id(id), m_wheel(wheel), m_log(log) {}
  void OnTimer(bool* pKeep) override {
    m_log->push_back({m_wheel->GetTickCount(), m_id, false});
    m_fireCounts.push_back(m_pTimerNode ? m_pTimerNode->uFireCount : 0);
    if (m_onTimer) m_onTimer(pKeep);
  }
  void OnEnd() override {
    m_log->push_back({m_wheel->GetTickCount(), m_id, true});
    m_nodeAtEnd = m_pTimerNode;
    if (m_onEnd) m_onEnd();
  }

  int m_id;
  CFastTimer* m_wheel;
  std::vector<Event>* m_log;
  std::function<void(bool*)> m_onTimer;
  std::function<void()> m_onEnd;
  std::vector<uint32_t> m_fireCounts;  // uFireCount seen through m_pTimerNode
  TimerNode* m_nodeAtEnd = nullptr;
};

class FastTimerTest : public testing::Test {
 protected:
  void Run(uint32_t ticks) {
    for (uint32_t i = 0; i < ticks; ++i) m_wheel.Tick();
  }
  std::vector<uint32_t> FireTicks(int id) const {
    std::vector<uint32_t> ticks;
    for (const Event& e : m_events)
      if (e.id == id && !e.end) ticks.push_back(e.tick);
    return ticks;
  }

  CFastTimer m_wheel;
  std::vector<Event> m_events;
};

struct TimingCase {
  uint32_t granularity, interval;
  uint32_t first, period;  // in Ticks after arming
};

// Armed after 4000 Ticks, so that every case crosses the slot ring's wrap.
TEST_F(FastTimerTest, FiresAtQPlusOneThenEveryStep) {
  const TimingCase cases[] = {
      {1000, 28000, 29, 28},          // keep-alive on a send thread
      {15000, 30000, 3, 2},           // session timer on a read queue
      {1000, 3000, 4, 3},             // stream retransmission
      {1000, 999, 1, 1},              // q = 0: every Tick
      {1000, 0, 1, 1},
      {1000, 4095000, 4096, 4095},    // filed into the slot just handled
      {1000, 4096000, 4097, 8192},    // a step of one revolution waits one more
      {1000, 8192000, 8193, 12288},
      {1000, 5000000, 5001, 5000},    // rounds that are not a whole step
      {1048576, 0xFFFFFFFF, 4096, 4095},  // granularity x 4096 beyond 32 bits
      {0, 5, 6, 5},                   // granularity 0 is taken as 1
  };
  for (const TimingCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.granularity << " ms / " << c.interval << " ms");
    CFastTimer wheel;
    std::vector<Event> events;
    wheel.Init(c.granularity, 16);
    TestClient client(1, &wheel, &events);
    for (int i = 0; i < 4000; ++i) wheel.Tick();
    ASSERT_TRUE(wheel.AddTimer(c.interval, &client, -1));
    const uint32_t end = 4000 + c.first + 3 * c.period;
    while (wheel.GetTickCount() < end) wheel.Tick();
    std::vector<uint32_t> expected, got;
    for (uint32_t t = 4000 + c.first; t <= end; t += c.period) expected.push_back(t);
    for (const Event& e : events) got.push_back(e.tick);
    EXPECT_EQ(got, expected);
    EXPECT_EQ(client.m_fireCounts, (std::vector<uint32_t>{1, 2, 3, 4}));
    EXPECT_EQ(wheel.GetTimerCount(), 1u);
  }
}

TEST_F(FastTimerTest, LimitEndsTheTimerWithOnEndInTheSameTick) {
  m_wheel.Init(1000, 0);
  TestClient client(1, &m_wheel, &m_events);
  ASSERT_TRUE(m_wheel.AddTimer(3000, &client, 5));
  TimerNode* node = client.m_pTimerNode;
  EXPECT_EQ(client.m_pTimer, &m_wheel);
  Run(16);
  EXPECT_EQ(m_events, (std::vector<Event>{{4, 1, false}, {7, 1, false}, {10, 1, false},
                                          {13, 1, false}, {16, 1, false}, {16, 1, true}}));
  EXPECT_EQ(client.m_fireCounts, (std::vector<uint32_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(client.m_nodeAtEnd, node);  // OnEnd still sees its node
  EXPECT_EQ(client.m_pTimerNode, nullptr);
  // The dead node is refiled three slots on and collected there.
  Run(2);
  EXPECT_EQ(m_wheel.GetTimerCount(), 1u);
  Run(1);
  EXPECT_EQ(m_wheel.GetTimerCount(), 0u);
  Run(100);
  EXPECT_EQ(m_events.size(), 6u);
}

TEST_F(FastTimerTest, ClearingKeepEndsTheTimerAtOnce) {
  m_wheel.Init(1000, 0);
  TestClient client(1, &m_wheel, &m_events);
  client.m_onTimer = [](bool* keep) { *keep = false; };
  ASSERT_TRUE(m_wheel.AddTimer(2000, &client, -1));
  Run(50);
  EXPECT_EQ(m_events, (std::vector<Event>{{3, 1, false}, {3, 1, true}}));
  EXPECT_EQ(client.m_pTimerNode, nullptr);
  EXPECT_EQ(m_wheel.GetTimerCount(), 0u);
}

TEST_F(FastTimerTest, CancelStopsEveryCallbackAndTheNodeCountsUntilVisited) {
  m_wheel.Init(1000, 0);
  TestClient client(1, &m_wheel, &m_events);
  ASSERT_TRUE(m_wheel.AddTimer(10000, &client, -1));
  TimerNode* node = client.m_pTimerNode;
  Run(3);
  CFastTimer::Cancel(&client);
  EXPECT_EQ(client.m_pTimerNode, nullptr);
  EXPECT_EQ(node->bDead, 1);
  CFastTimer::Cancel(&client);  // nothing left to cancel
  CFastTimer::Cancel(nullptr);
  Run(7);
  EXPECT_EQ(m_wheel.GetTimerCount(), 1u);
  Run(1);  // the node's slot
  EXPECT_EQ(m_wheel.GetTimerCount(), 0u);
  Run(5000);
  EXPECT_TRUE(m_events.empty());
  // The collected node is the next one handed out.
  ASSERT_TRUE(m_wheel.AddTimer(1000, &client, -1));
  EXPECT_EQ(client.m_pTimerNode, node);
}

// Timers cancelled by the hundred before their slot comes round: once the
// pool has no free node, arming collects the dead ones from the slots just
// ahead instead of growing the pool, and the live ones fire as before. Re-arming
// keeps the live timer when no node can be had.
TEST_F(FastTimerTest, ArmingCollectsDeadNodesBeforeThePoolGrows) {
  m_wheel.Init(1000, 256);
  std::vector<std::unique_ptr<TestClient>> clients;
  for (int i = 0; i < 356; ++i) clients.emplace_back(new TestClient(i, &m_wheel, &m_events));
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(m_wheel.AddTimer(4000, clients[i].get(), -1));
  Run(1);
  for (int i = 0; i < 200; ++i) CFastTimer::Cancel(clients[i].get());
  EXPECT_EQ(m_wheel.GetDeadCount(), 200u);
  EXPECT_EQ(m_wheel.GetTimerCount(), 256u);
  for (int i = 256; i < 356; ++i) ASSERT_TRUE(m_wheel.AddTimer(2000, clients[i].get(), -1));
  EXPECT_EQ(m_wheel.GetTimerCount(), 156u) << "the 200 dead nodes went back before any new one";
  EXPECT_EQ(m_wheel.GetDeadCount(), 0u);
  Run(4);
  for (int i = 0; i < 356; ++i) {
    const std::vector<uint32_t> ticks = FireTicks(i);
    if (i < 200)
      EXPECT_TRUE(ticks.empty()) << i;
    else if (i < 256)
      EXPECT_EQ(ticks, (std::vector<uint32_t>{5})) << i;
    else
      EXPECT_EQ(ticks, (std::vector<uint32_t>{4})) << i;
  }
  // Re-arming replaces the live node, which then counts as dead.
  TimerNode* old = clients[300]->m_pTimerNode;
  ASSERT_TRUE(m_wheel.Rearm(1000, clients[300].get(), -1));
  EXPECT_NE(clients[300]->m_pTimerNode, old);
  EXPECT_EQ(old->bDead, 1);
  EXPECT_EQ(m_wheel.GetDeadCount(), 1u);
}

// A burst of timers cancelled by the hundred leaves the pool carved far
// beyond the live ones: Compact moves the live nodes down and gives the rest
// back, and the timers go on exactly as on a wheel that was not compacted
// (ticks, order within a slot, fire counts, the end of a limited timer).
TEST_F(FastTimerTest, CompactMovesLiveNodesDownAndTheTimersGoOnUnchanged) {
  auto run = [](bool compact, std::vector<Event>* events, std::vector<std::vector<uint32_t>>* fireCounts) {
    CFastTimer wheel;
    wheel.Init(1000, 64);
    std::vector<std::unique_ptr<TestClient>> clients;
    for (int i = 0; i < 400; ++i) clients.emplace_back(new TestClient(i, &wheel, events));
    // 0-299 are cancelled; 300-349 fire every 2 ticks; 350-399 every 3rd,
    // five times in all.
    for (int i = 0; i < 350; ++i) EXPECT_TRUE(wheel.AddTimer(i < 300 ? 4000 : 2000, clients[i].get(), -1));
    for (int i = 350; i < 400; ++i) EXPECT_TRUE(wheel.AddTimer(3000, clients[i].get(), 5));
    EXPECT_EQ(wheel.Compact(), 0u) << "nothing to give back";
    for (int t = 0; t < 4; ++t) wheel.Tick();
    for (int i = 0; i < 300; ++i) CFastTimer::Cancel(clients[i].get());
    EXPECT_EQ(wheel.GetNodePool().GetCarved(), 400u);
    if (compact) {
      EXPECT_EQ(wheel.Compact(), 300u);
      EXPECT_EQ(wheel.GetTimerCount(), 100u);
      EXPECT_EQ(wheel.GetDeadCount(), 0u);
      EXPECT_EQ(wheel.GetNodePool().GetCarved(), 100u);
      for (int i = 300; i < 400; ++i) {
        EXPECT_LT(wheel.GetNodePool().IndexOf(clients[i]->m_pTimerNode), 100u) << i;
        EXPECT_EQ(clients[i]->m_pTimerNode->pClient, clients[i].get());
      }
    }
    TestClient late(999, &wheel, events);
    EXPECT_TRUE(wheel.AddTimer(1000, &late, 2));
    if (compact) {
      EXPECT_EQ(wheel.GetNodePool().IndexOf(late.m_pTimerNode), 100u) << "carved again from there";
    }
    for (int t = 0; t < 16; ++t) wheel.Tick();
    for (int i = 350; i < 400; ++i) EXPECT_EQ(clients[i]->m_pTimerNode, nullptr) << "ended at the fifth firing";
    for (auto& c : clients) fireCounts->push_back(c->m_fireCounts);
  };
  std::vector<Event> plain, compacted;
  std::vector<std::vector<uint32_t>> plainCounts, compactedCounts;
  run(false, &plain, &plainCounts);
  run(true, &compacted, &compactedCounts);
  EXPECT_EQ(compacted.size(), plain.size());
  EXPECT_TRUE(compacted == plain);
  EXPECT_EQ(compactedCounts, plainCounts);
  EXPECT_EQ(compactedCounts[350], (std::vector<uint32_t>{1, 2, 3, 4, 5}));
}

TEST_F(FastTimerTest, TheTimerArmedLastIntoASlotFiresFirst) {
  m_wheel.Init(1000, 0);
  TestClient a(1, &m_wheel, &m_events), b(2, &m_wheel, &m_events);
  ASSERT_TRUE(m_wheel.AddTimer(4000, &a, 1));
  ASSERT_TRUE(m_wheel.AddTimer(4000, &b, 1));
  Run(5);
  EXPECT_EQ(m_events, (std::vector<Event>{{5, 2, false}, {5, 2, true}, {5, 1, false}, {5, 1, true}}));
}

TEST_F(FastTimerTest, TickCountRunsOnPastTheSlotRing) {
  m_wheel.Init(1000, 0);
  TestClient client(1, &m_wheel, &m_events);
  ASSERT_TRUE(m_wheel.AddTimer(1000, &client, -1));
  Run(4095);
  EXPECT_EQ(m_wheel.GetCurSlot(), 4095u);
  Run(1);
  EXPECT_EQ(m_wheel.GetCurSlot(), 0u);
  EXPECT_EQ(m_wheel.GetTickCount(), 4096u);
  Run(4097);
  EXPECT_EQ(m_wheel.GetCurSlot(), 1u);
  EXPECT_EQ(m_wheel.GetTickCount(), 8193u);
  EXPECT_EQ(m_events.size(), 8192u);  // every Tick from the 2nd on
  EXPECT_EQ(m_events.back().tick, 8193u);

  // Init starts again from slot 0 with an empty wheel.
  m_wheel.Init(1000, 0);
  EXPECT_EQ(m_wheel.GetTickCount(), 0u);
  EXPECT_EQ(m_wheel.GetCurSlot(), 0u);
  EXPECT_EQ(m_wheel.GetTimerCount(), 0u);
}

// Callbacks of one client cancel and arm timers of others, and arm a timer
// into the very slot being walked: the walk neither loses nor handles it.
TEST_F(FastTimerTest, CallbacksCanArmAndCancelOtherTimers) {
  m_wheel.Init(1, 0);
  TestClient a(1, &m_wheel, &m_events), b(2, &m_wheel, &m_events), c(3, &m_wheel, &m_events);
  ASSERT_TRUE(m_wheel.AddTimer(100, &b, -1));
  ASSERT_TRUE(m_wheel.AddTimer(5, &a, -1));
  a.m_onTimer = [&](bool*) {
    if (a.m_fireCounts.size() != 1) return;
    CFastTimer::Cancel(&b);
    ASSERT_TRUE(m_wheel.AddTimer(3, &b, 2));
    ASSERT_TRUE(m_wheel.AddTimer(4095, &c, 1));  // lands in slot 6, ahead of a
  };
  Run(6);
  EXPECT_EQ(m_wheel.GetTimerCount(), 4u);  // a, b's cancelled node, b, c
  Run(4200);
  EXPECT_EQ(FireTicks(2), (std::vector<uint32_t>{10, 13}));
  EXPECT_EQ(FireTicks(3), (std::vector<uint32_t>{4102}));
  EXPECT_EQ(FireTicks(1).size(), (4206u - 6) / 5 + 1);  // every 5th from 6 on
  // a, and c's ended node, which waits one slot back for its next visit.
  EXPECT_EQ(m_wheel.GetTimerCount(), 2u);
}

// The ended node's link is cleared only while it still points to that node:
// a timer armed again inside OnEnd stays reachable, so it can be cancelled.
TEST_F(FastTimerTest, ATimerArmedAgainInOnEndKeepsItsLink) {
  m_wheel.Init(1000, 0);
  TestClient client(1, &m_wheel, &m_events);
  client.m_onEnd = [&] { ASSERT_TRUE(m_wheel.AddTimer(2000, &client, 1)); };
  ASSERT_TRUE(m_wheel.AddTimer(2000, &client, 1));
  TimerNode* first = client.m_pTimerNode;
  Run(3);
  ASSERT_NE(client.m_pTimerNode, nullptr);
  EXPECT_NE(client.m_pTimerNode, first);
  EXPECT_EQ(first->bDead, 1);
  CFastTimer::Cancel(&client);
  Run(10);
  EXPECT_EQ(m_events, (std::vector<Event>{{3, 1, false}, {3, 1, true}}));
  EXPECT_EQ(m_wheel.GetTimerCount(), 0u);
}

// Many clients armed, cancelled and ended at random against a reference
// model that keeps each live timer's next due Tick in a multimap.
TEST_F(FastTimerTest, AgreesWithAReferenceModelUnderRandomUse) {
  const uint32_t kClients = 300, kTicks = 30000;
  const uint32_t kIntervals[] = {0, 1, 2, 4094, 4095, 4096, 4097, 8192, 12287};
  m_wheel.Init(1, 64);
  std::mt19937 rng(20240611);
  struct Model {
    uint32_t period = 0, fired = 0;
    int32_t limit = -1;
    bool live = false;
    std::multimap<uint32_t, uint32_t>::iterator due;
  };
  std::vector<Model> model(kClients);
  std::multimap<uint32_t, uint32_t> dueTicks;
  std::vector<TestClient> clients;
  clients.reserve(kClients);
  for (uint32_t i = 0; i < kClients; ++i) {
    clients.emplace_back(static_cast<int>(i), &m_wheel, &m_events);
    clients[i].m_onTimer = [&, i](bool* keep) {
      if (rng() % 50 == 0) *keep = false;
      model[i].fired++;
      if (!*keep || (model[i].limit != -1 && static_cast<int32_t>(model[i].fired) == model[i].limit)) {
        dueTicks.erase(model[i].due);
        model[i].live = false;
      }
    };
  }
  auto arm = [&](uint32_t i) {
    const uint32_t q = rng() % 4 == 0 ? kIntervals[rng() % 9] : rng() % 10000;
    const int32_t limit = rng() % 2 ? -1 : static_cast<int32_t>(1 + rng() % 5);
    ASSERT_TRUE(m_wheel.AddTimer(q, &clients[i], limit));
    const uint32_t step = std::max(q, 1u);
    model[i] = Model();
    model[i].period = step % 4096 == 0 ? step + 4096 : step;
    model[i].limit = limit;
    model[i].live = true;
    model[i].due = dueTicks.emplace(m_wheel.GetTickCount() + q + 1, i);
  };

  uint32_t compacted = 0;  // nodes given back by the compaction between ticks
  for (uint32_t tick = 1; tick <= kTicks; ++tick) {
    for (int op = 0; op < 3; ++op) {
      const uint32_t i = rng() % kClients;
      if (model[i].live && rng() % 2) {
        CFastTimer::Cancel(&clients[i]);
        dueTicks.erase(model[i].due);
        model[i].live = false;
      } else if (!model[i].live) {
        arm(i);
      }
    }
    std::vector<int> expected;
    for (auto it = dueTicks.begin(); it != dueTicks.end() && it->first == tick; ++it)
      expected.push_back(static_cast<int>(it->second));
    // Move the due entries on before the callbacks end some of them.
    for (int id : expected) {
      Model& m = model[id];
      dueTicks.erase(m.due);
      m.due = dueTicks.emplace(tick + m.period, id);
    }
    m_events.clear();
    m_wheel.Tick();
    compacted += m_wheel.Compact();
    std::vector<int> fired, ended;
    for (const Event& e : m_events) (e.end ? ended : fired).push_back(e.id);
    std::sort(expected.begin(), expected.end());
    std::sort(fired.begin(), fired.end());
    ASSERT_EQ(fired, expected) << "tick " << tick;
    for (int id : ended) {
      ASSERT_FALSE(model[id].live) << "tick " << tick;
      ASSERT_EQ(clients[id].m_pTimerNode, nullptr);
    }
    ASSERT_TRUE(dueTicks.empty() || dueTicks.begin()->first > tick);
  }
  uint32_t live = 0;
  for (uint32_t i = 0; i < kClients; ++i) {
    live += model[i].live;
    EXPECT_EQ(clients[i].m_pTimerNode != nullptr, model[i].live) << i;
  }
  EXPECT_GE(m_wheel.GetTimerCount(), live);
  EXPECT_GT(compacted, 0u) << "the compaction between ticks ran";
}

}  // namespace
