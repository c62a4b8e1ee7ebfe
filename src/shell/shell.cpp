/*
 * Implements the program-facing handles (App, Window, Tray, Builder, Application) over a Backend,
 * and routes every window operation to the backend's event-loop thread. Queries post a task and
 * block on a promise; setters post the task and return at once. A page's bridge message is parsed,
 * checked by page policy, then checked against the built-in grants and the per-origin command
 * table before the program's handler runs. The reply reaches the page through a Responder that
 * answers once. Builder wires the context and handlers into the backend, and Application::run ends
 * the process directly once the loop returns.
 */
#include "shell/shell.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <mutex>
#include <type_traits>

#include "shell/backend.hpp"
#include "shell/bridge.hpp"
#include "url/url.hpp"

namespace mirevane::shell {
namespace {

// The error text returned when a queued task was dropped because the loop had stopped;
// query_on_loop and wait_for_web_view both return it.
constexpr std::string_view kLoopEnded = "the event loop has ended";

// Carries out `operation` on the event loop and waits for its answer.
template <class F>
auto query_on_loop(Backend& backend, F operation) -> std::invoke_result_t<F> {
  using R = std::invoke_result_t<F>;
  // On the loop thread the operation runs directly. Posting it and then waiting would deadlock,
  // because the loop could never run the task while it is blocked in get().
  if (backend.on_loop_thread()) {
    return operation();
  }
  auto promise = std::make_shared<std::promise<R>>();
  auto answer = promise->get_future();
  // The task owns the only reference to the promise, so dropping it unrun
  // breaks the promise and wakes the caller.
  backend.post([promise = std::move(promise), operation = std::move(operation)]() mutable {
    promise->set_value(operation());
  });
  try {
    return answer.get();
  } catch (const std::future_error&) {
    // The task was dropped unrun because the loop ended.
    if constexpr (std::is_constructible_v<R, Error>) {
      // A Result type tells the caller that the loop ended. Any other type gets its default value,
      // such as an empty optional or a null handle, so get_window then finds no window.
      return error(std::string(kLoopEnded));
    } else {
      return R{};
    }
  }
}

// Carries out `operation` at once on the event loop's thread; elsewhere it
// queues it and reports success for the queuing.
Status set_on_loop(Backend& backend, std::function<Status()> operation) {
  if (backend.on_loop_thread()) {
    return operation();
  }
  // The operation's own Status is discarded here, so a caller off the loop never sees a failure
  // that happens on the loop.
  backend.post([operation = std::move(operation)] { (void)operation(); });
  return {};
}

// A built-in command is named after its group ("window.set_title"); the
// program's own commands are bare names ("open_new_window").
bool is_builtin_command(std::string_view name) { return name.find('.') != std::string_view::npos; }

}  // namespace

std::string document_script_text(const DocumentScript& script) {
  // The origin check runs before any page script can have changed the
  // page's globals at the start stage; `location` and `top` cannot be
  // replaced by a page at all.
  std::string text =
      "(function () {\n"
      "  if (window !== window.top || window.location.origin !== " +
      nlohmann::json(script.origin).dump() +
      ") {\n"
      "    return;\n"
      "  }\n"
      "  var run = function () {\n";
  text += script.source;
  text += "\n  };\n";
  // A Parsed script waits for DOMContentLoaded only while the document is still loading and
  // otherwise runs at once, so it also runs when it is added after parsing. Scripts of other
  // stages run immediately.
  if (script.stage == DocumentScript::Stage::Parsed) {
    text +=
        "  if (document.readyState === 'loading') {\n"
        "    document.addEventListener('DOMContentLoaded', run, { once: true });\n"
        "  } else {\n"
        "    run();\n"
        "  }\n";
  } else {
    text += "  run();\n";
  }
  text += "})();\n";
  return text;
}

// ---- CommandCall / Responder --------------------------------------------------

Result<std::string> CommandCall::string_arg(std::string_view key) const {
  // Every error for this argument starts with the same prefix: key path of command open gives
  // "invalid args `path` for command `open`: ..." followed by the reason.
  const std::string prefix = "invalid args `" + std::string(key) + "` for command `" + name + "`: ";
  if (!args.is_object()) {
    return error(prefix + "command arguments must be an object");
  }
  const auto found = args.find(key);
  if (found == args.end()) {
    return error(prefix + "command " + name + " missing required key " + std::string(key));
  }
  if (!found->is_string()) {
    return error(prefix + "invalid type: expected a string, got " + found->type_name());
  }
  return found->get<std::string>();
}

// The sink lives in one shared, locked state, so every copy of a Responder shares a single answer.
struct Responder::State {
  std::mutex mutex;
  Sink sink;
};

Responder::Responder(Sink sink) : state_(std::make_shared<State>()) {
  state_->sink = std::move(sink);
}

// The sink is taken out under the lock and called outside it. The first resolve or reject answers;
// every later call, from any copy or thread, finds a null sink and does nothing.
void Responder::resolve(nlohmann::json value) const {
  Sink sink;
  {
    const std::lock_guard lock(state_->mutex);
    sink = std::exchange(state_->sink, nullptr);
  }
  if (sink) sink(true, std::move(value));
}

void Responder::reject(std::string message) const {
  Sink sink;
  {
    const std::lock_guard lock(state_->mutex);
    sink = std::exchange(state_->sink, nullptr);
  }
  if (sink) sink(false, nlohmann::json(std::move(message)));
}

// ---- Backend (shared part) ----------------------------------------------------

void Backend::dispatch_command(CommandCall call, Responder reply) {
  // Built-in commands (dotted names) need an explicit grant in allowed_builtin. Without one they
  // are rejected before any origin check.
  if (is_builtin_command(call.name)) {
    const auto& granted = context_.permissions.allowed_builtin;
    if (!granted.contains(call.name)) {
      reply.reject(call.name + " not allowed. Permissions associated with this command: none");
      return;
    }
  }
  // A command listed in allowed_origins may be called only from those origins, and the entry "app"
  // stands for the app's own origin. A command absent from the map is not limited by origin here.
  const auto& origins = context_.permissions.allowed_origins;
  if (const auto entry = origins.find(call.name); entry != origins.end()) {
    const bool origin_listed =
        std::any_of(entry->second.begin(), entry->second.end(), [&](const std::string& allowed) {
          return allowed == call.origin || (allowed == "app" && call.origin == app_origin());
        });
    if (!origin_listed) {
      reply.reject("command " + call.name + " not allowed from origin " + call.origin);
      return;
    }
  }
  // The name is copied before call is moved into the handler, so the not-found message can still
  // name it. A handler that returns false has not taken the command.
  const std::string name = call.name;
  if (!command_handler_ || !command_handler_(App(shared_from_this()), std::move(call), reply)) {
    reply.reject("command " + name + " not found");
  }
}

void Backend::reopen() {
  if (reopen_handler_) reopen_handler_(App(shared_from_this()));
}

// The engine gives only the address here, so the caller is treated as a top-level document in the
// main window with unknown user activation. Its origin is derived from the address. The function
// is noexcept, so any failure is only logged.
void Backend::receive_bridge_message(std::string_view text, std::string_view document_address,
                                     const std::string& window_label, AnswerSink send) noexcept {
  try {
    const Requester who{.address = std::string(document_address),
                        .origin = document_origin(document_address, app_origin()),
                        .top_level = true,
                        .user_activation = std::nullopt,
                        .window = WindowRole::Main};
    receive_bridge_message(text, who, window_label, std::move(send));
  } catch (...) {
    std::cerr << "a bridge message could not be answered" << std::endl;
  }
}

void Backend::receive_bridge_message(std::string_view text, const Requester& who,
                                     const std::string& window_label, AnswerSink send) noexcept {
  try {
    BridgeMessage message = parse_bridge_message(text);
    // The sink may hold platform objects: it goes on the loop, wherever the
    // last copy of the responder is dropped.
    auto sink = loop_handle(std::make_shared<AnswerSink>(std::move(send)));
    // The responder holds the backend weakly: an answer that arrives after the backend is gone is
    // dropped and does not keep the backend alive.
    const std::weak_ptr<Backend> weak = weak_from_this();
    const Responder reply([weak, sink, id = message.id](bool ok, nlohmann::json value) {
      const auto backend = weak.lock();
      if (!backend) return;
      std::string answer = bridge_answer(id, ok, value);
      // An answer given on another thread is posted to the loop, so the sink is always called on
      // the loop thread.
      if (backend->on_loop_thread()) {
        (*sink)(answer);
      } else {
        backend->post([sink, answer = std::move(answer)] { (*sink)(answer); });
      }
    });
    try {
      // A message that failed to parse still gets a rejection carrying the parse error, so the
      // page's call does not wait forever.
      if (!message.error.empty()) {
        reply.reject(std::move(message.error));
        return;
      }
      // Policy is checked before the command tables: a refused document is turned away whatever
      // the permissions list.
      if (auto refused = refuse_command(who, app_origin())) {
        reply.reject("command " + message.cmd + " refused: " + *refused);
        return;
      }
      dispatch_command(
          CommandCall{
              .name = std::move(message.cmd),
              .args = std::move(message.args),
              .origin = who.origin,
              .window_label = window_label,
          },
          reply);
    } catch (const std::exception& failure) {
      // Exceptions from the tables or the handler become a rejection, so the page hears back. The
      // outer catch covers failures that happen before a responder exists.
      reply.reject(std::string("the shell failed to answer: ") + failure.what());
    }
  } catch (...) {
    // Nothing more can be done for this message without memory.
    std::cerr << "a bridge message could not be answered" << std::endl;
  }
}

// The store is created first because the policy keeps a reference to it. The service origin is
// normalized through url::parse and is kept as given when it does not parse.
void Backend::set_up_page_policy(const std::filesystem::path& permissions_file) {
  permission_store_ = std::make_unique<PermissionStore>(permissions_file);
  const auto service = url::parse(context_.service_origin);
  page_policy_ = std::make_unique<PagePolicy>(
      app_origin(), service ? std::string(service->origin()) : context_.service_origin,
      *permission_store_);
}

// Makes sure `object` is released on the loop thread. When the call is already on the loop, the
// parameter's own destruction on return does that.
void Backend::release_on_loop(std::shared_ptr<void> object) {
  if (on_loop_thread()) return;  // `object` goes here
  // Runs on the loop, or, when the loop is over and drops it unrun, hands
  // the object to the backend to keep.
  struct Parcel {
    std::weak_ptr<Backend> backend;
    std::shared_ptr<void> object;
    Parcel(std::weak_ptr<Backend> b, std::shared_ptr<void> o)
        : backend(std::move(b)), object(std::move(o)) {}
    Parcel(const Parcel&) = delete;
    Parcel& operator=(const Parcel&) = delete;
    // If the task ran, object is already null and nothing happens here. If the loop dropped the
    // task unrun, the object is moved into kept_ rather than destroyed off the loop. Only when the
    // backend is also gone is the object released here.
    ~Parcel() {
      if (!object) return;
      if (const auto owner = backend.lock()) {
        const std::lock_guard lock(owner->kept_mutex_);
        owner->kept_.push_back(std::move(object));
      }
    }
  };
  auto parcel = std::make_shared<Parcel>(weak_from_this(), std::move(object));
  post([parcel] { parcel->object.reset(); });
}

// ---- Window -------------------------------------------------------------------

Window::Window(std::shared_ptr<Backend> backend, std::shared_ptr<WindowImpl> impl)
    : backend_(std::move(backend)), impl_(std::move(impl)) {}

const std::string& Window::label() const { return impl_->label(); }

// Each setter captures impl_ by value, so the window implementation lives until the queued task
// has run.
Status Window::show() const {
  return set_on_loop(*backend_, [impl = impl_] { return impl->show(); });
}

Status Window::hide() const {
  return set_on_loop(*backend_, [impl = impl_] { return impl->hide(); });
}

Status Window::set_focus() const {
  return set_on_loop(*backend_, [impl = impl_] { return impl->set_focus(); });
}

Result<bool> Window::is_visible() const {
  return query_on_loop(*backend_, [impl = impl_] { return impl->is_visible(); });
}

// A repeated request from another thread (the taskbar guard's) costs the
// event loop nothing while the window system still has the hint.
Status Window::set_skip_taskbar(bool skip) const {
  if (!backend_->on_loop_thread() && impl_->skip_taskbar_settled(skip)) return {};
  return set_on_loop(*backend_, [impl = impl_, skip] { return impl->set_skip_taskbar(skip); });
}

// The loop thread never blocks on itself; it gets true at once.
bool Window::wait_while_skip_taskbar_settled() const {
  if (backend_->on_loop_thread()) return true;
  return impl_->wait_while_skip_taskbar_settled();
}

Status Window::eval(std::string script) const {
  return set_on_loop(*backend_, [impl = impl_, script = std::move(script)]() mutable {
    return impl->eval(std::move(script));
  });
}

// The source is wrapped here, before it is queued, so the implementation only ever receives the
// guarded text.
Status Window::add_document_script(DocumentScript script) const {
  script.source = document_script_text(script);
  return set_on_loop(*backend_, [impl = impl_, script = std::move(script)] {
    return impl->add_document_script(script);
  });
}

Status Window::navigate(config::WebAddress address) const {
  std::string uri;
  if (address.kind == config::WebAddress::Kind::App) {
    uri = backend_->app_origin();
    if (!address.value.starts_with('/')) uri += '/';
  }
  uri += address.value;
  return set_on_loop(*backend_,
                     [impl = impl_, uri = std::move(uri)] { return impl->navigate(uri); });
}

Status Window::wait_for_web_view() const {
  if (backend_->on_loop_thread()) {
    // The loop cannot wait for itself: what is settled now, else the window
    // stands for its web view.
    auto settled = std::make_shared<Status>();
    // When the callback does not run before this returns, the default Status, a success, is
    // returned.
    impl_->when_web_view_ready([settled](Status status) { *settled = std::move(status); });
    return *settled;
  }
  auto promise = std::make_shared<std::promise<Status>>();
  auto answer = promise->get_future();
  // Only the task and the answer hold the promise: dropped unrun, it wakes
  // the caller.
  backend_->post([impl = impl_, promise = std::move(promise)]() mutable {
    // The callback clears its promise after the first call, so a second readiness report cannot
    // set the value twice.
    impl->when_web_view_ready([promise](Status status) mutable {
      if (promise) std::exchange(promise, nullptr)->set_value(std::move(status));
    });
  });
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return error(std::string(kLoopEnded));
  }
}

