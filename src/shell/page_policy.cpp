#include "shell/page_policy.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "shell/bridge.hpp"

namespace mirevane::shell {
namespace {

struct KindWords {
  std::string_view kind;
  std::string_view words;  // what the prompt says the page wants to do
};

constexpr std::array<KindWords, 9> kKinds{{
    {"notifications", "显示通知"},
    {"geolocation", "获取您的位置信息"},
    {"display-capture", "共享您的屏幕"},
    {"camera", "使用您的摄像头"},
    {"microphone", "使用您的麦克风"},
    {"clipboard-read", "读取剪贴板中的内容"},
    {"pointer-lock", "锁定并隐藏鼠标指针"},
    {"protected-media", "播放受保护的媒体内容"},
    {"storage-access", "使用它在其他网站中保存的 Cookie 和数据"},
}};

constexpr std::string_view kDeviceInfo = "device-info";

bool contains(const std::vector<std::string>& kinds, std::string_view kind) {
  return std::ranges::find(kinds, kind) != kinds.end();
}

std::string words_for(const std::vector<std::string>& kinds) {
  if (contains(kinds, "camera") && contains(kinds, "microphone")) return "使用您的摄像头和麦克风";
  std::string words;
  for (const auto& kind : kinds) {
    const auto found = std::ranges::find(kKinds, kind, &KindWords::kind);
    if (found == kKinds.end()) continue;
    if (!words.empty()) words += "并";
    words += found->words;
  }
  return words;
}

bool is_blob(std::string_view address) { return address.starts_with("blob:"); }

}  // namespace

std::optional<std::string> refuse_command(const Requester& who, std::string_view app_origin) {
  if (!who.top_level) return "commands are not taken from frames";
  if (is_blob(who.address)) return "commands are not taken from blob: documents";
  if (who.origin == "null" || who.origin.empty()) {
    return "commands are not taken from documents with an opaque origin";
  }
  if (document_origin(who.address, app_origin) != who.origin) {
    return "the calling document's origin does not match its address";
  }
  return std::nullopt;
}

bool is_known_permission(std::string_view kind) {
  return std::ranges::find(kKinds, kind, &KindWords::kind) != kKinds.end();
}

PagePolicy::PagePolicy(std::string app_origin, std::string service_origin, PermissionStore& store,
                       DownloadLimits limits, Now now)
    : app_origin_(std::move(app_origin)),
      service_origin_(std::move(service_origin)),
      store_(store),
      limits_(limits),
      now_(std::move(now)) {}

bool PagePolicy::is_program_origin(std::string_view origin) const {
  return origin != "null" && !origin.empty() &&
         (origin == app_origin_ || origin == service_origin_);
}

// A sandboxed document keeps its address but has an opaque origin; a blob:
// or data: document's address names another origin than its own. Either way
// the address says nothing about who made the document.
bool PagePolicy::origin_agrees(const Requester& who) const {
  return who.origin != "null" && document_origin(who.address, app_origin_) == who.origin;
}

bool PagePolicy::trusted(const Requester& who) const {
  return is_program_origin(who.origin) && origin_agrees(who);
}

PermissionAnswer PagePolicy::permission(const Requester& who,
                                        const std::vector<std::string>& kinds) const {
  PermissionAnswer answer{
      .verdict = Verdict::Deny, .origin = who.origin, .kinds = {}, .question = {}};
  if (!trusted(who) || kinds.empty()) return answer;
  // Device names follow camera or microphone access, as in browsers: no
  // question of their own.
  if (kinds.size() == 1 && kinds.front() == kDeviceInfo) {
    const bool media_allowed = store_.decision(who.origin, "camera").value_or(false) ||
                               store_.decision(who.origin, "microphone").value_or(false);
    answer.verdict = media_allowed ? Verdict::Allow : Verdict::Deny;
    return answer;
  }
  if (!std::ranges::all_of(kinds,
                           [](const std::string& kind) { return is_known_permission(kind); }))
    return answer;
  answer.kinds = kinds;
  bool all_allowed = true;
  for (const auto& kind : kinds) {
    const auto remembered = store_.decision(who.origin, kind);
    if (remembered == false) return answer;  // one refusal refuses the whole request
    all_allowed = all_allowed && remembered.value_or(false);
  }
  if (all_allowed) {
    answer.verdict = Verdict::Allow;
    return answer;
  }
  answer.verdict = Verdict::Ask;
  answer.question = "“" + who.origin + "”想要" + words_for(kinds);
  return answer;
}

void PagePolicy::remember(const PermissionAnswer& asked, bool allowed) {
  if (!is_program_origin(asked.origin)) return;
  for (const auto& kind : asked.kinds) {
    if (is_known_permission(kind)) store_.remember(asked.origin, kind, allowed);
  }
}

PermissionState PagePolicy::query(std::string_view origin, std::string_view kind) const {
  if (!is_program_origin(origin)) return PermissionState::Denied;
  const auto answer = store_.decision(origin, kind);
  if (!answer) return PermissionState::Prompt;
  return *answer ? PermissionState::Granted : PermissionState::Denied;
}

std::vector<std::string> PagePolicy::notification_origins(bool allowed) const {
  std::vector<std::string> origins = store_.origins("notifications", allowed);
  std::erase_if(origins, [this](const std::string& origin) { return !is_program_origin(origin); });
  return origins;
}

// Other documents get nothing saved and nothing shown: a question naming an
// origin the user never chose to visit would only teach them to click it
// away. A burst past the limits is told once, not once per download.
DownloadAnswer PagePolicy::download(const Requester& who) {
  if (!trusted(who) || who.user_activation == false) return {};
  const auto now = now_();
  std::erase_if(download_starts_,
                [now](Clock::time_point start) { return now - start >= std::chrono::minutes(1); });
  const bool too_many = downloads_active_ >= limits_.concurrent ||
                        std::cmp_greater_equal(download_starts_.size(), limits_.per_minute);
  if (too_many) {
    DownloadAnswer refused;
    if (!burst_noticed_ || now - *burst_noticed_ >= std::chrono::minutes(1)) {
      burst_noticed_ = now;
      refused.notice = "短时间内请求的下载过多，其余下载已被阻止";
    }
    return refused;
  }
  ++downloads_active_;
  download_starts_.push_back(now);
  return {.save = true, .notice = std::nullopt};
}

void PagePolicy::download_ended() {
  if (downloads_active_ > 0) --downloads_active_;
}

// Frames and pages of other origins get no window at all: a floating window
// needs the program's scripts, which run only in the program's documents,
// and a native one is what a page that passes for the program wants.
PopupAnswer PagePolicy::popup(const Requester& who, int open_popups) const {
  if (!trusted(who) || who.user_activation == false) return {};
  if (open_popups >= kMaxPopups) return {};
  return {.open = true};
}

Size PagePolicy::popup_size(std::optional<int> width, std::optional<int> height, Size screen) {
  const auto fit = [](std::optional<int> asked, int fallback, int least, int most) {
    const int wanted = asked && *asked > 0 ? *asked : fallback;
    const int upper = std::max(least, most);
    return std::clamp(wanted, least, upper);
  };
  return {fit(width, kDefaultPopupSize.width, kMinPopupSize.width, screen.width),
          fit(height, kDefaultPopupSize.height, kMinPopupSize.height, screen.height)};
}

std::string PagePolicy::popup_title(std::string_view origin, std::string_view page_title) {
  std::string title(origin);
  if (!page_title.empty()) {
    title += " - ";
    title += page_title;
  }
  return title;
}

// The schemes a web view shows itself; the app origin's scheme is the
// backend's own and is shown too.
bool PagePolicy::is_external_address(std::string_view address) {
  const auto colon = address.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string scheme(address.substr(0, colon));
  std::ranges::transform(scheme, scheme.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static constexpr std::array<std::string_view, 7> kShown{"http",  "https",    "blob", "data",
                                                          "about", "mirevane", "file"};
  return std::ranges::find(kShown, scheme) == kShown.end();
}

bool PagePolicy::print(const Requester& who, bool by_user_key) {
  if (print_open_) return false;
  if (!by_user_key) {
    if (!who.top_level || !trusted(who) || who.user_activation != true) return false;
    if (print_closed_at_ && now_() - *print_closed_at_ < kPrintPause) return false;
  }
  print_open_ = true;
  return true;
}

void PagePolicy::print_closed() {
  print_open_ = false;
  print_closed_at_ = now_();
}

// The main window hides for its own pages as for the user; no other page
// may take it off the screen. Windows opened for a page close.
CloseAnswer PagePolicy::close_request(const Requester& who) const {
  if (!who.top_level) return CloseAnswer::Ignore;
  switch (who.window) {
    case WindowRole::Main:
      return trusted(who) ? CloseAnswer::Request : CloseAnswer::Ignore;
    case WindowRole::Command:
    case WindowRole::Popup:
      return CloseAnswer::Close;
  }
  return CloseAnswer::Ignore;
}

}  // namespace mirevane::shell
