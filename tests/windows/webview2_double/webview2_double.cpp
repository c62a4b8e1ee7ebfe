// A test double of the WebView2 runtime behind the loader's two entry
// points. It keeps the contracts the SDK's header states for the parts the
// program uses: completion handlers and events arrive later, on the thread
// that created the environment, through that thread's message loop; every
// object counts its references and the double counts its live objects;
// calls from another thread fail with RPC_E_WRONG_THREAD and calls on a
// closed controller with ERROR_INVALID_STATE, as the runtime's do. Page
// loads for addresses that match a resource filter are answered by the
// program's WebResourceRequested handler and read from the stream it
// returns; other addresses get an empty document (nothing is fetched).
// Scripts are not run: they are recorded with the document they reach.
#define WEBVIEW2_DOUBLE_BUILDING
#include <objidl.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "control.hpp"
#include "shell/win32/com.hpp"
#include "webview2_stubs.hpp"
#include "webview2_uuids.hpp"

namespace webview2_double {
namespace {

using json = nlohmann::json;
using mirevane::shell::win32::ComPtr;
using mirevane::shell::win32::CoTaskString;

// ---- text --------------------------------------------------------------------------

std::string narrow(const wchar_t* text) {
  // Converts a NUL-terminated wide string to UTF-8, and a null or empty input gives an empty
  // string. The first call asks for the size, which counts the terminator, so a length of 1 means
  // an empty string and the result is sized length - 1. The second call writes the text and its
  // terminator, and the terminator lands in the slot std::string keeps past its size.
  if (text == nullptr) return {};
  const int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (length <= 1) return {};
  std::string out(static_cast<std::size_t>(length - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), length, nullptr, nullptr);
  return out;
}

// Converts UTF-8 to UTF-16 by explicit length, so no terminator is counted or written. An empty
// input returns at once without asking the system for a size of zero.
std::wstring widen(const std::string& text) {
  if (text.empty()) return {};
  const int length =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), length);
  return out;
}

// Hands out a copy that the caller frees with CoTaskMemFree, as the runtime's string getters do.
// The allocation is the UTF-16 length plus one unit, and the terminator is copied along with the
// text, so an empty string still gives a valid one-unit buffer.
HRESULT co_task_copy(const std::string& text, LPWSTR* out) {
  if (out == nullptr) return E_POINTER;
  const std::wstring wide = widen(text);
  *out = static_cast<LPWSTR>(CoTaskMemAlloc((wide.size() + 1) * sizeof(wchar_t)));
  if (*out == nullptr) return E_OUTOFMEMORY;
  std::wmemcpy(*out, wide.c_str(), wide.size() + 1);
  return S_OK;
}

// Two lowercase hex digits per byte, high nibble first, so a record stays valid JSON whatever
// bytes a response body holds. For example, the byte 0x3C becomes "3c" and an empty body becomes
// "".
std::string hex_of(const std::string& bytes) {
  constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    out.push_back(digits[byte >> 4]);
    out.push_back(digits[byte & 0xF]);
  }
  return out;
}

bool wildcard_match(const wchar_t* pattern, const wchar_t* text) {
  // An exhausted pattern matches only an exhausted text.
  if (*pattern == L'\0') return *text == L'\0';
  if (*pattern == L'*') {
    for (;; ++text) {
      if (wildcard_match(pattern + 1, text)) return true;
      if (*text == L'\0') return false;
    }
  }
  // A literal or '?' needs one more text character, so "a?" fails against "a" when the text runs
  // out.
  return *text != L'\0' && (*pattern == L'?' || *pattern == *text) &&
         wildcard_match(pattern + 1, text + 1);
}

// ---- the double's state ----------------------------------------------------------------

class WebView;

// The double's process-wide state, reached only through state(); the mutex guards the first group
// of fields, and the rest belongs to the owner thread.
struct State {
  std::mutex mutex;  // guards the record and the configuration
  json config = json::object();
  // Set on the first config() call, so the environment variable is read once and later changes to
  // it are not seen.
  bool config_read = false;
  // Every recorded entry in order, where entry i carries "seq" i.
  std::vector<json> record;
  // Opened in append mode from the "log" key when the configuration is first read; it stays null
  // when no log is given.
  std::FILE* log = nullptr;
  // Time zero for every entry's "ms", taken when the state object is first created.
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  // Used on the owner thread only.
  DWORD owner_thread = 0;
  // The message-only window made on the first environment creation. It is null until then, which
  // webview2_double_command and DllMain both check.
  HWND dispatcher = nullptr;
  std::vector<WebView*> web_views;  // in creation order; not owned
  // Shared by every EventList of every object, so tokens are unique across the whole double and
  // rise in registration order.
  long long next_token = 1;
  // Navigation ids start at 1 and are never reused, across all web views.
  UINT64 next_navigation = 1;
  // Document numbers are global and start at 1, because a web view's document 0 is the blank one
  // it starts with.
  int next_document = 1;
  // Script ids are global too. Each AddScriptToExecuteOnDocumentCreated call takes one, even a
  // call whose registration fails.
  int next_script = 1;
  // How often each configured failure's step has come so far.
  std::map<std::string, long long> step_counts;
};

// Never deleted, so entries recorded during process detach, as DllMain's, still find the state.
State& state() {
  static State* const instance = new State;  // lives until the process ends
  return *instance;
}

// Raised in every Object constructor and lowered in its destructor. webview2_double_live_objects
// and the unload entry report it.
std::atomic<long> live_objects{0};

// Returns a copy of the configuration, reading WEBVIEW2_DOUBLE_CONFIG only on the first call. A
// value of 4096 characters or more does not fit the buffer and is ignored. A missing variable or
// text that is not a JSON object leaves the configuration empty, which means no failures and every
// default.
json config() {
  State& s = state();
  const std::lock_guard lock(s.mutex);
  if (!s.config_read) {
    s.config_read = true;
    wchar_t buffer[4096];
    const DWORD length = GetEnvironmentVariableW(L"WEBVIEW2_DOUBLE_CONFIG", buffer, 4096);
    if (length > 0 && length < 4096) {
      // Parsing without exceptions yields a discarded value for bad text; that value is not an
      // object and is replaced on the next line.
      s.config = json::parse(narrow(buffer), nullptr, false);
      if (!s.config.is_object()) s.config = json::object();
    }
    if (s.config.contains("log") && s.config["log"].is_string()) {
      s.log = _wfopen(widen(s.config["log"].get<std::string>()).c_str(), L"ab");
    }
  }
  return s.config;
}

// Stamps the entry with its position and its milliseconds since the state began, all under the
// mutex, so marks from other threads get consistent sequence numbers. With a log, each entry is
// written as one line and flushed at once. Invalid UTF-8 in any string is replaced instead of
// throwing.
void record(json entry) {
  State& s = state();
  const std::lock_guard lock(s.mutex);
  // The count before this push, so the first entry gets 0.
  entry["seq"] = s.record.size();
  entry["ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - s.start)
                    .count();
  if (s.log != nullptr) {
    const std::string line = entry.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    std::fwrite(line.data(), 1, line.size(), s.log);
    std::fflush(s.log);
  }
  s.record.push_back(std::move(entry));
}

// The failure configured for `step`, or S_OK. "fail_from" (1-based) lets
// the step's first occurrences succeed, "fail_times" ends the failures.
HRESULT failure_at(const char* step, HRESULT default_failure) {
  // Only the configured "fail" step counts occurrences; every other step returns S_OK without
  // counting. Example with fail "controller_call", fail_from 2 and fail_times 1: the first call
  // gives S_OK, the second gives the failure, and the third gives S_OK again since 3 >= 2 + 1.
  // Without fail_times, every occurrence from fail_from on fails, and "hresult" replaces the
  // step's default code.
  const json c = config();
  if (c.value("fail", std::string()) != step) return S_OK;
  long long occurrence = 0;
  {
    State& s = state();
    const std::lock_guard lock(s.mutex);
    // The configuration was copied out above, so the count is the only shared state touched under
    // the lock here.
    occurrence = ++s.step_counts[step];
  }
  const long long from = c.value("fail_from", 1LL);
  if (occurrence < from) return S_OK;
  if (c.contains("fail_times") && occurrence >= from + c["fail_times"].get<long long>()) {
    return S_OK;
  }
  return c.contains("hresult") ? static_cast<HRESULT>(c["hresult"].get<long long>())
                               : default_failure;
}

// Both entry points fail alike where no runtime is installed.
HRESULT runtime_missing() {
  // Both loader entry points ask this step, so calls of either count toward one configured
  // "runtime_missing". The default code is the Win32 file-not-found error turned into an HRESULT.
  return failure_at("runtime_missing", HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
}

// Every method of an object asks this first: the runtime's objects belong to
// the thread that created the environment.
bool on_owner_thread(std::string_view method) {
  // Compares against the thread make_dispatcher recorded. A call from any other thread is recorded
  // as "wrong_thread" with the method's name, and the macros below make the caller return.
  if (GetCurrentThreadId() == state().owner_thread) return true;
  record({{"event", "wrong_thread"}, {"method", std::string(method)}});
  return false;
}

// Used as a statement at the top of a method, it returns from that method itself, which a function
// could not do.
#define OWNER_THREAD_ONLY(method) \
  if (!on_owner_thread(method)) return RPC_E_WRONG_THREAD

// For the objects that a controller's Close ends: calls after it fail.
#define OPEN_ON_OWNER_THREAD(method) \
  OWNER_THREAD_ONLY(method);         \
  if (closed()) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE)

// ---- the creating thread's message loop ---------------------------------------------------

constexpr UINT kRunTask = WM_APP + 1;
// Pending post_after tasks, keyed by timer id. Only post_after and the WM_TIMER case touch them,
// both on the owner thread; like the state, the map is never deleted.
std::map<UINT_PTR, std::function<void()>>& timers() {
  static auto* const instance = new std::map<UINT_PTR, std::function<void()>>;
  return *instance;
}

void run_command(const json& command);

// The window procedure of the message-only window. All the double's deferred work reaches the
// owner thread through it, so completions and events happen only while the program pumps that
// thread's messages.
LRESULT CALLBACK dispatcher_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case kRunTask: {
      // post boxed the task; the unique_ptr frees it after it runs, including when the task posts
      // further tasks.
      std::unique_ptr<std::function<void()>> task(reinterpret_cast<std::function<void()>*>(lparam));
      (*task)();
      return 0;
    }
    case WM_TIMER: {
      // Each timer fires once: it is killed first, then its task is moved out and erased before it
      // runs. A task may therefore call post_after, which inserts into the same map, without
      // touching this entry, and a timer with no stored task does nothing.
      KillTimer(window, wparam);
      const auto found = timers().find(wparam);
      if (found != timers().end()) {
        auto task = std::move(found->second);
        timers().erase(found);
        task();
      }
      return 0;
    }
    case WM_COPYDATA: {
      const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
      // The text is exactly cbData bytes and needs no terminator. Invalid JSON becomes a
      // non-object, which run_command ignores, and returning TRUE tells the sender the data was
      // taken.
      const std::string text(static_cast<const char*>(data->lpData), data->cbData);
      run_command(json::parse(text, nullptr, false));
      return TRUE;
    }
    default:
      return DefWindowProcW(window, message, wparam, lparam);
  }
}

