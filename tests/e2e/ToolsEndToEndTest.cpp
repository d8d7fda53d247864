// The tools' diagnostics, as a user meets them: option errors, a load run
// without a server, one interrupted, one whose server falls silent, and the
// echo host's memory warning. The tools run as child processes with stderr
// joined to stdout, so that every line can be checked. Ports 17460 to 17469.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"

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

class ToolsTest : public ::testing::Test {
 protected:
  void StartEcho(uint16_t port, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--port", std::to_string(port), "--quiet"};
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_TRUE(m_Echo.Start(DGF_ECHO_PATH, args));
    ASSERT_EQ(m_Echo.WaitLine("listening", 10000), "listening " + std::to_string(port));
  }
  void TearDown() override {
    if (m_Echo.Pid() > 0) m_Echo.Stop();
  }
  e2e::CChildProcess m_Echo;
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
  // Nothing listens on the port; the time scale makes the 10 s connect
  // time-out one second.
  ASSERT_TRUE(StartJoined(load, DGF_LOAD_PATH,
                          {"--port", "17460", "--sessions", "3", "--time-scale", "10", "--json"}));
  EXPECT_EQ(load.Wait(30000), 1);
  load.Drain(100);
  const std::string out = All(load);
  EXPECT_TRUE(HasLine(load, "sessions opened      0 / 3 (connect p50 n/a, max n/a)")) << out;
  EXPECT_TRUE(HasLine(load, "connect failures     3: 3 got no reply from 127.0.0.1:17460 within 10 s")) << out;
  EXPECT_TRUE(HasLine(load, "round trip packets   p50 n/a  p90 n/a  p99 n/a  max n/a")) << out;
  EXPECT_TRUE(HasLine(load, "result               FAILED")) << out;
  const std::string& json = load.Lines().back();
  EXPECT_NE(json.find("\"connect_failures\":3,\"connect_no_reply\":3,"), std::string::npos) << json;
  EXPECT_NE(json.find("\"rtt_ms\":{\"p50\":null,\"p90\":null,\"p99\":null,\"max\":null}"), std::string::npos)
      << json;
  EXPECT_NE(json.find("\"ok\":false"), std::string::npos) << json;
}

TEST_F(ToolsTest, LoadToolPrintsItsSummaryWhenInterrupted) {
  StartEcho(17461);
  e2e::CChildProcess load;
  ASSERT_TRUE(StartJoined(load, DGF_LOAD_PATH,
                          {"--port", "17461", "--sessions", "5", "--packets", "1000", "--duration", "60", "--json"}));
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
  StartEcho(17462, {"--time-scale", "10"});
  e2e::CChildProcess load;
  // At time scale 10 the silence line comes after 0.5 s without an answer.
  ASSERT_TRUE(StartJoined(load, DGF_LOAD_PATH,
                          {"--port", "17462", "--sessions", "5", "--packets", "100", "--duration", "5",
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
    ASSERT_TRUE(StartJoined(echo, DGF_ECHO_PATH,
                            {"--port", "17463", "--max-sessions", c.sessions, "--duration", "0.2", "--quiet"},
                            "ulimit -v 600000; "));
    EXPECT_EQ(echo.Wait(20000), 0) << "the module goes without what it cannot get";
    echo.Drain(100);
    EXPECT_EQ(HasLine(echo, "dgramflow-echo: warning: --max-sessions " + std::string(c.sessions) + " needs about"),
              c.warning)
        << All(echo);
  }
}

}  // namespace
