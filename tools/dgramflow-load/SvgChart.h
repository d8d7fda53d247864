// SPDX-License-Identifier: MIT
// CSvgChart: one chart of the load tool's HTML report, drawn as inline SVG
// (no script, nothing fetched): a plot area with axes, ticks and grid lines,
// line series (with gaps where a bin has no value) and bar series, and a
// legend. The x axis is linear (seconds into the run) or logarithmic (the
// histograms' milliseconds); so is the y axis (counts and rates linear,
// round trips logarithmic, as they span from tenths of a millisecond to
// seconds).
//
// Bars and the legend's swatches are drawn with crisp edges, so each keeps
// its exact colour on screen.
//
// Thread-safety: none; one report is drawn on one thread.
#ifndef DGRAMFLOW_TOOLS_DGRAMFLOW_LOAD_SVGCHART_H_
#define DGRAMFLOW_TOOLS_DGRAMFLOW_LOAD_SVGCHART_H_

#include <string>
#include <vector>

namespace dgfload {

class CSvgChart {
 public:
  enum Scale { kLinear, kLog };

  // A chart of the given title; x values in xUnit, y values in yUnit (as
  // the axes' labels print them).
  CSvgChart(const std::string& title, const std::string& xUnit, const std::string& yUnit);

  void SetScales(Scale x, Scale y) {
    m_eX = x;
    m_eY = y;
  }
  // The x axis from lo to hi whatever the data (the whole run, say).
  void SetXRange(double lo, double hi) {
    m_bFixedX = true;
    m_dXLo = lo;
    m_dXHi = hi;
  }

  // A line through (x[i], y[i]) where has[i]; a bin without a value breaks
  // the line, and a value between two such bins is a dot.
  void AddLine(const std::string& name, const std::string& colour, const std::vector<double>& x,
               const std::vector<double>& y, const std::vector<bool>& has);
  // Bars from x0[i] to x1[i], y[i] high, stacked on the bars added before.
  void AddBars(const std::string& name, const std::string& colour, const std::vector<double>& x0,
               const std::vector<double>& x1, const std::vector<double>& y);

  // The <svg> element, width by height pixels.
  std::string Svg(int width, int height) const;

 private:
  struct Series {
    std::string name;
    std::string colour;
    bool bars;
    std::vector<double> x0, x1, y;  // lines: x0 is x, x1 unused
    std::vector<bool> has;
  };
  struct Range {
    double lo, hi;
  };
  Range XRange() const;
  Range YRange() const;

  std::string m_strTitle, m_strXUnit, m_strYUnit;
  Scale m_eX = kLinear, m_eY = kLinear;
  bool m_bFixedX = false;
  double m_dXLo = 0, m_dXHi = 1;
  std::vector<Series> m_Series;
  std::vector<double> m_Stack;  // bar tops so far, by bin of the last bar series
};

// Text made safe inside HTML and SVG: & < > " ' as character references.
std::string HtmlEscape(const std::string& text);

}  // namespace dgfload

#endif  // DGRAMFLOW_TOOLS_DGRAMFLOW_LOAD_SVGCHART_H_
