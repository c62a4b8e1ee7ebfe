// The scripts the desktop shell evaluates in the main window, embedded from
// the .js files beside this header when the program is built.
#pragma once

#include <string_view>

namespace mirevane::scripts {
extern const std::string_view kNewWindowBootstrap;     // new-window-bootstrap.js
extern const std::string_view kFloatingWindowManager;  // floating-window-manager.js
}  // namespace mirevane::scripts
