// The user's answers to pages' permission requests, per origin and kind,
// kept in one JSON file across runs. Portable: both backends keep their
// answers here, in the same format.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirevane::shell {

class PermissionStore {
 public:
  // Reads the file now. A missing, unreadable or malformed file counts as
  // holding no answers; it is replaced when the next answer is stored.
  explicit PermissionStore(std::filesystem::path file);

  // True for allowed, false for denied, nothing when the user was never asked.
  std::optional<bool> decision(std::string_view origin, std::string_view kind) const;
  // Remembers an answer and writes the file at once (atomically, readable by
  // the user only). Returns false when the file could not be written; the
  // answer still holds for this run.
  bool remember(const std::string& origin, const std::string& kind, bool allowed);
  // The origins with that answer for the kind.
  std::vector<std::string> origins(std::string_view kind, bool allowed) const;

  const std::filesystem::path& file() const { return file_; }

 private:
  void load();
  bool save() const;

  std::filesystem::path file_;
  std::map<std::string, std::map<std::string, bool, std::less<>>, std::less<>> decisions_;
};

}  // namespace mirevane::shell
