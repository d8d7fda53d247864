// SPDX-License-Identifier: MIT
#include "PageCheck.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#if defined(DGF_HAVE_PNG)
#include <png.h>
#endif

namespace pagecheck {

std::vector<std::pair<std::string, std::string>> KeyedFigures(const std::string& html) {
  std::vector<std::pair<std::string, std::string>> figures;
  const std::string mark = "data-key=\"";
  for (size_t at = html.find(mark); at != std::string::npos; at = html.find(mark, at + 1)) {
    const size_t keyEnd = html.find('"', at + mark.size());
    const size_t open = html.find('>', keyEnd);
    const size_t close = html.find('<', open);
    if (keyEnd == std::string::npos || open == std::string::npos || close == std::string::npos) break;
    figures.emplace_back(html.substr(at + mark.size(), keyEnd - at - mark.size()),
                         html.substr(open + 1, close - open - 1));
  }
  return figures;
}

namespace {

// A recursive reader of the JSON the load tool writes: objects, strings
// without escapes, numbers, true, false, null.
class CJsonReader {
 public:
  CJsonReader(const std::string& text, std::map<std::string, std::string>* pOut) : m_s(text), m_pOut(pOut) {}
  bool Object(const std::string& prefix) {
    if (!Eat('{')) return false;
    if (Eat('}')) return true;
    do {
      std::string key;
      if (!String(&key) || !Eat(':')) return false;
      if (Peek() == '{') {
        if (!Object(prefix + key + ".")) return false;
        continue;
      }
      const size_t from = m_at;
      if (Peek() == '"') {
        std::string ignored;
        if (!String(&ignored)) return false;
      } else {
        while (m_at < m_s.size() && m_s[m_at] != ',' && m_s[m_at] != '}') ++m_at;
      }
      (*m_pOut)[prefix + key] = m_s.substr(from, m_at - from);
    } while (Eat(','));
    return Eat('}');
  }
  bool AtEnd() const { return m_at == m_s.size(); }

 private:
  char Peek() const { return m_at < m_s.size() ? m_s[m_at] : '\0'; }
  bool Eat(char c) {
    if (Peek() != c) return false;
    ++m_at;
    return true;
  }
  bool String(std::string* pOut) {
    if (!Eat('"')) return false;
    const size_t end = m_s.find('"', m_at);
    if (end == std::string::npos) return false;
    *pOut = m_s.substr(m_at, end - m_at);
    m_at = end + 1;
    return true;
  }
  const std::string& m_s;
  std::map<std::string, std::string>* m_pOut;
  size_t m_at = 0;
};

std::string BrowserCommand(const std::string& chromium, const std::string& profileDir) {
  std::string cmd = "'" + chromium + "' --headless --disable-gpu --no-first-run --disable-background-networking " +
                    "--disable-component-update --disable-sync --user-data-dir='" + profileDir + "'";
  if (geteuid() == 0) cmd += " --no-sandbox";
  return cmd;
}

}  // namespace

bool FlattenJson(const std::string& json, std::map<std::string, std::string>* pOut) {
  CJsonReader reader(json, pOut);
  return reader.Object("") && reader.AtEnd();
}

std::string DumpDom(const std::string& chromium, const std::string& page, const std::string& profileDir) {
  const std::string out = profileDir + ".dom.html";
  const std::string cmd = BrowserCommand(chromium, profileDir) + " --dump-dom 'file://" + page + "' >'" + out +
                          "' 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) return "";
  std::ifstream in(out);
  std::stringstream dom;
  dom << in.rdbuf();
  return dom.str();
}

bool Screenshot(const std::string& chromium, const std::string& page, const std::string& profileDir,
                const std::string& png, int width, int height) {
  const std::string cmd = BrowserCommand(chromium, profileDir) + " --hide-scrollbars --window-size=" +
                          std::to_string(width) + "," + std::to_string(height) + " --screenshot='" + png +
                          "' 'file://" + page + "' >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

bool CountColours(const std::string& png, std::map<uint32_t, uint64_t>* pCounts, uint64_t* pPixels) {
#if defined(DGF_HAVE_PNG)
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, png.c_str())) return false;
  image.format = PNG_FORMAT_RGB;
  std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return false;
  for (size_t i = 0; i + 2 < pixels.size(); i += 3)
    ++(*pCounts)[uint32_t(pixels[i]) << 16 | uint32_t(pixels[i + 1]) << 8 | pixels[i + 2]];
  *pPixels = uint64_t(image.width) * image.height;
  return true;
#else
  (void)png;
  (void)pCounts;
  (void)pPixels;
  return false;
#endif
}

}  // namespace pagecheck
