// The `open_new_window` command: opens an address in a separate native
// window. Runs on the shell's task runtime, never on the event loop.
#include <chrono>
#include <ostream>

#include "app/desktop_shell.hpp"
#include "config/app_context.hpp"
#include "url/url.hpp"

namespace mirevane::app {
namespace {

std::string label_for(std::chrono::system_clock::time_point now) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch());
  return "window_" + std::to_string(seconds.count());
}

void fail(const shell::Responder& reply, std::ostream& out, const std::string& message) {
  out << "Error: " << message << std::endl;
  reply.reject(message);
}

}  // namespace

void open_new_window(const shell::App& app, const std::string& url, const shell::Responder& reply,
                     std::ostream& out, const WallClock& now) {
  out << "open_new_window called with URL: " << url << std::endl;
  const std::string label = label_for(now());
  out << "Creating window with ID: " << label << std::endl;

  const auto parsed = url::parse(url);
  if (!parsed) {
    fail(reply, out, "Invalid URL '" + url + "': " + std::string(parsed.reason()));
    return;
  }
  // The window is a full browser window titled like the program: it loads
  // web pages only, never local files or script addresses.
  if (const auto scheme = parsed->scheme(); scheme != "http" && scheme != "https") {
    fail(reply, out,
         "Invalid URL '" + url + "': scheme \"" + std::string(scheme) +
             "\" is not allowed, only http and https");
    return;
  }
  out << "Webview URL created, building window..." << std::endl;

  const auto window = app.create_window(
      config::program_window(label, config::WebAddress::external(std::string(parsed->href()))));
  if (!window) {
    fail(reply, out, "Failed to create window: " + window.error());
    return;
  }
  // The page hears of success only once the window can show a page; a web
  // view that cannot be made is the command's failure.
  if (const auto ready = window->wait_for_web_view(); !ready) {
    fail(reply, out, "Failed to create window: " + ready.error());
    return;
  }
  out << "Window created successfully: " << label << std::endl;

  if (const auto shown = window->show(); !shown) {
    fail(reply, out, "Failed to show window: " + shown.error());
    return;
  }
  reply.resolve(nullptr);
}

}  // namespace mirevane::app
