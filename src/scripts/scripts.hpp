// The scripts the desktop shell runs in the main window, embedded from the
// .js files beside this header when the program is built.
#pragma once

#include <string>
#include <string_view>

namespace mirevane::scripts {
extern const std::string_view kNewWindowBootstrap;     // new-window-bootstrap.js
extern const std::string_view kFloatingWindowManager;  // floating-window-manager.js

// The manager's text with the two origins whose pages its frames may give
// powerful features (camera, microphone, ...): the service's and the app's,
// both serialized origins such as "https://chat.example.com".
std::string floating_window_manager(std::string_view service_origin, std::string_view app_origin);
}  // namespace mirevane::scripts
