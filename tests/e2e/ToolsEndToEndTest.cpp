// SPDX-License-Identifier: MIT
// The tools' diagnostics, as a user meets them: option errors, a load run
// without a server, one interrupted, one whose server falls silent, and the
// echo host's memory warning; the load tool at its limits (open files, the
// rate budget) and its floods. The tools run as child processes with stderr
// joined to stdout, so that every line can be checked. The echo hosts serve
// ports that the system chose.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "EchoHost.h"

namespace {

// Starts path with args, its stderr joined to its stdout.
bool StartJoined(e2e::CChildProcess& p, const std::string& path, const std::vector<std::string>& args,
                 const std::string& prefix = "") {
  std::vector<std::string> sh = {"-c", prefix + "exec \"$0\" \"$@\" 2>&1", path};
  sh.insert(sh.end(), args.begin(), args.end());
  return p.Start("/bin/sh", sh);
}

bool HasLine(const e2e::CChildProcess& p, const std::string& part) {
  for (const std::string& line : p.Lines())
    if (line.find(part) != std::string::npos) return true;
  return false;
}

std::string All(const e2e::CChildProcess& p) {
  std::string s;
  for (const std::string& line : p.Lines()) s += line + "\n";
  return s;
}

// The number after "key": in a JSON line (the first such key), -1 when absent.
double JsonNumber(const std::string& json, const std::string& key) {
  const size_t at = json.find("\"" + key + "\":");
  if (at == std::string::npos) return -1;
  return std::strtod(json.c_str() + at + key.size() + 3, nullptr);
}

class ToolsTest : public ::testing::Test {
 protected:
  // Starts the echo host on a free port; Port() names it.
  void StartEcho(std::vector<std::string> extra = {}) {
    extra.insert(extra.begin(), "--quiet");
    const std::vector<uint16_t> ports = e2e::StartEchoOnFreePorts(m_Echo, DGF_ECHO_PATH, 1, extra);
    ASSERT_EQ(ports.size(), 1u) << "the echo host is listening";
    m_Port = std::to_string(ports[0]);
  }
  const std::string& Port() const { return m_Port; }
  void TearDown() override {
    if (m_Echo.Pid() > 0) m_Echo.Stop();
  }
  e2e::CChildProcess m_Echo;
  std::string m_Port;
};

TEST_F(ToolsTest, OptionErrorsNameTheOptionAndItsRange) {
  struct Case {
    const char* tool;
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {DGF_LOAD_PATH, {"--bogus"}, "dgramflow-load: unknown option: --bogus"},
      {DGF_LOAD_PATH, {"--port", "7400", "--json", "--verbose"}, "dgramflow-load: unknown option: --verbose"},
      {DGF_LOAD_PATH, {"--port"}, "dgramflow-load: missing value after --port (1 to 65535)"},
      {DGF_LOAD_PATH, {"--port", "7400", "--size", "449"}, "dgramflow-load: bad value for --size: 449 (0 to 448)"},
      {DGF_LOAD_PATH, {"--port", "7400", "--loss", "x"}, "dgramflow-load: bad value for --loss: x (0 to 1)"},
      {DGF_LOAD_PATH, {"--port", "7400", "--stream-bytes", "100"},
       "dgramflow-load: bad value for --stream-bytes: 100 (449 to 65536)"},
      {DGF_LOAD_PATH, {"--sessions", "5"}, "dgramflow-load: --port is required"},
      {DGF_LOAD_PATH, {"--port", "7400", "--flood", "syn"}, "dgramflow-load: bad value for --flood: syn (create or streams)"},
      {DGF_LOAD_PATH, {"--port", "7400", "--from", "127.0.0.2,x"},
       "dgramflow-load: bad value for --from: x (IPv4 addresses, separated by commas)"},
      {DGF_ECHO_PATH, {"--bogus"}, "dgramflow-echo: unknown option: --bogus"},
      {DGF_ECHO_PATH, {"--send-threads", "0"}, "dgramflow-echo: bad value for --send-threads: 0 (1 to 256)"},
      {DGF_ECHO_PATH, {"--max-sessions", "1"}, "dgramflow-echo: bad value for --max-sessions: 1 (2 to 10000000)"},
      {DGF_ECHO_PATH, {"--time-scale"}, "dgramflow-echo: missing value after --time-scale (0.001 to 100000)"},
  };
  for (const Case& c : cases) {
    e2e::CChildProcess p;
    ASSERT_TRUE(StartJoined(p, c.tool, c.args));
    EXPECT_EQ(p.Wait(5000), 2) << c.message;
    p.Drain(100);
    ASSERT_FALSE(p.Lines().empty()) << c.message;
    EXPECT_EQ(p.Lines()[0], c.message);
    EXPECT_TRUE(HasLine(p, "usage:")) << c.message;
  }
}

TEST_F(ToolsTest, LoadToolWithoutAServerReportsConnectFailures) {
  e2e::CChildProcess load;
  // Nothing answers on the port; the time scale makes the 10 s connect
  // time-out one second.
  const e2e::CSilentPort silent;
  const std::string port = std::to_string(silent.Port());
  ASSERT_TRUE(StartJoined(load, DGF_LOAD_PATH, {"--port", port, "--sessions", "3", "--time-scale", "10", "--json"}));
  EXPECT_EQ(load.Wait(30000), 1);
  load.Drain(100);
  const std::string out = All(load);
  EXPECT_TRUE(HasLine(load, "sessions opened      0 / 3 (connect p50 n/a, max n/a)")) << out;
  EXPECT_TRUE(HasLine(load, "connect failures     3: 3 got no reply from 127.0.0.1:" + port + " within 10 s")) << out;
  EXPECT_TRUE(HasLine(load, "round trip packets   p50 n/a  p90 n/a  p99 n/a  max n/a")) << out;
  EXPECT_TRUE(HasLine(load, "result               FAILED")) << out;
  const std::string& json = load.Lines().back();
  EXPECT_NE(json.find("\"connect_failures\":3,\"connect_no_reply\":3,"), std::string::npos) << json;
  EXPECT_NE(json.find("\"rtt_ms\":{\"p50\":null,\"p90\":null,\"p99\":null,\"max\":null}"), std::string::npos)
      << json;
  EXPECT_NE(json.find("\"ok\":false"), std::string::npos) << json;
}

TEST_F(ToolsTest, LoadToolPrintsItsSummaryWhenInterrupted) {
  StartEcho();
  e2e::CChildProcess load;
  ASSERT_TRUE(StartJoined(load, DGF_LOAD_PATH,
                          {"--port", Port(), "--sessions", "5", "--packets", "1000", "--duration", "60", "--json"}));
  ASSERT_NE(load.WaitLine("dgramflow-load: 5 sessions", 5000), "");
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(load.Stop(10000), 130) << "SIGTERM, like SIGINT, ends the run with the summary";
  load.Drain(100);
  const std::string out = All(load);
  EXPECT_TRUE(HasLine(load, "dgramflow-load: interrupted after")) << out;
  EXPECT_TRUE(HasLine(load, "sessions opened      5 / 5")) << out;
  EXPECT_TRUE(HasLine(load, "result               INTERRUPTED")) << out;
  EXPECT_NE(load.Lines().back().find("\"interrupted\":true"), std::string::npos) << out;
}

TEST_F(ToolsTest, LoadToolSaysWhenTheServerGoesSilentAndAnswersAgain) {
  StartEcho({"--time-scale", "10"});
  e2e::CChildProcess load;
  // At time scale 10 the silence line comes after 0.5 s without an answer.
  ASSERT_TRUE(StartJoined(load, DGF_LOAD_PATH,
                          {"--port", Port(), "--sessions", "5", "--packets", "100", "--duration", "5",
                           "--time-scale", "10", "--json"}));
  ASSERT_NE(load.WaitLine("dgramflow-load: 5 sessions", 5000), "");
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  m_Echo.Pause();
  EXPECT_NE(load.WaitLine("dgramflow-load: the server has sent nothing for", 5000), "") << All(load);
  m_Echo.Resume();
  EXPECT_NE(load.WaitLine("dgramflow-load: the server answers again after", 5000), "") << All(load);
  load.Wait(120000);
  load.Drain(100);
  EXPECT_TRUE(HasLine(load, "server silence       ")) << All(load);
  EXPECT_EQ(load.Lines().back().find("\"server_silences\":0,"), std::string::npos) << load.Lines().back();
}

TEST_F(ToolsTest, EchoHostWarnsWhenTheSessionLimitNeedsMoreMemory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' shadow memory does not fit under an address-space limit";
#endif
  struct Case {
    const char* sessions;
    bool warning;
  } cases[] = {{"1000000", true}, {"10000", false}};
  for (const Case& c : cases) {
    e2e::CChildProcess echo;
    // An address-space limit of 600 MB: a million sessions need about 1.6 GB.
    // A fixed port: a module that cannot open it goes without it, where a
    // port of the system's choosing would have none to name.
    ASSERT_TRUE(StartJoined(echo, DGF_ECHO_PATH,
                            {"--port", std::to_string(e2e::FreeUdpPort()), "--max-sessions", c.sessions, "--duration", "0.2", "--quiet"},
                            "ulimit -v 600000; "));
    EXPECT_EQ(echo.Wait(20000), 0) << "the module goes without what it cannot get";
    echo.Drain(100);
    EXPECT_EQ(HasLine(echo, "dgramflow-echo: warning: --max-sessions " + std::string(c.sessions) + " needs about"),
              c.warning)
        << All(echo);
  }
}

// ---- The load tool at its limits ----------------------------------------------------

TEST_F(ToolsTest, LoadToolRefusesSessionsThatDoNotFitUnderTheFileLimit) {
  struct Case {
    std::vector<std::string> args;
    std::string need;
  } cases[] = {
      {{"--sessions", "200"}, "dgramflow-load: 200 sessions need 200 sockets ("},
      {{"--sessions", "10", "--flood", "create", "--flood-peers", "100"},
       "dgramflow-load: 10 sessions and 100 flood sockets need 110 sockets ("},
  };
  for (const Case& c : cases) {
    e2e::CChildProcess load;
    std::vector<std::string> args = {"--port", "7400"};  // refused before it sends anything
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Hard and soft limit 64: nothing to raise.
    ASSERT_TRUE(StartJoined(load, DGF_LOAD_PATH, args, "ulimit -n 64; "));
    EXPECT_EQ(load.Wait(10000), 2);
    load.Drain(100);
    ASSERT_EQ(load.Lines().size(), 1u) << "refused before anything starts: " << All(load);
    EXPECT_EQ(load.Lines()[0].find(c.need), 0u) << All(load);
    EXPECT_NE(load.Lines()[0].find("but this process may have only 64 files open (hard limit 64): run fewer sessions"),
              std::string::npos)
        << All(load);
  }
}

TEST_F(ToolsTest, LoadToolRaisesItsSoftFileLimitToTheHardOne) {
  rlimit rl;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < 400) GTEST_SKIP() << "the hard limit is below 400";
  StartEcho();
  e2e::CChildProcess load;
  ASSERT_TRUE(StartJoined(load, DGF_LOAD_PATH, {"--port", Port(), "--sessions", "200", "--packets", "2"},
                          "ulimit -Sn 64; "));
  EXPECT_EQ(load.Wait(60000), 0);
  load.Drain(100);
  EXPECT_TRUE(HasLine(load, "sessions opened      200 / 200")) << All(load);
}

