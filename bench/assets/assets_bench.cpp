// Requests per second of the app-origin handler, in process: the address
// mapped to a bundle entry, the entry Brotli-decompressed, the answer built.
//
//   mirevane_assets_bench [SECONDS_PER_PATH]
//
// Prints one JSON object per line: {"path", "requests", "seconds", "per_second", "bytes"}.
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "assets/serve.hpp"

namespace {

constexpr std::string_view kOrigin = "mirevane://localhost";

void measure(std::string_view path, double seconds) {
  using Clock = std::chrono::steady_clock;
  const std::string url = std::string(kOrigin) + std::string(path);
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  long requests = 0;
  std::size_t bytes = 0;
  while (Clock::now() < end) {
    // A batch between clock reads keeps the clock out of the figure.
    for (int i = 0; i < 64; ++i) {
      bytes = mirevane::assets::serve(url, kOrigin).body.size();
      ++requests;
    }
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::cout << R"({"path":")" << path << R"(","requests":)" << requests << R"(,"seconds":)"
            << elapsed << R"(,"per_second":)" << static_cast<double>(requests) / elapsed
            << R"(,"bytes":)" << bytes << "}\n";
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  for (const std::string_view path : {"/index.html", "/", "/js/api.js", "/css/login.css"}) {
    measure(path, seconds > 0 ? seconds : 2.0);
  }
  return 0;
}
