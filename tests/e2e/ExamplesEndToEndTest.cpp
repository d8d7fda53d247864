// SPDX-License-Identifier: MIT
// The examples as a newcomer runs them: each example client against the echo
// host, and the example host serving the example client until Ctrl-C. The
// servers take free ports: the echo host one of the system's choosing
// (--port 0), the example host, which takes a number, one that a UDP socket
// bound to port 0 got from the system, closed just before the host binds it.
#include <gtest/gtest.h>
#include <signal.h>

#include <ostream>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "DgramFlow.h"
#include "EchoHost.h"

#if defined(DGF_EXAMPLE_HOST_PATH)
namespace {

std::string Output(const e2e::CChildProcess& p) {
  std::string s;
  for (const std::string& line : p.Lines()) s += line + "\n";
  return s;
}

// Runs an example client against 127.0.0.1:port to its end; its exit code,
// with every line of its output in *pOutput.
int RunClient(const char* path, const std::string& port, std::string* pOutput) {
  e2e::CChildProcess client;
  if (!client.Start(path, {"127.0.0.1", port})) return -1;
  const int code = client.Wait(90000);
  client.Drain(200);
  *pOutput = Output(client);
  return code;
}

struct ClientCase {
  const char* name;
  const char* path;
  std::vector<std::string> lines;  // what its output must hold
};

void PrintTo(const ClientCase& c, std::ostream* os) { *os << c.name; }

class ExampleClientTest : public ::testing::TestWithParam<ClientCase> {};

TEST_P(ExampleClientTest, GetsEveryEchoFromTheEchoHostAndExitsZero) {
  e2e::CChildProcess echo;
  const std::vector<uint16_t> ports = e2e::StartEchoOnFreePorts(echo, DGF_ECHO_PATH, 1, {"--quiet"});
  ASSERT_EQ(ports.size(), 1u) << "the echo host is listening";
  const std::string port = std::to_string(ports[0]);
  std::string output;
  EXPECT_EQ(RunClient(GetParam().path, port, &output), 0) << output;
  for (const std::string& line : GetParam().lines) EXPECT_NE(output.find(line), std::string::npos) << output;
  EXPECT_EQ(echo.Stop(), 0);
}

const ClientCase kClients[] = {
    {"EchoClient", DGF_EXAMPLE_CLIENT_PATH,
     {"packet echoed: cmd 7, 4 bytes \"ping\"", "stream echoed: cmd 8, 65536 bytes, as sent",
      "echo_client: peer library " DGRAMFLOW_VERSION}},
    {"EventLoopClient", DGF_EXAMPLE_EVENT_LOOP_PATH,
     {"peer 3: 5 of 5 packets echoed", "event_loop_client: peer library " DGRAMFLOW_VERSION ", 0 echoes missing"}},
};
INSTANTIATE_TEST_SUITE_P(Examples, ExampleClientTest, ::testing::ValuesIn(kClients),
                         [](const ::testing::TestParamInfo<ClientCase>& info) { return std::string(info.param.name); });

TEST(ExampleHostTest, ServesTheExampleClientUntilCtrlC) {
  const std::string port = std::to_string(e2e::FreeUdpPort());
  e2e::CChildProcess host;
  ASSERT_TRUE(host.Start(DGF_EXAMPLE_HOST_PATH, {port}));
  ASSERT_EQ(host.WaitLine("echo_host: DgramFlow", 10000),
            "echo_host: DgramFlow " DGRAMFLOW_VERSION " serving UDP port " + port + "; Ctrl-C stops it");
  std::string output;
  EXPECT_EQ(RunClient(DGF_EXAMPLE_CLIENT_PATH, port, &output), 0) << output;
  ASSERT_EQ(kill(host.Pid(), SIGINT), 0);
  EXPECT_EQ(host.Wait(20000), 0);
  host.Drain(200);
  EXPECT_EQ(host.WaitLine("echo_host: stopping", 0), "echo_host: stopping, sessions open: 1") << Output(host);
}

}  // namespace
#endif
