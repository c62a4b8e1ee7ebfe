// Runs the body of a GLib/GTK/WebKit callback so that no exception escapes
// into C code: a failure is reported on standard error and the event is
// dropped.
#pragma once

#include <exception>
#include <iostream>
#include <utility>

namespace mirevane::shell::gtk {

inline void report_callback_failure(const char* where, const char* what) noexcept {
  try {
    std::cerr << where << " failed: " << what << std::endl;
  } catch (...) {  // nothing left to tell it with
  }
}

template <class F>
void guarded(const char* where, F&& body) noexcept {
  try {
    std::forward<F>(body)();
  } catch (const std::exception& failure) {
    report_callback_failure(where, failure.what());
  } catch (...) {
    report_callback_failure(where, "unknown exception");
  }
}

// The same for callbacks with a result: `fallback` when the body failed.
template <class R, class F>
R guarded(const char* where, R fallback, F&& body) noexcept {
  try {
    return std::forward<F>(body)();
  } catch (const std::exception& failure) {
    report_callback_failure(where, failure.what());
  } catch (...) {
    report_callback_failure(where, "unknown exception");
  }
  return fallback;
}

}  // namespace mirevane::shell::gtk
