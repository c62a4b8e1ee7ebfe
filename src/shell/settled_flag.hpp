// A fact the event loop learns from the window system ("the window already
// looks as asked") that other threads may wait on instead of polling.
#pragma once

#include <condition_variable>
#include <mutex>

namespace mirevane::shell {

class SettledFlag {
 public:
  // Loop thread: what the window system showed last.
  void set(bool settled) {
    {
      const std::lock_guard lock(mutex_);
      if (settled_ == settled) return;
      settled_ = settled;
    }
    if (!settled) changed_.notify_all();
  }

  // The thing watched is gone: waiters return false, now and later.
  void end() {
    {
      const std::lock_guard lock(mutex_);
      ended_ = true;
    }
    changed_.notify_all();
  }

  bool settled() const {
    const std::lock_guard lock(mutex_);
    return settled_ && !ended_;
  }

  // Blocks while settled; false once ended.
  bool wait_while_settled() const {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return ended_ || !settled_; });
    return !ended_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool settled_ = false;
  bool ended_ = false;
};

}  // namespace mirevane::shell
