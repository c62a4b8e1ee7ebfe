// A window-shell backend for tests that needs no display: a fake event loop
// that the test pumps on its own thread, windows that record every operation
// in order into one shared log, failures that can be set per operation, and a
// tray that keeps its builder so that tests can fire menu and tray events.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/context.hpp"
#include "shell/backend.hpp"
#include "shell/settled_flag.hpp"
#include "shell/shell.hpp"

namespace mirevane::testing {

// Every operation the backend and its windows carried out, in order, with
// the moment it happened. Entries read like "main.show" or
// "find_window(main)".
class OperationLog {
 public:
  using Clock = std::chrono::steady_clock;

  void add(std::string entry);
  std::vector<std::string> entries() const;
  std::size_t count(std::string_view entry) const;
  // When the nth (from 1) occurrence of `entry` happened, if it did.
  std::optional<Clock::time_point> time_of(std::string_view entry, std::size_t nth = 1) const;
  void clear();

 private:
  struct Entry {
    std::string text;
    Clock::time_point when;
  };
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

enum class Op {
  Show,
  Hide,
  SetFocus,
  IsVisible,
  SetSkipTaskbar,
  Eval,
  AddDocumentScript,
  Navigate
};

// State shared by the backend and its windows, which may outlive each other
// inside handles held by background threads.
struct Recorder {
  OperationLog log;
  std::atomic<std::thread::id> loop_thread{std::this_thread::get_id()};
  // Operations carried out anywhere but on the loop thread: the handles
  // should have marshalled them.
  std::atomic<int> off_loop_calls{0};

  void note(std::string entry);
};

class RecordingWindow final : public shell::WindowImpl {
 public:
  RecordingWindow(std::shared_ptr<Recorder> recorder, config::WindowEntry entry);

  const std::string& label() const override;
  shell::Status show() override;
  shell::Status hide() override;
  shell::Status set_focus() override;
  shell::Result<bool> is_visible() override;
  shell::Status set_skip_taskbar(bool skip) override;
  bool skip_taskbar_settled(bool skip) const override {
    ++settled_queries_;
    return skip && hint_settled_.settled();
  }
  bool wait_while_skip_taskbar_settled() const override {
    return hint_settled_.wait_while_settled();
  }
  shell::Status eval(std::string script) override;
  void add_listener(shell::WindowEventListener listener) override;
  shell::Status add_document_script(const shell::DocumentScript& script) override;
  shell::Status navigate(const std::string& uri) override;
  void add_load_failure_listener(shell::LoadFailureListener listener) override;

  // ---- for the test ----
  // Says whether the platform already shows the skip-taskbar hint.
  void set_hint_settled(bool settled) { hint_settled_.set(settled); }
  // The platform window is gone: nothing waits on its hint any more.
  void end_hint_watch() { hint_settled_.end(); }
  // Drops the window's listeners, as a closed platform window does: they hold
  // handles to the backend, which holds this window.
  void forget_listeners();
  // How often another thread asked whether the hint is in place.
  int settled_queries() const { return settled_queries_.load(); }
  // Makes every later call of `op` fail with `message`.
  void fail(Op op, std::string message);
  void heal(Op op);
  void set_visible(bool visible);
  bool visible() const;
  std::size_t listener_count() const;
  // Hands an event to every listener, as the platform would, and returns it
  // so the test can see whether the close was refused.
  shell::WindowEvent fire(shell::WindowEvent::Kind kind);
  // Reports a failed top-level load to the load-failure listeners, as the
  // platform would; says whether one of them dealt with it.
  bool fail_load(std::string uri);
  bool fail_load(const shell::LoadFailure& failure);
  std::size_t load_failure_listener_count() const;
  // The installed text of every document script, in the order added.
  std::vector<std::string> document_scripts() const;
  const config::WindowEntry& entry() const { return entry_; }

 private:
  shell::Status attempt(Op op, std::string_view what);

