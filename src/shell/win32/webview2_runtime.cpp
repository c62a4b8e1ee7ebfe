/*
 * Loads WebView2Loader.dll from the executable's folder, checks that an installed runtime answers
 * with a version, and starts environment creation through the loader's exports. It also builds the
 * messages shown to the user and the per-identifier data folder under local application data. The
 * loader keeps its module in a shared pointer, so the function pointers taken from it stay valid
 * while any copy of the loader exists.
 */
#include "shell/win32/webview2_runtime.hpp"

#include <shlobj.h>

#include <filesystem>

#include "shell/win32/com.hpp"
#include "shell/win32/text.hpp"

namespace mirevane::shell::win32 {
namespace {

// GetProcAddress gives null for a missing export, which load_from checks. The cast goes through
// void* to reach the typed function pointer.
template <class F>
F function_from(HMODULE module, const char* name) {
  return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

std::filesystem::path program_folder() {
  std::wstring path(MAX_PATH, L'\0');
  // GetModuleFileNameW returns the buffer size when it truncates, so the buffer doubles until the
  // path fits. A 300-character path fills 260, then fits in 520 and is cut back to 300.
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length < path.size()) {
      path.resize(length);
      break;
    }
    path.resize(path.size() * 2);
  }
  return std::filesystem::path(path).parent_path();
}

}  // namespace

Result<WebView2Loader> WebView2Loader::load() {
  return load_from((program_folder() / L"WebView2Loader.dll").wstring());
}

Result<WebView2Loader> WebView2Loader::load_from(const std::wstring& path) {
  // With a full path, LOAD_WITH_ALTERED_SEARCH_PATH makes the DLL's own folder the start of the
  // search for its dependencies.
  HMODULE raw = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (raw == nullptr) {
    return error("cannot load " + narrow(path) + ": error " + std::to_string(GetLastError()));
  }
  Module module(raw, ModuleDeleter{});
  const auto create =
      function_from<CreateEnvironment>(raw, "CreateCoreWebView2EnvironmentWithOptions");
  const auto version =
      function_from<GetVersion>(raw, "GetAvailableCoreWebView2BrowserVersionString");
  if (create == nullptr || version == nullptr) {
    return error(narrow(path) + " lacks the WebView2 loader functions");
  }
  return WebView2Loader(std::move(module), create, version);
}

Result<std::wstring> WebView2Loader::runtime_version() const {
  LPWSTR version = nullptr;
  // A null browser folder asks for the installed runtime. The returned string is freed even on
  // failure, and a success with an empty version still counts as no runtime.
  const HRESULT result = version_(nullptr, &version);
  std::wstring text = version != nullptr ? version : L"";
  CoTaskMemFree(version);
  if (FAILED(result)) return error("no WebView2 runtime: " + hex_code(result));
  if (text.empty()) return error("no WebView2 runtime is installed");
  return text;
}

HRESULT WebView2Loader::create_environment(
    const std::wstring& user_data_folder,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) const {
  return create_(nullptr, user_data_folder.c_str(), nullptr, done);
}

std::wstring missing_runtime_message() {
  return L"Mirevane 需要 Microsoft Edge WebView2 运行时才能运行，但此计算机上没有安装。\n\n"
         L"请从以下网址下载并安装 WebView2 运行时（Evergreen 版本），然后重新启动 Mirevane：\n" +
         std::wstring(kWebView2DownloadPage);
}

std::wstring runtime_failure_message(const std::string& code) {
  return L"Mirevane 无法启动 Microsoft Edge WebView2（错误 " + widen(code) +
         L"）。\n\n请重新安装 WebView2 运行时：\n" + std::wstring(kWebView2DownloadPage);
}

std::wstring broken_installation_message(const std::string& reason) {
  return L"Mirevane 的安装不完整，无法启动（" + widen(reason) + L"）。\n\n请重新安装 Mirevane。";
}

Result<std::wstring> user_data_folder(const std::string& identifier) {
  PWSTR base = nullptr;
  // KF_FLAG_CREATE creates the folder when it does not exist yet; the returned path is freed
  // before the result is checked.
  const HRESULT result =
      SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, &base);
  const std::wstring base_text = base != nullptr ? base : L"";
  CoTaskMemFree(base);
  if (FAILED(result) || base_text.empty()) {
    return error("the local application data folder is unknown: " + hex_code(result));
  }
  return (std::filesystem::path(base_text) / widen(identifier)).wstring();
}

}  // namespace mirevane::shell::win32