// 800 packets a session: 600 of them wait for the budget, up to 150 s
// each 200 (at time scale 20, 7.5 s of real time): three waits, longer than
// the grace a run without them would get.
TEST_F(ToolsTest, WaitsForTheRateBudgetDoNotEndAValidRun) {
  StartEcho({"--time-scale", "20"});
  e2e::CChildProcess load;
  ASSERT_TRUE(StartJoined(load, DGF_LOAD_PATH,
                          {"--port", Port(), "--sessions", "2", "--packets", "800", "--window", "0", "--duration", "1",
                           "--time-scale", "20", "--json"}));
  EXPECT_EQ(load.Wait(200000), 0) << All(load);
  load.Drain(100);
  EXPECT_TRUE(HasLine(load, "so the peer library paces the rest at 200 per 150 s: the run may take up to")) << All(load);
  EXPECT_TRUE(HasLine(load, "messages echoed      1600 / 1600")) << All(load);
  EXPECT_EQ(JsonNumber(load.Lines().back(), "budget_waits"), 2) << load.Lines().back();
}

// 100 packets and then a 64 KiB stream (147 data datagrams) a session: the
// stream's last segments wait for the budget, 150 s (7.5 s at time scale
// 20) after everything else was handed over. When they leave and the stream
// is acknowledged, its echo is still on the way: the quiet time that gives
// up missing echoes must count from then, or every stream is reported
// missing though the server echoed it.
TEST_F(ToolsTest, EchoesOfSendsThatWaitedForTheBudgetAreAwaited) {
  StartEcho({"--time-scale", "20"});
  e2e::CChildProcess load;
  ASSERT_TRUE(StartJoined(load, DGF_LOAD_PATH,
                          {"--port", Port(), "--sessions", "4", "--packets", "100", "--streams", "1", "--stream-bytes",
                           "65536", "--window", "0", "--time-scale", "20", "--json"}));
  EXPECT_EQ(load.Wait(200000), 0) << All(load);
  load.Drain(100);
  EXPECT_TRUE(HasLine(load, "messages echoed      404 / 404 (packets 400, streams 4)")) << All(load);
  const std::string& json = load.Lines().back();
  EXPECT_EQ(JsonNumber(json, "budget_waits"), 4) << "every stream waited for the budget: " << json;
}