// Listeners are added on the loop. Registering one cannot fail, so its Status is discarded.
void Window::on_load_failed(LoadFailureListener listener) const {
  (void)set_on_loop(*backend_, [impl = impl_, listener = std::move(listener)]() mutable {
    impl->add_load_failure_listener(std::move(listener));
    return Status{};
  });
}

void Window::on_window_event(WindowEventListener listener) const {
  (void)set_on_loop(*backend_, [impl = impl_, listener = std::move(listener)]() mutable {
    impl->add_listener(std::move(listener));
    return Status{};
  });
}

// ---- App ------------------------------------------------------------------------

App::App(std::shared_ptr<Backend> backend) : backend_(std::move(backend)) {}

// The lookup runs on the loop. An unknown label, or a loop that has already ended, gives no
// window.
std::optional<Window> App::get_window(std::string_view label) const {
  auto impl = query_on_loop(*backend_, [backend = backend_, label = std::string(label)] {
    return backend->loop_handle(backend->find_window(label));
  });
  if (!impl) return std::nullopt;
  return Window(backend_, std::move(impl));
}

std::string App::app_origin() const { return backend_->app_origin(); }

std::string App::service_origin() const { return backend_->context().service_origin; }

std::optional<Image> App::default_window_icon() const {
  return query_on_loop(*backend_, [backend = backend_] { return backend->default_window_icon(); });
}

