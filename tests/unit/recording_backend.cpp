#include "recording_backend.hpp"

#include <iostream>
#include <utility>

#include "config/app_context.hpp"
#include "config/build_settings.hpp"
#include "scripts/scripts.hpp"

namespace mirevane::testing {
namespace {

// A loop that idles this long has lost its way; end the process rather than
// hang the test run.
constexpr auto kIdleLimit = std::chrono::seconds(30);

// The manager as the desktop shell hands it out in a test build.
const std::string& program_manager() {
  static const std::string text =
      scripts::floating_window_manager(config::build::kServiceOrigin, RecordingBackend::kAppOrigin);
  return text;
}

std::string describe_script(std::string_view script) {
  if (script == scripts::kNewWindowBootstrap) return "bootstrap";
  if (script == program_manager()) return "manager";
  return std::to_string(script.size()) + " bytes";
}

// A document script arrives wrapped in its origin check.
std::string describe_document_script(std::string_view text) {
  if (text.find(scripts::kNewWindowBootstrap) != std::string_view::npos) return "bootstrap";
  if (text.find(program_manager()) != std::string_view::npos) return "manager";
  return std::to_string(text.size()) + " bytes";
}

std::string_view stage_name(shell::DocumentScript::Stage stage) {
  return stage == shell::DocumentScript::Stage::Start ? "start" : "parsed";
}

}  // namespace

// ---- OperationLog ---------------------------------------------------------------

void OperationLog::add(std::string entry) {
  const std::lock_guard lock(mutex_);
  entries_.push_back({std::move(entry), Clock::now()});
}

std::vector<std::string> OperationLog::entries() const {
  const std::lock_guard lock(mutex_);
  std::vector<std::string> texts;
  texts.reserve(entries_.size());
  for (const auto& entry : entries_) texts.push_back(entry.text);
  return texts;
}

std::size_t OperationLog::count(std::string_view entry) const {
  const std::lock_guard lock(mutex_);
  std::size_t found = 0;
  for (const auto& each : entries_) found += each.text == entry ? 1 : 0;
  return found;
}

std::optional<OperationLog::Clock::time_point> OperationLog::time_of(std::string_view entry,
                                                                     std::size_t nth) const {
  const std::lock_guard lock(mutex_);
  std::size_t seen = 0;
  for (const auto& each : entries_) {
    if (each.text == entry && ++seen == nth) return each.when;
  }
  return std::nullopt;
}

void OperationLog::clear() {
  const std::lock_guard lock(mutex_);
  entries_.clear();
}

void Recorder::note(std::string entry) {
  if (std::this_thread::get_id() != loop_thread.load()) ++off_loop_calls;
  log.add(std::move(entry));
}

// ---- RecordingWindow ------------------------------------------------------------

RecordingWindow::RecordingWindow(std::shared_ptr<Recorder> recorder, config::WindowEntry entry)
    : recorder_(std::move(recorder)), entry_(std::move(entry)), visible_(entry_.visible) {}

const std::string& RecordingWindow::label() const { return entry_.label; }

shell::Status RecordingWindow::attempt(Op op, std::string_view what) {
  recorder_->note(entry_.label + "." + std::string(what));
  const std::lock_guard lock(mutex_);
  if (const auto failure = failures_.find(op); failure != failures_.end()) {
    return shell::error(failure->second);
  }
  return {};
}

shell::Status RecordingWindow::show() {
  auto done = attempt(Op::Show, "show");
  if (done) set_visible(true);
  return done;
}

shell::Status RecordingWindow::hide() {
  auto done = attempt(Op::Hide, "hide");
  if (done) set_visible(false);
  return done;
}

shell::Status RecordingWindow::set_focus() { return attempt(Op::SetFocus, "set_focus"); }

shell::Result<bool> RecordingWindow::is_visible() {
  if (auto asked = attempt(Op::IsVisible, "is_visible"); !asked) return shell::error(asked.error());
  return visible();
}

shell::Status RecordingWindow::set_skip_taskbar(bool skip) {
  return attempt(Op::SetSkipTaskbar, skip ? "set_skip_taskbar(true)" : "set_skip_taskbar(false)");
}

shell::Status RecordingWindow::eval(std::string script) {
  return attempt(Op::Eval, "eval(" + describe_script(script) + ")");
}

void RecordingWindow::add_listener(shell::WindowEventListener listener) {
  recorder_->note(entry_.label + ".add_listener");
  const std::lock_guard lock(mutex_);
  listeners_.push_back(std::move(listener));
}

void RecordingWindow::forget_listeners() {
  std::vector<shell::WindowEventListener> listeners;
  std::vector<shell::LoadFailureListener> load_failure_listeners;
  {
    const std::lock_guard lock(mutex_);
    listeners.swap(listeners_);
    load_failure_listeners.swap(load_failure_listeners_);
  }
  // Destroyed here, outside the lock: they may hold the last handles.
}

shell::Status RecordingWindow::add_document_script(const shell::DocumentScript& script) {
  auto done = attempt(Op::AddDocumentScript,
                      "add_document_script(" + describe_document_script(script.source) + ", " +
                          std::string(stage_name(script.stage)) + ", " + script.origin + ")");
  if (done) {
    const std::lock_guard lock(mutex_);
    document_scripts_.push_back(script.source);
  }
  return done;
}

shell::Status RecordingWindow::navigate(const std::string& uri) {
  return attempt(Op::Navigate, "navigate(" + uri + ")");
}

void RecordingWindow::add_load_failure_listener(shell::LoadFailureListener listener) {
  recorder_->note(entry_.label + ".add_load_failure_listener");
  const std::lock_guard lock(mutex_);
  load_failure_listeners_.push_back(std::move(listener));
}

bool RecordingWindow::fail_load(std::string uri) {
  return fail_load(shell::LoadFailure{.uri = std::move(uri),
                                      .reason = "Connection refused",
                                      .kind = shell::LoadFailure::Kind::Unreachable,
                                      .status = 0,
                                      .requested = {}});
}

bool RecordingWindow::fail_load(const shell::LoadFailure& failure) {
  std::vector<shell::LoadFailureListener> listeners;
  {
    const std::lock_guard lock(mutex_);
    listeners = load_failure_listeners_;
  }
  bool handled = false;
  for (const auto& listener : listeners) handled = listener(failure) || handled;
  return handled;
}

std::size_t RecordingWindow::load_failure_listener_count() const {
  const std::lock_guard lock(mutex_);
  return load_failure_listeners_.size();
}

std::vector<std::string> RecordingWindow::document_scripts() const {
  const std::lock_guard lock(mutex_);
  return document_scripts_;
}

void RecordingWindow::fail(Op op, std::string message) {
  const std::lock_guard lock(mutex_);
  failures_[op] = std::move(message);
}

void RecordingWindow::heal(Op op) {
  const std::lock_guard lock(mutex_);
  failures_.erase(op);
}

void RecordingWindow::set_visible(bool visible) {
  const std::lock_guard lock(mutex_);
  visible_ = visible;
}

bool RecordingWindow::visible() const {
  const std::lock_guard lock(mutex_);
  return visible_;
}

std::size_t RecordingWindow::listener_count() const {
  const std::lock_guard lock(mutex_);
  return listeners_.size();
}

shell::WindowEvent RecordingWindow::fire(shell::WindowEvent::Kind kind) {
  std::vector<shell::WindowEventListener> listeners;
  {
    const std::lock_guard lock(mutex_);
    listeners = listeners_;
  }
  shell::WindowEvent event(kind);
  for (const auto& listener : listeners) listener(event);
  return event;
}

// ---- RecordingBackend -----------------------------------------------------------

std::shared_ptr<RecordingBackend> RecordingBackend::create() {
  return create(config::build_context());
}

std::shared_ptr<RecordingBackend> RecordingBackend::create(config::Context context) {
  auto backend = std::make_shared<RecordingBackend>();
  backend->set_context(std::move(context));
  (void)backend->init(backend->context());
  return backend;
}

RecordingBackend::RecordingBackend() = default;

RecordingBackend::~RecordingBackend() { end_loop(); }

shell::Status RecordingBackend::init(const config::Context& context) {
  const auto& icon = context.icon;
  if (icon.width != 0 && icon.rgba.size() == std::size_t{icon.width} * icon.height * 4) {
    set_icon(shell::Image{icon.width, icon.height, {icon.rgba.begin(), icon.rgba.end()}});
  }
  return {};
}

bool RecordingBackend::on_loop_thread() const {
  return std::this_thread::get_id() == recorder_->loop_thread.load();
}

void RecordingBackend::post(std::function<void()> task) {
  {
    const std::lock_guard lock(queue_mutex_);
    if (!loop_ended_) {
      queue_.push_back(std::move(task));
      queue_changed_.notify_all();
      return;
    }
  }
  // The loop has ended: the task is destroyed unrun, outside the lock.
  task = nullptr;
}

int RecordingBackend::run(const std::function<void()>& ready) {
  recorder_->loop_thread = std::this_thread::get_id();
  for (const auto& entry : context().windows) {
    if (!entry.create_at_start) continue;
    if (auto created = create_window(entry); !created) {
      shell::fatal("recording backend: creating a start window failed", created.error());
    }
  }
  ready();
  while (!exit_code()) {
    std::function<void()> task;
    {
      std::unique_lock lock(queue_mutex_);
      if (!queue_changed_.wait_for(lock, kIdleLimit, [&] { return !queue_.empty(); })) {
        shell::fatal("recording backend: the event loop idled too long");
      }
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
  std::vector<std::string> closed;
  {
    const std::lock_guard lock(state_mutex_);
    for (const auto& [label, window] : windows_) closed.push_back(label);
    windows_.clear();
  }
  std::string report;
  for (const auto& label : closed) {
    recorder_->note("close(" + label + ")");
    report += (report.empty() ? "" : ", ") + label;
  }
  if (report_closed_windows_) std::cerr << "recording backend closed: " << report << std::endl;
  end_loop();
  return *exit_code();
}

void RecordingBackend::request_exit(int code) {
  recorder_->note("request_exit(" + std::to_string(code) + ")");
  const std::lock_guard lock(state_mutex_);
  exit_code_ = code;
}

std::shared_ptr<shell::WindowImpl> RecordingBackend::find_window(std::string_view label) {
  recorder_->note("find_window(" + std::string(label) + ")");
  const std::lock_guard lock(state_mutex_);
  const auto found = windows_.find(label);
  if (found == windows_.end()) return nullptr;
  if (const auto countdown = lookups_left_.find(label); countdown != lookups_left_.end()) {
    if (countdown->second == 0) return nullptr;
    --countdown->second;
  }
  return found->second;
}

shell::Result<std::shared_ptr<shell::WindowImpl>> RecordingBackend::create_window(
    const config::WindowEntry& entry) {
  recorder_->note("create_window(" + entry.label + ")");
  const std::lock_guard lock(state_mutex_);
  if (windows_.contains(entry.label)) {
    return shell::error("a window with label `" + entry.label + "` already exists");
  }
  auto window = std::make_shared<RecordingWindow>(recorder_, entry);
  for (const auto& [op, message] : new_window_failures_) window->fail(op, message);
  windows_.emplace(entry.label, window);
  return std::shared_ptr<shell::WindowImpl>(std::move(window));
}

std::optional<shell::Image> RecordingBackend::default_window_icon() {
  recorder_->note("default_window_icon");
  const std::lock_guard lock(state_mutex_);
  return icon_;
}

shell::Result<std::string> RecordingBackend::create_tray(shell::TrayBuilder builder) {
  recorder_->note("create_tray");
  const std::lock_guard lock(state_mutex_);
  if (tray_failure_) return shell::error(*tray_failure_);
  tray_ = std::move(builder);
  return "tray_" + std::to_string(++trays_built_);
}

std::shared_ptr<RecordingWindow> RecordingBackend::add_window(std::string label) {
  auto entry = config::WindowEntry{};
  entry.label = std::move(label);
  auto window = std::make_shared<RecordingWindow>(recorder_, entry);
  const std::lock_guard lock(state_mutex_);
  windows_[entry.label] = window;
  return window;
}

std::shared_ptr<RecordingWindow> RecordingBackend::window(std::string_view label) const {
  const std::lock_guard lock(state_mutex_);
  const auto found = windows_.find(label);
  return found == windows_.end() ? nullptr : found->second;
}

std::vector<std::string> RecordingBackend::window_labels() const {
  const std::lock_guard lock(state_mutex_);
  std::vector<std::string> labels;
  for (const auto& [label, window] : windows_) labels.push_back(label);
  return labels;
}

void RecordingBackend::vanish_after_lookups(std::string label, int lookups) {
  const std::lock_guard lock(state_mutex_);
  lookups_left_[std::move(label)] = lookups;
}

void RecordingBackend::fail_new_windows(Op op, std::string message) {
  const std::lock_guard lock(state_mutex_);
  new_window_failures_[op] = std::move(message);
}

void RecordingBackend::set_icon(std::optional<shell::Image> icon) {
  const std::lock_guard lock(state_mutex_);
  icon_ = std::move(icon);
}

void RecordingBackend::fail_tray(std::string message) {
  const std::lock_guard lock(state_mutex_);
  tray_failure_ = std::move(message);
}

std::optional<shell::TrayBuilder> RecordingBackend::tray() const {
  const std::lock_guard lock(state_mutex_);
  return tray_;
}

std::optional<int> RecordingBackend::exit_code() const {
  const std::lock_guard lock(state_mutex_);
  return exit_code_;
}

std::size_t RecordingBackend::pump() {
  std::size_t ran = 0;
  for (;;) {
    std::function<void()> task;
    {
      const std::lock_guard lock(queue_mutex_);
      if (queue_.empty()) return ran;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
    ++ran;
  }
}

bool RecordingBackend::pump_until(const std::function<bool()>& done,
                                  std::chrono::milliseconds limit) {
  // `done` may turn true without anything being queued (an answer from a
  // worker thread), so the wait for new tasks is short.
  constexpr auto kSlice = std::chrono::milliseconds(2);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    pump();
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::unique_lock lock(queue_mutex_);
    queue_changed_.wait_for(lock, kSlice, [&] { return !queue_.empty(); });
  }
}

bool RecordingBackend::wait_for_queued(std::size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(queue_mutex_);
  return queue_changed_.wait_for(lock, limit, [&] { return queue_.size() >= n; });
}

std::size_t RecordingBackend::queued() const {
  const std::lock_guard lock(queue_mutex_);
  return queue_.size();
}

void RecordingBackend::end_loop() {
  std::deque<std::function<void()>> dropped;
  {
    const std::lock_guard lock(queue_mutex_);
    loop_ended_ = true;
    dropped.swap(queue_);
    queue_changed_.notify_all();
  }
  // `dropped` goes out of scope here: the tasks are destroyed unrun.
}

shell::Image test_image(std::uint32_t width, std::uint32_t height) {
  shell::Image image{width, height, {}};
  image.rgba.resize(std::size_t{width} * height * 4);
  for (std::size_t i = 0; i < image.rgba.size(); ++i) {
    image.rgba[i] = static_cast<std::uint8_t>(i % 4 == 3 ? 255 : i * 37);
  }
  return image;
}

}  // namespace mirevane::testing
