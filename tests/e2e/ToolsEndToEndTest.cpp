// SPDX-License-Identifier: MIT
// The tools' diagnostics, as a user meets them: option errors, a load run
// without a server, one interrupted, one whose server falls silent, and the
// echo host's memory warning; the load tool at its limits (open files, the
// rate budget) and its floods. The tools run as child processes with stderr
// joined to stdout, so that every line can be checked. The echo hosts serve
// ports that the system chose.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "DgramFlow.h"
#include "EchoHost.h"
#include "PageCheck.h"
#include "client/ClientPeer.h"
#include "client/ClientSocket.h"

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
    bool usage = true;  // the usage follows the message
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
      // The next word is the next option, not a value.
      {DGF_LOAD_PATH, {"--port", "--duration", "3"}, "dgramflow-load: missing value after --port (1 to 65535)"},
      {DGF_ECHO_PATH, {"--log-dir", "--quiet"}, "dgramflow-echo: missing value after --log-dir"},
      // --opt=value is read as --opt value.
      {DGF_LOAD_PATH, {"--port=70000"}, "dgramflow-load: bad value for --port: 70000 (1 to 65535)"},
      {DGF_LOAD_PATH, {"--port=7400", "--sessions="}, "dgramflow-load: bad value for --sessions:  (1 to 1000000)"},
      {DGF_ECHO_PATH, {"--quiet=yes"}, "dgramflow-echo: --quiet takes no value"},
      {DGF_ECHO_PATH, {"--bogus=1"}, "dgramflow-echo: unknown option: --bogus"},
      // The tools speak IPv4 only, and say so.
      {DGF_LOAD_PATH, {"--host", "::1", "--port", "7400"},
       "dgramflow-load: --host ::1: IPv4 only: give an IPv4 address or a name that has one", false},
      {DGF_LOAD_PATH, {"--host=[::1]", "--port", "7400"},
       "dgramflow-load: --host [::1]: IPv4 only: give an IPv4 address or a name that has one", false},
      {DGF_LOAD_PATH,
       {"--port", "7400", "--sessions", "1", "--flood", "create", "--flood-peers", "1", "--flood-from", "fe80::1"},
       "dgramflow-load: --flood-from fe80::1: IPv4 only: give an IPv4 address or a name that has one", false},
  };
  for (const Case& c : cases) {
    e2e::CChildProcess p;
    ASSERT_TRUE(StartJoined(p, c.tool, c.args));
    EXPECT_EQ(p.Wait(5000), 2) << c.message;
    p.Drain(100);
    ASSERT_FALSE(p.Lines().empty()) << c.message;
    // The flood announces itself before it resolves its address.
    EXPECT_TRUE(p.Lines()[0] == c.message || p.Lines().back() == c.message) << All(p);
    EXPECT_EQ(HasLine(p, "usage:"), c.usage) << c.message;
  }
}

// --help and --version answer on standard output (so that `--help | less`
// shows them) and end the tool with 0; a valid --opt=value runs.
TEST_F(ToolsTest, HelpAndVersionGoToStandardOutput) {
  for (const char* tool : {DGF_ECHO_PATH, DGF_LOAD_PATH}) {
    const std::string name = std::string(tool).substr(std::string(tool).rfind('/') + 1);
    struct Case {
      std::vector<std::string> args;
      std::string first;
    } cases[] = {{{"--help"}, "usage: " + name + " "},
                 {{"-h"}, "usage: " + name + " "},
                 {{"--port", "7", "--version"}, name + " " + DGRAMFLOW_VERSION}};
    for (const Case& c : cases) {
      e2e::CChildProcess p;
      ASSERT_TRUE(StartJoined(p, tool, c.args, "exec 2>/dev/null; "));  // standard output alone
      EXPECT_EQ(p.Wait(5000), 0) << name << " " << c.args[0];
      p.Drain(100);
      ASSERT_FALSE(p.Lines().empty()) << name << " " << c.args[0];
      EXPECT_EQ(p.Lines()[0].compare(0, c.first.size(), c.first), 0) << All(p);
    }
  }
  e2e::CChildProcess echo;
  ASSERT_TRUE(echo.Start(DGF_ECHO_PATH, {"--port=0", "--duration=0.2", "--quiet"}));
  EXPECT_EQ(e2e::ListeningPorts(echo.WaitLine("listening", 10000)).size(), 1u);
  EXPECT_EQ(echo.Wait(10000), 0);
}

