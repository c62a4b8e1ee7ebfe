// The floor for the benchmarks: one GTK 3 window with one WebKitGTK 4.1 web
// view showing a page, nothing else. Rendering is software, as in the
// program, so the comparison is fair under Xvfb.
//
//   mirevane_bare_window URL [--cache-model document-viewer] [--sandbox on]
//                            [--set PROPERTY=true|false]...
//                            [--after-load evaluate|evaluate-for-result|message]
//
// --set changes a boolean WebKitSettings property, --cache-model the web
// context's cache model: the memory benchmark measures what each saves.
// --sandbox on runs the web process in WebKit's sandbox, as the program does.
// --after-load does one thing once the first page has loaded, to measure
// what it costs the UI process: evaluate a script without asking for its
// result, evaluate one for its result, or have the page post a script
// message to a handler.
#include <webkit2/webkit2.h>

#include <cstring>
#include <string>
#include <string_view>
#include <utility>

namespace {

std::string g_after_load;  // this one-file tool's only state

void on_result(GObject* view, GAsyncResult* result, gpointer) {
  if (JSCValue* value =
          webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr)) {
    g_object_unref(value);
  }
}

void on_message(WebKitUserContentManager*, JSCValue*, gpointer) {}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED || g_after_load.empty()) return;
  const std::string what = std::exchange(g_after_load, {});
  const char* script = what == "message" ? "window.webkit.messageHandlers.probe.postMessage('x')"
                                         : "document.title.length";
  webkit_web_view_evaluate_javascript(view, script, -1, nullptr, nullptr, nullptr,
                                      what == "evaluate-for-result" ? on_result : nullptr, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc < 2) return 2;
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    const char* value = argv[i + 1];
    if (flag == "--sandbox" && std::string_view(value) == "on") {
      webkit_web_context_set_sandbox_enabled(webkit_web_context_get_default(), TRUE);
    } else if (flag == "--cache-model" && std::string_view(value) == "document-viewer") {
      webkit_web_context_set_cache_model(webkit_web_context_get_default(),
                                         WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    } else if (flag == "--after-load") {
      g_after_load = value;
    } else if (const char* equals = std::strchr(value, '='); flag == "--set" && equals != nullptr) {
      const std::string property(value, equals);
      g_object_set(settings, property.c_str(), std::string_view(equals + 1) == "true", nullptr);
    }
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Bare WebKitGTK");
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
  WebKitUserContentManager* scripts = webkit_user_content_manager_new();
  if (g_after_load == "message") {
    webkit_user_content_manager_register_script_message_handler(scripts, "probe");
    g_signal_connect(scripts, "script-message-received::probe", G_CALLBACK(on_message), nullptr);
  }
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "settings", settings,
                                            "user-content-manager", scripts, nullptr));
  g_object_unref(settings);
  g_object_unref(scripts);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
