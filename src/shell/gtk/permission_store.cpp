/*
 * Keeps the user's allow-or-deny answers per origin and per permission kind in memory, backed by a
 * JSON file that holds a format number and an "origins" object mapping each origin to kind names
 * with "allow" or "deny". The constructor loads the file once. Each remember rewrites the whole
 * file from the in-memory map, so after a successful save the file matches memory.
 */
#include "shell/gtk/permission_store.hpp"

#include <glib.h>
#include <glib/gstdio.h>

#include <nlohmann/json.hpp>

namespace mirevane::shell::gtk {
namespace {

constexpr int kFormat = 1;
constexpr const char* kAllow = "allow";
constexpr const char* kDeny = "deny";

}  // namespace

PermissionStore::PermissionStore(std::filesystem::path file) : file_(std::move(file)) { load(); }

// Entries that are not what this program writes are skipped one by one, so
// one bad entry does not cost the others.
void PermissionStore::load() {
  gchar* contents = nullptr;
  gsize length = 0;
  // A missing or unreadable file leaves no decisions, the same as a first run.
  if (g_file_get_contents(file_.c_str(), &contents, &length, nullptr) == FALSE) return;
  const std::string text(contents, length);
  g_free(contents);
  // Parsing without exceptions yields a discarded value on bad JSON, which fails the object check
  // below, so nothing is loaded.
  const auto parsed = nlohmann::json::parse(text, nullptr, false);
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
  nlohmann::json origins = nlohmann::json::object();
  for (const auto& [origin, kinds] : decisions_) {
    for (const auto& [kind, allowed] : kinds) origins[origin][kind] = allowed ? kAllow : kDeny;
  }
  const std::string text = nlohmann::json{{"format", kFormat}, {"origins", origins}}.dump(2) + "\n";
  const auto folder = file_.parent_path();
  // The folder is made owner-only before writing. The consistent mode writes a temporary file and
  // renames it over the old one, so an interrupted save leaves either the old content or the new.
  if (!folder.empty() && g_mkdir_with_parents(folder.c_str(), 0700) != 0) return false;
  return g_file_set_contents_full(file_.c_str(), text.data(), static_cast<gssize>(text.size()),
                                  G_FILE_SET_CONTENTS_CONSISTENT, 0600, nullptr) == TRUE;
}

std::optional<bool> PermissionStore::decision(std::string_view origin,
                                              std::string_view kind) const {
  const auto by_origin = decisions_.find(origin);
  if (by_origin == decisions_.end()) return std::nullopt;
  const auto by_kind = by_origin->second.find(kind);
  if (by_kind == by_origin->second.end()) return std::nullopt;
  return by_kind->second;
}

// Memory keeps the answer even when the save fails; the result only tells whether it reached disk.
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

}  // namespace mirevane::shell::gtk
