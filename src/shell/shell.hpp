// The window shell: the one interface between the desktop shell and the
// platform. Handles (App, Window, Tray) are cheap shared references that may
// be copied and moved to any thread. A window operation called on the event
// loop's thread runs at once; called from any other thread it is queued to
// the event loop: a setter returns as soon as it is queued, a query waits for
// the answer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/context.hpp"
#include "shell/result.hpp"

namespace mirevane::shell {

class App;
class Window;
class Tray;
class Backend;
class WindowImpl;
class TaskRuntime;

// ---- events -----------------------------------------------------------------

class WindowEvent {
 public:
  enum class Kind { CloseRequested, Destroyed, Focused, Unfocused };

  explicit WindowEvent(Kind kind) : kind_(kind) {}
  Kind kind() const { return kind_; }
  // Only meaningful for CloseRequested: keeps the window open.
  void prevent_close() { close_prevented_ = true; }
  bool close_prevented() const { return close_prevented_; }

 private:
  Kind kind_;
  bool close_prevented_ = false;
};

enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Up, Down };

struct TrayEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  Kind kind = Kind::Click;
  MouseButton button = MouseButton::Left;
  ButtonState state = ButtonState::Up;
};

struct MenuEvent {
  std::string id;
};

// ---- menus and tray -----------------------------------------------------------

struct MenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
  std::optional<std::string> accelerator;
};

struct Menu {
  std::vector<MenuItem> items;
};

struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // straight 8-bit RGBA
};

// ---- page scripts and page loads ---------------------------------------------

// A script that a window runs in each top-level document of one origin, from
// the moment it is added on; frames and documents of other origins never get
// it. Each run is a classic script in the page's own script context.
struct DocumentScript {
  enum class Stage {
    Start,   // as the document is created, before the page's own scripts
    Parsed,  // once the document has been parsed (DOMContentLoaded)
  };
  std::string source;
  Stage stage = Stage::Start;
  std::string origin;  // serialized, e.g. "https://chat.example.com"
};

// A top-level load of a window that did not give the page it asked for. A
// load that was cancelled or replaced by another one is not a failure.
struct LoadFailure {
  enum class Kind {
    // For want of the server or the network: refused, unresolved,
    // unreachable, timed out, TLS failure.
    Unreachable,
    // The server answered with a status of 500 or above (`status`).
    ServerError,
    // The server answered `requested` with a redirect to `uri`.
    Redirected,
  };
  std::string uri;     // the address that could not be loaded, or the redirect's target
  std::string reason;  // the engine's description, for diagnostics
  Kind kind = Kind::Unreachable;
  int status = 0;
  std::string requested;
};

// Returns true when it has dealt with the failure (say by loading another
// page), so that the window does not show the engine's error page.
using LoadFailureListener = std::function<bool(const LoadFailure&)>;

using MenuEventHandler = std::function<void(const App&, const MenuEvent&)>;
using TrayEventHandler = std::function<void(const Tray&, const TrayEvent&)>;
using WindowEventListener = std::function<void(WindowEvent&)>;

struct TrayBuilder {
  Image icon;
  std::string tooltip;
  std::optional<Menu> menu;
  bool menu_on_left_click = true;
  MenuEventHandler on_menu_event;
  TrayEventHandler on_tray_event;
};

// ---- commands from pages ------------------------------------------------------

struct CommandCall {
  std::string name;
  nlohmann::json args;       // the argument object the page passed
  std::string origin;        // serialized origin of the calling document
  std::string window_label;  // window whose page made the call

  // The string argument `key`, or the shell's argument error naming the key
  // and the command.
  Result<std::string> string_arg(std::string_view key) const;
};

