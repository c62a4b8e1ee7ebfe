// The WebView2 SDK's header, with the interface identifiers mingw-w64 needs
// for __uuidof.
#pragma once

#include <WebView2.h>
#include <windows.h>

#include <webview2_uuids.hpp>
