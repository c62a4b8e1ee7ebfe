// Runs the default GLib main context from a test, which owns no loop of its
// own, until a span has passed or a condition holds.
#pragma once

#include <glib.h>

#include <chrono>
#include <functional>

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

}  // namespace mirevane::testing
