// SPDX-License-Identifier: MIT
// Records a short echo session with loss into a pcap file, for the Wireshark
// dissector's test, and writes what each frame must decode to.
//
//   dgf_capture_session ECHO_PORT CAPTURE.pcap EXPECTED.tsv
//
// A peer (the peer library) talks to dgramflow-echo on 127.0.0.1:ECHO_PORT
// through a relay in this program, which drops datagrams both ways (seeded,
// 15 %, never the same one more than twice running) and records every
// datagram it gets, dropped or not, as it left its sender. The peer sends
// single packets with and without acknowledgement and a stream; the echo
// host sends them back; keep-alives pass both ways; then the relay plays the
// server for two stream-held answers (a late copy of the echoed stream's
// key packet, and a stream the peer drops for taking too long) and records
// a datagram too short and one too long. Both sides run at time scale 20
// (the echo host with --time-scale 20).
//
// The capture shows the server at 10.0.0.1:7400, the dissector's default
// port, and the peer at 10.0.0.2, whatever the real ports. EXPECTED.tsv has
// one line per frame with the fields the test asks tshark for, tab-separated
// in the same order, worked out here from the library's own reading of each
// datagram.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "client/ClientPeer.h"
#include "client/ClientSocket.h"
#include "client/LinkConditioner.h"
#include "platform/Port.h"
#include "protocol/Datagram.h"

using namespace dgfclient;

namespace {

const double kTimeScale = 20.0;
const uint16_t kWirePort = 7400;
const uint32_t kServerAddr = 0x0A000001;  // 10.0.0.1, host order
const uint32_t kPeerAddr = 0x0A000002;    // 10.0.0.2

void Put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
void Put32(std::vector<uint8_t>& b, uint32_t v) {
  Put16(b, uint16_t(v >> 16));
  Put16(b, uint16_t(v));
}
void PutLE32(FILE* f, uint32_t v) {
  const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  std::fwrite(b, 1, 4, f);
}

// A classic pcap file of Ethernet frames carrying IPv4 and UDP.
class CPcapWriter {
 public:
  explicit CPcapWriter(const char* path) : m_pFile(std::fopen(path, "wb")) {
    if (m_pFile == nullptr) return;
    PutLE32(m_pFile, 0xA1B2C3D4);
    PutLE32(m_pFile, 2 | (4u << 16));  // version 2.4
    PutLE32(m_pFile, 0);               // time zone
    PutLE32(m_pFile, 0);               // accuracy
    PutLE32(m_pFile, 65535);           // snapshot length
    PutLE32(m_pFile, 1);               // Ethernet
  }
  ~CPcapWriter() {
    if (m_pFile != nullptr) std::fclose(m_pFile);
  }
  bool Ok() const { return m_pFile != nullptr; }

  void Write(bool bFromServer, uint16_t usPeerPort, const uint8_t* pData, uint32_t uLen) {
    const uint32_t src = bFromServer ? kServerAddr : kPeerAddr, dst = bFromServer ? kPeerAddr : kServerAddr;
    const uint16_t sport = bFromServer ? kWirePort : usPeerPort, dport = bFromServer ? usPeerPort : kWirePort;
    std::vector<uint8_t> f;
    const uint8_t macServer[6] = {2, 0, 0, 0, 0, 1}, macPeer[6] = {2, 0, 0, 0, 0, 2};
    f.insert(f.end(), bFromServer ? macPeer : macServer, (bFromServer ? macPeer : macServer) + 6);
    f.insert(f.end(), bFromServer ? macServer : macPeer, (bFromServer ? macServer : macPeer) + 6);
    Put16(f, 0x0800);
    const size_t ip = f.size();
    Put16(f, 0x4500);
    Put16(f, uint16_t(20 + 8 + uLen));
    Put16(f, uint16_t(m_uId++));
    Put16(f, 0x4000);  // don't fragment
    Put16(f, 0x4011);  // TTL 64, UDP
    Put16(f, 0);       // checksum, below
    Put32(f, src);
    Put32(f, dst);
    uint32_t sum = 0;
    for (size_t i = ip; i < ip + 20; i += 2) sum += uint32_t(f[i]) << 8 | f[i + 1];
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    f[ip + 10] = uint8_t(~sum >> 8);
    f[ip + 11] = uint8_t(~sum);
    Put16(f, sport);
    Put16(f, dport);
    Put16(f, uint16_t(8 + uLen));
    Put16(f, 0);  // no UDP checksum
    f.insert(f.end(), pData, pData + uLen);
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const uint64_t us = uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(now).count());
    PutLE32(m_pFile, uint32_t(us / 1000000));
    PutLE32(m_pFile, uint32_t(us % 1000000));
    PutLE32(m_pFile, uint32_t(f.size()));
    PutLE32(m_pFile, uint32_t(f.size()));
    std::fwrite(f.data(), 1, f.size(), m_pFile);
  }

