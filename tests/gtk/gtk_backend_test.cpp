// The GTK backend in a private X server. A file dragged from another window
// and dropped on a web view goes through GTK's own drag and drop (the pointer
// is moved and pressed with XTEST): on a bare web view the engine navigates
// to the file, on a window of the shell the page stays where it was.
#include "shell/gtk/gtk_backend.hpp"

#include <gtest/gtest.h>
// X11 defines macros (None, Bool, ...) that clash with GoogleTest's names.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "fake_input.hpp"
#include "gtk_test_support.hpp"
#include "shell/gtk/gtk_window.hpp"

namespace mirevane::shell::gtk {
namespace {

using namespace std::chrono_literals;

// Where the data and cache folders of the backend and the dropped file go:
// made before GLib reads the XDG variables for the first time.
const std::filesystem::path& scratch_folder() {
  static const std::filesystem::path folder = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "mirevane-gtk-test-XXXXXX");
    const char* made = g_mkdtemp(pattern.data());
    return std::filesystem::path(made != nullptr ? made : "/nonexistent");
  }();
  return folder;
}

using testing::pump_for;
using testing::pump_until;

// A window offering one file by drag and drop, as a file manager would. It
// counts how often a drop target asked for the file.
class FileSource {
 public:
  explicit FileSource(const std::filesystem::path& file)
      : uri_(g_filename_to_uri(file.c_str(), nullptr, nullptr)),
        window_(retain(gtk_window_new(GTK_WINDOW_TOPLEVEL))) {
    GtkWidget* box = gtk_event_box_new();
    gtk_widget_set_size_request(box, 150, 150);
    gtk_container_add(GTK_CONTAINER(window_.get()), box);
    GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};
    gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
    g_signal_connect(box, "drag-data-get", G_CALLBACK(offer_file), this);
    g_signal_connect(box, "drag-begin",
                     G_CALLBACK(+[](GtkWidget*, GdkDragContext* context, gpointer self) {
                       static_cast<FileSource*>(self)->drag_ = context;
                     }),
                     this);
    g_signal_connect(box, "drag-end", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gpointer self) {
                       static_cast<FileSource*>(self)->drag_ = nullptr;
                     }),
                     this);
    gtk_window_move(GTK_WINDOW(window_.get()), 0, 0);
    gtk_widget_show_all(window_.get());
  }
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;
  ~FileSource() { gtk_widget_destroy(window_.get()); }

  int requests() const { return requests_; }
  // Whether the window under the pointer has said it takes the drop.
  bool accepted() const {
    return drag_ != nullptr && gdk_drag_context_get_selected_action(drag_) != 0;
  }

 private:
  static void offer_file(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint,
                         gpointer self) {
    auto* source = static_cast<FileSource*>(self);
    ++source->requests_;
    std::vector<gchar*> uris{source->uri_.get(), nullptr};
    gtk_selection_data_set_uris(data, uris.data());
  }

  GCharPtr uri_;
  GObjectPtr<GtkWidget> window_;
  int requests_ = 0;
  GdkDragContext* drag_ = nullptr;  // the drag under way, owned by GTK
};

// Press on the source, a few moves past the drag threshold, a few over the
// target, then small moves until the target has answered that it takes the
// drop (a web view asks its web process first, which may take a while), and
// release.
void drag_from_source_to(const FileSource& source, int x, int y) {
  const auto move = [](int to_x, int to_y) {
    testing::fake_pointer_move(to_x, to_y);
    pump_for(150ms);
  };
  move(75, 75);
  testing::fake_pointer_button(true);
  pump_for(150ms);
  for (const int step : {85, 100, 130}) move(step, step);
  for (int i = 1; i <= 4; ++i) move(x - 40 + 10 * i, y - 40 + 10 * i);
  for (int wiggle = 0; wiggle < 100 && !source.accepted(); ++wiggle) move(x + wiggle % 2, y);
  for (int settle = 0; settle < 10; ++settle) move(x + settle % 2, y);
  testing::fake_pointer_button(false);
}

