// Tells of changes to the machine's network interfaces (a cable plugged in,
// a Wi-Fi network joined), from the system's notification thread.
#pragma once

#include <functional>
#include <memory>

#include "shell/result.hpp"

namespace mirevane::shell::win32 {

class NetworkWatch {
 public:
  // `changed` runs on a thread of the system's; it must only hand the news on.
  static Result<std::unique_ptr<NetworkWatch>> start(std::function<void()> changed);
  NetworkWatch(const NetworkWatch&) = delete;
  NetworkWatch& operator=(const NetworkWatch&) = delete;
  // Returns once no notification runs any more.
  ~NetworkWatch();

 private:
  explicit NetworkWatch(std::function<void()> changed) : changed_(std::move(changed)) {}
  std::function<void()> changed_;
  void* handle_ = nullptr;
};

}  // namespace mirevane::shell::win32