  std::shared_ptr<Recorder> recorder_;
  const config::WindowEntry entry_;
  shell::SettledFlag hint_settled_;
  mutable std::atomic<int> settled_queries_{0};
  mutable std::mutex mutex_;
  bool visible_ = true;
  std::map<Op, std::string> failures_;
  std::vector<shell::WindowEventListener> listeners_;
  std::vector<shell::LoadFailureListener> load_failure_listeners_;
  std::vector<std::string> document_scripts_;
};

class RecordingBackend final : public shell::Backend {
 public:
  // A backend with the program's own context, already initialised, whose
  // loop thread is the calling thread. No window exists yet.
  static std::shared_ptr<RecordingBackend> create();
  static std::shared_ptr<RecordingBackend> create(config::Context context);

  RecordingBackend();
  ~RecordingBackend() override;

  shell::Status init(const config::Context& context) override;
  bool on_loop_thread() const override;
  void post(std::function<void()> task) override;
  int run(const std::function<void()>& ready) override;
  void request_exit(int code) override;
  std::shared_ptr<shell::WindowImpl> find_window(std::string_view label) override;
  shell::Result<std::shared_ptr<shell::WindowImpl>> create_window(
      const config::WindowEntry& entry) override;
  std::optional<shell::Image> default_window_icon() override;
  std::string app_origin() const override { return std::string(kAppOrigin); }
  shell::Result<std::string> create_tray(shell::TrayBuilder builder) override;

  static constexpr std::string_view kAppOrigin = "mirevane://localhost";

  // ---- for the test: windows ----
  // Adds a window as if the platform had created it, without logging.
  std::shared_ptr<RecordingWindow> add_window(std::string label);
  std::shared_ptr<RecordingWindow> window(std::string_view label) const;
  std::vector<std::string> window_labels() const;
  // The window `label` is found by this many more lookups, then is gone.
  void vanish_after_lookups(std::string label, int lookups);
  // Windows created from now on fail `op` with `message`.
  void fail_new_windows(Op op, std::string message);

  // ---- for the test: icon, tray, exit ----
  void set_icon(std::optional<shell::Image> icon);
  void fail_tray(std::string message);
  // The builder of the last tray built, if any.
  std::optional<shell::TrayBuilder> tray() const;
  std::optional<int> exit_code() const;
  // run() prints the labels of the windows it closed on standard error, so
  // that a death test can see them.
  void report_closed_windows() { report_closed_windows_ = true; }

  // ---- for the test: the event loop ----
  // Runs queued tasks, also those queued meanwhile, until the queue is empty.
  std::size_t pump();
  // Pumps until `done` holds or `limit` has passed; says whether it held.
  bool pump_until(const std::function<bool()>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Pumps for the whole of `span`, for tests that show nothing happens.
  void pump_for(std::chrono::milliseconds span) {
    (void)pump_until([] { return false; }, span);
  }
  // Waits, without running anything, until at least `n` tasks are queued.
  bool wait_for_queued(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));
  std::size_t queued() const;
  // The loop ends: queued tasks are destroyed unrun, later ones at once.
  void end_loop();

  OperationLog& log() { return recorder_->log; }
  int off_loop_calls() const { return recorder_->off_loop_calls.load(); }

 private:
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();

  mutable std::mutex queue_mutex_;
  std::condition_variable queue_changed_;
  std::deque<std::function<void()>> queue_;
  bool loop_ended_ = false;

  mutable std::mutex state_mutex_;
  std::map<std::string, std::shared_ptr<RecordingWindow>, std::less<>> windows_;
  std::map<std::string, int, std::less<>> lookups_left_;
  std::map<Op, std::string> new_window_failures_;
  std::optional<shell::Image> icon_;
  std::optional<std::string> tray_failure_;
  std::optional<shell::TrayBuilder> tray_;
  int trays_built_ = 0;
  std::optional<int> exit_code_;
  bool report_closed_windows_ = false;
};

// A small opaque RGBA image.
shell::Image test_image(std::uint32_t width = 2, std::uint32_t height = 2);

}  // namespace mirevane::testing
