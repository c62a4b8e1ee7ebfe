// What a page may do beyond its own document, decided once for every engine.
// A backend describes each engine event that would let a page act outside
// its document (ask for a permission, save a file, open a window, print,
// close its window, take a dropped file, call a command) as a Requester plus
// what it asks for, and applies the answer. Every page and every frame is
// hostile: only documents whose real origin is the app's or the service's,
// and whose address agrees with that origin, are trusted with anything.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/permission_store.hpp"

namespace mirevane::shell {

// The window a request comes from.
enum class WindowRole {
  Main,     // the program's main window
  Command,  // a window opened by the command
  Popup,    // a window a page opened for itself
};

// The document that made a request, as far as the engine tells.
struct Requester {
  std::string address;                  // the document's address
  std::string origin;                   // its real origin; "null" when opaque (sandboxed, data:)
  bool top_level = true;                // false for a frame
  std::optional<bool> user_activation;  // nothing where the engine does not say
  WindowRole window = WindowRole::Main;
};

enum class Verdict { Allow, Deny, Ask };

// ---- permissions ------------------------------------------------------------

// The answer to a permission request: `kinds` are the names of the web's
// Permissions API it is remembered under; for Ask, `question` is the text
// of the prompt, naming the origin, and `origin` is whom the answer is for.
struct PermissionAnswer {
  Verdict verdict = Verdict::Deny;
  std::string origin;
  std::vector<std::string> kinds;
  std::string question;
};

enum class PermissionState { Granted, Denied, Prompt };

// The permission kinds a request may name, as the Permissions API spells
// them; "device-info" (the names of cameras and microphones) follows camera
// or microphone access and is never asked about.
bool is_known_permission(std::string_view kind);

// ---- downloads -------------------------------------------------------------

struct DownloadLimits {
  int concurrent = 3;                    // downloads under way at once
  int per_minute = 10;                   // downloads started in any 60 s
  std::uint64_t max_bytes = 1ULL << 30;  // past this a download is cancelled
};

struct DownloadAnswer {
  bool save = false;
  // A refusal the user hears about once (the first of a burst), with why.
  std::optional<std::string> notice;
};

// ---- pop-ups ---------------------------------------------------------------

struct PopupAnswer {
  bool open = false;  // a native window; otherwise nothing opens
};

struct Size {
  int width = 0;
  int height = 0;
};

// ---- print and close ----------------------------------------------------------

enum class CloseAnswer {
  Request,  // raise the window's close request (the main window hides)
  Close,    // close the window
  Ignore,   // nothing happens
};

// A call through the script bridge: from a top-level document whose real
// origin agrees with its address, and not from a blob: document. Returns the
// reason for a refusal, or nothing when the call may go on (the command
// table then decides by the origin).
std::optional<std::string> refuse_command(const Requester& who, std::string_view app_origin);

// ---- the policy --------------------------------------------------------------

class PagePolicy {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  static constexpr int kMaxPopups = 5;
  static constexpr std::chrono::seconds kPrintPause{3};
  static constexpr Size kDefaultPopupSize{1200, 800};
  static constexpr Size kMinPopupSize{200, 150};

  // `app_origin` and `service_origin` are serialized origins; `store` is
  // where permission answers are kept and must outlive the policy.
  PagePolicy(std::string app_origin, std::string service_origin, PermissionStore& store,
             DownloadLimits limits = {}, Now now = Clock::now);

  const std::string& app_origin() const { return app_origin_; }
  const std::string& service_origin() const { return service_origin_; }

  // A document of the app or the service: its real origin is one of the two
  // and agrees with its address. An opaque origin is never trusted, whatever
  // the address says.
  bool trusted(const Requester& who) const;
  bool is_program_origin(std::string_view origin) const;

  // Permission requests: only the program's own documents are ever asked
  // for; a remembered answer is given again without a question.
  PermissionAnswer permission(const Requester& who, const std::vector<std::string>& kinds) const;
  // The user's answer to an Ask: remembered for the origin and kinds.
  void remember(const PermissionAnswer& asked, bool allowed);
  // What `navigator.permissions.query` says to a document of `origin`.
  PermissionState query(std::string_view origin, std::string_view kind) const;
  // Origins whose notifications were allowed (or denied) in earlier runs.
  std::vector<std::string> notification_origins(bool allowed) const;

  // Downloads: only from the program's documents (top-level or their own
  // frames), with a user activation where the engine says; at most
  // `limits.concurrent` at once and `limits.per_minute` a minute. Every
  // saved download ends with download_ended().
  DownloadAnswer download(const Requester& who);
  void download_ended();
  // True once a download has received more than the limit.
  bool download_too_large(std::uint64_t received) const { return received > limits_.max_bytes; }
  const DownloadLimits& download_limits() const { return limits_; }

  // A page's request for a new native window that the injected scripts did
  // not take. `open_popups` is how many pop-up windows are open now.
  PopupAnswer popup(const Requester& who, int open_popups) const;
  // The inner size of a pop-up: what the page asked for, within the screen.
  static Size popup_size(std::optional<int> width, std::optional<int> height, Size screen);
  // A pop-up's title: its origin first, so no page can make it read as the
  // program's own window.
  static std::string popup_title(std::string_view origin, std::string_view page_title);

  // Printing: by the user's key at any time but while a dialog is open; by a
  // page only from a top-level document of the program with a user
  // activation, and not within kPrintPause after the last dialog closed.
  bool print(const Requester& who, bool by_user_key);
  void print_closed();

  // An address that no web view shows (mailto:, tel:, an app's own scheme)
  // goes to the desktop's handler only for the program's documents, after a
  // click; any other request for one is dropped.
  static bool is_external_address(std::string_view address);
  bool hand_to_desktop(const Requester& who) const {
    return trusted(who) && who.user_activation == true;
  }

  // A page asks to close its window (window.close()).
  CloseAnswer close_request(const Requester& who) const;
  // Files dropped on a window from outside are never the page's: a drop
  // would replace the page with the file.
  static bool take_file_drop() { return false; }

  std::optional<std::string> refuse_command(const Requester& who) const {
    return shell::refuse_command(who, app_origin_);
  }

 private:
  bool origin_agrees(const Requester& who) const;

  std::string app_origin_;
  std::string service_origin_;
  PermissionStore& store_;
  DownloadLimits limits_;
  Now now_;

  int downloads_active_ = 0;
  std::vector<Clock::time_point> download_starts_;  // within the last minute
  std::optional<Clock::time_point> burst_noticed_;
  bool print_open_ = false;
  std::optional<Clock::time_point> print_closed_at_;
};

}  // namespace mirevane::shell
