// A window hidden by the program (closed to the tray) is hidden for its page
// too: the page hears it through the Page Visibility API, its animation
// frames and CSS animations stop and its timers slow down to about one a
// second, and all of it comes back when the window is shown again. A window
// merely moved out of sight or covered would keep all of it running.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "gtk_test_support.hpp"
#include "shell/gtk/gtk_backend.hpp"
#include "shell/gtk/gtk_window.hpp"

namespace mirevane::shell::gtk {
namespace {

using namespace std::chrono_literals;

using testing::evaluate;
using testing::pump_for;
using testing::pump_until;

// The page counts what it is given: timer ticks, animation frames and the
// visibility changes it heard.
constexpr const char* kCountingPage = R"(<!DOCTYPE html><html><body>
<style>@keyframes turn { to { transform: rotate(360deg); } }
#turning { width: 20px; height: 20px; background: red; animation: turn 100ms linear infinite; }</style>
<div id="turning"></div>
<script>
window.seen = {changes: [], ticks: 0, frames: 0, turns: 0};
document.getElementById('turning').addEventListener('animationiteration', function () {
  seen.turns++;
});
document.addEventListener('visibilitychange', function () {
  seen.changes.push(document.visibilityState);
});
setInterval(function () { seen.ticks++; }, 20);
(function frame() { seen.frames++; requestAnimationFrame(frame); })();
</script></body></html>)";

int counted(WebKitWebView* view, const char* what) {
  const std::string script = std::string("String(seen.") + what + ")";
  return std::stoi(evaluate(view, script.c_str()));
}

// Owns the XEmbed tray selection of the display, as a panel's notification
// area does, so that the program hides windows instead of minimizing them.
class TraySelection {
 public:
  TraySelection() : owner_(retain(gtk_invisible_new())) {
    gtk_widget_realize(owner_.get());
    owned_ = gtk_selection_owner_set(owner_.get(), gdk_atom_intern("_NET_SYSTEM_TRAY_S0", FALSE),
                                     GDK_CURRENT_TIME) == TRUE;
  }
  TraySelection(const TraySelection&) = delete;
  TraySelection& operator=(const TraySelection&) = delete;
  ~TraySelection() { gtk_widget_destroy(owner_.get()); }
  bool owned() const { return owned_; }

 private:
  GObjectPtr<GtkWidget> owner_;
  bool owned_ = false;
};

TEST(PageVisibility, AWindowHiddenByTheProgramIsHiddenForItsPage) {
  const TraySelection tray;
  ASSERT_TRUE(tray.owned());
  const auto [backend, window] = testing::open_one_page_window(
      "com.mirevane.gtk-visibility-test", kCountingPage, "visibility", {400, 300});
  ASSERT_TRUE(window);
  WebKitWebView* view = window->web_view();
  ASSERT_TRUE(pump_until([&] { return !webkit_web_view_is_loading(view); }, 30s));
  ASSERT_TRUE(pump_until([&] { return counted(view, "turns") >= 3; }, 10s))
      << "the page's animation never ran";
  EXPECT_EQ(evaluate(view, "document.visibilityState"), "visible");

  ASSERT_TRUE(window->hide());
  ASSERT_TRUE(
      pump_until([&] { return evaluate(view, "document.visibilityState") == "hidden"; }, 10s));
  pump_for(500ms);
  const int ticks = counted(view, "ticks");
  const int frames = counted(view, "frames");
  const int turns = counted(view, "turns");
  pump_for(3s);
  // 3 s of a 20 ms timer is 150 ticks; the engine lets a hidden page's
  // timers fire about once a second.
  EXPECT_LE(counted(view, "ticks") - ticks, 6) << "a hidden page's timer ran at full rate";
  EXPECT_EQ(counted(view, "frames"), frames) << "animation frames went on in a hidden window";
  EXPECT_EQ(counted(view, "turns"), turns) << "a CSS animation went on in a hidden window";

  ASSERT_TRUE(window->show());
  ASSERT_TRUE(
      pump_until([&] { return evaluate(view, "document.visibilityState") == "visible"; }, 10s));
  const int shown_frames = counted(view, "frames");
  const int shown_turns = counted(view, "turns");
  EXPECT_TRUE(pump_until([&] { return counted(view, "frames") > shown_frames + 5; }, 10s))
      << "animation frames did not come back";
  EXPECT_TRUE(pump_until([&] { return counted(view, "turns") > shown_turns + 3; }, 10s))
      << "the CSS animation did not come back";
  EXPECT_EQ(evaluate(view, "seen.changes.join()"), "hidden,visible");
  window->destroy();
  pump_for(200ms);
}

}  // namespace
}  // namespace mirevane::shell::gtk