// At 20 % loss a 64 KiB stream (147 data datagrams) takes about 197 with its
// resends: many sessions run out of their 200. Those streams are counted
// apart, not as missing.
TEST_F(ToolsTest, StreamsThatRunOutOfTheBudgetAreReportedAsOverBudget) {
  StartEcho({"--time-scale", "10"});
  e2e::CChildProcess load;
  ASSERT_TRUE(StartJoined(load, DGF_LOAD_PATH,
                          {"--port", Port(), "--sessions", "40", "--packets", "0", "--stream-bytes", "65536", "--loss",
                           "0.2", "--time-scale", "10", "--json"}));
  load.Wait(200000);
  load.Drain(100);
  EXPECT_TRUE(HasLine(load, "note: at 20.0 % loss a stream of 65536 bytes takes about 197 data datagrams with its "
                            "resends, against a session's 200 per counting period"))
      << All(load);
  const std::string& json = load.Lines().back();
  const double over = JsonNumber(json, "streams_over_budget");
  EXPECT_GT(over, 0) << json;
  EXPECT_EQ(JsonNumber(json, "echoed") + JsonNumber(json, "missing_acknowledged") + over, 40)
      << "each stream is echoed, missing or over budget: " << json;
  EXPECT_TRUE(HasLine(load, "over budget          ")) << All(load);
}

