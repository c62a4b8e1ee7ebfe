// Which of the runtime's context-menu items a page's menu keeps.
#pragma once

#include <string_view>

namespace mirevane::shell::win32 {

// True for an item, by its unlocalised name (the English label in lower
// camel case, as ICoreWebView2ContextMenuItem::get_Name gives it), that
// opens a window or tab beside the page's own: "openLinkInNewWindow",
// "openLinkInNewTab", "openLinkInInPrivateWindow" and the like.
bool opens_another_window(std::string_view item_name);

}  // namespace mirevane::shell::win32