// Answers one command call; the first answer wins, later ones are dropped.
// May be moved to and used from any thread.
class Responder {
 public:
  using Sink = std::function<void(bool ok, nlohmann::json value)>;
  explicit Responder(Sink sink);
  void resolve(nlohmann::json value) const;
  void reject(std::string message) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Returns true when it takes the call (and will answer through the responder),
// false when it does not know the command; the shell then answers not-found.
using CommandHandler = std::function<bool(const App&, CommandCall call, Responder reply)>;
using SetupHook = std::function<Status(const App&)>;
// Runs on the event loop when the program is started again while it runs:
// the later start has ended and left this instance to answer the user.
using ReopenHook = std::function<void(const App&)>;

// ---- handles ------------------------------------------------------------------

class Window {
 public:
  Window(std::shared_ptr<Backend> backend, std::shared_ptr<WindowImpl> impl);

  const std::string& label() const;
  Status show() const;
  Status hide() const;
  Status set_focus() const;
  Result<bool> is_visible() const;
  Status set_skip_taskbar(bool skip) const;
  // Off the loop thread: blocks while the window system still shows the
  // skip-taskbar hint (at once where the backend cannot tell); false once the
  // window is gone. On the loop thread it never blocks.
  bool wait_while_skip_taskbar_settled() const;
  // Runs a classic script in the document the window holds when the request
  // is carried out; success means only that the request was accepted.
  Status eval(std::string script) const;
  // Runs the script in every later top-level document of its origin.
  Status add_document_script(DocumentScript script) const;
  // Loads an address in the window's top-level document; an app address is
  // resolved against the app origin.
  Status navigate(config::WebAddress address) const;
  // Off the loop thread: waits until the window's web view exists, or
  // returns why it could not be made. On the loop thread, which cannot wait
  // for itself, only a failure already known is returned.
  Status wait_for_web_view() const;
  void on_window_event(WindowEventListener listener) const;
  // The listener runs on the event loop's thread.
  void on_load_failed(LoadFailureListener listener) const;

 private:
  std::shared_ptr<Backend> backend_;
  std::shared_ptr<WindowImpl> impl_;
};

class App {
 public:
  explicit App(std::shared_ptr<Backend> backend);

  std::optional<Window> get_window(std::string_view label) const;
  // The serialized origins of the embedded pages and of the service.
  std::string app_origin() const;
  std::string service_origin() const;
  std::optional<Image> default_window_icon() const;
  Result<Window> create_window(config::WindowEntry entry) const;
  Result<MenuItem> create_menu_item(std::string id, std::string text, bool enabled,
                                    std::optional<std::string> accelerator) const;
  Result<Menu> create_menu(std::vector<MenuItem> items) const;
  Result<Tray> build_tray(TrayBuilder builder) const;
  void request_exit(int code) const;
  // Runs work on the shell's asynchronous task runtime (worker threads).
  void spawn(std::function<void()> task) const;

 private:
  std::shared_ptr<Backend> backend_;
};

class Tray {
 public:
  Tray(std::shared_ptr<Backend> backend, std::string id);
  const std::string& id() const { return id_; }
  App app() const { return App(backend_); }

 private:
  std::shared_ptr<Backend> backend_;
  std::string id_;
};

// ---- building and running -----------------------------------------------------

class Application {
 public:
  // Runs the event loop: creates the windows of the window list, calls the
  // setup hook once, dispatches events until exit is requested, then ends the
  // process with the requested code.
  [[noreturn]] void run();

 private:
  friend class Builder;
  Application(std::shared_ptr<Backend> backend, SetupHook setup);
  std::shared_ptr<Backend> backend_;
  SetupHook setup_;
};

class Builder {
 public:
  explicit Builder(std::function<std::shared_ptr<Backend>()> backend_factory);

  Builder& command_handler(CommandHandler handler);
  Builder& setup(SetupHook hook);
  Builder& reopen(ReopenHook hook);
  Result<Application> build(config::Context context);

 private:
  std::function<std::shared_ptr<Backend>()> backend_factory_;
  CommandHandler command_handler_;
  SetupHook setup_;
  ReopenHook reopen_;
};

// Prints "<where>: <what>" on standard error and ends the process.
[[noreturn]] void fatal(std::string_view where, std::string_view what = {});

}  // namespace mirevane::shell
