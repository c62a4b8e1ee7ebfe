/*
 * Cleans a file name a server suggested and finds a free path for it in the Downloads folder.
 * safe_file_name keeps only the last path segment, replaces refused characters with underscores,
 * trims dots and spaces, caps the length and guards device names. free_path then tries the cleaned
 * name as it is and then numbered variants from numbered_name, asking the caller's `taken`
 * predicate about each. downloads_folder gives the folder that free_path searches.
 */
#include "shell/win32/download_names.hpp"

#include <shlobj.h>
#include <windows.h>

#include <algorithm>
#include <array>
#include <cwctype>

#include "shell/win32/text.hpp"

namespace mirevane::shell::win32 {
namespace {

constexpr std::wstring_view kFallbackName = L"download";
constexpr std::size_t kMaxNameLength = 200;
constexpr int kMaxNumberedNames = 10000;

// Control characters below 0x20, DEL and the nine reserved punctuation marks are all refused.
bool refused_in_names(wchar_t c) {
  return c < 0x20 || c == 0x7f ||
         std::wstring_view(L"<>:\"/\\|?*").find(c) != std::wstring_view::npos;
}

// Names the system takes for devices, with any extension: "nul.txt" opens
// the null device, not a file.
bool is_device_name(std::wstring_view name) {
  static constexpr std::array<std::wstring_view, 22> kDevices = {
      L"CON",  L"PRN",  L"AUX",  L"NUL",  L"COM1", L"COM2", L"COM3", L"COM4",
      L"COM5", L"COM6", L"COM7", L"COM8", L"COM9", L"LPT1", L"LPT2", L"LPT3",
      L"LPT4", L"LPT5", L"LPT6", L"LPT7", L"LPT8", L"LPT9"};
  // The stem ends at the first dot and loses trailing spaces before it is upper-cased, so "nul
  // .txt" gives "NUL" and matches.
  std::wstring stem(name.substr(0, name.find(L'.')));
  while (!stem.empty() && stem.back() == L' ') stem.pop_back();
  std::ranges::transform(stem, stem.begin(), [](wchar_t c) { return std::towupper(c); });
  return std::ranges::find(kDevices, stem) != kDevices.end();
}

}  // namespace

std::wstring safe_file_name(std::wstring_view suggested) {
  // Only what follows the last separator is a name; the rest would be folders.
  const auto last_separator = suggested.find_last_of(L"/\\");
  if (last_separator != std::wstring_view::npos) suggested.remove_prefix(last_separator + 1);
  std::wstring name;
  for (const wchar_t c : suggested) name += refused_in_names(c) ? L'_' : c;
  // When the name is all dots and spaces, find_first_not_of gives npos; the min clamps it to the
  // size, so the whole name is erased and "..." falls back to "download".
  name.erase(0, std::min(name.find_first_not_of(L". "), name.size()));
  while (!name.empty() && (name.back() == L' ' || name.back() == L'.')) name.pop_back();
  if (name.size() > kMaxNameLength) {
    name.resize(kMaxNameLength);
    // Never end on half of a surrogate pair.
    if (IS_HIGH_SURROGATE(name.back())) name.pop_back();
  }
  if (name.empty()) return std::wstring(kFallbackName);
  // "con.txt" becomes "_con.txt", whose stem no longer matches a device.
  if (is_device_name(name)) name.insert(0, L"_");
  return name;
}

std::wstring numbered_name(const std::wstring& name, int number) {
  if (number == 0) return name;
  const auto dot = name.rfind(L'.');
  // A dot at position 0 is not taken as an extension, so ".profile" numbered 1 gives ".profile
  // (1)". Only the last dot counts: "a.tar.gz" numbered 2 gives "a.tar (2).gz".
  const bool has_extension = dot != std::wstring::npos && dot != 0;
  const std::wstring stem = has_extension ? name.substr(0, dot) : name;
  const std::wstring extension = has_extension ? name.substr(dot) : std::wstring();
  return stem + L" (" + std::to_wstring(number) + L")" + extension;
}

std::optional<std::filesystem::path> free_path(
    const std::filesystem::path& folder, const std::wstring& name,
    const std::function<bool(const std::filesystem::path&)>& taken) {
  // Number 0 tries the plain name; after kMaxNumberedNames tries in all, the result is nullopt.
  for (int number = 0; number < kMaxNumberedNames; ++number) {
    auto path = folder / numbered_name(name, number);
    if (!taken(path)) return path;
  }
  return std::nullopt;
}

Result<std::filesystem::path> downloads_folder() {
  PWSTR found = nullptr;
  const HRESULT result = SHGetKnownFolderPath(FOLDERID_Downloads, KF_FLAG_CREATE, nullptr, &found);
  // The path is copied before its task memory is freed, and a null result becomes empty so that it
  // is reported as an error.
  const std::wstring folder = found != nullptr ? found : L"";
  CoTaskMemFree(found);
  if (FAILED(result) || folder.empty()) {
    return error("the Downloads folder is unknown: " + hex_code(result));
  }
  return std::filesystem::path(folder);
}

}  // namespace mirevane::shell::win32