// The window is created on the loop and wrapped by loop_handle before it leaves the loop. Creation
// failures and an ended loop both come back as errors.
Result<Window> App::create_window(config::WindowEntry entry) const {
  auto created = query_on_loop(
      *backend_,
      [backend = backend_, entry = std::move(entry)]() -> Result<std::shared_ptr<WindowImpl>> {
        auto window = backend->create_window(entry);
        if (!window) return error(window.error());
        return backend->loop_handle(std::move(window.value()));
      });
  if (!created) return error(created.error());
  return Window(backend_, std::move(created.value()));
}

Result<MenuItem> App::create_menu_item(std::string id, std::string text, bool enabled,
                                       std::optional<std::string> accelerator) const {
  // Only an empty id is refused. Building items and menus does not involve the loop.
  if (id.empty()) return error("a menu item needs an id");
  return MenuItem{std::move(id), std::move(text), enabled, std::move(accelerator)};
}

Result<Menu> App::create_menu(std::vector<MenuItem> items) const { return Menu{std::move(items)}; }

Result<Tray> App::build_tray(TrayBuilder builder) const {
  auto id = query_on_loop(*backend_, [backend = backend_, builder = std::move(builder)]() mutable {
    return backend->create_tray(std::move(builder));
  });
  if (!id) return error(id.error());
  return Tray(backend_, std::move(id.value()));
}

