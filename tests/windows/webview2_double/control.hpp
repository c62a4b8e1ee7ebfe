// How a test drives the WebView2 double (a stand-in WebView2Loader.dll).
//
// Configuration, JSON, given before the environment is created (in process
// with webview2_double_configure, or in the WEBVIEW2_DOUBLE_CONFIG
// environment variable for a program run as it is):
//   "fail":    the creation step that fails: "runtime_missing",
//              "environment_call", "environment_completion", "controller_call",
//              "controller_completion" or "script_registration";
//   "hresult": the failure code of that step (a step's own default else);
//   "log":     a file that gets every record as one JSON line;
//   "navigation_ms": how long a navigation takes between its start and the
//              new document (default 50).
//
// Commands, JSON with "do" and the web view's creation index "view", run on
// the thread that created the environment, as the runtime raises events:
//   {"do":"web_message","source":uri,"json":text}      (or "string":text;
//       "frame":true sends it from a frame of the top document)
//   {"do":"navigate","uri":uri}            the page navigates itself ("web_error":n
//                                          makes the load fail with that status)
//   {"do":"fetch","uri":uri}               the page loads a subresource
//   {"do":"new_window","uri":uri}          window.open or a target=_blank link
//                                          ("user":false without a user gesture;
//                                          "width"/"height": the features' size)
//   {"do":"close_request"}                 window.close() in the page
//   {"do":"title","title":text}            the document's title changes
//   {"do":"permission","uri":uri,"kind":n} a permission request ("user":bool;
//                                          "id":n is recorded with its outcome)
//   {"do":"download","uri":uri,"name":n}   a download starts, the server
//                                          suggesting the file name n
//   {"do":"download_progress","download":id,"bytes":n}  bytes received so far
//   {"do":"download_finish","download":id} the download completes
// From another process they go as WM_COPYDATA to the message-only window of
// class kControlWindowClass.
//
// The record is a JSON array of objects with "seq", "ms" (since the double
// was loaded) and "event"; see the .cpp for each event's fields.
#pragma once

#include <cstddef>

#ifdef WEBVIEW2_DOUBLE_BUILDING
#define WEBVIEW2_DOUBLE_API extern "C" __declspec(dllexport)
#else
#define WEBVIEW2_DOUBLE_API extern "C" __declspec(dllimport)
#endif

inline constexpr wchar_t kControlWindowClass[] = L"WebView2DoubleControl";

WEBVIEW2_DOUBLE_API void webview2_double_configure(const char* json);
WEBVIEW2_DOUBLE_API void webview2_double_command(const char* json);
// Copies the record as a JSON array into `buffer` (when it fits) and returns
// its length.
WEBVIEW2_DOUBLE_API std::size_t webview2_double_record(char* buffer, std::size_t size);
// Records {"event":"mark","name":name} at once, from any thread.
WEBVIEW2_DOUBLE_API void webview2_double_mark(const char* name);
// The double's COM objects that are still alive.
WEBVIEW2_DOUBLE_API long webview2_double_live_objects();
