// The desktop shell: the program's own logic, registered with the window
// shell as a setup hook and a command handler.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

#include "shell/shell.hpp"

namespace mirevane::app {

// Runs once on the event loop when it starts: hides the main window from the
// taskbar, evaluates the page scripts, builds the tray and the close-to-tray
// listener, and starts the taskbar guard.
shell::Status setup(const shell::App& app);

// Takes `open_new_window` and declines every other command.
bool command_handler(const shell::App& app, shell::CommandCall call, shell::Responder reply);

// A second start of the program brings up the running one's main window, as
// the tray menu's show item does.
void on_reopen(const shell::App& app);

// ---- the pieces, exposed for tests --------------------------------------------

void on_menu_event(const shell::App& app, const shell::MenuEvent& event);
void on_tray_event(const shell::Tray& tray, const shell::TrayEvent& event);
void on_main_window_event(const shell::Window& main, shell::WindowEvent& event);

// Where the main window goes when a page of the service cannot be loaded:
// the sign-in page, showing the maintenance notice.
inline constexpr std::string_view kServiceUnreachablePage = "/index.html?service=unreachable";
// Where the main window goes when the service ended the session: the sign-in
// page, which forgets the stored sign-in.
inline constexpr std::string_view kSessionEndedPage = "/index.html?session=ended";
// The service's own sign-in page, where it sends a request whose session is
// gone.
inline constexpr std::string_view kServiceSignInPath = "/admin/user_login.php";

// A top-level load of the main window failed. A page of `service_origin`
// (serialized) that could not be reached or that the server failed (5xx)
// sends the window to kServiceUnreachablePage; a page of the service that
// the service redirects to its own sign-in page sends it to
// kSessionEndedPage. Says whether it did, so that the window shows no error
// page of the engine.
bool on_main_load_failed(const shell::Window& main, const std::string& service_origin,
                         const shell::LoadFailure& failure);

using WallClock = std::function<std::chrono::system_clock::time_point()>;

// The body of `open_new_window`: opens `url` in a new native window and
// answers the page; progress lines go to `out`.
void open_new_window(const shell::App& app, const std::string& url, const shell::Responder& reply,
                     std::ostream& out, const WallClock& now);

// Timings of the setup hook's background threads.
struct Timings {
  std::chrono::milliseconds manager_delay{1500};
  std::chrono::milliseconds taskbar_guard_period{500};
  // How the taskbar guard waits out each period; empty: its thread sleeps.
  std::function<void(std::chrono::milliseconds)> taskbar_guard_wait;
};
shell::Status setup_with(const shell::App& app, const Timings& timings);

}  // namespace mirevane::app
