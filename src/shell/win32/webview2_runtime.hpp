// The WebView2 loader (WebView2Loader.dll beside the program) and the
// installed WebView2 runtime it finds.
#pragma once

#include <windows.h>

#include <memory>
#include <string>
#include <type_traits>

#include "shell/result.hpp"
#include "shell/win32/webview2.hpp"

namespace mirevane::shell::win32 {

// Where users get the runtime when it is missing.
inline constexpr std::wstring_view kWebView2DownloadPage =
    L"https://developer.microsoft.com/microsoft-edge/webview2/";

class WebView2Loader {
 public:
  // Loads WebView2Loader.dll from the program's own folder (never from the
  // search path, so no other folder can plant one).
  static Result<WebView2Loader> load();
  // Loads the loader from an explicit path (tests).
  static Result<WebView2Loader> load_from(const std::wstring& path);

  // The version of the installed runtime, or an error when there is none.
  Result<std::wstring> runtime_version() const;
  // Starts creating the environment; `done` runs later on this thread's
  // message loop.
  HRESULT create_environment(
      const std::wstring& user_data_folder,
      ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) const;

 private:
  struct ModuleDeleter {
    void operator()(HMODULE module) const { FreeLibrary(module); }
  };
  using Module = std::shared_ptr<std::remove_pointer_t<HMODULE>>;
  using CreateEnvironment = decltype(&CreateCoreWebView2EnvironmentWithOptions);
  using GetVersion = decltype(&GetAvailableCoreWebView2BrowserVersionString);

  WebView2Loader(Module module, CreateEnvironment create, GetVersion version)
      : module_(std::move(module)), create_(create), version_(version) {}

  Module module_;
  CreateEnvironment create_;
  GetVersion version_;
};

// The message shown when the runtime is missing (Simplified Chinese, as
// every text for the user).
std::wstring missing_runtime_message();
// The message shown when the runtime is there but fails to start.
std::wstring runtime_failure_message(const std::string& code);
// The message shown when the loader beside the program is missing or broken.
std::wstring broken_installation_message(const std::string& reason);

// The folder under the user's local application data that keeps the web
// views' cookies and local storage: <LocalAppData>\<identifier>.
Result<std::wstring> user_data_folder(const std::string& identifier);

}  // namespace mirevane::shell::win32
