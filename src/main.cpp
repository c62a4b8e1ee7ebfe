// Mirevane Desktop: builds the application context, hands the window shell
// the desktop shell's setup hook and command handler, and runs.
#include <pthread.h>

#include <cstdlib>
#include <iostream>
#include <optional>

#include "app/desktop_shell.hpp"
#include "assets/serve.hpp"
#include "config/app_context.hpp"
#include "shell/backend.hpp"
#include "shell/shell.hpp"

namespace {

constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;
constexpr int kContextFailureStatus = 101;

// Builds the context on a thread of its own with an 8 MiB stack and waits for
// it; a failure there ends the process with status 101.
mirevane::config::Context build_context_on_large_stack() {
  struct Work {
    std::optional<mirevane::config::Context> context;
  } work;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kContextThreadStack);
  pthread_t thread{};
  const int started = pthread_create(
      &thread, &attributes,
      [](void* data) -> void* {
        pthread_setname_np(pthread_self(), "app-context");
        auto* out = static_cast<Work*>(data);
        try {
          auto context = mirevane::config::build_context();
          context.assets = mirevane::assets::serve;
          out->context = std::move(context);
        } catch (...) {
          std::cerr << "failed to build the application context" << std::endl;
          std::_Exit(kContextFailureStatus);
        }
        return nullptr;
      },
      &work);
  pthread_attr_destroy(&attributes);
  if (started != 0) {
    mirevane::shell::fatal(
        "failed to spawn a thread with an 8 MiB stack for the application context");
  }
  pthread_join(thread, nullptr);
  return std::move(*work.context);
}

}  // namespace

int main() {
  mirevane::shell::Builder builder(mirevane::shell::make_default_backend);
  builder.command_handler(mirevane::app::command_handler)
      .setup(mirevane::app::setup)
      .reopen(mirevane::app::on_reopen);
  auto application = builder.build(build_context_on_large_stack());
  if (!application) {
    mirevane::shell::fatal("error while running the application", application.error());
  }
  application->run();
}