class FileDrops : public ::testing::Test {
 protected:
  void SetUp() override {
    dropped_ = scratch_folder() / "dropped file.txt";
    std::ofstream(dropped_) << "a file from outside\n";
  }

  std::filesystem::path dropped_;
};

TEST_F(FileDrops, EngineAloneNavigatesToADroppedFile) {
  // Shows that the drag below reaches a web view and what it does there
  // when nothing takes it.
  FileSource source(dropped_);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_window_set_default_size(GTK_WINDOW(window), 600, 400);
  gtk_window_move(GTK_WINDOW(window), 300, 0);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<body style='height:100vh'>drop here</body>",
                            "http://127.0.0.1:9/page.html");
  gtk_widget_show_all(window);
  ASSERT_TRUE(pump_until([&] { return !webkit_web_view_is_loading(WEBKIT_WEB_VIEW(view)); }, 30s));
  pump_for(500ms);

  const GCharPtr expected(g_filename_to_uri(dropped_.c_str(), nullptr, nullptr));
  const auto shows_file = [&] {
    const char* uri = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(view));
    return uri != nullptr && std::string(uri) == expected.get();
  };
  // On a busy machine the engine may let a drop pass unanswered while its web
  // process catches up; the user would drag again.
  for (int attempt = 0; attempt < 3 && !shows_file(); ++attempt) {
    drag_from_source_to(source, 600, 200);
    pump_until(shows_file, 10s);
  }
  EXPECT_TRUE(shows_file()) << "the bare web view shows "
                            << webkit_web_view_get_uri(WEBKIT_WEB_VIEW(view));
  gtk_widget_destroy(window);
  pump_for(200ms);
}

TEST_F(FileDrops, ShellWindowKeepsItsPage) {
  const auto [backend, window] = testing::open_one_page_window(
      "com.mirevane.gtk-backend-test",
      "<!DOCTYPE html><html><body style='height:100vh'>drop here</body></html>", "drop target",
      {600, 400});
  ASSERT_TRUE(window);
  FileSource source(dropped_);
  WebKitWebView* view = window->web_view();
  gtk_window_move(window->gtk_window(), 300, 0);
  ASSERT_TRUE(pump_until([&] { return !webkit_web_view_is_loading(view); }, 30s));
  pump_for(500ms);
  const std::string page = webkit_web_view_get_uri(view);
  ASSERT_EQ(page, "mirevane://localhost/index.html");

  int loads_started = 0;
  g_signal_connect(view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer count) {
                     if (event == WEBKIT_LOAD_STARTED) ++*static_cast<int*>(count);
                   }),
                   &loads_started);
  drag_from_source_to(source, 600, 200);
  // The drop arrived: the shell asked the source for the file...
  EXPECT_TRUE(pump_until([&] { return source.requests() > 0; }, 20s));
  // ...and the page stays, also after a navigation would have had time to start.
  pump_for(2s);
  EXPECT_EQ(webkit_web_view_get_uri(view), page);
  EXPECT_EQ(loads_started, 0);
  g_signal_handlers_disconnect_by_data(view, &loads_started);
  window->destroy();
  pump_for(200ms);
}

}  // namespace

int run_tests() {
  const auto& scratch = scratch_folder();
  if (!std::filesystem::is_directory(scratch)) return 2;
  g_setenv("XDG_DATA_HOME", (scratch / "data").c_str(), TRUE);
  g_setenv("XDG_CACHE_HOME", (scratch / "cache").c_str(), TRUE);
  if (gtk_init_check(nullptr, nullptr) == FALSE) return 2;
  const int result = RUN_ALL_TESTS();
  std::filesystem::remove_all(scratch);
  return result;
}

}  // namespace mirevane::shell::gtk

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return mirevane::shell::gtk::run_tests();
}