void App::request_exit(int code) const {
  (void)set_on_loop(*backend_, [backend = backend_, code] {
    backend->request_exit(code);
    return Status{};
  });
}

void App::spawn(std::function<void()> task) const { backend_->tasks().spawn(std::move(task)); }

Tray::Tray(std::shared_ptr<Backend> backend, std::string id)
    : backend_(std::move(backend)), id_(std::move(id)) {}

// ---- Builder / Application --------------------------------------------------------

Builder::Builder(std::function<std::shared_ptr<Backend>()> backend_factory)
    : backend_factory_(std::move(backend_factory)) {}

// The builder keeps each hook until build moves it into the backend; after that the builder no
// longer holds them.
Builder& Builder::command_handler(CommandHandler handler) {
  command_handler_ = std::move(handler);
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

Builder& Builder::reopen(ReopenHook hook) {
  reopen_ = std::move(hook);
  return *this;
}

// A factory that returns null fails the build. The context and both handlers are set before init,
// which receives the context. A failed init returns its error instead of an Application.
Result<Application> Builder::build(config::Context context) {
  auto backend = backend_factory_();
  if (!backend) return error("no window-shell backend is available");
  backend->set_context(std::move(context));
  backend->set_command_handler(std::move(command_handler_));
  backend->set_reopen_handler(std::move(reopen_));
  if (auto started = backend->init(backend->context()); !started) {
    return error(started.error());
  }
  return Application(std::move(backend), std::move(setup_));
}

Application::Application(std::shared_ptr<Backend> backend, SetupHook setup)
    : backend_(std::move(backend)), setup_(std::move(setup)) {}

void Application::run() {
  // Setup is handed to the backend's run. A failing setup ends the process through fatal, with the
  // setup's message.
  const int code = backend_->run([this] {
    if (!setup_) return;
    if (auto done = setup_(App(backend_)); !done) {
      fatal("setting up the application failed", done.error());
    }
  });
  // Worker, guard and page-script threads may still run: ending without
  // destructors keeps them from touching what a destructor freed.
  std::fflush(nullptr);
  // All output streams are flushed first, because _Exit skips the flushing that exit would do.
  std::_Exit(code);
}

// Prints "where: what", or only where when what is empty, then ends the process with EXIT_FAILURE
// without running destructors, as run does.
void fatal(std::string_view where, std::string_view what) {
  std::cerr << where;
  if (!what.empty()) std::cerr << ": " << what;
  std::cerr << std::endl;
  std::fflush(nullptr);
  std::_Exit(EXIT_FAILURE);
}

}  // namespace mirevane::shell
