// mirevane-demo-service: plays the Mirevane chat-room service on loopback.
#include <signal.h>

#include <cerrno>
#include <csignal>
#include <ctime>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <syncstream>
#include <thread>
#include <vector>

#include "options.hpp"
#include "service.hpp"

namespace {

using mirevane::demo::DemoService;
using mirevane::demo::Options;

sigset_t termination_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

bool process_gone(pid_t pid) { return kill(pid, 0) == -1 && errno == ESRCH; }

// Waits a short while for a reason to end; returns it, or nothing yet.
std::optional<std::string> next_end_reason(const sigset_t& signals,
                                           std::optional<pid_t> parent_pid) {
  constexpr timespec kTick{0, 200'000'000};
  const int signal = sigtimedwait(&signals, nullptr, &kTick);
  if (signal == SIGINT) return "SIGINT received";
  if (signal == SIGTERM) return "SIGTERM received";
  if (parent_pid && process_gone(*parent_pid)) {
    return "process " + std::to_string(*parent_pid) + " has ended";
  }
  return std::nullopt;
}

// Runs beside the server until it ends: turns a termination signal or the end
// of the parent process into a stop.
void watch_for_end(const std::stop_token& stop, DemoService& service, const sigset_t& signals,
                   std::optional<pid_t> parent_pid) {
  bool ending = false;
  while (!stop.stop_requested()) {
    if (!ending) {
      if (const auto reason = next_end_reason(signals, parent_pid)) {
        std::osyncstream(std::cout) << "stopping: " << *reason << std::endl;
        ending = true;
      }
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (ending && service.try_stop()) return;
  }
}

void print_banner(const Options& options, int port) {
  std::cout << "Mirevane demo service\n"
            << "demo account e-mail: " << options.demo_email << '\n'
            << "demo account password: " << options.demo_password << '\n';
  for (const auto& fault : mirevane::demo::fault_names()) {
    if (options.has(fault.fault)) std::cout << "fault mode: " << fault.name << '\n';
  }
  std::cout << "listening on http://127.0.0.1:" << port << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  const auto parsed = mirevane::demo::parse_options(args);
  if (parsed.show_help) {
    std::cout << mirevane::demo::usage_text();
    return 0;
  }
  if (!parsed.error.empty()) {
    std::cerr << "mirevane-demo-service: " << parsed.error << "\n\n"
              << mirevane::demo::usage_text();
    return 2;
  }

  // Signals are taken by the watcher thread alone: block them before any
  // thread exists so that every thread inherits the mask.
  const sigset_t signals = termination_signals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  DemoService service(parsed.options);
  const auto port = service.bind();
  if (!port) {
    std::cerr << "mirevane-demo-service: cannot listen on 127.0.0.1:" << parsed.options.port
              << '\n';
    return 1;
  }
  print_banner(parsed.options, *port);

  bool served = false;
  {
    std::jthread watcher(watch_for_end, std::ref(service), std::cref(signals),
                         parsed.options.parent_pid);
    served = service.run();
  }
  std::cout << "demo service stopped" << std::endl;
  return served ? 0 : 1;
}
