// SPDX-License-Identifier: MIT
#include "tools/dgramflow-load/ReportPage.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "tools/dgramflow-load/Report.h"
#include "tools/dgramflow-load/SvgChart.h"

namespace dgfload {

namespace {

// Each chart's colour, distinct on screen (and in a screenshot's pixels).
const char kEchoColour[] = "#1f77b4";
const char kP50Colour[] = "#2ca02c";
const char kP90Colour[] = "#ff7f0e";
const char kP99Colour[] = "#d62728";
const char kPacketColour[] = "#17becf";
const char kStreamColour[] = "#bcbd22";
const char kConnectColour[] = "#e377c2";
const char kPacketResendColour[] = "#9467bd";
const char kStreamResendColour[] = "#c5b0d5";
const char kBudgetColour[] = "#8c564b";

const int kChartWidth = 900, kChartHeight = 300;

// The summary's figures: JSON key and what it is.
const struct {
  const char* key;
  const char* label;
} kFigures[] = {
    {"ok", "every echo came back exactly"},
    {"sessions", "sessions"},
    {"sessions_opened", "sessions opened"},
    {"connect_failures", "sessions that could not connect"},
    {"messages", "messages"},
    {"echoed", "messages echoed"},
    {"packets_echoed", "single packets echoed"},
    {"streams_echoed", "streams echoed"},
    {"missing_acknowledged", "missing: acknowledged packets and streams"},
    {"missing_unacknowledged", "missing: unacknowledged packets"},
    {"wrong", "echoes that differ from what was sent"},
    {"duplicated", "echoes that came twice"},
    {"packet_retransmissions", "packets resent"},
    {"stream_retransmissions", "stream packets resent"},
    {"packet_timeouts", "packets given up"},
    {"stream_failures", "streams failed"},
    {"streams_over_budget", "streams over the rate budget"},
    {"budget_waits", "sessions that waited for the rate budget"},
    {"server_timeouts", "sessions the server let time out"},
    {"rtt_ms.p50", "round trip of single packets, p50 (ms)"},
    {"rtt_ms.p90", "round trip of single packets, p90 (ms)"},
    {"rtt_ms.p99", "round trip of single packets, p99 (ms)"},
    {"rtt_ms.max", "round trip of single packets, max (ms)"},
    {"stream_rtt_ms.p50", "round trip of streams, p50 (ms)"},
    {"stream_rtt_ms.p90", "round trip of streams, p90 (ms)"},
    {"stream_rtt_ms.p99", "round trip of streams, p99 (ms)"},
    {"stream_rtt_ms.max", "round trip of streams, max (ms)"},
    {"connect_ms.p50", "connect time, p50 (ms)"},
    {"connect_ms.max", "connect time, max (ms)"},
    {"offered_per_s", "messages handed to the peer library per second"},
    {"echoes_per_s", "echoes per second"},
    {"stream_mb_per_s", "stream echoes, MB per second"},
    {"echoes_99_s", "99 % of the echoes in (s)"},
    {"active_s", "from the first send to the last echo (s)"},
    {"elapsed_s", "the whole run (s)"},
};

const char kStyle[] =
    "body{font-family:sans-serif;margin:24px;color:#222;background:#fff;max-width:960px}"
    "h1{font-size:22px;margin:0 0 4px}h2{font-size:17px;margin:28px 0 6px}"
    ".verdict{padding:2px 10px;border-radius:4px;color:#fff}.ok{background:#2a8a2a}.failed{background:#c03030}"
    "table{border-collapse:collapse;font-size:13px}td,th{border-bottom:1px solid #ddd;padding:3px 10px;"
    "text-align:left}td.value{text-align:right;font-family:monospace}td.key{color:#777;font-family:monospace}"
    "p.note{font-size:13px;color:#555;margin:4px 0}code{font-size:13px}"
    "svg text{font-family:sans-serif;font-size:11px;fill:#333}svg .title{font-size:13px;font-weight:bold}"
    "svg .ytick{text-anchor:end;dominant-baseline:middle}svg .xtick,svg .xlabel,svg .ylabel,svg .empty"
    "{text-anchor:middle}svg .grid{stroke:#e6e6e6}svg .axis{stroke:#444}svg .empty{fill:#999}";

// A round number of milliseconds, at least 100 (one tick of the per-tick
// series) and a multiple of it, that cuts spanMs into at most 120 bins.
uint32_t BinWidthMs(uint64_t spanMs) {
  for (uint32_t w : {100u, 200u, 250u, 500u, 1000u, 2000u, 2500u, 5000u, 10000u, 15000u, 30000u, 60000u, 120000u,
                     300000u, 600000u, 1800000u, 3600000u})
    if (spanMs <= uint64_t(w) * 120) return w;
  return uint32_t(std::min<uint64_t>(UINT32_MAX / 2, (spanMs / 120 / 3600000 + 1) * 3600000));
}

// p-th percentile of the n sorted samples at v (microseconds), in
// milliseconds, as the summary takes it.
double PercentileOf(const uint32_t* v, size_t n, double p) {
  return v[PercentileIndex(n, p)] / 1000.0;
}

std::string Caption(const std::string& text) { return "<p class=\"note\">" + text + "</p>\n"; }

// A count marked with the JSON key it must equal.
std::string Keyed(const char* key, uint64_t n) {
  return "<span data-key=\"" + std::string(key) + "\">" + std::to_string(n) + "</span>";
}

std::string Seconds(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g s", s);
  return buf;
}

}  // namespace

CReportPage::CReportPage(const Options& o, const Totals& t, const RunInfo& run) : m_o(o), m_run(run) {
  const uint64_t spanMs = std::max<uint64_t>(1, (run.endUs - run.startUs) / 1000);
  m_uBinMs = BinWidthMs(spanMs);
  m_uBins = size_t((spanMs + m_uBinMs - 1) / m_uBinMs);
  m_dSpanS = spanMs / 1000.0;
  const double binS = m_uBinMs / 1000.0;
  for (size_t b = 0; b < m_uBins; ++b) {
    m_BinStartS.push_back(b * binS);
    m_BinEndS.push_back((b + 1) * binS);
    m_BinMidS.push_back((b + 0.5) * binS);
  }
  std::vector<uint32_t> echoes(m_uBins, 0);
  for (uint32_t at : t.echoAt) ++echoes[std::min(m_uBins - 1, size_t(at / m_uBinMs))];
  for (uint32_t n : echoes) {
    m_EchoesPerS.push_back(n / binS);
    m_uEchoes += n;
  }
  m_PacketRtt = BinPercentiles(t.packetRtt, t.packetRttAt, m_uBinMs, m_uBins);
  m_StreamRtt = BinPercentiles(t.streamRtt, t.streamRttAt, m_uBinMs, m_uBins);
  m_PacketHist = LogHistogram(t.packetRtt);
  m_StreamHist = LogHistogram(t.streamRtt);
  m_ConnectHist = LogHistogram(t.connectRtt);
  m_PacketResends = PerSecond(t.packetResendsPerTick);
  m_StreamResends = PerSecond(t.streamResendsPerTick);
  m_BudgetWaits = PerSecond(t.budgetWaitsPerTick);
  for (uint32_t n : t.packetResendsPerTick) m_uPacketResends += n;
  for (uint32_t n : t.streamResendsPerTick) m_uStreamResends += n;
  for (uint32_t n : t.budgetWaitsPerTick) m_uBudgetWaits += n;
}

CReportPage::Percentiles CReportPage::BinPercentiles(const std::vector<uint32_t>& rttUs,
                                                     const std::vector<uint32_t>& atMs, uint32_t binMs,
                                                     size_t bins) {
  // The samples laid out bin after bin (one copy, however many there are),
  // then each bin's stretch sorted.
  const size_t n = std::min(rttUs.size(), atMs.size());
  auto binOf = [&](size_t i) { return std::min(bins - 1, size_t(atMs[i] / binMs)); };
  std::vector<size_t> start(bins + 1, 0);
  for (size_t i = 0; i < n; ++i) ++start[binOf(i) + 1];
  for (size_t b = 0; b < bins; ++b) start[b + 1] += start[b];
  std::vector<uint32_t> flat(n);
  std::vector<size_t> fill(start.begin(), start.end() - 1);
  for (size_t i = 0; i < n; ++i) flat[fill[binOf(i)]++] = rttUs[i];
  Percentiles p;
  for (size_t b = 0; b < bins; ++b) {
    const size_t count = start[b + 1] - start[b];
    uint32_t* v = flat.data() + start[b];
    std::sort(v, v + count);
    p.has.push_back(count != 0);
    p.p50.push_back(count != 0 ? PercentileOf(v, count, 0.50) : 0);
    p.p90.push_back(count != 0 ? PercentileOf(v, count, 0.90) : 0);
    p.p99.push_back(count != 0 ? PercentileOf(v, count, 0.99) : 0);
  }
  return p;
}

// Five bins per power of ten, from the power of ten below the smallest
// sample to the one above the largest.
CReportPage::Histogram CReportPage::LogHistogram(const std::vector<uint32_t>& us) {
  Histogram h;
  if (us.empty()) return h;
  const auto range = std::minmax_element(us.begin(), us.end());
  const double lo = std::floor(std::log10(std::max(1u, *range.first) / 1000.0));
  const double hi = std::floor(std::log10(std::max(1u, *range.second) / 1000.0)) + 1;
  const int bins = int(std::lround((hi - lo) * 5));
  for (int i = 0; i <= bins; ++i) h.edges.push_back(std::pow(10.0, lo + i / 5.0));
  h.counts.assign(size_t(bins), 0);
  for (uint32_t v : us) {
    const double ms = std::max(1u, v) / 1000.0;
    const int i = std::min(bins - 1, std::max(0, int(std::floor((std::log10(ms) - lo) * 5 + 1e-9))));
    h.counts[size_t(i)] += 1;
  }
  h.total = us.size();
  return h;
}

std::string CReportPage::HistogramSvg(const char* title, const char* yUnit, const char* name, const char* colour,
                                      const Histogram& h) {
  CSvgChart c(title, "milliseconds (log scale)", yUnit);
  c.SetScales(CSvgChart::kLog, CSvgChart::kLinear);
  if (!h.counts.empty()) {
    const std::vector<double> from(h.edges.begin(), h.edges.end() - 1), to(h.edges.begin() + 1, h.edges.end());
    c.AddBars(name, colour, from, to, h.counts);
  }
  return c.Svg(kChartWidth, kChartHeight);
}

std::vector<double> CReportPage::PerSecond(const std::vector<uint32_t>& perTick) const {
  std::vector<double> out(m_uBins, 0);
  const size_t ticksPerBin = m_uBinMs / Totals::kTickMs;
  for (size_t i = 0; i < perTick.size(); ++i) out[std::min(m_uBins - 1, i / ticksPerBin)] += perTick[i];
  for (double& v : out) v /= m_uBinMs / 1000.0;
  return out;
}

std::string CReportPage::Charts() const {
  std::string html;
  const std::string bin = Seconds(m_uBinMs / 1000.0);
  {
    CSvgChart c("Echoes per second", "seconds into the run", "echoes per second");
    c.SetXRange(0, m_dSpanS);
    c.AddBars("echoes", kEchoColour, m_BinStartS, m_BinEndS, m_EchoesPerS);
    html += "<h2>Echoes per second</h2>\n" + c.Svg(kChartWidth, kChartHeight);
    html += Caption(Keyed("echoed", m_uEchoes) + " echoes, in bins of " + bin + ".");
  }
  html += "<h2>Round trips over the run</h2>\n";
  for (int k = 0; k < 2; ++k) {
    const Percentiles& p = k == 0 ? m_PacketRtt : m_StreamRtt;
    if (k == 1 && m_o.streams == 0) break;
    CSvgChart c(k == 0 ? "Round trip of single packets" : "Round trip of streams", "seconds into the run",
                "milliseconds (log scale)");
    c.SetScales(CSvgChart::kLinear, CSvgChart::kLog);
    c.SetXRange(0, m_dSpanS);
    c.AddLine("p50", kP50Colour, m_BinMidS, p.p50, p.has);
    c.AddLine("p90", kP90Colour, m_BinMidS, p.p90, p.has);
    c.AddLine("p99", kP99Colour, m_BinMidS, p.p99, p.has);
    html += c.Svg(kChartWidth, kChartHeight);
  }
  html += Caption("From the send of each message to its echo, by when the echo came, in bins of " + bin + ".");
  {
    html += "<h2>Round-trip histogram</h2>\n";
    html += HistogramSvg("Round trips of single packets", "echoes", "single packets", kPacketColour, m_PacketHist);
    std::string caption = Keyed("packets_echoed", m_PacketHist.total) + " single packets";
    if (m_o.streams != 0) {
      html += HistogramSvg("Round trips of streams", "echoes", "streams", kStreamColour, m_StreamHist);
      caption += " and " + Keyed("streams_echoed", m_StreamHist.total) + " streams";
    }
    html += Caption(caption + ", five bins to each power of ten.");
  }
  html += "<h2>Connect times</h2>\n" + HistogramSvg("Connect times", "sessions", "handshakes", kConnectColour,
                                                     m_ConnectHist);
  html += Caption(Keyed("sessions_opened", m_ConnectHist.total) +
                  " sessions, from the create request to the acknowledgement of the opening packet.");
  {
    CSvgChart c("Resends and waits for the rate budget", "seconds into the run", "per second");
    c.SetXRange(0, m_dSpanS);
    c.AddBars("packets resent", kPacketResendColour, m_BinStartS, m_BinEndS, m_PacketResends);
    c.AddBars("stream packets resent", kStreamResendColour, m_BinStartS, m_BinEndS, m_StreamResends);
    std::vector<bool> every(m_uBins, true);
    c.AddLine("sends that waited for the budget", kBudgetColour, m_BinMidS, m_BudgetWaits, every);
    html += "<h2>Resends and waits for the rate budget</h2>\n" + c.Svg(kChartWidth, kChartHeight);
    html += Caption(Keyed("packet_retransmissions", m_uPacketResends) + " packets and " +
                    Keyed("stream_retransmissions", m_uStreamResends) + " stream packets resent; " +
                    std::to_string(m_uBudgetWaits) +
                    " times a send waited for the rate budget (200 data datagrams per session per 150 s).");
  }
  return html;
}

std::string CReportPage::OptionsTable() const {
  const Options& o = m_o;
  auto num = [](double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", v);
    return std::string(buf);
  };
  const char* flood = o.flood == kFloodCreate ? "create" : o.flood == kFloodStreams ? "streams" : "none";
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"--host", o.host},
      {"--port", std::to_string(o.port)},
      {"--sessions", std::to_string(o.sessions)},
      {"--packets", std::to_string(o.packets)},
      {"--size", std::to_string(o.size) + " bytes"},
      {"--acked-share", num(o.ackedShare)},
      {"--streams", std::to_string(o.streams)},
      {"--stream-bytes", std::to_string(o.streamBytes)},
      {"--window", o.window == 0 ? "0 (all at once)" : std::to_string(o.window)},
      {"--duration", o.duration > 0 ? num(o.duration) + " s" : "none (as fast as the window allows)"},
      {"--loss", num(o.loss)},
      {"--delay", std::to_string(o.delayMs) + " ms"},
      {"--jitter", std::to_string(o.jitterMs) + " ms"},
      {"--reorder", num(o.reorder)},
      {"--reorder-ms", std::to_string(o.reorderMs) + " ms"},
      {"--lifetime", o.lifetime > 0 ? num(o.lifetime) + " s" : "none (sessions stay)"},
      {"--reconnect", o.reconnect ? "yes" : "no"},
      {"--threads", std::to_string(o.threads)},
      {"--time-scale", num(o.timeScale)},
      {"--flood", flood},
      {"--flood-peers", std::to_string(o.floodPeers)},
      {"--flood-interval", num(o.floodInterval) + " s"},
      {"--flood-from", o.floodFrom.empty() ? "any" : o.floodFrom},
  };
  std::string html = "<table>\n";
  for (const auto& r : rows)
    html += "<tr><td><code>" + r.first + "</code></td><td>" + HtmlEscape(r.second) + "</td></tr>\n";
  return html + "</table>\n";
}