// Only the first call does anything, so its calling thread becomes the owner of every object. The
// module handle comes from this function's own address, so the window class belongs to the
// double's DLL rather than the executable, and the flag leaves the DLL's load count unchanged. The
// window is message-only, and its fixed class name lets another process find it to send
// WM_COPYDATA commands.
void make_dispatcher() {
  State& s = state();
  if (s.dispatcher != nullptr) return;
  s.owner_thread = GetCurrentThreadId();
  HINSTANCE module = nullptr;
  GetModuleHandleExW(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      reinterpret_cast<LPCWSTR>(&dispatcher_proc), &module);
  WNDCLASSW type{};
  type.lpfnWndProc = dispatcher_proc;
  type.hInstance = module;
  type.lpszClassName = kControlWindowClass;
  RegisterClassW(&type);
  s.dispatcher = CreateWindowExW(0, kControlWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                 module, nullptr);
}

// Runs `task` later on the owner thread, from its message loop.
void post(std::function<void()> task) {
  // The task crosses PostMessageW as a raw pointer in lparam. The queued message owns it only when
  // posting succeeds; otherwise the unique_ptr destroys it unrun. A posted task never runs inside
  // its caller, only later from the owner thread's loop.
  auto boxed = std::make_unique<std::function<void()>>(std::move(task));
  if (PostMessageW(state().dispatcher, kRunTask, 0, reinterpret_cast<LPARAM>(boxed.get()))) {
    (void)boxed.release();
  }
}

// Ids come from a counter local to this function and start at 1. The task is stored before
// SetTimer, so the WM_TIMER case always finds it, and it runs once, about `milliseconds` later,
// from the owner thread's loop.
void post_after(UINT milliseconds, std::function<void()> task) {
  static UINT_PTR next_timer = 1;
  const UINT_PTR id = next_timer++;
  timers()[id] = std::move(task);
  SetTimer(state().dispatcher, id, milliseconds, nullptr);
}

// ---- COM plumbing ------------------------------------------------------------------------

template <class T, class... Args>
ComPtr<T> make(Args&&... args) {
  // Object's counter starts at 1, and that first reference is the one the returned ComPtr adopts.
  return ComPtr<T>::adopt(new T(std::forward<Args>(args)...));
}

template <class T>
ComPtr<T> retain(T* object) {
  return ComPtr<T>::retain(object);
}

// A getter's out-parameter: a value, or a new reference to an object.
template <class T>
HRESULT hand_out(T* out, std::type_identity_t<T> value) {
  // Copies a plain value into a getter's out-parameter after the null check every getter needs.
  // std::type_identity_t makes T come from the out-parameter alone, so a bool or a literal
  // converts to the BOOL, UINT32 or int the getter declares.
  if (out == nullptr) return E_POINTER;
  *out = std::move(value);
  return S_OK;
}
template <class Interface, class T>
HRESULT hand_out(Interface** out, const ComPtr<T>& object) {
  // The caller gets a reference of its own through AddRef, as COM getters give. A null object is
  // handed out as null with S_OK.
  if (out == nullptr) return E_POINTER;
  *out = object.get();
  if (*out != nullptr) (*out)->AddRef();
  return S_OK;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
// An object implementing `Top` and the older versions it extends.
template <class Top, class... Older>
class Object : public Stubbed<Top> {
 public:
  // Each construction raises the global count and each destruction lowers it. A count above zero
  // after the program has released everything means some reference is still held.
  Object() { ++live_objects; }
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;
  virtual ~Object() { --live_objects; }

  // IUnknown, Top and every listed older version all get the same Top pointer, which works only
  // because each older version is a base of Top. Any other IID clears *out and fails with
  // E_NOINTERFACE.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (IsEqualIID(iid, __uuidof(IUnknown)) || IsEqualIID(iid, __uuidof(Top)) ||
        (IsEqualIID(iid, __uuidof(Older)) || ...)) {
      *out = static_cast<Top*>(this);
      this->AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  // The object deletes itself when the last reference goes. The returned count is taken before
  // deletion, so nothing reads the object afterwards.
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }

 private:
  // Starts at 1 for the creator's reference, which make adopts.
  std::atomic<ULONG> references_{1};
};
#pragma GCC diagnostic pop

// The handlers of one event, by registration token. Tokens grow across all
// events, so handlers fire in the order they were added.
template <class Handler>
class EventList {
 public:
  // A null handler or token fails with E_INVALIDARG and registers nothing. Otherwise the handler
  // is kept, with a reference of its own, until it is removed or cleared, and its token comes from
  // the counter all lists share.
  HRESULT add(Handler* handler, EventRegistrationToken* token) {
    if (handler == nullptr || token == nullptr) return E_INVALIDARG;
    token->value = state().next_token++;
    handlers_.emplace(token->value, retain(handler));
    return S_OK;
  }
  HRESULT remove(EventRegistrationToken token) {
    // Removing an unknown or already removed token is not an error.
    handlers_.erase(token.value);
    return S_OK;
  }
  std::size_t size() const { return handlers_.size(); }
  void clear() { handlers_.clear(); }
  // Calls every handler registered now; a handler may remove any of them.
  template <class... Args>
  void fire(Args... args) {
    // Iterates over a copy so handlers may add or remove registrations while it runs. A handler
    // removed by an earlier one is skipped by the contains check, and one added during the loop
    // waits for the next fire. The copy also holds each handler's reference, so a handler that
    // removes itself is not destroyed mid-call.
    const auto handlers = handlers_;
    for (const auto& [token, handler] : handlers) {
      if (handlers_.contains(token)) handler->Invoke(args...);
    }
  }

 private:
  std::map<long long, ComPtr<Handler>> handlers_;
};

// The events of one object, each found by its handler interface.
template <class... Handlers>
class EventLists {
 public:
  template <class Handler>
  EventList<Handler>& of() {
    // std::get by type needs each handler interface to appear only once in the list.
    return std::get<EventList<Handler>>(lists_);
  }
  void clear() { (of<Handlers>().clear(), ...); }

 private:
  std::tuple<EventList<Handlers>...> lists_;
};

// ICoreWebView2Deferral::Complete: the runtime reads the event's arguments
// once the deferral completes, later, from its own loop.
class Deferral final : public Object<ICoreWebView2Deferral> {
 public:
  // A second Complete does nothing. The stored continuation is posted rather than run here, so
  // what the handler set is read only after Complete has returned and the owner thread's loop gets
  // to it.
  HRESULT STDMETHODCALLTYPE Complete() override {
    OWNER_THREAD_ONLY("Complete");
    if (completed) return S_OK;
    completed = true;
    if (auto then = std::exchange(on_complete, {})) post(std::move(then));
    return S_OK;
  }
  bool completed = false;
  std::function<void()> on_complete;
};

// Event arguments whose handler may take a deferral to answer later. For the
// events that say so (WebResourceRequested aside, which the double reads at
// once), what the handler set counts when the deferral completes.
template <class Top, class... Older>
class Deferrable : public Object<Top, Older...> {
 public:
  // Each call makes a new deferral and replaces the one kept here. The caller gets its own
  // reference, so the deferral lives while either side holds it.
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** out) override {
    deferral = make<Deferral>();
    return hand_out(out, deferral);
  }
  // Runs `settle` once the handler's answer stands: now, or when its
  // deferral completes. Says whether it waited.
  bool when_answered(std::function<void()> settle) {
    // With no deferral, or one completed while the handler still ran, the continuation settles at
    // once. Otherwise it waits on the deferral, and only the latest deferral taken counts.
    // Example: a handler takes a deferral and completes it from a task it posts; settle then runs
    // in a further task after that Complete.
    if (deferral && !deferral->completed) {
      deferral->on_complete = std::move(settle);
      return true;
    }
    settle();
    return false;
  }
  ComPtr<Deferral> deferral;
};

// ---- web resources -------------------------------------------------------------------------

