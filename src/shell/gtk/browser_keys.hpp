// The keys every browser window answers (reload, back/forward, find, print)
// and the find bar that Ctrl+F opens.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace mirevane::shell::gtk {

// Puts the web view and a hidden find bar into one container and lets the
// window answer the browser keys for that web view. Returns the container for
// the window to hold; everything set up here lives as long as the container.
GtkWidget* add_browser_keys(GtkWindow* window, WebKitWebView* view);

}  // namespace mirevane::shell::gtk