 private:
  FILE* m_pFile;
  uint32_t m_uId = 1;
};

// What the dissector must show for one datagram, in the order of the
// test's tshark -e list: kind, session_id, cmd, flags, cmd_type, seq,
// stream_id, payload_len, window_start, packet_seq, slot, data_count,
// acked_stream, mask, flags.ack_wanted, flags.resent, flags.last_segment,
// held_dropped.
std::string Expected(const uint8_t* p, uint32_t len) {
  if (len < IM_HEAD_SIZE) return "too short" + std::string(17, '\t');
  const IMHead h = LoadHead(p);
  DatagramKind kind = ClassifyHead(h);
  // A create reply is the module's answer; the module never receives one,
  // so its own sorting has no name for it.
  const bool reply = h.usCmd == IM_CMD_CREATE_REPLY && kind != DGRAM_CREATE_REQUEST;
  static const char* const names[] = {"",
                                      "",
                                      "create request",
                                      "mask acknowledgement",
                                      "slot acknowledgement",
                                      "stream-held acknowledgement",
                                      "single acknowledgement",
                                      "keep-alive",
                                      "single packet",
                                      "key packet",
                                      "data packet"};
  std::string col[18];
  col[0] = reply ? "create reply" : names[kind];
  col[1] = std::to_string(h.uSessionID);
  col[2] = std::to_string(h.usCmd);
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%02x", h.ucFlags);
  col[3] = hex;
  col[4] = std::string(1, h.cCmdType);
  col[5] = std::to_string(h.uSeq);
  col[6] = std::to_string(h.uStreamID);
  if (len > IM_HEAD_SIZE) col[7] = std::to_string(len - IM_HEAD_SIZE);
  const std::string seq = col[5], stream = col[6];
  const bool bit0 = (h.ucFlags & 0x01) != 0;
  if (reply) {
    col[8] = stream;
  } else if (kind == DGRAM_SINGLE_PACKET) {
    if (bit0) col[9] = seq;
    col[14] = bit0 ? "1" : "0";
  } else if (kind == DGRAM_SINGLE_ACK) {
    col[9] = seq;
  } else if (kind == DGRAM_DATA_PACKET || kind == DGRAM_KEY_PACKET) {
    col[kind == DGRAM_DATA_PACKET ? 10 : 11] = seq;
    col[15] = bit0 ? "1" : "0";
    col[16] = (h.ucFlags & 0x04) ? "1" : "0";
  } else if (kind == DGRAM_MASK_ACK) {
    col[12] = seq;
    std::snprintf(hex, sizeof hex, "0x%08x", h.uStreamID);
    col[13] = hex;
  } else if (kind == DGRAM_SLOT_ACK) {
    col[12] = seq;
    col[10] = stream;
  } else if (kind == DGRAM_STREAM_HELD_ACK) {
    if (h.uSeq != 0) {
      col[12] = seq;
      col[11] = stream;
    } else {
      col[12] = stream;
      col[17] = "1";
    }
  }
  std::string line;
  for (int i = 0; i < 18; ++i) line += (i ? "\t" : "") + col[i];
  return line;
}

