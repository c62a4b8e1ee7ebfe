#include "shell/tasks.hpp"

#if defined(__linux__)
#include <pthread.h>
#endif

#include <thread>

namespace mirevane::shell {

void name_this_thread([[maybe_unused]] const char* name) {
#if defined(__linux__)
  pthread_setname_np(pthread_self(), name);
#endif
}

TaskRuntime::TaskRuntime(std::size_t max_workers) : max_workers_(max_workers) {}

TaskRuntime::~TaskRuntime() {
  const std::lock_guard lock(queue_->mutex);
  queue_->stopping = true;
  queue_->ready.notify_all();
}

void TaskRuntime::spawn(std::function<void()> task) {
  bool start_worker = false;
  {
    const std::lock_guard lock(queue_->mutex);
    queue_->tasks.push_back(std::move(task));
    // An idle worker may have been woken for an earlier task and not yet
    // taken it: start a worker whenever the queue outnumbers the idle ones.
    if (queue_->tasks.size() > queue_->idle && queue_->workers < max_workers_) {
      ++queue_->workers;
      start_worker = true;
    }
  }
  if (start_worker) {
    std::thread([queue = queue_] { work(queue); }).detach();
  } else {
    queue_->ready.notify_one();
  }
}

void TaskRuntime::work(const std::shared_ptr<Queue>& queue) {
  name_this_thread("task-worker");
  std::unique_lock lock(queue->mutex);
  for (;;) {
    ++queue->idle;
    queue->ready.wait(lock, [&] { return queue->stopping || !queue->tasks.empty(); });
    --queue->idle;
    if (queue->stopping) {
      --queue->workers;
      return;
    }
    auto task = std::move(queue->tasks.front());
    queue->tasks.pop_front();
    lock.unlock();
    try {
      task();
    } catch (...) {  // a failed task must not end the process from its thread
    }
    lock.lock();
  }
}

}  // namespace mirevane::shell
