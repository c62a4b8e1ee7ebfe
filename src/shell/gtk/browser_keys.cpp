/*
 * Gives each browser window its keyboard shortcuts and a find bar for one web view.
 * add_browser_keys makes a vertical box, creates a BrowserKeys and hangs it on the box under
 * kStateKey, so destroying the box deletes the state. Every handler is a captureless lambda that
 * gets the box as user data and finds the state through keys_of. g_signal_connect_object ties each
 * connection to the box. Key presses go to handle_key, typing in the entry goes to search, and the
 * find controller's answers come back through show_result.
 */
#include "shell/gtk/browser_keys.hpp"

#include <memory>
#include <string>

#include "shell/gtk/gobject_ptr.hpp"

namespace mirevane::shell::gtk {
namespace {

constexpr const char* kStateKey = "mirevane-browser-keys";
// Caps both highlighting and counting. A count that reaches it is shown as a fixed label instead
// of a number.
constexpr guint kMaxMatchCount = 1000;
constexpr guint32 kFindOptions =
    WEBKIT_FIND_OPTIONS_CASE_INSENSITIVE | WEBKIT_FIND_OPTIONS_WRAP_AROUND;

// The state of one window's keys and find bar, kept on the container that
// holds the web view: every signal below is connected with that container as
// its object, so none outlives it.
class BrowserKeys {
 public:
  BrowserKeys(GtkWindow* window, WebKitWebView* view, GtkWidget* container,
              std::function<void()> print);

  bool handle_key(const GdkEventKey& event);
  void search();
  void show_result(const std::string& text);
  void find_bar_toggled();
  void find_next(bool forward);

 private:
  GtkWidget* build_find_bar();
  void open_find_bar();
  bool find_bar_open() const;

