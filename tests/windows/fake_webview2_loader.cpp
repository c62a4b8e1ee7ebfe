// A stand-in for WebView2Loader.dll for the backend test under Wine, where
// no WebView2 runtime exists: it reports a runtime version, and accepts the
// environment request without ever completing it, so the backend's windows
// stay without web views while everything native works as in the program.
#include <windows.h>

#include <cwchar>
#include <iterator>

struct ICoreWebView2EnvironmentOptions;
struct ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler;

extern "C" {

__declspec(dllexport) HRESULT STDAPICALLTYPE
    GetAvailableCoreWebView2BrowserVersionString(PCWSTR, LPWSTR* version) {
  constexpr wchar_t kVersion[] = L"0.0.0.0-test";
  *version = static_cast<LPWSTR>(CoTaskMemAlloc(sizeof kVersion));
  if (*version == nullptr) return E_OUTOFMEMORY;
  std::wmemcpy(*version, kVersion, std::size(kVersion));
  return S_OK;
}

__declspec(dllexport) HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*) {
  return S_OK;
}

}  // extern "C"
