// libFuzzer entry for the app-origin handler. The input is a request address
// as the web engine hands it over (raw, and under the app origin). Beyond "no
// crash, no sanitizer report" it checks what every answer must be: a 200 with
// a body (index.html is the last fallback), one of the three content types,
// the window origin echoed in Access-Control-Allow-Origin, and a file name
// that is well-formed UTF-8 whatever bytes were percent-encoded.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "assets/serve.hpp"

namespace {

constexpr std::string_view kWindowOrigin = "mirevane://localhost";

[[noreturn]] void violation(std::string_view what, std::string_view url) {
  std::cerr << "property violated: " << what << "\n  url: " << url << '\n';
  std::abort();
}

bool is_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<std::uint8_t>(text[i]);
    std::size_t length = 1;
    std::uint8_t lower = 0x80;
    std::uint8_t upper = 0xBF;
    if (lead < 0x80) {
      length = 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) lower = 0xA0;
      if (lead == 0xED) upper = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) lower = 0x90;
      if (lead == 0xF4) upper = 0x8F;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<std::uint8_t>(text[i + k]);
      if (next < lower || next > upper) return false;
      lower = 0x80;
      upper = 0xBF;
    }
    i += length;
  }
  return true;
}

std::string_view header(const mirevane::config::AssetResponse& response, std::string_view name) {
  for (const auto& [key, value] : response.headers) {
    if (key == name) return value;
  }
  return {};
}

void check_answer(const std::string& url) {
  if (!is_utf8(mirevane::assets::file_name_for(url))) violation("file name is not UTF-8", url);
  const auto response = mirevane::assets::serve(url, kWindowOrigin);
  if (response.status != 200) violation("status is not 200", url);
  if (response.body.empty()) violation("empty body", url);
  const auto type = header(response, "Content-Type");
  if (type != "text/html" && type != "text/css" && type != "text/javascript") {
    violation("unexpected content type", url);
  }
  if (header(response, "Access-Control-Allow-Origin") != kWindowOrigin) {
    violation("Access-Control-Allow-Origin is not the window origin", url);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An exactly sized copy, so that reading past the input is caught.
  const std::string input(reinterpret_cast<const char*>(data), size);
  check_answer(input);
  check_answer(std::string(kWindowOrigin) + "/" + input);
  return 0;
}
