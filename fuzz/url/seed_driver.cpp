// Runs the fuzz entry over a seed corpus without libFuzzer, and writes the
// seed corpus for a fuzzing session.
//
//   url_fuzz_seeds run <file.json | directory>...
//   url_fuzz_seeds write <out-directory> <file.json>...
//
// A JSON file contributes every "input", "base", "href" and "output" string
// in it (the web-platform-tests URL data); a directory contributes each file
// as one input. A path that does not exist, or no seeds at all, is an error:
// a regression run over nothing would pass unseen.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "wpt_data.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

constexpr int kNothingToRun = 1;

void collect_strings(const nlohmann::json& node, std::vector<std::string>& out) {
  if (node.is_array()) {
    for (const auto& item : node) collect_strings(item, out);
    return;
  }
  if (!node.is_object()) return;
  for (const char* key : {"input", "base", "href", "output"}) {
    if (node.contains(key) && node.at(key).is_string()) out.push_back(node.at(key));
  }
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

std::vector<std::string> load_seeds(std::span<char*> paths) {
  std::vector<std::string> seeds;
  for (const std::filesystem::path path : paths) {
    if (std::filesystem::is_directory(path)) {
      for (const auto& entry : std::filesystem::directory_iterator(path)) {
        if (entry.is_regular_file()) seeds.push_back(read_file(entry.path()));
      }
    } else if (std::filesystem::exists(path)) {
      const auto json =
          nlohmann::json::parse(mirevane::url::testing::replace_lone_surrogates(read_file(path)));
      collect_strings(json, seeds);
    } else {
      throw std::runtime_error("no such seed file or folder: " + path.string());
    }
  }
  return seeds;
}

int run(std::span<char*> paths) {
  const auto seeds = load_seeds(paths);
  if (seeds.empty()) {
    std::cout << "no seeds found; nothing to run\n";
    return kNothingToRun;
  }
  for (const auto& seed : seeds) {
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(seed.data()), seed.size());
  }
  std::cout << "ran " << seeds.size() << " seeds\n";
  return 0;
}

int write(const std::filesystem::path& dir, std::span<char*> paths) {
  const auto seeds = load_seeds(paths);
  if (seeds.empty()) return kNothingToRun;
  std::filesystem::create_directories(dir);
  for (std::size_t i = 0; i < seeds.size(); ++i) {
    std::ofstream(dir / ("seed-" + std::to_string(i)), std::ios::binary) << seeds[i];
  }
  std::cout << "wrote " << seeds.size() << " seeds to " << dir << '\n';
  return 0;
}

}  // namespace

int main(int argc, char** argv) try {
  const std::span<char*> args(argv, static_cast<std::size_t>(argc));
  if (args.size() >= 2 && std::string_view(args[1]) == "run") return run(args.subspan(2));
  if (args.size() >= 3 && std::string_view(args[1]) == "write") {
    return write(args[2], args.subspan(3));
  }
  std::cerr << "usage: url_fuzz_seeds run <file.json|dir>... | write <dir> <file.json>...\n";
  return 2;
} catch (const std::exception& e) {
  std::cerr << "url_fuzz_seeds: " << e.what() << '\n';
  return 1;
}
