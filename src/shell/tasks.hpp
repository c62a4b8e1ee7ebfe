// The shell's asynchronous task runtime: a few worker threads that run
// command bodies off the event loop.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace mirevane::shell {

// Names the calling thread where the platform keeps thread names (at most 15
// characters are kept on Linux), so that profilers and the benchmarks can
// tell the program's own threads apart.
void name_this_thread(const char* name);

class TaskRuntime {
 public:
  explicit TaskRuntime(std::size_t max_workers = 4);
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;
  ~TaskRuntime();

  void spawn(std::function<void()> task);

 private:
  struct Queue {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::function<void()>> tasks;
    std::size_t idle = 0;
    std::size_t workers = 0;
    bool stopping = false;
  };
  static void work(const std::shared_ptr<Queue>& queue);

  std::size_t max_workers_;
  // Shared with the detached workers, which may outlive the runtime while
  // the process is ending.
  std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();
};

}  // namespace mirevane::shell
