// Parses a corpus of URLs many times and prints nanoseconds per URL and URLs
// per second. The corpus is a JSON array of [input, base-or-null] pairs (see
// gen-corpus.mjs); a base is parsed along with its input, as `new URL(input,
// base)` does.
//
//   url_bench <corpus.json> [label]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "url/url.hpp"

namespace {

struct Case {
  std::string input;
  std::optional<std::string> base;
};

std::vector<Case> load(const char* path) {
  std::ifstream file(path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<Case> cases;
  for (const auto& item : nlohmann::json::parse(text)) {
    Case one{item.at(0).get<std::string>(), std::nullopt};
    if (!item.at(1).is_null()) one.base = item.at(1).get<std::string>();
    cases.push_back(std::move(one));
  }
  return cases;
}

// Parses every case once; returns a checksum so the work is not optimised away.
std::size_t parse_all(const std::vector<Case>& cases) {
  std::size_t checksum = 0;
  for (const Case& one : cases) {
    if (one.base) {
      const auto base = mirevane::url::parse(*one.base);
      if (!base) continue;
      const auto url = mirevane::url::parse(one.input, &*base);
      checksum += url ? url->href().size() : 1;
    } else {
      const auto url = mirevane::url::parse(one.input);
      checksum += url ? url->href().size() : 1;
    }
  }
  return checksum;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: url_bench <corpus.json> [label]\n";
    return 2;
  }
  const std::vector<Case> cases = load(argv[1]);
  const std::string label = argc > 2 ? argv[2] : argv[1];
  if (cases.empty()) return 2;
  using Clock = std::chrono::steady_clock;
  std::size_t checksum = parse_all(cases);  // warm-up
  double best_ns = 1e300;
  for (int round = 0; round < 7; ++round) {
    std::size_t urls = 0;
    const auto start = Clock::now();
    while (Clock::now() - start < std::chrono::milliseconds(300)) {
      checksum += parse_all(cases);
      urls += cases.size();
    }
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    best_ns = std::min(best_ns, ns / static_cast<double>(urls));
  }
  std::printf("%-10s %-28s %8zu URLs %9.1f ns/URL %12.0f URLs/s  (checksum %zu)\n", "mirevane",
              label.c_str(), cases.size(), best_ns, 1e9 / best_ns, checksum);
  return 0;
}
