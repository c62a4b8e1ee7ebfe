// The keys every browser window answers (reload, back/forward, find, print)
// and the find bar that Ctrl+F opens.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>

namespace mirevane::shell::gtk {

// Puts the web view and a hidden find bar into one container and lets the
// window answer the browser keys for that web view. Returns the container for
// the window to hold; everything set up here lives as long as the container.
// `print` runs when the user asks to print (Ctrl+P).
GtkWidget* add_browser_keys(GtkWindow* window, WebKitWebView* view, std::function<void()> print);

}  // namespace mirevane::shell::gtk