class Headers final : public Object<ICoreWebView2HttpResponseHeaders> {
 public:
  // Appends even when the name already exists, so duplicate headers are kept in their order.
  HRESULT STDMETHODCALLTYPE AppendHeader(LPCWSTR name, LPCWSTR value) override {
    fields.emplace_back(narrow(name), narrow(value));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Contains(LPCWSTR name, BOOL* contains) override {
    return hand_out(contains, find(narrow(name)) != nullptr);
  }
  HRESULT STDMETHODCALLTYPE GetHeader(LPCWSTR name, LPWSTR* value) override {
    const std::string* found = find(narrow(name));
    if (found == nullptr) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    return co_task_copy(*found, value);
  }
  // Names compare case-insensitively and the first of several equal names wins, so "content-type"
  // finds a "Content-Type" field.
  const std::string* find(const std::string& name) const {
    for (const auto& [field, value] : fields) {
      if (lstrcmpiA(field.c_str(), name.c_str()) == 0) return &value;
    }
    return nullptr;
  }
  std::vector<std::pair<std::string, std::string>> fields;
};

class RequestHeaders final : public Object<ICoreWebView2HttpRequestHeaders> {
 public:
  HRESULT STDMETHODCALLTYPE GetHeader(LPCWSTR name, LPWSTR* value) override {
    // Unlike response headers, these sit in a map keyed by the exact name. Lookups are
    // case-sensitive, and SetHeader replaces an earlier value.
    const auto found = fields.find(narrow(name));
    if (found == fields.end()) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    return co_task_copy(found->second, value);
  }
  HRESULT STDMETHODCALLTYPE Contains(LPCWSTR name, BOOL* contains) override {
    return hand_out(contains, fields.contains(narrow(name)));
  }
  HRESULT STDMETHODCALLTYPE SetHeader(LPCWSTR name, LPCWSTR value) override {
    fields[narrow(name)] = narrow(value);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE RemoveHeader(LPCWSTR name) override {
    fields.erase(narrow(name));
    return S_OK;
  }
  std::map<std::string, std::string> fields;
};

class Response;
// The Response objects now alive, so serve can tell whether the response a handler set is one of
// the double's own and read its headers directly. The constructor adds each entry and the
// destructor removes it, so no pointer outlives its object.
std::vector<const Response*>& responses() {
  static auto* const instance = new std::vector<const Response*>;
  return *instance;
}

class Response final : public Object<ICoreWebView2WebResourceResponse> {
 public:
  Response() { responses().push_back(this); }
  ~Response() override { std::erase(responses(), this); }
  HRESULT STDMETHODCALLTYPE get_Content(IStream** content) override {
    return hand_out(content, body);
  }
  HRESULT STDMETHODCALLTYPE put_Content(IStream* content) override {
    body = retain(content);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpResponseHeaders** out) override {
    return hand_out(out, headers);
  }
  HRESULT STDMETHODCALLTYPE get_StatusCode(int* code) override { return hand_out(code, status); }
  HRESULT STDMETHODCALLTYPE put_StatusCode(int code) override {
    status = code;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ReasonPhrase(LPWSTR* phrase) override {
    return co_task_copy(reason, phrase);
  }
  HRESULT STDMETHODCALLTYPE put_ReasonPhrase(LPCWSTR phrase) override {
    reason = narrow(phrase);
    return S_OK;
  }

  ComPtr<IStream> body;
  ComPtr<Headers> headers = make<Headers>();
  // A response starts with status 200 and no reason, body or headers until its creator sets them.
  int status = 200;
  std::string reason;
};

class Request final : public Object<ICoreWebView2WebResourceRequest> {
 public:
  explicit Request(std::string address) : uri(std::move(address)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override { return co_task_copy(uri, out); }
  HRESULT STDMETHODCALLTYPE put_Uri(LPCWSTR value) override {
    uri = narrow(value);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* out) override { return co_task_copy(method, out); }
  HRESULT STDMETHODCALLTYPE put_Method(LPCWSTR value) override {
    method = narrow(value);
    return S_OK;
  }
  // Requests never carry a body here: the getter always hands out null with S_OK.
  HRESULT STDMETHODCALLTYPE get_Content(IStream** out) override { return hand_out(out, nullptr); }
  HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpRequestHeaders** out) override {
    return hand_out(out, headers);
  }
  std::string uri;
  // Every request the double makes reads as a GET unless a handler changes it.
  std::string method = "GET";
  ComPtr<RequestHeaders> headers = make<RequestHeaders>();
};

class ResourceRequestedArgs final : public Deferrable<ICoreWebView2WebResourceRequestedEventArgs> {
 public:
  ResourceRequestedArgs(std::string uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT kind)
      : request(make<Request>(std::move(uri))), context(kind) {}
  HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** out) override {
    return hand_out(out, request);
  }
  HRESULT STDMETHODCALLTYPE get_Response(ICoreWebView2WebResourceResponse** out) override {
    return hand_out(out, response);
  }
  HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* value) override {
    response = retain(value);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ResourceContext(COREWEBVIEW2_WEB_RESOURCE_CONTEXT* out) override {
    return hand_out(out, context);
  }
  ComPtr<Request> request;
  ComPtr<ICoreWebView2WebResourceResponse> response;
  COREWEBVIEW2_WEB_RESOURCE_CONTEXT context;
};

// What the program answered for one request, as the runtime would see it.
struct Served {
  bool answered = false;
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool deferred = false;
};

// Reads in 4096-byte chunks until the stream fails, returns S_FALSE or gives no bytes. A null
// stream gives an empty body.
std::string read_all(IStream* stream) {
  std::string bytes;
  if (stream == nullptr) return bytes;
  char chunk[4096];
  for (;;) {
    ULONG got = 0;
    const HRESULT result = stream->Read(chunk, sizeof chunk, &got);
    // Appended before the stop checks, so the bytes of a final short read that returns S_FALSE are
    // kept.
    bytes.append(chunk, got);
    if (FAILED(result) || result == S_FALSE || got == 0) break;
  }
  return bytes;
}

// Headers become [name, value] pairs in their order, and the body goes in as hex so that any bytes
// fit in JSON.
json served_json(const Served& served) {
  json headers = json::array();
  for (const auto& [name, value] : served.headers) headers.push_back({name, value});
  return {{"answered", served.answered},     {"status", served.status},
          {"reason", served.reason},         {"headers", headers},
          {"body_hex", hex_of(served.body)}, {"deferred", served.deferred}};
}

// ---- settings --------------------------------------------------------------------------------

// Up to ICoreWebView2Settings5 (IsPinchZoomEnabled); every flag starts TRUE
// as the reference of each property states.
class Settings final
    : public Object<ICoreWebView2Settings5, ICoreWebView2Settings, ICoreWebView2Settings2,
                    ICoreWebView2Settings3, ICoreWebView2Settings4> {
 public:
// Each getter answers the stored value, or the given initial one while the program has set
// nothing. Setters are owner-thread only and each is recorded, so the record shows which settings
// the program changed and to what; getters have no thread check.
#define WEBVIEW2_DOUBLE_FLAG(Name, initial)                                     \
  HRESULT STDMETHODCALLTYPE get_##Name(BOOL* out) override {                    \
    return hand_out(out, values.value(#Name, initial));                         \
  }                                                                             \
  HRESULT STDMETHODCALLTYPE put_##Name(BOOL value) override {                   \
    OWNER_THREAD_ONLY("put_" #Name);                                            \
    values[#Name] = value != FALSE;                                             \
    record({{"event", "setting"}, {"name", #Name}, {"value", value != FALSE}}); \
    return S_OK;                                                                \
  }
  WEBVIEW2_DOUBLE_FLAG(IsScriptEnabled, true)
  WEBVIEW2_DOUBLE_FLAG(IsWebMessageEnabled, true)
  WEBVIEW2_DOUBLE_FLAG(AreDefaultScriptDialogsEnabled, true)
  WEBVIEW2_DOUBLE_FLAG(IsStatusBarEnabled, true)
  WEBVIEW2_DOUBLE_FLAG(AreDevToolsEnabled, true)
  WEBVIEW2_DOUBLE_FLAG(AreDefaultContextMenusEnabled, true)
  WEBVIEW2_DOUBLE_FLAG(AreHostObjectsAllowed, true)
  WEBVIEW2_DOUBLE_FLAG(IsZoomControlEnabled, true)
  WEBVIEW2_DOUBLE_FLAG(IsBuiltInErrorPageEnabled, true)
  WEBVIEW2_DOUBLE_FLAG(AreBrowserAcceleratorKeysEnabled, true)
  WEBVIEW2_DOUBLE_FLAG(IsPasswordAutosaveEnabled, false)
  WEBVIEW2_DOUBLE_FLAG(IsGeneralAutofillEnabled, true)
  WEBVIEW2_DOUBLE_FLAG(IsPinchZoomEnabled, true)
#undef WEBVIEW2_DOUBLE_FLAG
  json values = json::object();
};

// ---- event arguments ----------------------------------------------------------------------------

class NavigationStartingArgs final : public Object<ICoreWebView2NavigationStartingEventArgs> {
 public:
  NavigationStartingArgs(std::string address, UINT64 id, bool user, bool redirect)
      : uri(std::move(address)), navigation(id), user_initiated(user), redirected(redirect) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override { return co_task_copy(uri, out); }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* out) override {
    return hand_out(out, user_initiated);
  }
  HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL* out) override {
    return hand_out(out, redirected);
  }
  HRESULT STDMETHODCALLTYPE get_RequestHeaders(ICoreWebView2HttpRequestHeaders** out) override {
    return hand_out(out, headers);
  }
  // Read right after NavigationStarting's handlers return, since this event offers no deferral; a
  // later change has no effect.
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* out) override { return hand_out(out, cancel); }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL value) override {
    cancel = value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* out) override {
    return hand_out(out, navigation);
  }
  std::string uri;
  UINT64 navigation;
  BOOL user_initiated;
  BOOL redirected;
  BOOL cancel = FALSE;
  ComPtr<RequestHeaders> headers = make<RequestHeaders>();
};

class NavigationCompletedArgs final : public Object<ICoreWebView2NavigationCompletedEventArgs2,
                                                    ICoreWebView2NavigationCompletedEventArgs> {
 public:
  NavigationCompletedArgs(bool ok, COREWEBVIEW2_WEB_ERROR_STATUS error, UINT64 id, int code)
      : success(ok), status(error), navigation(id), http_status(code) {}
  HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* out) override { return hand_out(out, success); }
  HRESULT STDMETHODCALLTYPE get_WebErrorStatus(COREWEBVIEW2_WEB_ERROR_STATUS* out) override {
    return hand_out(out, status);
  }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* out) override {
    return hand_out(out, navigation);
  }
  HRESULT STDMETHODCALLTYPE get_HttpStatusCode(int* out) override {
    return hand_out(out, http_status);
  }
  BOOL success;
  COREWEBVIEW2_WEB_ERROR_STATUS status;
  UINT64 navigation;
  int http_status;
};

class WebMessageArgs final : public Object<ICoreWebView2WebMessageReceivedEventArgs> {
 public:
  // `string` is set only for messages sent as a string, and `json_text` then holds that string's
  // JSON form.
  WebMessageArgs(std::string from, std::string as_json, std::optional<std::string> as_string)
      : source(std::move(from)), json_text(std::move(as_json)), string(std::move(as_string)) {}
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* out) override { return co_task_copy(source, out); }
  HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* out) override {
    return co_task_copy(json_text, out);
  }
  // Fails, as the runtime's does, when the page posted anything but a string.
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* out) override {
    if (out == nullptr) return E_POINTER;
    if (!string) {
      *out = nullptr;
      return E_INVALIDARG;
    }
    return co_task_copy(*string, out);
  }
  std::string source;
  std::string json_text;
  std::optional<std::string> string;
};

// ICoreWebView2WindowFeatures: what window.open() asked for.
class WindowFeatures final : public Object<ICoreWebView2WindowFeatures> {
 public:
  HRESULT STDMETHODCALLTYPE get_HasSize(BOOL* out) override {
    return hand_out(out, size.has_value());
  }
  // A position is never reported: HasPosition is always FALSE.
  HRESULT STDMETHODCALLTYPE get_HasPosition(BOOL* out) override { return hand_out(out, FALSE); }
  HRESULT STDMETHODCALLTYPE get_Width(UINT32* out) override {
    // Width and Height read 0 when the command gave no size.
    return hand_out(out, size ? size->first : 0U);
  }
  HRESULT STDMETHODCALLTYPE get_Height(UINT32* out) override {
    return hand_out(out, size ? size->second : 0U);
  }
  std::optional<std::pair<UINT32, UINT32>> size;
};

class NewWindowArgs final : public Deferrable<ICoreWebView2NewWindowRequestedEventArgs> {
 public:
  NewWindowArgs(std::string address, bool user) : uri(std::move(address)), user_initiated(user) {}
  HRESULT STDMETHODCALLTYPE get_WindowFeatures(ICoreWebView2WindowFeatures** out) override {
    return hand_out(out, features);
  }
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override { return co_task_copy(uri, out); }
  // The given web view is kept with a reference until the arguments go. The settle step reads it
  // once the handlers, and any deferral, are done.
  HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2* value) override {
    new_window = retain(value);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_NewWindow(ICoreWebView2** out) override {
    return hand_out(out, new_window);
  }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL value) override {
    handled = value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* out) override { return hand_out(out, handled); }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* out) override {
    return hand_out(out, user_initiated);
  }
  std::string uri;
  BOOL user_initiated;
  ComPtr<WindowFeatures> features = make<WindowFeatures>();
  ComPtr<ICoreWebView2> new_window;
  BOOL handled = FALSE;
};

class PermissionArgs final : public Deferrable<ICoreWebView2PermissionRequestedEventArgs2,
                                               ICoreWebView2PermissionRequestedEventArgs> {
 public:
  PermissionArgs(std::string address, COREWEBVIEW2_PERMISSION_KIND what, bool user)
      : uri(std::move(address)), kind(what), user_initiated(user) {}
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* out) override { return hand_out(out, handled); }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL value) override {
    handled = value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override { return co_task_copy(uri, out); }
  HRESULT STDMETHODCALLTYPE get_PermissionKind(COREWEBVIEW2_PERMISSION_KIND* out) override {
    return hand_out(out, kind);
  }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* out) override {
    return hand_out(out, user_initiated);
  }
  HRESULT STDMETHODCALLTYPE get_State(COREWEBVIEW2_PERMISSION_STATE* out) override {
    return hand_out(out, decision);
  }
  HRESULT STDMETHODCALLTYPE put_State(COREWEBVIEW2_PERMISSION_STATE value) override {
    decision = value;
    return S_OK;
  }
  std::string uri;
  COREWEBVIEW2_PERMISSION_KIND kind;
  BOOL user_initiated;
  COREWEBVIEW2_PERMISSION_STATE decision = COREWEBVIEW2_PERMISSION_STATE_DEFAULT;
  BOOL handled = FALSE;
};