bool CReportPage::CanWrite(const std::string& path, std::string* pError) {
  FILE* f = std::fopen(path.c_str(), "ab");
  if (f == nullptr) {
    *pError = std::strerror(errno);
    return false;
  }
  std::fclose(f);
  return true;
}

bool CReportPage::Write(const std::string& path, const JsonValues& values, std::string* pError) const {
  auto value = [&values](const std::string& key, std::string* pOut) {
    for (const auto& v : values)
      if (v.first == key) {
        *pOut = v.second;
        return true;
      }
    return false;
  };
  std::string ok;
  const bool good = value("ok", &ok) && ok == "true";
  const char* verdict = m_run.interrupted ? "INTERRUPTED" : good ? "OK" : "FAILED";
  char when[64] = "";
  const std::time_t now = std::time(nullptr);
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", std::localtime(&now));

  std::string html =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'\">\n"
      "<title>dgramflow-load: " +
      HtmlEscape(std::to_string(m_o.sessions) + " sessions to " + m_o.host + ":" + std::to_string(m_o.port)) + ", " +
      verdict + "</title>\n<style>" + kStyle + "</style>\n</head>\n<body>\n";
  html += std::string("<h1>dgramflow-load <span class=\"verdict ") + (good ? "ok" : "failed") + "\">" + verdict +
          "</span></h1>\n";
  html += Caption(HtmlEscape(std::to_string(m_o.sessions) + " sessions to " + m_o.host + ":" +
                             std::to_string(m_o.port) + ", written " + when + ". Command line:"));
  html += "<p class=\"note\"><code>" + HtmlEscape(m_run.commandLine) + "</code></p>\n";
  html += "<h2>Summary</h2>\n<table>\n<tr><th>figure</th><th>value</th><th>JSON key</th></tr>\n";
  for (const auto& f : kFigures) {
    std::string v;
    if (!value(f.key, &v)) continue;
    html += "<tr><td>" + std::string(f.label) + "</td><td class=\"value\" data-key=\"" + f.key + "\">" +
            (v == "null" ? "n/a" : HtmlEscape(v)) + "</td><td class=\"key\">" + f.key + "</td></tr>\n";
  }
  html += "</table>\n";
  html += Charts();
  html += "<h2>Options</h2>\n" + OptionsTable();
  html += "</body>\n</html>\n";

  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    *pError = std::strerror(errno);
    return false;
  }
  const bool written = std::fwrite(html.data(), 1, html.size(), f) == html.size();
  const int error = errno;
  if (std::fclose(f) != 0 || !written) {
    *pError = std::strerror(written ? errno : error);
    return false;
  }
  return true;
}

}  // namespace dgfload
