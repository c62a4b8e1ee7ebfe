// The floor for the benchmarks: one GTK 3 window with one WebKitGTK 4.1 web
// view showing a page, nothing else. Rendering is software, as in the
// program, so the comparison is fair under Xvfb.
//
//   mirevane_bare_window URL [--cache-model document-viewer] [--sandbox on]
//                            [--set PROPERTY=true|false]...
//
// --set changes a boolean WebKitSettings property, --cache-model the web
// context's cache model: the memory benchmark measures what each saves.
// --sandbox on runs the web process in WebKit's sandbox, as the program does.
#include <webkit2/webkit2.h>

#include <cstring>
#include <string>
#include <string_view>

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
    } else if (const char* equals = std::strchr(value, '='); flag == "--set" && equals != nullptr) {
      const std::string property(value, equals);
      g_object_set(settings, property.c_str(), std::string_view(equals + 1) == "true", nullptr);
    }
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Bare WebKitGTK");
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
  GtkWidget* view = webkit_web_view_new_with_settings(settings);
  g_object_unref(settings);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