// ---- Floods --------------------------------------------------------------------------

// 200 sockets of another address against a table of 50: the flood fills it
// with half-open sessions, and the run's sessions still get in.
TEST_F(ToolsTest, CreateFloodReportsWhatTheServerAnswered) {
  StartEcho({"--max-sessions", "50", "--time-scale", "10"});
  e2e::CChildProcess load;
  ASSERT_TRUE(StartJoined(load, DGF_LOAD_PATH,
                          {"--port", Port(), "--sessions", "5", "--packets", "2", "--time-scale", "10", "--flood",
                           "create", "--flood-peers", "200", "--flood-from", "127.0.0.2", "--json"}));
  EXPECT_EQ(load.Wait(120000), 0) << All(load);
  load.Drain(100);
  EXPECT_TRUE(HasLine(load, "flood: 200 sockets send create requests every 1.00 s")) << All(load);
  EXPECT_TRUE(HasLine(load, "flood create         200 sockets sent ")) << All(load);
  // The flood comes from another address than the run: its half-open
  // sessions give way, and every session of the run gets in.
  EXPECT_TRUE(HasLine(load, "during the flood     the run's sessions opened 5 / 5")) << All(load);
  const std::string& json = load.Lines().back();
  EXPECT_NE(json.find("\"flood\":{\"mode\":\"create\",\"peers\":200,"), std::string::npos) << json;
  EXPECT_GE(JsonNumber(json, "datagrams"), 200) << json;
  EXPECT_GT(JsonNumber(json, "replies"), 0) << json;
  EXPECT_EQ(JsonNumber(json, "answers_larger"), 0) << "no answer larger than its request: " << json;
}

// 50 sessions, each holding 6 streams of 33 packets open: 18 key packets
// each, every one answered. The run's own sessions echo beside them.
TEST_F(ToolsTest, StreamFloodReportsHowTheServerAnsweredItsKeyPackets) {
  StartEcho({"--max-sessions", "200"});
  e2e::CChildProcess load;
  ASSERT_TRUE(StartJoined(load, DGF_LOAD_PATH,
                          {"--port", Port(), "--sessions", "5", "--packets", "5", "--flood", "streams", "--flood-peers",
                           "50", "--json"}));
  EXPECT_EQ(load.Wait(120000), 0) << All(load);
  load.Drain(100);
  EXPECT_TRUE(HasLine(load, "flood streams        50 sessions, 50 connected, began 50 waves of 6 unfinished streams"))
      << All(load);
  EXPECT_TRUE(HasLine(load, "flood answers        of 900 key packets: ")) << All(load);
  EXPECT_TRUE(HasLine(load, "messages echoed      25 / 25")) << All(load);
  const std::string& json = load.Lines().back();
  EXPECT_EQ(JsonNumber(json, "keys"), 900) << json;
  EXPECT_EQ(JsonNumber(json, "masks_full") + JsonNumber(json, "masks_partial") + JsonNumber(json, "masks_empty") +
                JsonNumber(json, "held_acks") + JsonNumber(json, "keys_unanswered"),
            900)
      << json;
}

}  // namespace