// ICoreWebView2DownloadOperation: the download goes on after
// DownloadStarting; StateChanged and BytesReceivedChanged are raised later,
// from the runtime's loop, with the operation as the sender. Cancel ends it
// as Interrupted (reason USER_CANCELED), as the reference describes.
class DownloadOperation final : public Object<ICoreWebView2DownloadOperation> {
 public:
  DownloadOperation(int id, std::string address) : id_(id), uri_(std::move(address)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override { return co_task_copy(uri_, out); }
  HRESULT STDMETHODCALLTYPE get_BytesReceived(INT64* out) override {
    OWNER_THREAD_ONLY("get_BytesReceived");
    return hand_out(out, received_);
  }
  HRESULT STDMETHODCALLTYPE get_State(COREWEBVIEW2_DOWNLOAD_STATE* out) override {
    OWNER_THREAD_ONLY("get_State");
    return hand_out(out, state_);
  }
  HRESULT STDMETHODCALLTYPE get_ResultFilePath(LPWSTR* out) override {
    return co_task_copy(path, out);
  }
  // Recorded on every call, with the bytes received so far. Only a download still in progress
  // becomes interrupted, and its StateChanged is posted, so handlers see it from the loop after
  // Cancel has returned. A second Cancel, or one after finish, changes nothing.
  HRESULT STDMETHODCALLTYPE Cancel() override {
    OWNER_THREAD_ONLY("Cancel");
    record({{"event", "download_cancelled"}, {"download", id_}, {"received", received_}});
    if (state_ == COREWEBVIEW2_DOWNLOAD_STATE_IN_PROGRESS) {
      state_ = COREWEBVIEW2_DOWNLOAD_STATE_INTERRUPTED;
      raise_state_changed();
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_StateChanged(ICoreWebView2StateChangedEventHandler* handler,
                                             EventRegistrationToken* token) override {
    OWNER_THREAD_ONLY("add_StateChanged");
    return state_changed_.add(handler, token);
  }
  HRESULT STDMETHODCALLTYPE remove_StateChanged(EventRegistrationToken token) override {
    OWNER_THREAD_ONLY("remove_StateChanged");
    return state_changed_.remove(token);
  }
  HRESULT STDMETHODCALLTYPE
  add_BytesReceivedChanged(ICoreWebView2BytesReceivedChangedEventHandler* handler,
                           EventRegistrationToken* token) override {
    OWNER_THREAD_ONLY("add_BytesReceivedChanged");
    return bytes_changed_.add(handler, token);
  }
  HRESULT STDMETHODCALLTYPE remove_BytesReceivedChanged(EventRegistrationToken token) override {
    OWNER_THREAD_ONLY("remove_BytesReceivedChanged");
    return bytes_changed_.remove(token);
  }

  int id() const { return id_; }
  // The handlers registered on this operation, StateChanged and BytesReceivedChanged together.
  std::size_t watchers() const { return state_changed_.size() + bytes_changed_.size(); }
  // What the test makes the network do.
  void receive(INT64 bytes) {
    // Stores the new total, not an increment, and raises BytesReceivedChanged at once inside the
    // command's task. Once the download has ended it is ignored.
    if (state_ != COREWEBVIEW2_DOWNLOAD_STATE_IN_PROGRESS) return;
    received_ = bytes;
    bytes_changed_.fire(static_cast<ICoreWebView2DownloadOperation*>(this),
                        static_cast<IUnknown*>(nullptr));
  }
  void finish() {
    if (state_ != COREWEBVIEW2_DOWNLOAD_STATE_IN_PROGRESS) return;
    // Completion raises StateChanged synchronously, unlike Cancel's posted change.
    state_ = COREWEBVIEW2_DOWNLOAD_STATE_COMPLETED;
    state_changed_.fire(static_cast<ICoreWebView2DownloadOperation*>(this),
                        static_cast<IUnknown*>(nullptr));
  }
  // Drops the program's handlers when the web view closes, so they no longer hold the program's
  // objects. The operation itself stays usable through any references still held.
  void forget() {
    state_changed_.clear();
    bytes_changed_.clear();
  }
  std::string path;

 private:
  void raise_state_changed() {
    // The task holds its own reference, so the event can fire even if every other reference is
    // gone by then.
    post([self = retain(this)] {
      self->state_changed_.fire(static_cast<ICoreWebView2DownloadOperation*>(self.get()),
                                static_cast<IUnknown*>(nullptr));
    });
  }
  const int id_;
  std::string uri_;
  INT64 received_ = 0;
  COREWEBVIEW2_DOWNLOAD_STATE state_ = COREWEBVIEW2_DOWNLOAD_STATE_IN_PROGRESS;
  EventList<ICoreWebView2StateChangedEventHandler> state_changed_;
  EventList<ICoreWebView2BytesReceivedChangedEventHandler> bytes_changed_;
};

class DownloadArgs final : public Deferrable<ICoreWebView2DownloadStartingEventArgs> {
 public:
  DownloadArgs(std::string path, ComPtr<DownloadOperation> download)
      : result_path(std::move(path)), operation(std::move(download)) {}
  HRESULT STDMETHODCALLTYPE get_DownloadOperation(ICoreWebView2DownloadOperation** out) override {
    return hand_out(out, operation);
  }
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* out) override { return hand_out(out, cancel); }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL value) override {
    cancel = value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ResultFilePath(LPWSTR* out) override {
    return co_task_copy(result_path, out);
  }
  HRESULT STDMETHODCALLTYPE put_ResultFilePath(LPCWSTR value) override {
    // The settle step reads this path and copies it onto the operation.
    result_path = narrow(value);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* out) override { return hand_out(out, handled); }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL value) override {
    handled = value;
    return S_OK;
  }
  std::string result_path;
  ComPtr<DownloadOperation> operation;
  BOOL cancel = FALSE;
  BOOL handled = FALSE;
};

// ProcessFailed's arguments: the kind of process that failed
// (COREWEBVIEW2_PROCESS_FAILED_KIND, "ICoreWebView2ProcessFailedEventArgs",
// https://learn.microsoft.com/microsoft-edge/webview2/reference/win32/icorewebview2processfailedeventargs).
class ProcessFailedArgs final : public Object<ICoreWebView2ProcessFailedEventArgs> {
 public:
  explicit ProcessFailedArgs(COREWEBVIEW2_PROCESS_FAILED_KIND kind) : kind_(kind) {}
  HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(COREWEBVIEW2_PROCESS_FAILED_KIND* out) override {
    return hand_out(out, kind_);
  }

 private:
  COREWEBVIEW2_PROCESS_FAILED_KIND kind_;
};

// ---- the web view ----------------------------------------------------------------------------

class Environment;

class WebView final
    : public Object<ICoreWebView2_4, ICoreWebView2, ICoreWebView2_2, ICoreWebView2_3> {
 public:
  WebView(Environment* environment, int index);
  ~WebView() override;

  void close();
  bool closed() const { return closed_; }
  int index() const { return index_; }

  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** out) override {
    OPEN_ON_OWNER_THREAD("get_Settings");
    return hand_out(out, settings_);
  }
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* out) override {
    OWNER_THREAD_ONLY("get_Source");
    return co_task_copy(source_, out);
  }
  HRESULT STDMETHODCALLTYPE get_DocumentTitle(LPWSTR* out) override {
    OWNER_THREAD_ONLY("get_DocumentTitle");
    return co_task_copy(title_, out);
  }
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override;
  // Reload is a navigation to the current address like any other.
  HRESULT STDMETHODCALLTYPE Reload() override {
    OPEN_ON_OWNER_THREAD("Reload");
    record({{"event", "reload"}, {"view", index_}, {"uri", source_}});
    start_navigation(source_, false);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script,
      ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* done) override;
  HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR id) override;
  HRESULT STDMETHODCALLTYPE
  ExecuteScript(LPCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler* done) override;
  HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR text) override;
  HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR text) override;
  HRESULT STDMETHODCALLTYPE
  AddWebResourceRequestedFilter(LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) override;
  HRESULT STDMETHODCALLTYPE
  RemoveWebResourceRequestedFilter(LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) override;
  HRESULT STDMETHODCALLTYPE OpenDevToolsWindow() override {
    OWNER_THREAD_ONLY("OpenDevToolsWindow");
    record({{"event", "devtools_opened"}, {"view", index_}});
    return S_OK;
  }

// Each event the program may register for, as its add_ and remove_ pair.
#define WEBVIEW2_DOUBLE_EVENT(Name)                                                \
  HRESULT STDMETHODCALLTYPE add_##Name(ICoreWebView2##Name##EventHandler* handler, \
                                       EventRegistrationToken* token) override {   \
    return add_handler(#Name, handler, token);                                     \
  }                                                                                \
  HRESULT STDMETHODCALLTYPE remove_##Name(EventRegistrationToken token) override { \
    return remove_handler<ICoreWebView2##Name##EventHandler>(#Name, token);        \
  }
  WEBVIEW2_DOUBLE_EVENT(NavigationStarting)
  WEBVIEW2_DOUBLE_EVENT(NavigationCompleted)
  WEBVIEW2_DOUBLE_EVENT(WebMessageReceived)
  WEBVIEW2_DOUBLE_EVENT(NewWindowRequested)
  WEBVIEW2_DOUBLE_EVENT(WindowCloseRequested)
  WEBVIEW2_DOUBLE_EVENT(PermissionRequested)
  WEBVIEW2_DOUBLE_EVENT(WebResourceRequested)
  WEBVIEW2_DOUBLE_EVENT(ProcessFailed)
  WEBVIEW2_DOUBLE_EVENT(DocumentTitleChanged)
  WEBVIEW2_DOUBLE_EVENT(ContentLoading)
  WEBVIEW2_DOUBLE_EVENT(SourceChanged)
  WEBVIEW2_DOUBLE_EVENT(DOMContentLoaded)
  WEBVIEW2_DOUBLE_EVENT(DownloadStarting)
  WEBVIEW2_DOUBLE_EVENT(FrameCreated)
