#include "shell/win32/page_requests.hpp"

#include <commctrl.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <iostream>
#include <utility>

#include "shell/bridge.hpp"
#include "shell/win32/download_names.hpp"
#include "shell/win32/text.hpp"
#include "shell/win32/win32_backend.hpp"

namespace mirevane::shell::win32 {
namespace {

constexpr wchar_t kPromptTitle[] = L"权限请求";
constexpr wchar_t kPromptNote[] = L"您的选择会被记住。";
constexpr int kAllowButton = 100;
constexpr int kDenyButton = 101;

using TaskDialogIndirectFunction = HRESULT(WINAPI*)(const TASKDIALOGCONFIG*, int*, int*, BOOL*);

// The task dialog is in version 6 of the common controls only, which the
// program's manifest asks for; looked up rather than imported so that a
// process without that manifest still starts (and asks with a message box).
TaskDialogIndirectFunction task_dialog() {
  // The module stays loaded for the process's life, as the system's own
  // dialogs keep it.
  static const HMODULE module =
      LoadLibraryExW(L"comctl32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr) return nullptr;
  return reinterpret_cast<TaskDialogIndirectFunction>(
      reinterpret_cast<void*>(GetProcAddress(module, "TaskDialogIndirect")));
}

// The requesting document, as far as WebView2 tells: the args' Uri is the
// requesting frame's address, and the runtime gives no real origin, so the
// origin is derived from the address (a sandboxed page at the service's
// address passes for the service here). Whether it is a frame is not told
// either; the policy judges permission requests by the origin alone.
Requester permission_requester(ICoreWebView2PermissionRequestedEventArgs* args) {
  CoTaskString uri;
  args->get_Uri(uri.put());
  BOOL user = FALSE;
  args->get_IsUserInitiated(&user);
  std::string address = narrow(uri.get());
  std::string origin = document_origin(address, kAppOrigin);
  return {.address = std::move(address),
          .origin = std::move(origin),
          .top_level = true,
          .user_activation = user != FALSE,
          .window = WindowRole::Main};
}

// State alone keeps the runtime's own prompt away (it prompts only while the
// state is Default); Handled also keeps any later handler from answering.
void answer(ICoreWebView2PermissionRequestedEventArgs* args, bool allow) {
  args->put_State(allow ? COREWEBVIEW2_PERMISSION_STATE_ALLOW : COREWEBVIEW2_PERMISSION_STATE_DENY);
  if (const auto handled = ComPtr<ICoreWebView2PermissionRequestedEventArgs>::retain(args)
                               .query<ICoreWebView2PermissionRequestedEventArgs2>()) {
    handled->put_Handled(TRUE);
  }
}

}  // namespace

std::vector<std::string> permission_kinds(COREWEBVIEW2_PERMISSION_KIND kind) {
  switch (kind) {
    case COREWEBVIEW2_PERMISSION_KIND_NOTIFICATIONS:
      return {"notifications"};
    case COREWEBVIEW2_PERMISSION_KIND_GEOLOCATION:
      return {"geolocation"};
    case COREWEBVIEW2_PERMISSION_KIND_CAMERA:
      return {"camera"};
    case COREWEBVIEW2_PERMISSION_KIND_MICROPHONE:
      return {"microphone"};
    case COREWEBVIEW2_PERMISSION_KIND_CLIPBOARD_READ:
      return {"clipboard-read"};
    default:
      return {};
  }
}

std::optional<bool> ask_permission(HWND owner, const std::string& question) {
  const std::wstring text = widen(question);
  if (const auto show = task_dialog()) {
    const std::array<TASKDIALOG_BUTTON, 2> buttons{
        {{kAllowButton, L"允许"}, {kDenyButton, L"拒绝"}}};
    TASKDIALOGCONFIG config{};
    config.cbSize = sizeof config;
    config.hwndParent = owner;
    config.dwFlags = TDF_ALLOW_DIALOG_CANCELLATION | TDF_POSITION_RELATIVE_TO_WINDOW;
    config.pszWindowTitle = kPromptTitle;
    config.pszMainInstruction = text.c_str();
    config.pszContent = kPromptNote;
    config.cButtons = static_cast<UINT>(buttons.size());
    config.pButtons = buttons.data();
    // Allowing takes a deliberate choice: Enter on a fresh prompt refuses.
    config.nDefaultButton = kDenyButton;
    int pressed = 0;
    if (SUCCEEDED(show(&config, &pressed, nullptr, nullptr))) {
      if (pressed == kAllowButton) return true;
      if (pressed == kDenyButton) return false;
      return std::nullopt;
    }
  }
  const std::wstring body = text + L"\n\n" + kPromptNote;
  switch (MessageBoxW(owner, body.c_str(), kPromptTitle,
                      MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2 | MB_SETFOREGROUND)) {
    case IDYES:
      return true;
    case IDNO:
      return false;
    default:
      return std::nullopt;
  }
}

// ---- permissions ---------------------------------------------------------------

PermissionRequests::PermissionRequests(PagePolicy& policy,
                                       std::function<void(std::function<void()>)> post)
    : policy_(policy), post_(std::move(post)) {}

PermissionRequests::~PermissionRequests() {
  *alive_ = false;
  for (auto& [key, prompt] : prompts_) settle(prompt.waiting, false);
}

void PermissionRequests::settle(std::vector<Waiting>& waiting, bool allow) {
  for (auto& request : std::exchange(waiting, {})) {
    answer(request.args.get(), allow);
    if (request.deferral) request.deferral->Complete();
  }
}

void PermissionRequests::request(ICoreWebView2PermissionRequestedEventArgs* args, HWND owner) {
  COREWEBVIEW2_PERMISSION_KIND kind = COREWEBVIEW2_PERMISSION_KIND_UNKNOWN_PERMISSION;
  args->get_PermissionKind(&kind);
  PermissionAnswer asked = policy_.permission(permission_requester(args), permission_kinds(kind));
  if (asked.verdict != Verdict::Ask) {
    answer(args, asked.verdict == Verdict::Allow);
    return;
  }
  // The prompt runs a message loop of its own, which must not run inside the
  // runtime's callback: the request waits on a deferral, and the prompt is
  // shown from the program's loop. The same question asked again while it is
  // open waits for the same answer.
  Waiting waiting{.args = ComPtr<ICoreWebView2PermissionRequestedEventArgs>::retain(args),
                  .deferral = {}};
  if (FAILED(args->GetDeferral(waiting.deferral.put())) || !waiting.deferral) {
    answer(args, false);
    return;
  }
  std::string key = asked.origin;
  for (const auto& name : asked.kinds) key += " " + name;
  const auto [open, added] = prompts_.try_emplace(key);
  open->second.waiting.push_back(std::move(waiting));
  if (!added) return;
  open->second.asked = std::move(asked);
  open->second.owner = owner;
  post_([this, alive = std::weak_ptr<bool>(alive_), key] {
    if (const auto still = alive.lock(); still && *still) show(key);
  });
}

// Allow and deny are remembered; a prompt closed without an answer refuses
// this once and asks again next time.
void PermissionRequests::show(const std::string& key) {
  const auto found = prompts_.find(key);
  if (found == prompts_.end()) return;
  const PermissionAnswer asked = found->second.asked;
  const HWND owner = IsWindow(found->second.owner) != FALSE ? found->second.owner : nullptr;
  const std::optional<bool> allowed = ask_permission(owner, asked.question);
  // Looked up again: more requests may have joined while the prompt was open.
  const auto answered = prompts_.find(key);
  if (answered == prompts_.end()) return;
  std::vector<Waiting> waiting = std::move(answered->second.waiting);
  prompts_.erase(answered);
  if (allowed) policy_.remember(asked, *allowed);
  settle(waiting, allowed.value_or(false));
}

// ---- downloads -----------------------------------------------------------------

DownloadRequests::DownloadRequests(PagePolicy& policy) : policy_(policy) {}

DownloadRequests::~DownloadRequests() {
  for (auto& watched : watched_) {
    watched.operation->remove_StateChanged(watched.state);
    watched.operation->remove_BytesReceivedChanged(watched.bytes);
  }
}

void DownloadRequests::starting(ICoreWebView2DownloadStartingEventArgs* args,
                                const Requester& who) {
  const auto refuse = [args] {
    args->put_Cancel(TRUE);
    // Nothing of the runtime's download bar either.
    args->put_Handled(TRUE);
  };
  const DownloadAnswer decided = policy_.download(who);
  if (!decided.save) {
    if (decided.notice) std::cerr << *decided.notice << std::endl;
    refuse();
    return;
  }
  ComPtr<ICoreWebView2DownloadOperation> operation;
  const auto path = destination(args);
  if (!path || FAILED(args->get_DownloadOperation(operation.put())) || !operation ||
      FAILED(args->put_ResultFilePath(path->c_str()))) {
    policy_.download_ended();
    refuse();
    return;
  }
  // The runtime's own download bar stays: it shows the progress, where the
  // file went and why one failed, and lets the user cancel it.
  args->put_Handled(FALSE);
  watch(std::move(operation));
}

// The runtime's own choice of path ends in the name the server suggested;
// the folder is always the user's Downloads folder, and the name one that
// no file has yet (a path that exists would be overwritten).
std::optional<std::wstring> DownloadRequests::destination(
    ICoreWebView2DownloadStartingEventArgs* args) {
  CoTaskString suggested;
  args->get_ResultFilePath(suggested.put());
  const auto folder = downloads_folder();
  if (!folder) {
    std::cerr << "a download was refused: " << folder.error() << std::endl;
    return std::nullopt;
  }
  const std::wstring name =
      safe_file_name(std::filesystem::path(suggested.get()).filename().wstring());
  const auto path = free_path(*folder, name, [this](const std::filesystem::path& candidate) {
    return handed_out_.contains(candidate.wstring()) ||
           GetFileAttributesW(candidate.c_str()) != INVALID_FILE_ATTRIBUTES;
  });
  if (!path) return std::nullopt;
  handed_out_.insert(path->wstring());
  return path->wstring();
}

void DownloadRequests::watch(ComPtr<ICoreWebView2DownloadOperation> operation) {
  Watched watched{.operation = std::move(operation)};
  // The handlers get the operation as their sender: holding it in their
  // captures would keep it alive for ever.
  watched.operation->add_StateChanged(
      make_handler<ICoreWebView2StateChangedEventHandler>(
          [this](ICoreWebView2DownloadOperation* sender, IUnknown*) {
            state_changed(sender);
            return S_OK;
          })
          .get(),
      &watched.state);
  watched.operation->add_BytesReceivedChanged(
      make_handler<ICoreWebView2BytesReceivedChangedEventHandler>(
          [this](ICoreWebView2DownloadOperation* sender, IUnknown*) {
            bytes_changed(sender);
            return S_OK;
          })
          .get(),
      &watched.bytes);
  watched_.push_back(std::move(watched));
}

// A download counts against the limits until it completes or is
// interrupted; a resumed one is not counted again.
void DownloadRequests::state_changed(ICoreWebView2DownloadOperation* operation) {
  COREWEBVIEW2_DOWNLOAD_STATE state = COREWEBVIEW2_DOWNLOAD_STATE_IN_PROGRESS;
  if (FAILED(operation->get_State(&state)) || state == COREWEBVIEW2_DOWNLOAD_STATE_IN_PROGRESS)
    return;
  const auto found = std::ranges::find_if(watched_, [operation](const Watched& watched) {
    return watched.operation.get() == operation;
  });
  if (found == watched_.end()) return;
  const Watched ended = std::move(*found);
  watched_.erase(found);
  ended.operation->remove_StateChanged(ended.state);
  ended.operation->remove_BytesReceivedChanged(ended.bytes);
  policy_.download_ended();
}

void DownloadRequests::bytes_changed(ICoreWebView2DownloadOperation* operation) const {
  INT64 received = 0;
  if (FAILED(operation->get_BytesReceived(&received)) || received < 0) return;
  if (policy_.download_too_large(static_cast<std::uint64_t>(received))) operation->Cancel();
}

}  // namespace mirevane::shell::win32
