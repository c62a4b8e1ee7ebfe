// The event loop's posting rules, checked on a real backend: a task posted
// before the loop runs waits for it; tasks run only on the loop's thread, in
// order, never inline in post(); once exit is requested nothing more runs
// and a query from another thread answers an error; an object behind a loop
// handle is released on the loop's thread. Used by the GTK backend's test
// (under Xvfb) and the Windows backend's test (under Wine).
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/app_context.hpp"
#include "shell/backend.hpp"
#include "shell/shell.hpp"

namespace mirevane::testing {

class LoopRecord {
 public:
  explicit LoopRecord(std::thread::id loop) : loop_(loop) {}
  void ran(const std::string& name) {
    const std::lock_guard lock(mutex_);
    ran_.push_back(name + (std::this_thread::get_id() == loop_ ? "" : " (off the loop)"));
  }
  std::vector<std::string> ran() const {
    const std::lock_guard lock(mutex_);
    return ran_;
  }
  bool has_run(std::size_t count) const {
    const std::lock_guard lock(mutex_);
    return ran_.size() >= count;
  }

 private:
  std::thread::id loop_;
  mutable std::mutex mutex_;
  std::vector<std::string> ran_;
};

// Notes the thread it is destroyed on.
struct ReleaseProbe {
  explicit ReleaseProbe(std::shared_ptr<std::atomic<std::thread::id>> where)
      : released_on(std::move(where)) {}
  ReleaseProbe(const ReleaseProbe&) = delete;
  ReleaseProbe& operator=(const ReleaseProbe&) = delete;
  ~ReleaseProbe() { released_on->store(std::this_thread::get_id()); }
  std::shared_ptr<std::atomic<std::thread::id>> released_on;
};

inline bool wait_until(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// `backend` is made but not initialised; this thread becomes its loop's.
inline void check_loop_rules(const std::shared_ptr<shell::Backend>& backend) {
  auto context = config::build_context();
  context.windows.clear();  // no web view is needed for the loop itself
  backend->set_context(std::move(context));
  const auto started = backend->init(backend->context());
  ASSERT_TRUE(started) << started.error();

  const auto loop = std::this_thread::get_id();
  LoopRecord record(loop);
  const auto on_loop_before = backend->on_loop_thread();

  // Before the loop runs, from this thread and from another.
  backend->post([&] { record.ran("before run, this thread"); });
  std::thread([&] { backend->post([&] { record.ran("before run, other thread"); }); }).join();
  const auto ran_before_run = record.ran();

  std::vector<std::string> ran_in_ready;
  std::vector<std::string> ran_after_inner_post;
  std::string query_after_exit;
  bool dropped_task_ran = false;
  auto dropped_destroyed_on = std::make_shared<std::atomic<std::thread::id>>();
  auto released_on = std::make_shared<std::atomic<std::thread::id>>();
  auto kept_released_on = std::make_shared<std::atomic<std::thread::id>>();
  std::shared_ptr<ReleaseProbe> kept;
  std::thread worker;

  const int code = backend->run([&] {
    ran_in_ready = record.ran();
    // On the loop: queued, not run inside post().
    backend->post([&] { record.ran("posted on the loop"); });
    ran_after_inner_post = record.ran();

    worker = std::thread([&] {
      if (!wait_until([&] { return record.has_run(3); })) return;
      // Off the loop: runs on the loop's thread.
      backend->post([&] { record.ran("posted off the loop"); });
      if (!wait_until([&] { return record.has_run(4); })) return;

      // A handle dropped here releases its object on the loop.
      auto handle = backend->loop_handle(std::make_shared<ReleaseProbe>(released_on));
      handle.reset();
      if (!wait_until([&] { return released_on->load() != std::thread::id(); })) return;

      auto kept_handle = backend->loop_handle(std::make_shared<ReleaseProbe>(kept_released_on));
      // Exit is requested; a task queued behind the request never runs.
      backend->post([&] { backend->request_exit(7); });
      backend->post([&] { dropped_task_ran = true; });
      const shell::App app(backend);
      wait_until([&] {
        // Once the loop no longer answers, queries answer an error.
        auto created =
            app.create_window(config::program_window("late", config::WebAddress::app("x")));
        if (created) return false;
        query_after_exit = created.error();
        return true;
      });
      auto marker = std::make_shared<ReleaseProbe>(dropped_destroyed_on);
      backend->post([marker = std::move(marker)] {});
      kept_handle.reset();  // kept by the backend, not released here
    });
  });
  worker.join();

  EXPECT_TRUE(on_loop_before);
  EXPECT_EQ(code, 7);
  EXPECT_THAT(ran_before_run, ::testing::IsEmpty()) << "a task posted before the loop ran at once";
  EXPECT_THAT(ran_in_ready, ::testing::IsEmpty());
  EXPECT_THAT(ran_after_inner_post, ::testing::IsEmpty()) << "post() ran a task inline";
  EXPECT_THAT(record.ran(),
              ::testing::ElementsAre("before run, this thread", "before run, other thread",
                                     "posted on the loop", "posted off the loop"));
  EXPECT_EQ(released_on->load(), loop) << "a handle's object was released off the loop";
  EXPECT_FALSE(dropped_task_ran) << "a task ran after exit was requested";
  EXPECT_THAT(query_after_exit, ::testing::HasSubstr("event loop has ended"));
  EXPECT_NE(dropped_destroyed_on->load(), std::thread::id()) << "a late task was never destroyed";
  EXPECT_EQ(kept_released_on->load(), std::thread::id())
      << "after the loop, a handle's object is kept, not released off the loop";
}

}  // namespace mirevane::testing