#undef WEBVIEW2_DOUBLE_EVENT

  // What the tests make the page do.
  void navigate_from_page(const json& command);
  void fetch(const std::string& uri);
  void deliver_web_message(const json& command);
  void request_new_window(const json& command);
  void request_close();
  void request_permission(const json& command);
  void start_download(const json& command);
  void set_title(const std::string& title);
  void fail_process(COREWEBVIEW2_PROCESS_FAILED_KIND kind);
  // Compares addresses only. A closed view has released its environment, so it matches none.
  bool of_environment(const Environment* environment) const {
    return static_cast<const void*>(environment_.get()) == environment;
  }
  DownloadOperation* download(int id);
  void navigate_opened(const std::string& uri) { start_navigation(uri, false); }

 private:
  template <class Handler>
  HRESULT add_handler(std::string_view name, Handler* handler, EventRegistrationToken* token) {
    // A closed view refuses new handlers with ERROR_INVALID_STATE before anything is recorded. An
    // open one records the addition even when add rejects a null argument.
    OPEN_ON_OWNER_THREAD("add_" + std::string(name));
    const HRESULT result = events_.of<Handler>().add(handler, token);
    record({{"event", "handler_added"}, {"view", index_}, {"name", std::string(name)}});
    return result;
  }
  template <class Handler>
  HRESULT remove_handler(std::string_view name, EventRegistrationToken token) {
    // Removal works on a closed view too, since only the thread is checked. It is recorded whether
    // or not the token was registered.
    OWNER_THREAD_ONLY("remove_" + std::string(name));
    record({{"event", "handler_removed"}, {"view", index_}, {"name", std::string(name)}});
    return events_.of<Handler>().remove(token);
  }
  // Raises the event of `Handler` with this web view as the sender.
  template <class Handler, class Args>
  void fire(Args* args) {
    // Handlers run synchronously here, each getting this view as an ICoreWebView2 pointer.
    events_.of<Handler>().fire(static_cast<ICoreWebView2*>(this), args);
  }
  template <class Handler>
  std::size_t handlers() {
    // Counts the handlers registered at this moment; the record entries report that number.
    return events_.of<Handler>().size();
  }

  void start_navigation(const std::string& uri, bool user_initiated);
  void navigation_step(const std::string& uri, UINT64 navigation, bool user_initiated,
                       bool redirected);
  bool end_scripted(const std::string& uri, UINT64 navigation);
  void complete(bool ok, COREWEBVIEW2_WEB_ERROR_STATUS error, UINT64 navigation, int http_status);
  Served serve(const std::string& uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context);
  void commit(const std::string& uri, UINT64 navigation, const Served& served);

  // Held until close, which releases it; of_environment compares against it.
  ComPtr<Environment> environment_;
  // Creation index and position in the state's web_views, which commands name as "view".
  const int index_;
  bool closed_ = false;
  ComPtr<Settings> settings_ = make<Settings>();
  // Changes only when a document commits, error pages included; Reload navigates to it.
  std::string source_ = "about:blank";
  std::string title_;
  int document_ = 0;  // the initial blank document
  // Downloads started in this view, so commands can find them by id and close can drop their
  // handlers.
  std::vector<ComPtr<DownloadOperation>> downloads_;
  struct Filter {
    std::wstring pattern;
    COREWEBVIEW2_WEB_RESOURCE_CONTEXT context;
  };
  // Filters in the order added, duplicates allowed.
  std::vector<Filter> filters_;
  // Scripts registered for new documents as (id, text); each document entry lists only their ids.
  std::vector<std::pair<int, std::string>> document_scripts_;
  // How the test made the next load of an address end, instead of the
  // default (an empty document for an address the program does not serve).
  struct ScriptedLoad {
    std::optional<int> web_error;  // the web error status the load fails with
    bool retried = false;          // the runtime retries it, then succeeds
    bool download = false;         // the response is a download
    int http_status = 0;           // the server's status for the document
    std::string redirect_to;       // the server redirects there
  };
  // Scripted loads keyed by the exact address given; the load each one describes consumes it.
  std::map<std::string, ScriptedLoad> scripted_;
  EventLists<
      ICoreWebView2NavigationStartingEventHandler, ICoreWebView2NavigationCompletedEventHandler,
      ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2NewWindowRequestedEventHandler,
      ICoreWebView2WindowCloseRequestedEventHandler, ICoreWebView2PermissionRequestedEventHandler,
      ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2ProcessFailedEventHandler,
      ICoreWebView2DocumentTitleChangedEventHandler, ICoreWebView2ContentLoadingEventHandler,
      ICoreWebView2SourceChangedEventHandler, ICoreWebView2DOMContentLoadedEventHandler,
      ICoreWebView2DownloadStartingEventHandler, ICoreWebView2FrameCreatedEventHandler>
      events_;
};

// ---- controller and environment -----------------------------------------------------------