// Without a server: where nothing listens the system says so at once (an
// ICMP port unreachable), and the run ends without waiting for the 10 s
// connect time-out; a port that is bound but never answers gets that
// time-out (a time scale of 10 makes it one second).
TEST_F(ToolsTest, LoadToolWithoutAServerReportsConnectFailures) {
  for (const bool bound : {false, true}) {
    // Bound: a socket takes every datagram and answers none. Not bound: a
    // port that was free a moment ago.
    std::unique_ptr<e2e::CSilentPort> silent(bound ? new e2e::CSilentPort() : nullptr);
    const std::string port = std::to_string(bound ? silent->Port() : e2e::FreeUdpPort());
    std::vector<std::string> args = {"--port", port, "--sessions", "3", "--json"};
    if (bound) args.insert(args.end(), {"--time-scale", "10"});
    e2e::CChildProcess load;
    ASSERT_TRUE(StartJoined(load, DGF_LOAD_PATH, args));
    EXPECT_EQ(load.Wait(30000), 1);
    load.Drain(100);
    const std::string out = All(load);
    EXPECT_TRUE(HasLine(load, "sessions opened      0 / 3 (connect p50 n/a, max n/a)")) << out;
    EXPECT_TRUE(HasLine(load, bound ? "connect failures     3: 3 got no reply from 127.0.0.1:" + port + " within 10 s"
                                    : "connect failures     3: 3 found nothing listening on 127.0.0.1:" + port +
                                          " (its system answered port unreachable)"))
        << out;
    EXPECT_TRUE(HasLine(load, "round trip packets   p50 n/a  p90 n/a  p99 n/a  max n/a")) << out;
    EXPECT_TRUE(HasLine(load, "result               FAILED")) << out;
    const std::string& json = load.Lines().back();
    EXPECT_NE(json.find(bound ? "\"connect_failures\":3,\"connect_no_reply\":3,"
                              : "\"connect_failures\":3,\"connect_no_reply\":0,"),
              std::string::npos)
        << json;
    EXPECT_EQ(JsonNumber(json, "connect_unreachable"), bound ? 0 : 3) << json;
    if (!bound) {
      EXPECT_LT(JsonNumber(json, "elapsed_s"), 5.0) << "the connect time-out was not waited for: " << json;
    }
    EXPECT_NE(json.find("\"rtt_ms\":{\"p50\":null,\"p90\":null,\"p99\":null,\"max\":null}"), std::string::npos)
        << json;
    EXPECT_NE(json.find("\"ok\":false"), std::string::npos) << json;
  }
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

// The echo host says on stderr where the module's logs go: the directory of
// DGRAMFLOW_LOG_DIR (read by the library when it is loaded) or of
// --log-dir, where the day files then are; and warns when that directory
// cannot be written (here: below a plain file).
TEST_F(ToolsTest, EchoHostSaysWhereTheLogsGo) {
  const std::string base = ::testing::TempDir() + "dgf-echo-logs-" + std::to_string(getpid()) + "/";
  ASSERT_EQ(std::system(("rm -rf '" + base + "' && mkdir -p '" + base + "' && : > '" + base + "file'").c_str()), 0);
  struct Case {
    std::string env;  // DGRAMFLOW_LOG_DIR, "" for none
    std::vector<std::string> args;
    std::string line;
    std::string dayFile;  // a log directory that must hold a day file now, "" for none
  } cases[] = {
      {base + "from-env", {}, "dgramflow-echo: the module's logs go to " + base + "from-env/DgramFlowLog and ",
       base + "from-env/DgramFlowLog"},
      {base + "from-env", {"--log-dir=" + base + "%s%n"},
       "dgramflow-echo: the module's logs go to " + base + "%s%n/DgramFlowLog and " + base + "%s%n/DgramFlowMemory",
       base + "%s%n/DgramFlowMemory"},
      {base + "file/logs", {},
       "dgramflow-echo: warning: the module's logs cannot be written in " + base + "file/logs/: their lines are lost",
       ""},
  };
  for (const Case& c : cases) {
    e2e::CChildProcess echo;
    std::vector<std::string> args = {"--port", "0", "--duration", "0.1", "--quiet"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ASSERT_TRUE(StartJoined(echo, DGF_ECHO_PATH, args, "export DGRAMFLOW_LOG_DIR='" + c.env + "'; "));
    EXPECT_EQ(echo.Wait(10000), 0);
    echo.Drain(100);
    EXPECT_TRUE(HasLine(echo, c.line)) << All(echo);
    if (!c.dayFile.empty()) {
      const std::string find = "find '" + c.dayFile + "' -name '*.log' -size +0 | grep -q .";
      EXPECT_EQ(std::system(find.c_str()), 0) << "no day file under " << c.dayFile;
    }
  }
  std::system(("rm -rf '" + base + "'").c_str());
}

// Buffers in use when the echo host stops belong to echoes still under way,
// not to a leak: an acknowledged echo to a peer that left before it came is
// resent until the module gives it up, and its buffer then comes back. The
// summary says so when the host stops before that.
TEST_F(ToolsTest, BuffersInUseAtStopAreEchoesInFlight) {
  for (const bool waitForGiveUp : {false, true}) {
    e2e::CChildProcess echo;
    // The module gives an echo that nobody acknowledges up after 20 s of its
    // time: at time scale 20 within about a second, which the second case
    // waits for; the first runs at time scale 1, so that the echo is still in
    // flight when Stop comes however slow the machine is.
    ASSERT_TRUE(StartJoined(echo, DGF_ECHO_PATH,
                            {"--port", "0", "--time-scale", waitForGiveUp ? "20" : "1", "--stats", "50", "--quiet"}));
    const std::vector<uint16_t> ports = e2e::ListeningPorts(echo.WaitLine("listening", 10000));
    ASSERT_EQ(ports.size(), 1u) << All(echo);
    const uint16_t port = ports[0];
    dgfclient::CClientPeer peer;
    ASSERT_TRUE(peer.Connect(dgfclient::MakeIPv4(127, 0, 0, 1), port));
    dgfclient::ClientEvent ev;
    bool openingEchoed = false;  // and acknowledged: the one echo in flight is the next
    for (int i = 0; i < 100 && !openingEchoed; ++i)
      openingEchoed = peer.Service(50, &ev) == 1 && ev.eType == dgfclient::CLIENT_EVENT_PACKET;
    ASSERT_TRUE(openingEchoed);
    ASSERT_TRUE(peer.SendPacket(20, "echo me", 7, true));
    peer.Service(0, &ev);  // sent
    peer.Disconnect();     // gone before the echo comes
    EXPECT_NE(echo.WaitLine("stats sessions 1 receive-buffers 0 send-buffers 1", 5000), "") << All(echo);
    if (waitForGiveUp) {
      EXPECT_NE(echo.WaitLine("stats sessions 1 receive-buffers 0 send-buffers 0", 10000), "") << All(echo);
    }
    EXPECT_EQ(echo.Stop(), 0);
    echo.Drain(100);
    EXPECT_TRUE(HasLine(echo, waitForGiveUp ? "buffers in use at stop: receive 0, send 0; "
                                            : "buffers in use at stop: receive 0, send 1 (in flight, not lost: send "
                                              "buffers of echoes still awaiting their peers' acknowledgement; Stop "
                                              "frees them); "))
        << All(echo);
  }
}

// The load tool's --report page, as a browser shows it. The page holds no
// script and nothing to fetch; headless Chromium loads it, every figure it
// marks with a JSON key (the summary, the charts' totals) is the JSON line's
// value, and its screenshot holds each chart's colour in quantity: the
// echoes, the round trips over the run, their histograms, the connect times
// and the resends (there is loss).
TEST_F(ToolsTest, HtmlReportShowsTheRunInABrowser) {
  StartEcho({"--time-scale", "10"});
  const std::string dir = ::testing::TempDir() + "dgf-report-" + std::to_string(getpid());
  ASSERT_EQ(std::system(("rm -rf '" + dir + "' && mkdir -p '" + dir + "'").c_str()), 0);
  const std::string page = dir + "/run.html";
  e2e::CChildProcess load;
  ASSERT_TRUE(StartJoined(load, DGF_LOAD_PATH,
                          {"--port", Port(), "--sessions", "40", "--packets", "40", "--window", "4",
                           "--streams", "1", "--stream-bytes", "16384", "--loss", "0.05",
                           "--time-scale", "10", "--report", page, "--json"}));
  load.Wait(120000);
  load.Drain(100);
  ASSERT_TRUE(HasLine(load, "report               " + page + " (open it in a browser)")) << All(load);
  const std::string json = load.Lines().back();
  std::map<std::string, std::string> values;
  ASSERT_TRUE(pagecheck::FlattenJson(json, &values)) << json;

  std::ifstream in(page);
  std::stringstream content;
  content << in.rdbuf();
  const std::string html = content.str();
  for (const char* outside : {"<script", " src=", " href=", "url(", "@import", "http:", "https:"})
    EXPECT_EQ(html.find(outside), std::string::npos) << "the page holds " << outside;
  EXPECT_NE(html.find("content=\"default-src 'none'"), std::string::npos) << "the page may fetch";

  if (std::string(DGF_CHROMIUM_PATH).empty())
    GTEST_SKIP() << "chromium is not installed (apt-get install chromium): the page was not shown in a browser";
  const std::string dom = pagecheck::DumpDom(DGF_CHROMIUM_PATH, page, dir + "/profile-dom");
  const auto figures = pagecheck::KeyedFigures(dom);
  EXPECT_GE(figures.size(), 35u) << "the browser shows the summary and the charts' totals:\n" << dom.substr(0, 2000);
  for (const auto& f : figures) {
    ASSERT_EQ(values.count(f.first), 1u) << f.first << " is not in the JSON line";
    EXPECT_EQ(f.second, values[f.first] == "null" ? "n/a" : values[f.first]) << f.first;
  }

#if defined(DGF_HAVE_PNG)
  const std::string png = dir + "/run.png";
  ASSERT_TRUE(pagecheck::Screenshot(DGF_CHROMIUM_PATH, page, dir + "/profile-shot", png, 1000, 4600));
  std::map<uint32_t, uint64_t> colours;
  uint64_t pixels = 0;
  ASSERT_TRUE(pagecheck::CountColours(png, &colours, &pixels));
  EXPECT_LT(colours[0xFFFFFF], pixels * 97 / 100) << "the page is blank";
  // Well beyond the legend's swatches (121 pixels each).
  const struct {
    uint32_t colour;
    const char* chart;
    uint64_t atLeast;
  } charts[] = {{0x1F77B4, "echoes per second", 3000},     {0x2CA02C, "round trips over the run, p50", 400},
                {0xD62728, "round trips over the run, p99", 400}, {0x17BECF, "round-trip histogram, packets", 3000},
                {0xBCBD22, "round-trip histogram, streams", 1000},  {0xE377C2, "connect times", 1000},
                {0x9467BD, "packets resent", 300}};
  for (const auto& c : charts) {
    EXPECT_GE(colours[c.colour], c.atLeast) << c.chart << ": " << colours[c.colour] << " pixels of its colour";
    std::printf("%s: %llu pixels\n", c.chart, static_cast<unsigned long long>(colours[c.colour]));
  }
#endif
  std::system(("rm -rf '" + dir + "'").c_str());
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
