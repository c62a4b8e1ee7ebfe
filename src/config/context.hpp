// The application context: every setting of the program, fixed when the
// executable is built, handed once to the window shell and never changed.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mirevane::config {

struct Identity {
  std::string product_name;
  std::string version;  // semantic version, e.g. "1.0.0"
  std::string identifier;
  std::string package_name;
  std::string authors;
  std::string description;
};

struct LogicalSize {
  double width = 0;
  double height = 0;
  friend bool operator==(const LogicalSize&, const LogicalSize&) = default;
};

// Where a window's first page comes from: a path under the app origin
// (served from the asset bundle) or an absolute external address.
struct WebAddress {
  enum class Kind { App, External };
  Kind kind = Kind::App;
  std::string value;

  static WebAddress app(std::string path) { return {Kind::App, std::move(path)}; }
  static WebAddress external(std::string url) { return {Kind::External, std::move(url)}; }
};

struct WindowEntry {
  std::string label;
  bool create_at_start = false;
  WebAddress address;
  std::string title;
  LogicalSize inner_size;
  std::optional<LogicalSize> min_inner_size;
  bool resizable = true;
  bool visible = true;
  bool focus = true;
  bool skip_taskbar = false;
  bool zoom_hotkeys = false;
  bool devtools = false;
};

// Who may call which command through the script bridge.
struct CommandPermissions {
  // Built-in command groups of the shell: the table grants nothing.
  std::map<std::string, std::vector<std::string>> allowed_builtin;
  // The program's own commands and the page origins allowed to call them.
  // An entry of "app" stands for the shell's own app origin.
  std::map<std::string, std::vector<std::string>> allowed_origins;
};

struct Icon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<const std::uint8_t> rgba;  // straight 8-bit RGBA, row by row from the top
};

// What the app-origin request handler answers.
struct AssetResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Answers a request under the app origin: the request's full address and the
// origin of the requesting window's first page.
using AssetHandler =
    std::function<AssetResponse(std::string_view url, std::string_view window_origin)>;

struct Context {
  Identity identity;
  std::vector<WindowEntry> windows;
  CommandPermissions permissions;
  Icon icon;
  AssetHandler assets;
  // The service's serialized origin: its pages get the console's scripts and
  // may ask for permissions.
  std::string service_origin;
  bool console_to_stdout = false;
};

}  // namespace mirevane::config
