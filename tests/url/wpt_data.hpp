// Loads the web-platform-tests URL data files for the URL tests.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>

namespace mirevane::url::testing {

inline std::filesystem::path wpt_dir() {
  if (const char* dir = std::getenv("MIREVANE_WPT_DIR"); dir != nullptr && *dir != '\0') {
    return dir;
  }
  return MIREVANE_WPT_DEFAULT_DIR;
}

// JSON text may hold lone UTF-16 surrogate escapes ("\ud900"), which a
// browser turns into U+FFFD when it converts the string for the URL parser.
// The JSON reader rejects them, so they are rewritten the same way first.
inline std::string replace_lone_surrogates(const std::string& text) {
  const auto surrogate_at = [&](std::size_t i, char lo, char hi) {
    if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return false;
    const char d = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i + 2])));
    const char x = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i + 3])));
    return d == 'd' && x >= lo && x <= hi;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\\') {
      out.append("\\\\");
      ++i;
      continue;
    }
    if (surrogate_at(i, '8', 'b') && surrogate_at(i + 6, 'c', 'f')) {
      out.append(text, i, 12);
      i += 11;
    } else if (surrogate_at(i, '8', 'f')) {
      out.append("\\ufffd");
      i += 5;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// The parsed file, or std::nullopt when it cannot be read.
inline std::optional<nlohmann::json> load_wpt(const std::string& name) {
  std::ifstream file(wpt_dir() / name, std::ios::binary);
  if (!file) return std::nullopt;
  std::ostringstream text;
  text << file.rdbuf();
  return nlohmann::json::parse(replace_lone_surrogates(text.str()));
}

}  // namespace mirevane::url::testing
