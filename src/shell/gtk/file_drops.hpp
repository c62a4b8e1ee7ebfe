// Files dropped on a window belong to the shell, not to the page.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <vector>

namespace mirevane::shell::gtk {

// Local paths of the files in one drop; addresses that are not local files
// are left out.
using DroppedFiles = std::function<void(std::vector<std::string> paths)>;

// Takes every drag that brings a list of files or addresses from outside the
// window's own pages, so that the web view never sees it and never navigates
// to a dropped file; the files of each drop go to `on_drop`. Drags that start
// in a page (text, links, the page's own drag and drop) stay with the page.
void take_file_drops(WebKitWebView* view, DroppedFiles on_drop);

}  // namespace mirevane::shell::gtk
