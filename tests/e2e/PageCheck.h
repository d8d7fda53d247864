// SPDX-License-Identifier: MIT
// What the test of the load tool's HTML report checks a page with: the
// figures a page marks with their JSON keys, the JSON line flattened to the
// same keys, a headless Chromium that loads the page (its DOM as rendered,
// a screenshot) and the colours of that screenshot's pixels.
#ifndef DGRAMFLOW_TESTS_E2E_PAGECHECK_H_
#define DGRAMFLOW_TESTS_E2E_PAGECHECK_H_

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace pagecheck {

// Every element of html with data-key="K" and plain text V, as (K, V), in
// the page's order.
std::vector<std::pair<std::string, std::string>> KeyedFigures(const std::string& html);

// The scalars of a JSON object by dotted key ("rtt_ms.p50"), each as its
// text in the line. False when the line is not such an object.
bool FlattenJson(const std::string& json, std::map<std::string, std::string>* pOut);

// Runs the browser on the page file: headless, no GPU, no network of its own
// (no background networking, component updates or sync), a fresh profile in
// profileDir, no sandbox when run as root (which the sandbox refuses).
// DumpDom returns the document as rendered ("" on failure); Screenshot
// writes a PNG of width x height pixels.
std::string DumpDom(const std::string& chromium, const std::string& page, const std::string& profileDir);
bool Screenshot(const std::string& chromium, const std::string& page, const std::string& profileDir,
                const std::string& png, int width, int height);

// The pixels of a PNG file by colour (0xRRGGBB). False when it cannot be read.
bool CountColours(const std::string& png, std::map<uint32_t, uint64_t>* pCounts, uint64_t* pPixels);

}  // namespace pagecheck

#endif  // DGRAMFLOW_TESTS_E2E_PAGECHECK_H_
