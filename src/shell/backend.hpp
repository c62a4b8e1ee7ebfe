// The seam between the portable window shell and one platform backend.
// Everything here is called on the event loop's thread unless it says
// otherwise; the handles in shell.hpp do the marshalling.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/context.hpp"
#include "shell/page_policy.hpp"
#include "shell/shell.hpp"
#include "shell/tasks.hpp"

namespace mirevane::shell {

class WindowImpl {
 public:
  virtual ~WindowImpl() = default;
  WindowImpl() = default;
  WindowImpl(const WindowImpl&) = delete;
  WindowImpl& operator=(const WindowImpl&) = delete;

  virtual const std::string& label() const = 0;
  virtual Status show() = 0;
  virtual Status hide() = 0;
  virtual Status set_focus() = 0;
  virtual Result<bool> is_visible() = 0;
  virtual Status set_skip_taskbar(bool skip) = 0;
  // Any thread. True when the window system already has the window the way
  // set_skip_taskbar(skip) would leave it, so that a request from another
  // thread need not wake the event loop. A backend that cannot tell says
  // false, and every request is carried out.
  virtual bool skip_taskbar_settled(bool /*skip*/) const { return false; }
  // Any thread but the loop's. Blocks while skip_taskbar_settled(true)
  // holds, so that a guard keeping the hint wakes only when the window system
  // lost it; false once the window is gone. A backend that cannot tell
  // returns true at once.
  virtual bool wait_while_skip_taskbar_settled() const { return true; }
  virtual Status eval(std::string script) = 0;
  virtual void add_listener(WindowEventListener listener) = 0;
  // `script.source` is already wrapped by document_script_text().
  virtual Status add_document_script(const DocumentScript& script) = 0;
  virtual Status navigate(const std::string& uri) = 0;
  virtual void add_load_failure_listener(LoadFailureListener listener) = 0;
  // Calls `done` once the window's web view exists (success) or could not be
  // made (the error), at once when that is settled already. An engine whose
  // web view comes with its window settles at once.
  virtual void when_web_view_ready(std::function<void(Status)> done) { done({}); }
};

class Backend : public std::enable_shared_from_this<Backend> {
 public:
  Backend() = default;
  virtual ~Backend() = default;
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  // Called once by the builder, before run().
  virtual Status init(const config::Context& context) = 0;
  // Any thread.
  virtual bool on_loop_thread() const = 0;
  // Any thread: queues a task to the event loop. Tasks run only on the loop's
  // thread, in the order they were posted; one posted before the loop runs
  // waits for it. Once exit is requested nothing more runs: a task still
  // queued then, or posted later, is destroyed without running.
  virtual void post(std::function<void()> task) = 0;
  // Creates the start windows, calls `ready` once, runs the loop until exit is
  // requested, closes every window and returns the exit code.
  virtual int run(const std::function<void()>& ready) = 0;
  virtual void request_exit(int code) = 0;

  virtual std::shared_ptr<WindowImpl> find_window(std::string_view label) = 0;
  virtual Result<std::shared_ptr<WindowImpl>> create_window(const config::WindowEntry& entry) = 0;
  virtual std::optional<Image> default_window_icon() = 0;
  // The serialized origin under which this backend serves the asset bundle.
  virtual std::string app_origin() const = 0;
  virtual Result<std::string> create_tray(TrayBuilder builder) = 0;

  // Shared by every backend: set up by the builder.
  void set_command_handler(CommandHandler handler) { command_handler_ = std::move(handler); }
  void set_reopen_handler(ReopenHook handler) { reopen_handler_ = std::move(handler); }
  void set_context(config::Context context) { context_ = std::move(context); }
  const config::Context& context() const { return context_; }
  TaskRuntime& tasks() { return tasks_; }

  // Decides a call from a window's top-level document and answers it.
  void dispatch_command(CommandCall call, Responder reply);

  // Loop thread: one message of a window's top-level document, as its text,
  // with the address of the document that sent it. Every message is
  // answered exactly once through `send`, on the loop's thread, with the
  // answer text of bridge_answer(); a malformed one gets an error answer.
  // Nothing thrown here leaves it. The backend alone vouches that the
  // message comes from a top-level document and that the address is that
  // document's.
  using AnswerSink = std::function<void(const std::string& answer)>;
  void receive_bridge_message(std::string_view text, std::string_view document_address,
                              const std::string& window_label, AnswerSink send) noexcept;
  // The same for an engine that tells the document's real origin (opaque
  // for a sandboxed document) apart from its address: a call whose origin
  // disagrees with its address, or that comes from a frame or a blob:
  // document, is refused before any command sees it.
  void receive_bridge_message(std::string_view text, const Requester& who,
                              const std::string& window_label, AnswerSink send) noexcept;

  // What pages may do beyond their documents, with the permission answers
  // kept in `permissions_file`. Set up by the backend's init; loop thread.
  void set_up_page_policy(const std::filesystem::path& permissions_file);
  PagePolicy& page_policy() { return *page_policy_; }
  bool has_page_policy() const { return page_policy_ != nullptr; }

  // A handle to `object` for other threads: whichever thread drops the last
  // copy, `object` itself is released on the loop's thread (platform objects
  // may be touched nowhere else). Once the loop is over, it is kept until
  // the backend goes.
  template <class T>
  std::shared_ptr<T> loop_handle(std::shared_ptr<T> object);

  // On the event loop: the program was started again while this instance runs.
  void reopen();

 private:
  void release_on_loop(std::shared_ptr<void> object);

  config::Context context_;
  CommandHandler command_handler_;
  ReopenHook reopen_handler_;
  TaskRuntime tasks_;
  std::unique_ptr<PermissionStore> permission_store_;
  std::unique_ptr<PagePolicy> page_policy_;
  std::mutex kept_mutex_;
  std::vector<std::shared_ptr<void>> kept_;
};

template <class T>
std::shared_ptr<T> Backend::loop_handle(std::shared_ptr<T> object) {
  if (!object) return nullptr;
  T* const raw = object.get();
  return std::shared_ptr<T>(raw, [weak = weak_from_this(), object = std::move(object)](T*) mutable {
    if (const auto backend = weak.lock()) backend->release_on_loop(std::move(object));
  });
}

}  // namespace mirevane::shell

namespace mirevane::shell {

// The script text a backend installs for a document script: the source runs
// only in a top-level document of the script's origin, and for the Parsed
// stage not before DOMContentLoaded. The check is part of the text because
// not every engine can limit a script to an origin with its port.
std::string document_script_text(const DocumentScript& script);

// Defined by the platform backend linked into the program.
std::shared_ptr<Backend> make_default_backend();
}  // namespace mirevane::shell
