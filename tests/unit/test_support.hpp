// Helpers shared by the unit tests: capturing a command's answer, tasks that
// must run at the same time, and the death-test style that copes with the
// background threads the shell starts.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>

#include "shell/shell.hpp"

namespace mirevane::testing {

// What a page would get back from a command call.
struct Answer {
  bool ok = false;
  nlohmann::json value;
};

// Collects the answer of a Responder; the answer may come from any thread.
class AnswerBox {
 public:
  shell::Responder responder() {
    return shell::Responder([state = state_](bool ok, nlohmann::json value) {
      const std::lock_guard lock(state->mutex);
      ++state->answers;
      state->answer = Answer{ok, std::move(value)};
      state->changed.notify_all();
    });
  }
  std::optional<Answer> answer() const {
    const std::lock_guard lock(state_->mutex);
    return state_->answer;
  }
  bool answered() const { return answer().has_value(); }
  int answers() const {
    const std::lock_guard lock(state_->mutex);
    return state_->answers;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<Answer> answer;
    int answers = 0;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A meeting point for tasks that must all be running at once: each arrives
// and waits for the others, giving up after a while so that a runtime that
// runs them one after another fails the test instead of hanging it.
class Meeting {
 public:
  explicit Meeting(int parties) : parties_(parties) {}

  void arrive_and_wait(std::chrono::milliseconds patience) {
    std::unique_lock lock(mutex_);
    ++arrived_;
    changed_.notify_all();
    if (changed_.wait_for(lock, patience, [&] { return arrived_ >= parties_; })) ++met_;
    ++finished_;
    changed_.notify_all();
  }
  // Waits until every party has finished, met or not; says whether all did.
  bool wait_finished(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return finished_ >= parties_; });
  }
  int met() const {
    const std::lock_guard lock(mutex_);
    return met_;
  }

 private:
  const int parties_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int arrived_ = 0;
  int met_ = 0;
  int finished_ = 0;
};

// Runs `work` on a detached thread: a call that hangs fails the test through
// its future instead of blocking the test's end. `work` must own what it uses.
template <class Work>
std::future<std::invoke_result_t<Work>> start_detached(Work work) {
  std::packaged_task<std::invoke_result_t<Work>()> task(std::move(work));
  auto result = task.get_future();
  std::thread(std::move(task)).detach();
  return result;
}

// Death tests re-run the test binary for the dying statement: forking a
// process that already runs the shell's background threads is unsafe.
class DeathTestBase : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

}  // namespace mirevane::testing
