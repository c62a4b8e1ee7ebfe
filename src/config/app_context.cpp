#include "config/app_context.hpp"

#include "config/build_settings.hpp"

namespace mirevane::config {
namespace {

Identity identity() {
  return Identity{
      .product_name = build::kProductName,
      .version = build::kVersion,
      .identifier = build::kIdentifier,
      .package_name = build::kPackageName,
      .authors = build::kAuthors,
      .description = build::kDescription,
  };
}

WindowEntry main_window() {
  WindowEntry entry = program_window(std::string(kMainWindowLabel), WebAddress::app("index.html"));
  entry.create_at_start = true;
  return entry;
}

// open_new_window opens native windows titled like the program at any
// address, so only the program's own pages and the service's pages, as
// top-level documents, may call it. Built-in command groups stay closed.
CommandPermissions permissions() {
  CommandPermissions table;
  table.allowed_origins[std::string(kOpenNewWindowCommand)] = {"app", build::kServiceOrigin};
  return table;
}

}  // namespace

WindowEntry program_window(std::string label, WebAddress address) {
  return WindowEntry{
      .label = std::move(label),
      .create_at_start = false,
      .address = std::move(address),
      .title = std::string(kWindowTitle),
      .inner_size = kWindowSize,
      .min_inner_size = kMinWindowSize,
      .resizable = true,
      .visible = true,
      .focus = true,
      .skip_taskbar = false,
      .zoom_hotkeys = false,
      .devtools = false,
  };
}

Context build_context() {
  Context context;
  context.identity = identity();
  context.windows = {main_window()};
  context.permissions = permissions();
  context.icon = application_icon();
  context.service_origin = build::kServiceOrigin;
  context.console_to_stdout = build::kConsoleToStdout;
  return context;
}

}  // namespace mirevane::config
