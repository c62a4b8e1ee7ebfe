// The program's one application context, with every constant it runs on.
#pragma once

#include "config/context.hpp"

namespace mirevane::config {

inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kOpenNewWindowCommand = "open_new_window";
inline constexpr std::string_view kWindowTitle = "Mirevane";
inline constexpr LogicalSize kWindowSize{1200, 800};
inline constexpr LogicalSize kMinWindowSize{800, 600};

// The settings every window of the program shares: titled "Mirevane",
// 1200 x 800, never smaller than 800 x 600, resizable, visible, placed by the
// window manager.
WindowEntry program_window(std::string label, WebAddress address);

// Builds the context. The asset handler is left for the caller to attach, so
// this module depends on nothing else of the program.
Context build_context();

// The 256 x 256 application icon as straight RGBA.
Icon application_icon();

}  // namespace mirevane::config
