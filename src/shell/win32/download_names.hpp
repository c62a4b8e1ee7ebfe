// Where a download the page policy lets through is saved: a file name the
// server suggested, made safe for Windows, in the user's Downloads folder,
// under a name no file has yet.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shell/result.hpp"

namespace mirevane::shell::win32 {

// The name a server suggested as one plain file name: no folders, no
// characters Windows refuses in names, no device name (CON, NUL, COM1, ...),
// no leading dots, no trailing dots or spaces, at most 200 characters;
// "download" when nothing is left.
std::wstring safe_file_name(std::wstring_view suggested);

// "report.csv", then "report (1).csv", "report (2).csv", ...
std::wstring numbered_name(const std::wstring& name, int number);

// The first path in `folder` for `name` (numbered after the first) that
// `taken` says is free, trying a bounded number of names.
std::optional<std::filesystem::path> free_path(
    const std::filesystem::path& folder, const std::wstring& name,
    const std::function<bool(const std::filesystem::path&)>& taken);

// The user's Downloads folder (FOLDERID_Downloads), made when missing.
Result<std::filesystem::path> downloads_folder();

}  // namespace mirevane::shell::win32
