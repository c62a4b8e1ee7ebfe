#include "shell/permission_store.hpp"

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <system_error>

namespace mirevane::shell {
namespace {

constexpr int kFormat = 1;
constexpr const char* kAllow = "allow";
constexpr const char* kDeny = "deny";
// Far more than any number of answers a user gives; a larger file is not ours.
constexpr std::uintmax_t kMaxFileBytes = 4 * 1024 * 1024;

std::optional<std::string> read_file(const std::filesystem::path& file) {
  std::error_code failure;
  if (!std::filesystem::is_regular_file(file, failure)) return std::nullopt;
  const auto size = std::filesystem::file_size(file, failure);
  if (failure || size > kMaxFileBytes) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

// The folder is the user's own: one that this creates is closed to others.
bool make_folder(const std::filesystem::path& folder) {
  if (folder.empty()) return true;
  std::error_code failure;
  if (std::filesystem::is_directory(folder, failure)) return true;
  if (!std::filesystem::create_directories(folder, failure) || failure) return false;
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace, failure);
  return true;
}

// Written beside the file and renamed over it, so that a crash or a full disk
// leaves the old file or the new one, never half of one; closed to other
// users before it holds anything.
bool write_atomically(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::path temporary = file;
  temporary += ".tmp";
  std::error_code failure;
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    std::filesystem::permissions(
        temporary, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
        std::filesystem::perm_options::replace, failure);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.flush();
    if (!out) {
      out.close();
      std::filesystem::remove(temporary, failure);
      return false;
    }
  }
  std::filesystem::rename(temporary, file, failure);
  if (failure) {
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    return false;
  }
  return true;
}

}  // namespace

PermissionStore::PermissionStore(std::filesystem::path file) : file_(std::move(file)) { load(); }

// Entries that are not what this program writes are skipped one by one, so
// one bad entry does not cost the others.
void PermissionStore::load() {
  const auto text = read_file(file_);
  if (!text) return;
  const auto parsed = nlohmann::json::parse(*text, nullptr, false);
  if (!parsed.is_object() || !parsed.contains("origins") || !parsed["origins"].is_object()) return;
  for (const auto& [origin, kinds] : parsed["origins"].items()) {
    if (!kinds.is_object()) continue;
    for (const auto& [kind, answer] : kinds.items()) {
      if (answer == kAllow) decisions_[origin][kind] = true;
      if (answer == kDeny) decisions_[origin][kind] = false;
    }
  }
}

bool PermissionStore::save() const {
  try {
    nlohmann::json origins = nlohmann::json::object();
    for (const auto& [origin, kinds] : decisions_) {
      for (const auto& [kind, allowed] : kinds) origins[origin][kind] = allowed ? kAllow : kDeny;
    }
    const std::string text = nlohmann::json{{"format", kFormat}, {"origins", origins}}.dump(
                                 2, ' ', false, nlohmann::json::error_handler_t::replace) +
                             "\n";
    return make_folder(file_.parent_path()) && write_atomically(file_, text);
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<bool> PermissionStore::decision(std::string_view origin,
                                              std::string_view kind) const {
  const auto by_origin = decisions_.find(origin);
  if (by_origin == decisions_.end()) return std::nullopt;
  const auto by_kind = by_origin->second.find(kind);
  if (by_kind == by_origin->second.end()) return std::nullopt;
  return by_kind->second;
}

bool PermissionStore::remember(const std::string& origin, const std::string& kind, bool allowed) {
  decisions_[origin][kind] = allowed;
  return save();
}

std::vector<std::string> PermissionStore::origins(std::string_view kind, bool allowed) const {
  std::vector<std::string> found;
  for (const auto& [origin, kinds] : decisions_) {
    const auto answer = kinds.find(kind);
    if (answer != kinds.end() && answer->second == allowed) found.push_back(origin);
  }
  return found;
}

}  // namespace mirevane::shell