class Controller final : public Object<ICoreWebView2Controller4, ICoreWebView2Controller,
                                       ICoreWebView2Controller2, ICoreWebView2Controller3> {
 public:
  Controller(HWND parent, ComPtr<WebView> view) : parent_(parent), web_view_(std::move(view)) {}
  // The controller counts as closed once Close has released its web view. Every method below then
  // fails with ERROR_INVALID_STATE.
  bool closed() const { return !web_view_; }

  HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* out) override {
    OPEN_ON_OWNER_THREAD("get_IsVisible");
    return hand_out(out, visible_);
  }
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL value) override {
    OPEN_ON_OWNER_THREAD("put_IsVisible");
    visible_ = value;
    // The open check above guarantees web_view_ is set, so its index can be read.
    record({{"event", "visible"}, {"view", web_view_->index()}, {"value", value != FALSE}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Bounds(RECT* out) override {
    OPEN_ON_OWNER_THREAD("get_Bounds");
    return hand_out(out, bounds_);
  }
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT value) override {
    OPEN_ON_OWNER_THREAD("put_Bounds");
    bounds_ = value;
    record({{"event", "bounds"},
            {"view", web_view_->index()},
            {"width", value.right - value.left},
            {"height", value.bottom - value.top}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ZoomFactor(double* out) override {
    OPEN_ON_OWNER_THREAD("get_ZoomFactor");
    // Zoom always reads 1.0.
    return hand_out(out, 1.0);
  }
  // The web view is a window of the runtime inside the host's: activating
  // or focusing the host window leaves the keyboard focus with the host, and
  // only MoveFocus moves it into the page ("Moves focus into WebView", the
  // reference of ICoreWebView2Controller::MoveFocus). So the record's
  // "focus" entries are the only times the page gets the keys.
  HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON reason) override {
    OPEN_ON_OWNER_THREAD("MoveFocus");
    // The host window's minimized and visible state at the moment of the call goes into the entry.
    record({{"event", "focus"},
            {"view", web_view_->index()},
            {"reason", reason},
            {"host_minimized", IsIconic(parent_) != FALSE},
            {"host_visible", IsWindowVisible(parent_) != FALSE}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* out) override {
    OPEN_ON_OWNER_THREAD("get_ParentWindow");
    return hand_out(out, parent_);
  }
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override {
    OPEN_ON_OWNER_THREAD("NotifyParentWindowPositionChanged");
    // Accepted and otherwise ignored.
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** out) override {
    OPEN_ON_OWNER_THREAD("get_CoreWebView2");
    return hand_out(out, web_view_);
  }
  // ICoreWebView2Controller4::AllowExternalDrop: TRUE by default; with FALSE
  // a file dragged in from outside the web view is not dropped on the page.
  HRESULT STDMETHODCALLTYPE get_AllowExternalDrop(BOOL* out) override {
    OPEN_ON_OWNER_THREAD("get_AllowExternalDrop");
    return hand_out(out, external_drop_);
  }
  HRESULT STDMETHODCALLTYPE put_AllowExternalDrop(BOOL value) override {
    OPEN_ON_OWNER_THREAD("put_AllowExternalDrop");
    external_drop_ = value;
    record({{"event", "external_drop"}, {"view", web_view_->index()}, {"value", value != FALSE}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Close() override {
    OPEN_ON_OWNER_THREAD("Close");
    // The view closes first, dropping its handlers and environment, and then the controller lets
    // go of it. A second Close fails through the open check.
    record({{"event", "controller_closed"}, {"view", web_view_->index()}});
    web_view_->close();
    web_view_.reset();
    return S_OK;
  }

 private:
  HWND parent_;
  ComPtr<WebView> web_view_;
  // Both flags start TRUE until the program sets them.
  BOOL visible_ = TRUE;
  BOOL external_drop_ = TRUE;
  RECT bounds_{};
};

class Environment final : public Object<ICoreWebView2Environment> {
 public:
  // Its browser process is gone: it makes no more web views.
  bool browser_gone = false;

  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* done) override {
    // The checks run in this order: thread, recording, null handler, dead browser, invalid parent,
    // configured call failure. Each of them returns at once and never calls the handler; past
    // them, the answer comes later from the loop.
    OWNER_THREAD_ONLY("CreateCoreWebView2Controller");
    record({{"event", "create_controller"}});
    if (done == nullptr) return E_POINTER;
    if (browser_gone) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    if (IsWindow(parent) == FALSE) return HRESULT_FROM_WIN32(ERROR_INVALID_WINDOW_HANDLE);
    if (const HRESULT failure = failure_at("controller_call", E_FAIL); FAILED(failure)) {
      return failure;
    }
    post([self = retain(this), parent, handler = retain(done)] {
      // Failures at this point reach the program through the handler, with a null controller.
      HRESULT result = failure_at("controller_completion", E_ABORT);
      // The runtime gives up on a parent window that is gone by now.
      if (SUCCEEDED(result) && IsWindow(parent) == FALSE) {
        result = HRESULT_FROM_WIN32(ERROR_INVALID_WINDOW_HANDLE);
      }
      record({{"event", "controller_completed"}, {"hresult", static_cast<long>(result)}});
      if (FAILED(result)) {
        handler->Invoke(result, nullptr);
        return;
      }
      State& s = state();
      // The index is the number of views ever made. web_views only grows, because destroyed views
      // leave null slots, so indices follow creation order and are never reused.
      auto view = make<WebView>(self.get(), static_cast<int>(s.web_views.size()));
      auto controller = make<Controller>(parent, view);
      // After Invoke the task's references go, so the controller and its view live only as long as
      // the program keeps references taken in its handler.
      handler->Invoke(S_OK, controller.get());
    });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE
  CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                            ICoreWebView2WebResourceResponse** out) override {
    OWNER_THREAD_ONLY("CreateWebResourceResponse");
    if (out == nullptr) return E_POINTER;
    // The response registers itself in responses(), so serve can later read these headers back
    // whole.
    auto response = make<Response>();
    response->body = retain(content);
    response->status = status;
    response->reason = narrow(reason);
    // "Name: value" lines separated by CRLF, as the runtime takes them.
    std::string text = narrow(headers);
    // Example: "Content-Type: text/html\r\nCache-Control:  no-store" gives ("Content-Type",
    // "text/html") and ("Cache-Control", "no-store"). Empty lines, such as a trailing CRLF, are
    // skipped. A line without a colon fails the whole call with E_INVALIDARG, and the response is
    // released. Names are kept as written, and only the leading spaces of a value are dropped.
    std::size_t at = 0;
    while (at < text.size()) {
      std::size_t end = text.find("\r\n", at);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(at, end - at);
      at = end + 2;
      if (line.empty()) continue;
      const std::size_t colon = line.find(':');
      if (colon == std::string::npos) return E_INVALIDARG;
      std::string value = line.substr(colon + 1);
      // For a value of only spaces, find_first_not_of gives npos, which erases the whole value.
      value.erase(0, value.find_first_not_of(' '));
      response->headers->fields.emplace_back(line.substr(0, colon), value);
    }
    return hand_out(out, response);
  }
  HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* out) override {
    return co_task_copy("120.0.0.0-double", out);
  }
  HRESULT STDMETHODCALLTYPE
  add_NewBrowserVersionAvailable(ICoreWebView2NewBrowserVersionAvailableEventHandler* handler,
                                 EventRegistrationToken* token) override {
    OWNER_THREAD_ONLY("add_NewBrowserVersionAvailable");
    return new_version_.add(handler, token);
  }
  HRESULT STDMETHODCALLTYPE
  remove_NewBrowserVersionAvailable(EventRegistrationToken token) override {
    OWNER_THREAD_ONLY("remove_NewBrowserVersionAvailable");
    return new_version_.remove(token);
  }

 private:
  EventList<ICoreWebView2NewBrowserVersionAvailableEventHandler> new_version_;
};

// ---- web view behaviour ---------------------------------------------------------------------

WebView::WebView(Environment* environment, int index)
    : environment_(retain(environment)), index_(index) {
  // Registers itself so commands can address it by index, then records its creation.
  state().web_views.push_back(this);
  record({{"event", "web_view_created"}, {"view", index_}});
}

WebView::~WebView() {
  // The slot becomes null rather than being removed, so later views keep their indices; view_for
  // and web_view_of skip null slots.
  auto& views = state().web_views;
  for (auto& view : views) {
    if (view == this) view = nullptr;
  }
}

// Closing drops every handler the program registered: they may hold the
// program's objects, and the runtime lets them go too.
void WebView::close() {
  // After this, every method guarded by the open check fails, and posted navigation steps and
  // timers see closed_ and do nothing.
  closed_ = true;
  events_.clear();
  for (const auto& download : downloads_) download->forget();
  downloads_.clear();
  environment_.reset();
}

HRESULT WebView::Navigate(LPCWSTR uri) {
  // Recorded before the address check, so rejected addresses appear in the record too.
  OPEN_ON_OWNER_THREAD("Navigate");
  const std::string address = narrow(uri);
  record({{"event", "navigate"}, {"view", index_}, {"uri", address}});
  // The runtime takes absolute addresses only.
  if (!address.starts_with("http://") && !address.starts_with("https://") &&
      !address.starts_with("about:") && !address.starts_with("data:")) {
    return E_INVALIDARG;
  }
  // A navigation the program starts is never user-initiated.
  start_navigation(address, false);
  return S_OK;
}

void WebView::start_navigation(const std::string& uri, bool user_initiated) {
  // The id is taken now, in call order, but NavigationStarting comes only from the loop. A view
  // closed in the meantime starts nothing.
  const UINT64 navigation = state().next_navigation++;
  post([self = retain(this), uri, navigation, user_initiated] {
    if (!self->closed_) self->navigation_step(uri, navigation, user_initiated, false);
  });
}

// One request of a navigation. A server redirect raises NavigationStarting
// again with the same NavigationId, the target as its Uri and IsRedirected
// TRUE ("IsRedirected: TRUE when the navigation is redirected", in the
// reference of ICoreWebView2NavigationStartingEventArgs; the id stays the
// same across redirects, WebView2Feedback #2613).
void WebView::navigation_step(const std::string& uri, UINT64 navigation, bool user_initiated,
                              bool redirected) {
  // NavigationStarting handlers run synchronously and may set Cancel, and the record shows what
  // they left. A cancelled navigation ends at once with OPERATION_CANCELED and no new document.
  auto starting = make<NavigationStartingArgs>(uri, navigation, user_initiated, redirected);
  fire<ICoreWebView2NavigationStartingEventHandler>(starting.get());
  record({{"event", "navigation_starting"},
          {"view", index_},
          {"uri", uri},
          {"navigation", navigation},
          {"redirected", redirected},
          {"cancelled", starting->cancel != FALSE}});
  if (starting->cancel != FALSE) {
    complete(false, COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED, navigation, 0);
    return;
  }
  // The delay from "navigation_ms" (default 50) applies to each redirect hop and to the commit.
  const UINT delay = config().value("navigation_ms", 50U);
  // Example: navigate {"uri":"a","redirect_to":"b","http_status":404} moves {http_status:404} from
  // a to b. After the delay, NavigationStarting fires for b with the same id and IsRedirected
  // TRUE. b's commit then yields a document with status 404 and IsSuccess FALSE.
  if (const auto load = scripted_.find(uri);
      load != scripted_.end() && !load->second.redirect_to.empty()) {
    // What else the test scripted happens at the target.
    ScriptedLoad rest = load->second;
    const std::string target = std::exchange(rest.redirect_to, {});
    scripted_.erase(load);
    if (rest.web_error || rest.retried || rest.download || rest.http_status != 0)
      scripted_[target] = rest;
    post_after(delay, [self = retain(this), target, navigation, user_initiated] {
      if (!self->closed_) self->navigation_step(target, navigation, user_initiated, true);
    });
    return;
  }
  // The resource handler is asked now, at NavigationStarting time, while the document commits only
  // after the delay. The answer travels with the task.
  Served served = serve(uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT);
  post_after(delay, [self = retain(this), uri, navigation, served = std::move(served)] {
    if (!self->closed_) self->commit(uri, navigation, served);
  });
}

void WebView::complete(bool ok, COREWEBVIEW2_WEB_ERROR_STATUS error, UINT64 navigation,
                       int http_status) {
  // Raises NavigationCompleted synchronously; callers record around it.
  auto done = make<NavigationCompletedArgs>(ok, error, navigation, http_status);
  fire<ICoreWebView2NavigationCompletedEventHandler>(done.get());
}

// Loads the test scripted to end otherwise than with a document. Returns
// false when the load of `uri` goes on as usual.
bool WebView::end_scripted(const std::string& uri, UINT64 navigation) {
  // Only scripted downloads and retries end here; web errors, statuses and redirects go on to
  // commit's own handling. The entry is consumed, so a later load of the same address is ordinary.
  const auto found = scripted_.find(uri);
  if (found == scripted_.end() || (!found->second.download && !found->second.retried)) return false;
  const ScriptedLoad load = found->second;
  scripted_.erase(found);
  if (load.download) {
    // A response that is a download leaves the current document in place
    // and ends the navigation with CONNECTION_ABORTED, even though the
    // download itself goes on (WebView2Feedback #2163).
    record({{"event", "navigation_failed"},
            {"view", index_},
            {"uri", uri},
            {"document", document_},
            {"status", COREWEBVIEW2_WEB_ERROR_STATUS_CONNECTION_ABORTED}});
    complete(false, COREWEBVIEW2_WEB_ERROR_STATUS_CONNECTION_ABORTED, navigation, 0);
    // The download is named "file.bin" and starts in the same step, after NavigationCompleted has
    // fired.
    start_download({{"uri", uri}, {"name", "file.bin"}});
    return true;
  }
  // The runtime retries a load that failed on the network and reports both
  // ends under the same NavigationId, the failure about a second before the
  // success (WebView2Feedback #3292, "by design").
  const auto status = static_cast<COREWEBVIEW2_WEB_ERROR_STATUS>(
      load.web_error.value_or(COREWEBVIEW2_WEB_ERROR_STATUS_CONNECTION_ABORTED));
  // Without a scripted web_error, the failed first attempt reports CONNECTION_ABORTED.
  record({{"event", "navigation_failed"},
          {"view", index_},
          {"uri", uri},
          {"document", document_},
          {"status", status}});
  complete(false, status, navigation, 0);
  const UINT delay = config().value("navigation_ms", 50U);
  // The retry commits an empty answer. For an address without ".localhost" that ends as a 200
  // document under the same navigation id.
  post_after(delay, [self = retain(this), uri, navigation] {
    if (!self->closed_) self->commit(uri, navigation, Served{});
  });
  return true;
}

// The little of the engine's URL canonicalisation that decides what a
// resource handler sees: no fragment, and "/" for an empty path. (Dot
// segments and escapes are left as they are.)
std::string as_requested(std::string uri) {
  if (const auto hash = uri.find('#'); hash != std::string::npos) uri.erase(hash);
  const auto scheme = uri.find("://");
  if (scheme != std::string::npos) {
    const auto path = uri.find_first_of("/?", scheme + 3);
    if (path == std::string::npos) {
      uri += '/';
    } else if (uri[path] == '?') {
      uri.insert(path, "/");
    }
  }
  return uri;
}

// A resource is offered to the program only when some filter matches both the canonical address
// and the context, or takes every context; otherwise it stays unanswered. The handler fires
// synchronously, and its response is read at once even while a deferral is still open; `deferred`
// then notes that.
Served WebView::serve(const std::string& address, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) {
  Served served;
  const std::string uri = as_requested(address);
  const std::wstring wide = widen(uri);
  bool filtered = false;
  for (const auto& filter : filters_) {
    if ((filter.context == COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL || filter.context == context) &&
        wildcard_match(filter.pattern.c_str(), wide.c_str())) {
      filtered = true;
    }
  }
  if (!filtered) return served;
  auto args = make<ResourceRequestedArgs>(uri, context);
  fire<ICoreWebView2WebResourceRequestedEventHandler>(args.get());
  if (args->deferral && !args->deferral->completed) served.deferred = true;
  if (!args->response) return served;
  served.answered = true;
  int status = 0;
  // Status, reason and body are read through the interface, so responses the program built itself
  // work too.
  args->response->get_StatusCode(&status);
  served.status = status;
  CoTaskString reason;
  if (SUCCEEDED(args->response->get_ReasonPhrase(reason.put())))
    served.reason = narrow(reason.get());
  // The headers as the runtime would send them: only the double's own
  // responses (from CreateWebResourceResponse) can be read back whole.
  for (const Response* own : responses()) {
    if (static_cast<const ICoreWebView2WebResourceResponse*>(own) == args->response.get()) {
      served.headers = own->headers->fields;
    }
  }
  ComPtr<IStream> body;
  // The stream is read from its current position to its end.
  if (SUCCEEDED(args->response->get_Content(body.put()))) served.body = read_all(body.get());
  return served;
}

void WebView::commit(const std::string& uri, UINT64 navigation, const Served& served) {
  // Scripted downloads and retries end the load before anything below runs.
  if (end_scripted(uri, navigation)) return;
  // Nothing answered an address that only the program can serve, or the
  // test made the server fail: the engine shows its error page there.
  const bool app_address = !served.answered && uri.find(".localhost") != std::string::npos;
  auto error_status = COREWEBVIEW2_WEB_ERROR_STATUS_CANNOT_CONNECT;
  int scripted_status = 0;
  if (const auto load = scripted_.find(uri); load != scripted_.end()) {
    if (load->second.web_error) {
      error_status = static_cast<COREWEBVIEW2_WEB_ERROR_STATUS>(*load->second.web_error);
    } else {
      error_status = COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN;
      scripted_status = load->second.http_status;
    }
    scripted_.erase(load);
  } else if (!app_address && !served.deferred) {
    error_status = COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN;
  }
  // A failed load also gets a new document number and becomes the source, as an error page would.
  document_ = state().next_document++;
  source_ = uri;
  if (error_status != COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN) {
    record({{"event", "navigation_failed"},
            {"view", index_},
            {"uri", uri},
            {"document", document_},
            {"status", error_status}});
    auto done = make<NavigationCompletedArgs>(false, error_status, navigation, 0);
    fire<ICoreWebView2NavigationCompletedEventHandler>(done.get());
    return;
  }
  json scripts = json::array();
  for (const auto& [id, text] : document_scripts_) scripts.push_back(id);
  json entry = {{"event", "document"}, {"view", index_},           {"document", document_},
                {"uri", uri},          {"navigation", navigation}, {"document_scripts", scripts}};
  if (served.answered) entry["response"] = served_json(served);
  record(std::move(entry));
  // The server's answer is the document, error statuses too; IsSuccess is
  // FALSE for those (the reference of IsSuccess: "false for a navigation
  // that ended up in an error page (... HTTP server responds with 4xx)"),
  // and HttpStatusCode names the status (ICoreWebView2NavigationCompletedEventArgs2).
  const int status = served.answered ? served.status : scripted_status != 0 ? scripted_status : 200;
  const bool ok = status >= 200 && status < 400;
  complete(ok, COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN, navigation, status);
  record({{"event", "navigation_completed"},
          {"view", index_},
          {"document", document_},
          {"navigation", navigation},
          {"success", ok}});
}

HRESULT WebView::AddScriptToExecuteOnDocumentCreated(
    LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* done) {
  OPEN_ON_OWNER_THREAD("AddScriptToExecuteOnDocumentCreated");
  // A null script fails before any id is taken. Otherwise the id is used even when registration
  // fails, so ids can have gaps.
  if (script == nullptr) return E_INVALIDARG;
  const int id = state().next_script++;
  const HRESULT failure = failure_at("script_registration", E_FAIL);
  if (SUCCEEDED(failure)) document_scripts_.emplace_back(id, narrow(script));
  record({{"event", "document_script_added"},
          {"view", index_},
          {"id", id},
          {"document", document_},
          {"text", narrow(script)},
          {"hresult", static_cast<long>(failure)}});
  // The handler gets the id as decimal text, or null with the failure code. The call itself still
  // returns S_OK, so without a handler a failure shows only in the record.
  if (done != nullptr) {
    post([self = retain(this), id, failure, handler = retain(done)] {
      const std::wstring text = std::to_wstring(id);
      handler->Invoke(failure, SUCCEEDED(failure) ? text.c_str() : nullptr);
    });
  }
  return S_OK;
}

HRESULT WebView::RemoveScriptToExecuteOnDocumentCreated(LPCWSTR id) {
  OWNER_THREAD_ONLY("RemoveScriptToExecuteOnDocumentCreated");
  const std::string text = narrow(id);
  // Ids are matched as decimal text. An unknown id removes nothing and still succeeds, and a
  // closed view accepts the call too.
  std::erase_if(document_scripts_,
                [&](const auto& entry) { return std::to_string(entry.first) == text; });
  record({{"event", "document_script_removed"}, {"view", index_}, {"id", text}});
  return S_OK;
}

// The script runs in whatever document the view holds when the runtime gets
// to it, which is after the call returns.
HRESULT WebView::ExecuteScript(LPCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler* done) {
  // The record notes the document at the call, and the posted step notes the one the script
  // actually reaches. If the view closed in between, it records -1 and the handler gets
  // ERROR_INVALID_STATE; otherwise the result is always "null".
  OPEN_ON_OWNER_THREAD("ExecuteScript");
  if (script == nullptr) return E_INVALIDARG;
  record({{"event", "execute_script"},
          {"view", index_},
          {"document", document_},
          {"length", std::wcslen(script)}});
  post([self = retain(this), text = narrow(script), handler = retain(done)] {
    record({{"event", "script_ran"},
            {"view", self->index_},
            {"document", self->closed_ ? -1 : self->document_},
            {"text", text}});
    if (handler) {
      handler->Invoke(self->closed_ ? HRESULT_FROM_WIN32(ERROR_INVALID_STATE) : S_OK,
                      self->closed_ ? nullptr : L"null");
    }
  });
  return S_OK;
}

HRESULT WebView::PostWebMessageAsJson(LPCWSTR text) {
  OPEN_ON_OWNER_THREAD("PostWebMessageAsJson");
  const std::string message = narrow(text);
  // Text that is not valid JSON is rejected with E_INVALIDARG and leaves no entry.
  if (!json::accept(message)) return E_INVALIDARG;
  record({{"event", "posted_json"}, {"view", index_}, {"document", document_}, {"text", message}});
  return S_OK;
}

HRESULT WebView::PostWebMessageAsString(LPCWSTR text) {
  OPEN_ON_OWNER_THREAD("PostWebMessageAsString");
  // Any text is accepted and recorded with the document it reaches.
  record({{"event", "posted_string"},
          {"view", index_},
          {"document", document_},
          {"text", narrow(text)}});
  return S_OK;
}

HRESULT WebView::AddWebResourceRequestedFilter(LPCWSTR uri,
                                               COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) {
  OPEN_ON_OWNER_THREAD("AddWebResourceRequestedFilter");
  if (uri == nullptr) return E_INVALIDARG;
  // Each call appends, even for an identical pattern and context; serve treats a resource as
  // filtered once any one matches.
  filters_.push_back({uri, context});
  record({{"event", "resource_filter_added"},
          {"view", index_},
          {"uri", narrow(uri)},
          {"context", context}});
  return S_OK;
}

HRESULT WebView::RemoveWebResourceRequestedFilter(LPCWSTR uri,
                                                  COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) {
  OWNER_THREAD_ONLY("RemoveWebResourceRequestedFilter");
  // Removes every entry with exactly this pattern and context, and reports ERROR_NOT_FOUND when
  // there were none.
  const auto removed = std::erase_if(filters_, [&](const Filter& filter) {
    return filter.pattern == uri && filter.context == context;
  });
  return removed > 0 ? S_OK : HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
}

void WebView::navigate_from_page(const json& command) {
  // A scripted entry is stored only when the command sets one of these fields, and it replaces any
  // earlier one for the same address. The navigation counts as user-initiated.
  const std::string uri = command.value("uri", std::string());
  record({{"event", "page_navigates"}, {"view", index_}, {"uri", uri}});
  ScriptedLoad load{.web_error = command.contains("web_error")
                                     ? std::optional<int>(command["web_error"].get<int>())
                                     : std::nullopt,
                    .retried = command.value("retried", false),
                    .download = command.value("download", false),
                    .http_status = command.value("http_status", 0),
                    .redirect_to = command.value("redirect_to", std::string())};
  if (load.web_error || load.retried || load.download || load.http_status != 0 ||
      !load.redirect_to.empty()) {
    scripted_[uri] = std::move(load);
  }
  start_navigation(uri, true);
}

void WebView::fetch(const std::string& uri) {
  // Asked with the script context, so filters limited to documents do not match. No navigation or
  // document event follows.
  const Served served = serve(uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_SCRIPT);
  record({{"event", "fetched"}, {"view", index_}, {"uri", uri}, {"response", served_json(served)}});
}

// Messages from a frame reach only the frame's own object, which the
// program gets through FrameCreated; the web view's own event never sees
// them.
void WebView::deliver_web_message(const json& command) {
  // Example: {"string":"hi"} gives the JSON text "\"hi\"" and lets TryGetWebMessageAsString return
  // hi. {"json":"{}"} gives "{}" with TryGet failing, and with neither field the JSON text is
  // "null".
  const std::string source = command.value("source", std::string());
  const bool from_frame = command.value("frame", false);
  std::optional<std::string> as_string;
  std::string as_json;
  if (command.contains("string")) {
    as_string = command["string"].get<std::string>();
    as_json = json(*as_string).dump();
  } else {
    as_json = command.value("json", std::string("null"));
  }
  // With messages disabled in the settings, or sent from a frame, the entry records 0 handlers and
  // no event fires.
  const bool enabled = settings_->values.value("IsWebMessageEnabled", true);
  json entry = {{"event", "web_message_delivered"},
                {"view", index_},
                {"source", source},
                {"frame", from_frame},
                {"document", document_}};
  if (!enabled || from_frame) {
    entry["handlers"] = 0;
    record(std::move(entry));
    return;
  }
  entry["handlers"] = handlers<ICoreWebView2WebMessageReceivedEventHandler>();
  record(std::move(entry));
  auto args = make<WebMessageArgs>(source, as_json, as_string);
  fire<ICoreWebView2WebMessageReceivedEventHandler>(args.get());
}

// Finds the double's own view behind an interface pointer; a pointer from anywhere else gives
// null.
WebView* web_view_of(ICoreWebView2* given) {
  for (WebView* view : state().web_views) {
    if (view != nullptr && static_cast<ICoreWebView2*>(view) == given) return view;
  }
  return nullptr;
}

// NewWindowRequested: with NewWindow set (a web view that has not navigated
// yet), the runtime loads the target into it; Handled without NewWindow
// opens nothing; neither, and the runtime opens a pop-up of its own. The
// answer stands once the deferral, if one was taken, completes.
void WebView::request_new_window(const json& command) {
  // The handlers run synchronously. The handler count is taken after them, and the outcome is
  // settled when any deferral completes.
  const std::string uri = command.value("uri", std::string());
  auto args = make<NewWindowArgs>(uri, command.value("user", true));
  if (command.contains("width") && command.contains("height")) {
    args->features->size = {command["width"].get<UINT32>(), command["height"].get<UINT32>()};
  }
  fire<ICoreWebView2NewWindowRequestedEventHandler>(args.get());
  const std::size_t count = handlers<ICoreWebView2NewWindowRequestedEventHandler>();
  auto settle = [self = retain(this), args, uri, count] {
    json entry = {{"event", "new_window_requested"},
                  {"view", self->index_},
                  {"uri", uri},
                  {"handlers", count},
                  {"outcome", "runtime_popup"}};
    entry["deferred"] = static_cast<bool>(args->deferral);
    // NewWindow wins over Handled, which wins over the runtime's own pop-up.
    if (args->handled != FALSE) entry["outcome"] = "handled";
    if (args->new_window) {
      entry["outcome"] = "into_given_web_view";
      WebView* opened = web_view_of(args->new_window.get());
      entry["opened_view"] = opened != nullptr ? opened->index() : -1;
      // The opened view navigates to the target as if not user-initiated, and only while it is
      // still open.
      if (opened != nullptr && !opened->closed()) opened->navigate_opened(uri);
    }
    record(std::move(entry));
  };
  args->when_answered(std::move(settle));
}

void WebView::request_close() {
  // The count is taken before firing, and the event's argument is null.
  const std::size_t count = handlers<ICoreWebView2WindowCloseRequestedEventHandler>();
  fire<ICoreWebView2WindowCloseRequestedEventHandler>(static_cast<IUnknown*>(nullptr));
  record({{"event", "close_requested"}, {"view", index_}, {"handlers", count}});
}

// PermissionRequested: the runtime shows its own prompt while the state is
// Default once the handlers (and any deferral) are done.
void WebView::request_permission(const json& command) {
  const std::string uri = command.value("uri", std::string());
  // Without "kind" the kind is 1, and without "user" the request counts as user-initiated. The
  // settle step captures the index rather than the view, so it holds no reference to the view.
  const int kind = command.value("kind", 1);
  auto args = make<PermissionArgs>(uri, static_cast<COREWEBVIEW2_PERMISSION_KIND>(kind),
                                   command.value("user", true));
  fire<ICoreWebView2PermissionRequestedEventHandler>(args.get());
  const std::size_t count = handlers<ICoreWebView2PermissionRequestedEventHandler>();
  const int id = command.value("id", 0);
  args->when_answered([view = index_, args, uri, kind, count, id] {
    const char* outcome = "runtime_prompt";
    if (args->decision == COREWEBVIEW2_PERMISSION_STATE_ALLOW) outcome = "allowed";
    if (args->decision == COREWEBVIEW2_PERMISSION_STATE_DENY) outcome = "denied";
    record({{"event", "permission_requested"},
            {"view", view},
            {"id", id},
            {"uri", uri},
            {"kind", kind},
            {"handlers", count},
            {"handled", args->handled != FALSE},
            {"deferred", static_cast<bool>(args->deferral)},
            {"outcome", outcome}});
  });
}

// DownloadStarting: ResultFilePath starts as the runtime's own choice (its
// download folder and the name the server suggested); Cancel ends the
// download, Handled hides the runtime's download bar.
void WebView::start_download(const json& command) {
  // Download ids come from one counter for all views, starting at 1. The operation joins this
  // view's list only after the handlers ran, so a download command can address it only from then
  // on.
  static int next_download = 1;
  const std::string uri = command.value("uri", std::string());
  const std::string name = command.value("name", std::string("download"));
  auto operation = make<DownloadOperation>(next_download++, uri);
  auto args = make<DownloadArgs>("C:\\users\\runtime\\Downloads\\" + name, operation);
  fire<ICoreWebView2DownloadStartingEventHandler>(args.get());
  const std::size_t count = handlers<ICoreWebView2DownloadStartingEventHandler>();
  downloads_.push_back(operation);
  // Watchers are counted at settle time, so handlers added before a deferral completes are
  // included.
  args->when_answered([view = index_, args, uri, count] {
    const char* outcome = "runtime_download_ui";
    if (args->cancel != FALSE)
      outcome = "cancelled";
    else if (args->handled != FALSE)
      outcome = "silent_download";
    args->operation->path = args->result_path;
    record({{"event", "download_started"},
            {"view", view},
            {"download", args->operation->id()},
            {"uri", uri},
            {"handlers", count},
            {"result_path", args->result_path},
            {"watchers", args->operation->watchers()},
            {"outcome", outcome}});
  });
}

void WebView::set_title(const std::string& title) {
  // The title changes before the event fires, so handlers reading DocumentTitle see the new one.
  title_ = title;
  fire<ICoreWebView2DocumentTitleChangedEventHandler>(static_cast<IUnknown*>(nullptr));
  record({{"event", "title_changed"}, {"view", index_}, {"title", title}});
}

// ProcessFailed as the reference of COREWEBVIEW2_PROCESS_FAILED_KIND
// describes each kind
// (https://learn.microsoft.com/microsoft-edge/webview2/reference/win32/webview2-idl#corewebview2_process_failed_kind):
// the browser process takes every web view of its environment with it,
// each raising the event and then "automatically moves to the Closed
// state"; after the main frame's render process ended "a new render process
// is created automatically and navigated to an error page" (a new document
// here, which the failed page's scripts do not reach); an unresponsive one
// and the other kinds change nothing the program can see.
void WebView::fail_process(COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
  if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) {
    // The copy keeps the environment alive while its views close, each releasing its own
    // reference. Marking it gone makes later controller creation fail with ERROR_INVALID_STATE.
    const ComPtr<Environment> environment = environment_;
    environment->browser_gone = true;
    std::vector<ComPtr<WebView>> affected;
    // Views are collected first and each is held by a reference, because handlers and close()
    // change which views are open while the loop runs.
    for (WebView* view : state().web_views) {
      if (view != nullptr && !view->closed() && view->of_environment(environment.get())) {
        affected.push_back(retain(view));
      }
    }
    for (const auto& view : affected) {
      auto args = make<ProcessFailedArgs>(kind);
      view->fire<ICoreWebView2ProcessFailedEventHandler>(args.get());
      record({{"event", "process_failed"}, {"view", view->index_}, {"kind", kind}});
      view->close();
    }
    return;
  }
  if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED) {
    // The render process exit gives the view a new document number without a navigation, so the
    // record shows what earlier scripts no longer reach.
    document_ = state().next_document++;
  }
  auto args = make<ProcessFailedArgs>(kind);
  fire<ICoreWebView2ProcessFailedEventHandler>(args.get());
  record({{"event", "process_failed"}, {"view", index_}, {"kind", kind}, {"document", document_}});
}

// Searches only this view's downloads; an unknown id gives null.
DownloadOperation* WebView::download(int id) {
  for (const auto& operation : downloads_) {
    if (operation->id() == id) return operation.get();
  }
  return nullptr;
}

WebView* view_for(const json& command) {
  // "view" defaults to 0. An index out of range, a destroyed view or a closed one gives null.
  const auto index = command.value("view", 0);
  auto& views = state().web_views;
  if (index < 0 || static_cast<std::size_t>(index) >= views.size()) return nullptr;
  WebView* view = views[static_cast<std::size_t>(index)];
  return view != nullptr && !view->closed() ? view : nullptr;
}

void run_command(const json& command) {
  if (!command.is_object()) return;
  const std::string what = command.value("do", std::string());
  // Test settings are merged over the environment's: update replaces top-level keys and keeps the
  // rest.
  if (what == "configure") {
    (void)config();  // the environment's configuration first, then the test's
    State& s = state();
    const std::lock_guard lock(s.mutex);
    if (command.contains("config") && command["config"].is_object()) {
      s.config.update(command["config"]);
    }
    return;
  }
  WebView* view = view_for(command);
  if (view == nullptr) {
    record({{"event", "command_without_web_view"}, {"command", command}});
    return;
  }
  // The reference keeps the view alive through the command, even if a handler releases the
  // program's last reference to it.
  const auto keep = retain(view);
  const std::string uri = command.value("uri", std::string());
  if (what == "web_message")
    view->deliver_web_message(command);
  else if (what == "navigate")
    view->navigate_from_page(command);
  else if (what == "fetch")
    view->fetch(uri);
  else if (what == "new_window")
    view->request_new_window(command);
  else if (what == "close_request")
    view->request_close();
  else if (what == "permission")
    view->request_permission(command);
  else if (what == "download")
    view->start_download(command);
  else if (what == "title")
    view->set_title(command.value("title", std::string()));
  else if (what == "process_failed")
    view->fail_process(static_cast<COREWEBVIEW2_PROCESS_FAILED_KIND>(command.value("kind", 0)));
  else if (what == "download_progress" || what == "download_finish") {
    // Without "download" the id is 0, which no operation has, since ids start at 1.
    DownloadOperation* operation = view->download(command.value("download", 0));
    if (operation == nullptr)
      record({{"event", "unknown_download"}, {"command", command}});
    else if (what == "download_finish")
      operation->finish();
    else
      operation->receive(command.value("bytes", INT64{0}));
  } else
    record({{"event", "unknown_command"}, {"command", command}});
}

}  // namespace
}  // namespace webview2_double

// ---- the loader's entry points ----------------------------------------------------------------

using namespace webview2_double;

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE
    GetAvailableCoreWebView2BrowserVersionString(PCWSTR folder, LPWSTR* version) {
  // The out-parameter is cleared before anything else, so it is null on every failure.
  if (version == nullptr) return E_POINTER;
  *version = nullptr;
  record({{"event", "version_asked"}, {"folder", narrow(folder)}});
  if (const HRESULT failure = runtime_missing(); FAILED(failure)) return failure;
  return co_task_copy("120.0.0.0-double", version);
}

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR browser_folder, PCWSTR user_data_folder, ICoreWebView2EnvironmentOptions* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) {
  // Recorded before any check, so rejected calls appear too.
  record({{"event", "create_environment"},
          {"browser_folder", narrow(browser_folder)},
          {"user_data_folder", narrow(user_data_folder)},
          {"options", options != nullptr}});
  if (done == nullptr) return E_POINTER;
  if (const HRESULT failure = runtime_missing(); FAILED(failure)) return failure;
  if (const HRESULT failure = failure_at("environment_call", E_ACCESSDENIED); FAILED(failure)) {
    return failure;
  }
  // Only the thread of the first call that gets this far becomes the owner; later environments
  // reuse its dispatcher.
  make_dispatcher();
  post([handler = retain(done)] {
    const HRESULT failure = failure_at("environment_completion", E_ACCESSDENIED);
    record({{"event", "environment_completed"}, {"hresult", static_cast<long>(failure)}});
    if (FAILED(failure)) {
      handler->Invoke(failure, nullptr);
      return;
    }
    // The environment lives only as long as the program's handler keeps a reference to it.
    auto environment = make<Environment>();
    handler->Invoke(S_OK, environment.get());
  });
  return S_OK;
}

extern "C" __declspec(dllexport) void webview2_double_configure(const char* text) {
  (void)config();  // the environment's configuration first, then the test's
  State& s = state();
  const std::lock_guard lock(s.mutex);
  // Text that is not a JSON object changes nothing. Example: {"fail":"controller_call"} keeps an
  // environment-given "log" and sets only "fail".
  const json given = json::parse(text, nullptr, false);
  if (given.is_object()) s.config.update(given);
}

extern "C" __declspec(dllexport) void webview2_double_command(const char* text) {
  State& s = state();
  // Commands before the first environment creation are dropped. Posting makes each one run on the
  // owner thread, in the order sent.
  if (s.dispatcher == nullptr) return;
  json command = json::parse(text, nullptr, false);
  post([command = std::move(command)] { run_command(command); });
}

extern "C" __declspec(dllexport) std::size_t
    webview2_double_record(char* buffer, std::size_t size) {
  // Callers can pass a null buffer to learn the length, then call again with room for it. The copy
  // has no terminator and happens only when the whole text fits.
  State& s = state();
  std::string text;
  {
    const std::lock_guard lock(s.mutex);
    text = json(s.record).dump(-1, ' ', false, json::error_handler_t::replace);
  }
  if (buffer != nullptr && size >= text.size()) std::memcpy(buffer, text.data(), text.size());
  return text.size();
}

extern "C" __declspec(dllexport) void webview2_double_mark(const char* name) {
  // A null name is recorded as an empty string.
  record({{"event", "mark"}, {"name", name != nullptr ? name : ""}});
}

// A program run as it is reports what it left alive when it ends.
BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  // Only a process that created an environment records the unload, with the objects still alive at
  // that moment.
  if (reason == DLL_PROCESS_DETACH && state().dispatcher != nullptr) {
    record({{"event", "unloaded"}, {"live_objects", live_objects.load()}});
  }
  return TRUE;
}

// Reads the count without a lock, since it is atomic.
extern "C" __declspec(dllexport) long webview2_double_live_objects() { return live_objects; }