class CSession {
 public:
  CSession(uint16_t usEchoPort, CPcapWriter* pPcap, FILE* pExpected)
      : m_usEchoPort(usEchoPort), m_pPcap(pPcap), m_pExpected(pExpected) {
    LinkConditions loss;
    loss.fLoss = 0.15;
    loss.uMaxRepeatDrops = 2;
    m_ToServer.Configure(loss, 11);
    m_ToPeer.Configure(loss, 12);
  }

  bool Open() {
    if (!m_Near.Open(MakeIPv4(127, 0, 0, 1), 0) || !m_Far.Open(0, 0)) return false;
    ClientConfig c;
    c.uSeed = 77;
    m_pPeer.reset(new CClientPeer(c));
    return m_pPeer->Connect(MakeIPv4(127, 0, 0, 1), m_Near.LocalPort(), 9, "hello", 5);
  }

  // Runs peer and relay for ms of real time or until done() holds.
  template <typename Done>
  bool Run(uint32_t ms, Done done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      ClientEvent ev;
      while (m_pPeer->Service(0, &ev) == 1) Handle(ev);
      Relay();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
  }

  // As the server: a datagram straight to the peer, recorded.
  void SendAsServer(const uint8_t* p, uint32_t len) {
    Record(true, p, len);
    m_Near.SendTo(p, len, m_uPeerIP, m_usPeerPort);
  }
  // A datagram recorded but sent nowhere.
  void RecordOnly(bool bFromServer, const uint8_t* p, uint32_t len) { Record(bFromServer, p, len); }

  uint32_t m_uEchoes = 0;
  bool m_bStreamSent = false;
  bool m_bFailed = false;
  std::vector<uint8_t> m_LastServerKey;   // the last key packet the server sent
  std::vector<uint8_t> m_LastServerData;  // and data packet
  uint64_t m_uFromPeer = 0;               // datagrams recorded, by direction
  uint64_t m_uFromServer = 0;

 private:
  void Handle(const ClientEvent& ev) {
    switch (ev.eType) {
      case CLIENT_EVENT_CONNECTED: {
        m_pPeer->SendPacket(100, "acknowledged one", 16, true);
        m_pPeer->SendPacket(101, "plain", 5, false);
        m_pPeer->SendPacket(102, "acknowledged two", 16, true);
        std::string s(5000, '\0');
        for (size_t i = 0; i < s.size(); ++i) s[i] = char('a' + i % 26);
        m_pPeer->SendStream(200, s.data(), uint32_t(s.size()));
        break;
      }
      case CLIENT_EVENT_PACKET:
      case CLIENT_EVENT_STREAM:
        ++m_uEchoes;
        break;
      case CLIENT_EVENT_STREAM_SENT:
        m_bStreamSent = true;
        break;
      case CLIENT_EVENT_CONNECT_FAILED:
      case CLIENT_EVENT_STREAM_FAILED:
      case CLIENT_EVENT_TIMEOUT:
        std::fprintf(stderr, "dgf_capture_session: event %d\n", int(ev.eType));
        m_bFailed = true;
        break;
      default:
        break;
    }
  }

  void Relay() {
    uint8_t buf[2048];
    uint32_t ip = 0;
    uint16_t port = 0;
    for (int32_t n; (n = m_Near.RecvFrom(buf, sizeof buf, &ip, &port)) >= 0;) {
      m_uPeerIP = ip;
      m_usPeerPort = port;
      Record(false, buf, uint32_t(n));
      if (Unresent(buf, uint32_t(n)) || m_ToServer.Pass(buf, uint32_t(n))) m_Far.SendTo(buf, uint32_t(n), MakeIPv4(127, 0, 0, 1), m_usEchoPort);
    }
    for (int32_t n; (n = m_Far.RecvFrom(buf, sizeof buf, &ip, &port)) >= 0;) {
      Record(true, buf, uint32_t(n));
      const DatagramKind kind = Classify(buf, uint32_t(n));
      if (kind == DGRAM_KEY_PACKET) m_LastServerKey.assign(buf, buf + n);
      if (kind == DGRAM_DATA_PACKET) m_LastServerData.assign(buf, buf + n);
      if (Unresent(buf, uint32_t(n)) || m_ToPeer.Pass(buf, uint32_t(n))) m_Near.SendTo(buf, uint32_t(n), m_uPeerIP, m_usPeerPort);
    }
  }

