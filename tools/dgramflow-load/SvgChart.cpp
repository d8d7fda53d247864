// SPDX-License-Identifier: MIT
#include "tools/dgramflow-load/SvgChart.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace dgfload {

namespace {

// The plot area's margins, in pixels: room for the tick labels (left,
// bottom), the title and the legend (top).
const int kLeft = 70, kRight = 18, kTop = 40, kBottom = 42;

std::string Number(double v) {
  char buf[32];
  if (v != 0 && (std::fabs(v) < 0.01 || std::fabs(v) >= 1e6))
    std::snprintf(buf, sizeof buf, "%.0e", v);
  else
    std::snprintf(buf, sizeof buf, "%.6g", v);
  return buf;
}

std::string Px(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

// Tick values across [lo, hi]: about five round steps (1, 2 or 5 times a
// power of ten) on a linear axis, the powers of ten on a logarithmic one.
std::vector<double> Ticks(double lo, double hi, CSvgChart::Scale scale) {
  std::vector<double> ticks;
  if (scale == CSvgChart::kLog) {
    for (double t = std::pow(10.0, std::ceil(std::log10(lo) - 1e-9)); t <= hi * (1 + 1e-9); t *= 10) ticks.push_back(t);
    return ticks;
  }
  const double raw = (hi - lo) / 5;
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  const double step = raw / power < 1.5 ? power : raw / power < 3.5 ? 2 * power : raw / power < 7.5 ? 5 * power
                                                                                                     : 10 * power;
  for (double t = std::ceil(lo / step - 1e-9) * step; t <= hi + step * 1e-9; t += step)
    ticks.push_back(std::fabs(t) < step * 1e-9 ? 0 : t);
  return ticks;
}

// The end of a linear axis from 0: its largest value rounded up to a step.
double RoundUp(double v) {
  if (v <= 0) return 1;
  const double power = std::pow(10.0, std::floor(std::log10(v)));
  for (double m : {1.0, 1.2, 1.5, 2.0, 2.5, 3.0, 4.0, 5.0, 6.0, 8.0, 10.0})
    if (v <= m * power * (1 + 1e-9)) return m * power;
  return 10 * power;
}

}  // namespace

std::string HtmlEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

CSvgChart::CSvgChart(const std::string& title, const std::string& xUnit, const std::string& yUnit)
    : m_strTitle(title), m_strXUnit(xUnit), m_strYUnit(yUnit) {}

void CSvgChart::AddLine(const std::string& name, const std::string& colour, const std::vector<double>& x,
                        const std::vector<double>& y, const std::vector<bool>& has) {
  m_Series.push_back(Series{name, colour, false, x, {}, y, has});
}

void CSvgChart::AddBars(const std::string& name, const std::string& colour, const std::vector<double>& x0,
                        const std::vector<double>& x1, const std::vector<double>& y) {
  // Stacked: each bar stands on the bars of the same bin added before.
  if (m_Stack.size() != y.size()) m_Stack.assign(y.size(), 0);
  Series s{name, colour, true, x0, x1, {}, {}};
  for (size_t i = 0; i < y.size(); ++i) {
    s.y.push_back(m_Stack[i]);  // base, then top: pairs
    m_Stack[i] += y[i];
    s.y.push_back(m_Stack[i]);
  }
  m_Series.push_back(s);
}

CSvgChart::Range CSvgChart::XRange() const {
  if (m_bFixedX) return Range{m_dXLo, m_dXHi > m_dXLo ? m_dXHi : m_dXLo + 1};
  Range r{1e300, -1e300};
  for (const Series& s : m_Series) {
    for (size_t i = 0; i < s.x0.size(); ++i) {
      if (!s.bars && !s.has[i]) continue;
      r.lo = std::min(r.lo, s.x0[i]);
      r.hi = std::max(r.hi, s.bars ? s.x1[i] : s.x0[i]);
    }
  }
  if (r.lo > r.hi) r = Range{0, 1};
  if (m_eX == kLinear) r.lo = std::min(r.lo, 0.0);
  if (r.hi <= r.lo) r.hi = r.lo + 1;
  if (m_eX == kLog) {
    r.lo = std::pow(10.0, std::floor(std::log10(std::max(r.lo, 1e-6))));
    r.hi = std::pow(10.0, std::ceil(std::log10(std::max(r.hi, r.lo * 10))));
  }
  return r;
}

CSvgChart::Range CSvgChart::YRange() const {
  double lo = 1e300, hi = 0;
  for (const Series& s : m_Series) {
    if (s.bars) {
      for (size_t i = 1; i < s.y.size(); i += 2) hi = std::max(hi, s.y[i]);
      continue;
    }
    for (size_t i = 0; i < s.y.size(); ++i) {
      if (!s.has[i] || s.y[i] <= 0) continue;
      lo = std::min(lo, s.y[i]);
      hi = std::max(hi, s.y[i]);
    }
  }
  if (m_eY == kLinear) return Range{0, RoundUp(hi)};
  if (lo > hi) return Range{0.1, 1000};
  return Range{std::pow(10.0, std::floor(std::log10(lo))), std::pow(10.0, std::ceil(std::log10(hi * 1.0001)))};
}

std::string CSvgChart::Svg(int width, int height) const {
  const Range xr = XRange(), yr = YRange();
  const double plotW = width - kLeft - kRight, plotH = height - kTop - kBottom;
  auto fx = [&](double x) {
    const double f = m_eX == kLog ? (std::log10(std::max(x, xr.lo)) - std::log10(xr.lo)) /
                                        (std::log10(xr.hi) - std::log10(xr.lo))
                                  : (x - xr.lo) / (xr.hi - xr.lo);
    return kLeft + f * plotW;
  };
  auto fy = [&](double y) {
    double f = 0;
    if (m_eY == kLog)
      f = y <= 0 ? 0 : (std::log10(std::max(y, yr.lo)) - std::log10(yr.lo)) / (std::log10(yr.hi) - std::log10(yr.lo));
    else
      f = (y - yr.lo) / (yr.hi - yr.lo);
    return kTop + (1 - std::min(1.0, std::max(0.0, f))) * plotH;
  };

  std::string svg = "<svg width=\"" + std::to_string(width) + "\" height=\"" + std::to_string(height) +
                    "\" viewBox=\"0 0 " + std::to_string(width) + " " + std::to_string(height) +
                    "\" role=\"img\" aria-label=\"" + HtmlEscape(m_strTitle) + "\">\n";
  svg += "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
  svg += "<text x=\"" + std::to_string(kLeft) + "\" y=\"18\" class=\"title\">" + HtmlEscape(m_strTitle) + "</text>\n";

  // Grid, ticks and their labels.
  for (double t : Ticks(yr.lo, yr.hi, m_eY)) {
    const std::string y = Px(fy(t));
    svg += "<line x1=\"" + std::to_string(kLeft) + "\" x2=\"" + Px(kLeft + plotW) + "\" y1=\"" + y + "\" y2=\"" + y +
           "\" class=\"grid\"/>\n";
    svg += "<text x=\"" + std::to_string(kLeft - 6) + "\" y=\"" + y + "\" class=\"ytick\">" + Number(t) + "</text>\n";
  }
  for (double t : Ticks(xr.lo, xr.hi, m_eX)) {
    const std::string x = Px(fx(t));
    svg += "<line x1=\"" + x + "\" x2=\"" + x + "\" y1=\"" + Px(kTop + plotH) + "\" y2=\"" + Px(kTop + plotH + 4) +
           "\" class=\"axis\"/>\n";
    svg += "<text x=\"" + x + "\" y=\"" + Px(kTop + plotH + 16) + "\" class=\"xtick\">" + Number(t) + "</text>\n";
  }
  svg += "<text x=\"" + Px(kLeft + plotW / 2) + "\" y=\"" + std::to_string(height - 6) + "\" class=\"xlabel\">" +
         HtmlEscape(m_strXUnit) + "</text>\n";
  svg += "<text x=\"14\" y=\"" + Px(kTop + plotH / 2) + "\" class=\"ylabel\" transform=\"rotate(-90 14 " +
         Px(kTop + plotH / 2) + ")\">" + HtmlEscape(m_strYUnit) + "</text>\n";

  // The series: bars first, lines over them.
  bool any = false;
  for (const Series& s : m_Series) {
    if (!s.bars) continue;
    for (size_t i = 0; i < s.x0.size(); ++i) {
      if (s.y[2 * i + 1] <= s.y[2 * i]) continue;
      any = true;
      const double x0 = fx(s.x0[i]), x1 = std::max(fx(s.x1[i]) - 1, x0 + 1);
      const double top = fy(s.y[2 * i + 1]), base = fy(s.y[2 * i]);
      svg += "<rect x=\"" + Px(x0) + "\" y=\"" + Px(top) + "\" width=\"" + Px(x1 - x0) + "\" height=\"" +
             Px(std::max(1.0, base - top)) + "\" fill=\"" + s.colour + "\" shape-rendering=\"crispEdges\"/>\n";
    }
  }
  for (const Series& s : m_Series) {
    if (s.bars) continue;
    std::string points;
    size_t count = 0;
    std::string last[2];
    auto flush = [&] {
      if (count == 1)
        svg += "<circle cx=\"" + last[0] + "\" cy=\"" + last[1] + "\" r=\"2.5\" fill=\"" + s.colour + "\"/>\n";
      else if (count > 1)
        svg += "<polyline fill=\"none\" stroke=\"" + s.colour + "\" stroke-width=\"2.5\" stroke-linejoin=\"round\" "
               "points=\"" + points + "\"/>\n";
      points.clear();
      count = 0;
    };
    for (size_t i = 0; i < s.x0.size(); ++i) {
      if (!s.has[i]) {
        flush();
        continue;
      }
      any = true;
      last[0] = Px(fx(s.x0[i]));
      last[1] = Px(fy(s.y[i]));
      points += (points.empty() ? "" : " ") + last[0] + "," + last[1];
      ++count;
    }
    flush();
  }
  svg += "<line x1=\"" + std::to_string(kLeft) + "\" x2=\"" + std::to_string(kLeft) + "\" y1=\"" +
         std::to_string(kTop) + "\" y2=\"" + Px(kTop + plotH) + "\" class=\"axis\"/>\n";
  svg += "<line x1=\"" + std::to_string(kLeft) + "\" x2=\"" + Px(kLeft + plotW) + "\" y1=\"" + Px(kTop + plotH) +
         "\" y2=\"" + Px(kTop + plotH) + "\" class=\"axis\"/>\n";
  if (!any)
    svg += "<text x=\"" + Px(kLeft + plotW / 2) + "\" y=\"" + Px(kTop + plotH / 2) +
           "\" class=\"empty\">nothing in this run</text>\n";

  // The legend, right-aligned on the title's line.
  double x = width - kRight;
  for (size_t i = m_Series.size(); i-- > 0;) {
    const Series& s = m_Series[i];
    const double w = 7.0 * double(s.name.size()) + 22;
    x -= w;
    svg += "<rect x=\"" + Px(x) + "\" y=\"9\" width=\"11\" height=\"11\" fill=\"" + s.colour +
           "\" shape-rendering=\"crispEdges\"/>\n";
    svg += "<text x=\"" + Px(x + 15) + "\" y=\"19\" class=\"legend\">" + HtmlEscape(s.name) + "</text>\n";
  }
  svg += "</svg>\n";
  return svg;
}

}  // namespace dgfload
