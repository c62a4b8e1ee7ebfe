// Ctrl+F opens the find bar and gives it the keyboard at once: keys typed
// before the bar has had a frame to appear go into its entry, not to the
// page, and GTK is never handed an event for a widget that is not ready.
#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "fake_input.hpp"
#include "gtk_test_support.hpp"
#include "shell/gtk/gtk_backend.hpp"
#include "shell/gtk/gtk_window.hpp"

namespace mirevane::shell::gtk {
namespace {

using namespace std::chrono_literals;

using testing::evaluate;
using testing::fake_keys;
using testing::fake_pointer_move;
using testing::pump_for;
using testing::pump_until;

constexpr const char* kKeyCountingPage = R"(<!DOCTYPE html><html><body style="height:100vh">
<script>
window.keys = [];
document.addEventListener('keydown', function (event) { keys.push(event.key); });
</script></body></html>)";

// Collects what GTK and GDK complain about while it lives.
class GtkFaults {
 public:
  GtkFaults() {
    for (const char* domain : kDomains) {
      handlers_.push_back(g_log_set_handler(
          domain,
          static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING |
                                      G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
          +[](const gchar*, GLogLevelFlags, const gchar* message, gpointer faults) {
            static_cast<std::vector<std::string>*>(faults)->emplace_back(message);
          },
          &faults_));
    }
  }
  GtkFaults(const GtkFaults&) = delete;
  GtkFaults& operator=(const GtkFaults&) = delete;
  ~GtkFaults() {
    for (std::size_t i = 0; i < handlers_.size(); ++i)
      g_log_remove_handler(kDomains[i], handlers_[i]);
  }
  const std::vector<std::string>& seen() const { return faults_; }

 private:
  static constexpr const char* kDomains[] = {"Gtk", "Gdk"};
  std::vector<guint> handlers_;
  std::vector<std::string> faults_;
};

std::string focused_entry_text(GtkWindow* window) {
  GtkWidget* focus = gtk_window_get_focus(window);
  if (focus == nullptr || !GTK_IS_ENTRY(focus)) return "(no entry has the focus)";
  return gtk_entry_get_text(GTK_ENTRY(focus));
}

TEST(FindBar, KeysTypedRightAfterCtrlFGoIntoTheBar) {
  const auto [backend, window] = testing::open_one_page_window(
      "com.mirevane.gtk-find-bar-test", kKeyCountingPage, "find bar", {400, 300});
  ASSERT_TRUE(window);
  WebKitWebView* view = window->web_view();
  GtkWindow* gtk_window = window->gtk_window();
  gtk_window_move(gtk_window, 0, 0);
  ASSERT_TRUE(pump_until([&] { return !webkit_web_view_is_loading(view); }, 30s));
  // With no window manager the keyboard follows the pointer.
  fake_pointer_move(200, 150);
  gtk_window_present(gtk_window);
  gtk_widget_grab_focus(GTK_WIDGET(view));
  ASSERT_TRUE(pump_until([&] { return gtk_window_has_toplevel_focus(gtk_window) == TRUE; }, 10s));
  pump_for(300ms);

  const GtkFaults faults;
  fake_keys({{XK_Control_L, true},
             {XK_f, true},
             {XK_f, false},
             {XK_Control_L, false},
             {XK_a, true},
             {XK_a, false},
             {XK_b, true},
             {XK_b, false}});
  EXPECT_TRUE(pump_until([&] { return focused_entry_text(gtk_window) == "ab"; }, 10s))
      << "the find bar holds: " << focused_entry_text(gtk_window);
  pump_for(300ms);
  EXPECT_EQ(faults.seen(), std::vector<std::string>{});
  EXPECT_EQ(evaluate(view, "keys.join()"), "Control") << "the page got the find bar's keys";
  window->destroy();
  pump_for(200ms);
}

}  // namespace
}  // namespace mirevane::shell::gtk
