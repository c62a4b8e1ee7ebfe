#include "shell/download_files.hpp"

#include <string>

#include "shell/bridge.hpp"

namespace mirevane::shell {
namespace {

constexpr std::string_view kFallbackName = "download";
// A longer "extension" is part of the name ("notes.from the meeting with...").
constexpr std::size_t kMaxExtensionBytes = 16;

// At most `bytes` bytes of valid UTF-8, cut between characters.
std::string_view cut_utf8(std::string_view text, std::size_t bytes) {
  if (text.size() <= bytes) return text;
  while (bytes > 0 && (static_cast<unsigned char>(text[bytes]) & 0xC0) == 0x80) --bytes;
  return text.substr(0, bytes);
}

struct SplitName {
  std::string_view stem;
  std::string_view extension;  // with its dot; empty when there is none
};

SplitName split_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name.size() - dot > kMaxExtensionBytes) {
    return {name, {}};
  }
  return {name.substr(0, dot), name.substr(dot)};
}

// The stem cut so that stem + tag + extension fits in a file name.
std::string fitted(std::string_view name, std::string_view tag) {
  const auto [stem, extension] = split_extension(name);
  const std::size_t room = kMaxFileNameBytes - tag.size() - extension.size();
  std::string fitted(cut_utf8(stem, room));
  fitted += tag;
  fitted += extension;
  return fitted;
}

bool is_control(unsigned char byte) { return byte < 0x20 || byte == 0x7f; }

}  // namespace

// A blob: address names the origin whose document made the blob, and only
// that origin's documents can reach it. The engine's requests for blob:
// downloads carry no headers at all; if one ever names a referrer of another
// origin, the two disagree and neither is believed.
DownloadSource download_source(std::string_view url, std::string_view referrer,
                               std::string_view app_origin) {
  if (url.starts_with("blob:")) {
    std::string origin = document_origin(url, app_origin);
    if (!referrer.empty() && document_origin(referrer, app_origin) != origin) origin = "null";
    return {.address = std::string(url), .origin = std::move(origin)};
  }
  if (!referrer.empty()) {
    return {.address = std::string(referrer), .origin = document_origin(referrer, app_origin)};
  }
  return {.address = std::string(url), .origin = "null"};
}

// The suggested name comes from the server: it may hold separators, control
// characters or a leading dot (a hidden file, or "..").
std::string safe_file_name(std::string_view suggested) {
  std::string name;
  for (const char c : suggested) {
    if (is_control(static_cast<unsigned char>(c))) continue;
    name += (c == '/' || c == '\\') ? '_' : c;
  }
  const auto first = name.find_first_not_of(". ");
  name.erase(0, first == std::string::npos ? name.size() : first);
  while (!name.empty() && (name.back() == ' ' || name.back() == '.')) name.pop_back();
  if (name.empty()) return std::string(kFallbackName);
  return name.size() > kMaxFileNameBytes ? fitted(name, {}) : name;
}

std::string numbered_name(std::string_view name, int number) {
  if (number == 0) return std::string(name);
  return fitted(name, " (" + std::to_string(number) + ")");
}

std::optional<std::string> claim_free_name(std::string_view name, int attempts,
                                           const std::function<Claim(const std::string&)>& claim) {
  for (int number = 0; number < attempts; ++number) {
    std::string candidate = numbered_name(name, number);
    switch (claim(candidate)) {
      case Claim::Claimed:
        return candidate;
      case Claim::Taken:
        break;
      case Claim::Failed:
        return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace mirevane::shell
