// What the GTK backend tests share: running the default GLib main context from
// a test, which owns no loop of its own, asking a page for a value, and a
// backend with one window whose app origin answers every request with the
// same page.
#pragma once

#include <glib.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "shell/gtk/gtk_backend.hpp"
#include "shell/gtk/gtk_window.hpp"

namespace mirevane::testing {

inline void pump_for(std::chrono::milliseconds span) {
  const auto end = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < end) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_usleep(10000);
  }
}

inline bool pump_until(const std::function<bool()>& done, std::chrono::seconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    pump_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The value of a script that returns a string, run in the page's world.
inline std::string evaluate(WebKitWebView* view, const char* script) {
  struct Outcome {
    bool done = false;
    std::string text;
  } outcome;
  webkit_web_view_evaluate_javascript(
      view, script, -1, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        auto* out = static_cast<Outcome*>(data);
        JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        if (value != nullptr) {
          gchar* text = jsc_value_to_string(value);
          out->text = text;
          g_free(text);
          g_object_unref(value);
        }
        out->done = true;
      },
      &outcome);
  if (!pump_until([&] { return outcome.done; }, std::chrono::seconds(20))) return "(no answer)";
  return outcome.text;
}

// A context whose app origin answers every request with `page`; each test
// names its own identifier, so their data folders stay apart.
inline config::Context serving_one_page(std::string identifier, std::string page) {
  config::Context context;
  context.identity.product_name = "Mirevane test";
  context.identity.identifier = std::move(identifier);
  context.service_origin = "http://127.0.0.1:9";
  context.assets = [page = std::move(page)](std::string_view, std::string_view) {
    return config::AssetResponse{
        .status = 200, .headers = {{"Content-Type", "text/html; charset=utf-8"}}, .body = page};
  };
  return context;
}

// The app origin's index.html in a shown window labelled "main"; null when the
// window could not be made.
inline std::shared_ptr<shell::gtk::GtkWindowImpl> open_app_window(shell::gtk::GtkBackend& backend,
                                                                  std::string title,
                                                                  config::LogicalSize size) {
  config::WindowEntry entry;
  entry.label = "main";
  entry.address = config::WebAddress::app("index.html");
  entry.title = std::move(title);
  entry.inner_size = size;
  auto created = backend.create_window(entry);
  if (!created) return nullptr;
  return std::static_pointer_cast<shell::gtk::GtkWindowImpl>(created.value());
}

// A started backend whose app origin serves `page`, and its main window.
struct OnePageWindow {
  std::shared_ptr<shell::gtk::GtkBackend> backend;
  std::shared_ptr<shell::gtk::GtkWindowImpl> window;  // null when it could not be made
};

inline OnePageWindow open_one_page_window(std::string identifier, std::string page,
                                          std::string title, config::LogicalSize size) {
  OnePageWindow opened{std::make_shared<shell::gtk::GtkBackend>(), nullptr};
  opened.backend->set_context(serving_one_page(std::move(identifier), std::move(page)));
  if (!opened.backend->init(opened.backend->context())) return opened;
  opened.window = open_app_window(*opened.backend, std::move(title), size);
  return opened;
}

}  // namespace mirevane::testing
