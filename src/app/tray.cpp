// The tray menu, tray clicks and the main window's close-to-tray listener.
// Every path that shows or hides the main window sets skip-taskbar first; a
// failed window operation here is fatal.
#include "app/desktop_shell.hpp"
#include "config/app_context.hpp"

namespace mirevane::app {
namespace {

void must(const shell::Status& status, std::string_view what) {
  if (!status) shell::fatal(what, status.error());
}

void show_main(const shell::Window& main) {
  must(main.set_skip_taskbar(true), "showing the main window: skip-taskbar");
  must(main.show(), "showing the main window");
  must(main.set_focus(), "focusing the main window");
}

void hide_main(const shell::Window& main) {
  must(main.set_skip_taskbar(true), "hiding the main window: skip-taskbar");
  must(main.hide(), "hiding the main window");
}

}  // namespace

void on_menu_event(const shell::App& app, const shell::MenuEvent& event) {
  if (event.id == "show") {
    if (const auto main = app.get_window(config::kMainWindowLabel)) show_main(*main);
  } else if (event.id == "quit") {
    app.request_exit(0);
  }
}

// One left click toggles the main window once: the press and the release of
// the click arrive as two events, and only the release acts.
void on_tray_event(const shell::Tray& tray, const shell::TrayEvent& event) {
  const bool left_click = event.kind == shell::TrayEvent::Kind::Click &&
                          event.button == shell::MouseButton::Left &&
                          event.state == shell::ButtonState::Up;
  if (!left_click) return;
  const auto main = tray.app().get_window(config::kMainWindowLabel);
  if (!main) return;
  const auto visible = main->is_visible();
  if (visible.ok() && visible.value()) {
    hide_main(*main);
  } else {
    show_main(*main);
  }
}

void on_reopen(const shell::App& app) { on_menu_event(app, shell::MenuEvent{"show"}); }

void on_main_window_event(const shell::Window& main, shell::WindowEvent& event) {
  if (event.kind() != shell::WindowEvent::Kind::CloseRequested) return;
  event.prevent_close();
  hide_main(main);
}

}  // namespace mirevane::app