  GtkWindow* window_;
  WebKitWebView* view_;
  // Taken from view_ once in the constructor and used for every search.
  WebKitFindController* finder_;
  GtkWidget* container_;
  std::function<void()> print_;
  // The three find-bar widgets stay null until build_find_bar runs. That is why show_result checks
  // find_result_ and find_bar_open checks find_bar_.
  GtkWidget* find_bar_ = nullptr;
  GtkWidget* find_entry_ = nullptr;
  GtkWidget* find_result_ = nullptr;
};

BrowserKeys* keys_of(gpointer container) {
  // Every caller passes a container set up by add_browser_keys, so the state is there.
  return static_cast<BrowserKeys*>(g_object_get_data(G_OBJECT(container), kStateKey));
}

BrowserKeys::BrowserKeys(GtkWindow* window, WebKitWebView* view, GtkWidget* container,
                         std::function<void()> print)
    : window_(window),
      view_(view),
      finder_(webkit_web_view_get_find_controller(view)),
      container_(container),
      print_(std::move(print)) {
  // The view expands to fill the box; the find bar, packed later, is moved ahead of it.
  gtk_box_pack_start(GTK_BOX(container_), GTK_WIDGET(view_), TRUE, TRUE, 0);

  // Connected ahead of the window's own handler, which hands keys to the
  // focused widget: the browser keys work wherever the focus is.
  g_signal_connect_object(window_, "key-press-event",
                          G_CALLBACK(+[](GtkWidget*, GdkEventKey* event, gpointer box) -> gboolean {
                            // TRUE stops the event here, so a handled shortcut does not also reach
                            // the page.
                            return keys_of(box)->handle_key(*event) ? TRUE : FALSE;
                          }),
                          container_, G_CONNECT_DEFAULT);
  g_signal_connect_object(
      finder_, "counted-matches", G_CALLBACK(+[](WebKitFindController*, guint count, gpointer box) {
        // Answers come asynchronously after count_matches in search; a count at the cap gets the
        // fixed label.
        keys_of(box)->show_result(count >= kMaxMatchCount ? "匹配项过多"
                                                          : std::to_string(count) + " 个匹配项");
      }),
      container_, G_CONNECT_DEFAULT);
  g_signal_connect_object(
      finder_, "failed-to-find-text",
      G_CALLBACK(+[](WebKitFindController*, gpointer box) { keys_of(box)->show_result("未找到"); }),
      container_, G_CONNECT_DEFAULT);
}

// Built on the first Ctrl+F: most windows never search, and its widgets,
// icons and fonts would otherwise be loaded before every first page.
GtkWidget* BrowserKeys::build_find_bar() {
  find_bar_ = gtk_search_bar_new();
  gtk_search_bar_set_show_close_button(GTK_SEARCH_BAR(find_bar_), TRUE);
  find_entry_ = gtk_search_entry_new();
  gtk_entry_set_placeholder_text(GTK_ENTRY(find_entry_), "在页面中查找");
  gtk_entry_set_width_chars(GTK_ENTRY(find_entry_), 30);
  GtkWidget* previous = gtk_button_new_from_icon_name("go-up-symbolic", GTK_ICON_SIZE_BUTTON);
  gtk_widget_set_tooltip_text(previous, "上一个");
  GtkWidget* next = gtk_button_new_from_icon_name("go-down-symbolic", GTK_ICON_SIZE_BUTTON);
  gtk_widget_set_tooltip_text(next, "下一个");
  find_result_ = gtk_label_new(nullptr);

  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  gtk_box_pack_start(GTK_BOX(row), find_entry_, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(row), previous, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(row), next, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(row), find_result_, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(find_bar_), row);
  // Lets the bar pass keystrokes and Escape to the entry.
  gtk_search_bar_connect_entry(GTK_SEARCH_BAR(find_bar_), GTK_ENTRY(find_entry_));

  // Handlers are tied to container_, not to the widget they listen to, so the state reached
  // through keys_of exists whenever they run.
  const auto connect = [this](gpointer instance, const char* signal, GCallback callback) {
    g_signal_connect_object(instance, signal, callback, container_, G_CONNECT_DEFAULT);
  };
  connect(find_entry_, "search-changed",
          G_CALLBACK(+[](GtkSearchEntry*, gpointer box) { keys_of(box)->search(); }));
  connect(find_entry_, "activate",
          G_CALLBACK(+[](GtkEntry*, gpointer box) { keys_of(box)->find_next(true); }));
  connect(find_entry_, "next-match",
          G_CALLBACK(+[](GtkSearchEntry*, gpointer box) { keys_of(box)->find_next(true); }));
  connect(find_entry_, "previous-match",
          G_CALLBACK(+[](GtkSearchEntry*, gpointer box) { keys_of(box)->find_next(false); }));
  connect(previous, "clicked",
          G_CALLBACK(+[](GtkButton*, gpointer box) { keys_of(box)->find_next(false); }));
  connect(next, "clicked",
          G_CALLBACK(+[](GtkButton*, gpointer box) { keys_of(box)->find_next(true); }));
  connect(
      find_bar_, "notify::search-mode-enabled",
      G_CALLBACK(+[](GObject*, GParamSpec*, gpointer box) { keys_of(box)->find_bar_toggled(); }));
  gtk_box_pack_start(GTK_BOX(container_), find_bar_, FALSE, FALSE, 0);
  // Index 0 puts the bar above the web view.
  gtk_box_reorder_child(GTK_BOX(container_), find_bar_, 0);
  gtk_widget_show_all(find_bar_);
  return find_bar_;
}

bool BrowserKeys::find_bar_open() const {
  return find_bar_ != nullptr && gtk_search_bar_get_search_mode(GTK_SEARCH_BAR(find_bar_)) == TRUE;
}

// Page zoom keys are left alone on purpose: the web view does not zoom on
// its own, and zooming stays off.
bool BrowserKeys::handle_key(const GdkEventKey& event) {
  // The default mask drops lock modifiers, so Ctrl+F still matches with Caps Lock on. The tests
  // below compare whole modifier sets, so Ctrl+Alt+F matches nothing.
  const guint modifiers = event.state & gtk_accelerator_get_default_mod_mask();
  const bool plain = modifiers == 0;
  const bool ctrl = modifiers == GDK_CONTROL_MASK;
  const bool ctrl_shift = modifiers == (GDK_CONTROL_MASK | GDK_SHIFT_MASK);
  const bool alt = modifiers == GDK_MOD1_MASK;
  // Shift makes the keyval uppercase; lowering it lets Ctrl+Shift+R compare with GDK_KEY_r.
  const guint key = gdk_keyval_to_lower(event.keyval);

  if ((key == GDK_KEY_F5 && plain) || (key == GDK_KEY_r && ctrl)) {
    webkit_web_view_reload(view_);
  } else if ((key == GDK_KEY_F5 && ctrl) || (key == GDK_KEY_r && ctrl_shift)) {
    webkit_web_view_reload_bypass_cache(view_);
  } else if ((key == GDK_KEY_Left && alt) || key == GDK_KEY_Back) {
    if (webkit_web_view_can_go_back(view_) == TRUE) webkit_web_view_go_back(view_);
  } else if ((key == GDK_KEY_Right && alt) || key == GDK_KEY_Forward) {
    if (webkit_web_view_can_go_forward(view_) == TRUE) webkit_web_view_go_forward(view_);
  } else if (key == GDK_KEY_f && ctrl) {
    open_find_bar();
  } else if (key == GDK_KEY_p && ctrl) {
    if (print_) print_();
  } else if (key == GDK_KEY_F3 && find_bar_open() && (plain || modifiers == GDK_SHIFT_MASK)) {
    find_next(plain);
  } else {
    return false;
  }
  return true;
}

void BrowserKeys::open_find_bar() {
  // The bar is built once and afterwards only shown and hidden.
  if (find_bar_ == nullptr) build_find_bar();
  gtk_search_bar_set_search_mode(GTK_SEARCH_BAR(find_bar_), TRUE);
  // The bar slides in over the next frames and only then would its entry be
  // realized; keys typed right after Ctrl+F go to the focus widget before
  // that, and GTK drops events for an unrealized widget with a critical.
  gtk_widget_realize(find_entry_);
  gtk_widget_grab_focus(find_entry_);
  // Selecting all lets typing after a repeated Ctrl+F replace the previous search text.
  gtk_editable_select_region(GTK_EDITABLE(find_entry_), 0, -1);
}

void BrowserKeys::search() {
  const char* text = gtk_entry_get_text(GTK_ENTRY(find_entry_));
  // An empty entry ends the search, clearing the highlights and the count label.
  if (text == nullptr || *text == '\0') {
    webkit_find_controller_search_finish(finder_);
    gtk_label_set_text(GTK_LABEL(find_result_), "");
    return;
  }
  // search highlights and moves to a match; count_matches asks separately for the total, which
  // arrives through counted-matches.
  webkit_find_controller_search(finder_, text, kFindOptions, kMaxMatchCount);
  webkit_find_controller_count_matches(finder_, text, kFindOptions, kMaxMatchCount);
}

void BrowserKeys::find_next(bool forward) {
  const char* text = gtk_entry_get_text(GTK_ENTRY(find_entry_));
  if (text == nullptr || *text == '\0') return;
  // While the controller holds no search text, stepping starts a fresh search instead.
  if (webkit_find_controller_get_search_text(finder_) == nullptr) {
    search();
  } else if (forward) {
    webkit_find_controller_search_next(finder_);
  } else {
    webkit_find_controller_search_previous(finder_);
  }
}

void BrowserKeys::show_result(const std::string& text) {
  if (find_result_ == nullptr) return;
  gtk_label_set_text(GTK_LABEL(find_result_), text.c_str());
}

// Closing the bar clears the highlights and gives the keyboard back to the page.
void BrowserKeys::find_bar_toggled() {
  // The notify fires on opening as well; only a close goes on.
  if (find_bar_open()) return;
  webkit_find_controller_search_finish(finder_);
  gtk_label_set_text(GTK_LABEL(find_result_), "");
  gtk_widget_grab_focus(GTK_WIDGET(view_));
}

}  // namespace

GtkWidget* add_browser_keys(GtkWindow* window, WebKitWebView* view, std::function<void()> print) {
  GtkWidget* container = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  auto keys = std::make_unique<BrowserKeys>(window, view, container, std::move(print));
  // The box owns the state from here; its destroy function deletes the BrowserKeys when the data
  // is dropped with the box.
  g_object_set_data_full(G_OBJECT(container), kStateKey, keys.release(),
                         [](gpointer data) { delete static_cast<BrowserKeys*>(data); });
  return container;
}

}  // namespace mirevane::shell::gtk
