// Runs the app-origin handler's fuzz entry over a seed corpus without
// libFuzzer: every regular file in the given directories is one input.
//
//   assets_fuzz_seeds <directory>...
//
// Exit code 77 means there was nothing to run.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

constexpr int kNothingToRun = 77;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

std::vector<std::string> load_seeds(std::span<char*> directories) {
  std::vector<std::string> seeds;
  for (const std::filesystem::path directory : directories) {
    if (!std::filesystem::is_directory(directory)) continue;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
      if (entry.is_regular_file()) seeds.push_back(read_file(entry.path()));
    }
  }
  return seeds;
}

}  // namespace

int main(int argc, char** argv) {
  const std::span<char*> args(argv, static_cast<std::size_t>(argc));
  if (args.size() < 2) {
    std::cerr << "usage: assets_fuzz_seeds <directory>...\n";
    return 2;
  }
  const auto seeds = load_seeds(args.subspan(1));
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
