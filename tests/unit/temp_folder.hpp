// A folder of its own for one test, under the system's temporary folder,
// removed with its contents when the object goes. Portable: the Windows
// build's C library has no mkdtemp.
#pragma once

#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace mirevane::testing {

class TempFolder {
 public:
  // `prefix` starts the folder's name; a random part makes it new. A name
  // already taken is never reused, since create_directory says whether it
  // made the folder.
  explicit TempFolder(std::string_view prefix) {
    std::random_device seed;
    std::mt19937_64 random(seed());
    const auto base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
      const auto candidate = base / (std::string(prefix) + std::to_string(random()));
      std::error_code failure;
      if (std::filesystem::create_directory(candidate, failure)) {
        path_ = candidate;
        return;
      }
    }
    throw std::runtime_error("no temporary folder could be made under " + base.string());
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace mirevane::testing