  // A single packet sent without asking for an acknowledgement is never
  // resent, so the relay lets it (and its echo) through: which datagram the
  // seeded loss hits depends on timing, and the session must complete.
  static bool Unresent(const uint8_t* p, uint32_t len) {
    if (Classify(p, len) != DGRAM_SINGLE_PACKET) return false;
    return LoadHead(p).ucFlags == 0;
  }

  void Record(bool bFromServer, const uint8_t* p, uint32_t len) {
    m_pPcap->Write(bFromServer, m_usPeerPort, p, len);
    std::fprintf(m_pExpected, "%s\n", Expected(p, len).c_str());
    ++(bFromServer ? m_uFromServer : m_uFromPeer);
  }

  const uint16_t m_usEchoPort;
  CPcapWriter* m_pPcap;
  FILE* m_pExpected;
  CClientSocket m_Near;  // faces the peer
  CClientSocket m_Far;   // faces the echo host
  CLinkConditioner m_ToServer, m_ToPeer;
  std::unique_ptr<CClientPeer> m_pPeer;
  uint32_t m_uPeerIP = 0;
  uint16_t m_usPeerPort = 0;
};

int Fail(const char* what) {
  std::fprintf(stderr, "dgf_capture_session: %s\n", what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return Fail("usage: dgf_capture_session ECHO_PORT CAPTURE.pcap EXPECTED.tsv");
  const uint16_t echoPort = uint16_t(std::atoi(argv[1]));
  CPcapWriter pcap(argv[2]);
  FILE* expected = std::fopen(argv[3], "w");
  if (!pcap.Ok() || expected == nullptr) return Fail("cannot write the output files");
  port::SetTimeScale(kTimeScale);
  CSession s(echoPort, &pcap, expected);
  if (!s.Open()) return Fail("cannot open the sockets");

  // The echoes: the opening packet, three packets, the stream.
  if (!s.Run(60000, [&] { return s.m_bFailed || (s.m_uEchoes == 5 && s.m_bStreamSent); }) || s.m_bFailed)
    return Fail("the echo session did not complete");
  // Keep-alives both ways: 60 s of protocol time.
  s.Run(uint32_t(60000 / kTimeScale), [] { return false; });
  if (s.m_LastServerKey.empty() || s.m_LastServerData.empty()) return Fail("no stream from the server");
  // A late copy of the echoed stream's key packet: the peer has the stream
  // and says so (stream-held, delivered).
  s.SendAsServer(s.m_LastServerKey.data(), uint32_t(s.m_LastServerKey.size()));
  s.Run(200, [] { return false; });
  // A stream that never completes: the peer drops it after 65 s, and answers
  // a later packet of it with the stream-held answer for a dropped stream.
  std::vector<uint8_t> orphan = s.m_LastServerData;
  IMHead h = LoadHead(orphan.data());
  h.uStreamID = 4242;
  h.uSeq = 0;
  h.ucFlags = 0;
  StoreHead(orphan.data(), h);
  s.SendAsServer(orphan.data(), uint32_t(orphan.size()));
  s.Run(uint32_t(70000 / kTimeScale), [] { return false; });
  h.uSeq = 1;
  StoreHead(orphan.data(), h);
  s.SendAsServer(orphan.data(), uint32_t(orphan.size()));
  s.Run(200, [] { return false; });
  // Malformed: shorter than the header, longer than the largest datagram.
  const uint8_t shortOne[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  s.RecordOnly(false, shortOne, sizeof shortOne);
  std::vector<uint8_t> longOne(470, 0x5A);
  StoreHead(longOne.data(), IMHead{0x10, 300, 0, 'S', 0, 0});
  s.RecordOnly(false, longOne.data(), uint32_t(longOne.size()));
  std::fclose(expected);
  std::printf("captured %llu datagrams from the peer, %llu from the server\n",
              static_cast<unsigned long long>(s.m_uFromPeer), static_cast<unsigned long long>(s.m_uFromServer));
  return 0;
}
