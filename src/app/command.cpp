#include <iostream>

#include "app/desktop_shell.hpp"
#include "config/app_context.hpp"

namespace mirevane::app {

// Only `open_new_window` is ours; for any other name the shell answers the
// page with its own not-found error. A missing or non-string `url` is the
// shell's argument error, and the body never starts.
bool command_handler(const shell::App& app, shell::CommandCall call, shell::Responder reply) {
  if (call.name != config::kOpenNewWindowCommand) return false;
  auto url = call.string_arg("url");
  if (!url) {
    reply.reject(url.error());
    return true;
  }
  app.spawn([app, url = std::move(url.value()), reply = std::move(reply)] {
    open_new_window(app, url, reply, std::cout, [] { return std::chrono::system_clock::now(); });
  });
  return true;
}

}  // namespace mirevane::app
