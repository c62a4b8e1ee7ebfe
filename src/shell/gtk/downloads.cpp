#include <fcntl.h>
#include <glib/gstdio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "shell/download_files.hpp"
#include "shell/gtk/gtk_window.hpp"
#include "shell/gtk/guard.hpp"
#include "shell/gtk/web_features.hpp"

namespace mirevane::shell::gtk {
namespace {

// The user's press must have come this shortly before the download started.
constexpr std::chrono::seconds kActivationWindow{5};
// Numbered names tried before giving up on a folder full of one name.
constexpr int kMaxNumberedNames = 1000;
// The progress notification changes at most this often.
constexpr std::chrono::milliseconds kProgressInterval{500};
constexpr const char* kCancelAction = "cancel";

std::filesystem::path download_folder() {
  const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (folder != nullptr && *folder != '\0') return folder;
  return std::filesystem::path(g_get_home_dir()) / "Downloads";
}

std::string valid_utf8(const char* text) {
  const GCharPtr valid(g_utf8_make_valid(text != nullptr ? text : "", -1));
  return valid.get();
}

std::string file_name_of(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

std::string size_text(std::uint64_t bytes) {
  const GCharPtr text(g_format_size(bytes));
  return text.get();
}

// Whether anything, even a dangling link, has this name.
bool occupied(const std::filesystem::path& path) {
  std::error_code error;
  const auto status = std::filesystem::symlink_status(path, error);
  return error ? status.type() != std::filesystem::file_type::not_found
               : std::filesystem::exists(status);
}

// The engine writes a download into "<name>.wkdownload" and moves it into
// place when done, and editors keep "<name>~" as a backup: a name whose
// neighbours exist would have the engine write over one of them. The
// reserved file exists from here on, so no other download and no other
// program can take the same name.
Claim claim_file(const std::filesystem::path& folder, const std::string& name) {
  const auto path = folder / name;
  for (const char* neighbour : {".wkdownload", "~"}) {
    if (occupied(path.string() + neighbour)) return Claim::Taken;
  }
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd >= 0) {
    close(fd);
    return Claim::Claimed;
  }
  return errno == EEXIST ? Claim::Taken : Claim::Failed;
}

// The engine reports a response whose connection closed before the promised
// length as finished. Without a content coding the promised length is the
// file's length, so a shorter file is a failed download.
bool cut_short(WebKitDownload* download) {
  WebKitURIResponse* response = webkit_download_get_response(download);
  if (response == nullptr) return false;
  const guint64 promised = webkit_uri_response_get_content_length(response);
  SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
  const char* coding =
      headers != nullptr ? soup_message_headers_get_one(headers, "Content-Encoding") : nullptr;
  const bool plain = coding == nullptr || g_ascii_strcasecmp(coding, "identity") == 0;
  return plain && promised > 0 && webkit_download_get_received_data_length(download) < promised;
}

// A notification that only tells something.
DesktopNotifier::Message told(std::string title, std::string body) {
  return {.title = std::move(title),
          .body = std::move(body),
          .activatable = false,
          .actions = {},
          .progress = std::nullopt};
}

std::uint64_t promised_length(WebKitDownload* download) {
  WebKitURIResponse* response = webkit_download_get_response(download);
  return response != nullptr ? webkit_uri_response_get_content_length(response) : 0;
}

}  // namespace

// A file name being claimed on a worker thread, and the file once claimed:
// a claim nobody took up in the end is given back.
struct DownloadSaver::Reservation {
  std::filesystem::path folder;
  std::string name;
  std::optional<std::filesystem::path> path;

  Reservation(std::filesystem::path f, std::string n) : folder(std::move(f)), name(std::move(n)) {}
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;
  ~Reservation() {
    if (path) g_unlink(path->c_str());
  }
  std::filesystem::path take() {
    auto taken = std::move(*path);
    path.reset();
    return taken;
  }
  // Up to kMaxNumberedNames open() calls: never on the loop thread.
  void claim() {
    if (g_mkdir_with_parents(folder.c_str(), 0755) != 0) return;
    const auto claimed = claim_free_name(
        name, kMaxNumberedNames,
        [this](const std::string& candidate) { return claim_file(folder, candidate); });
    if (claimed) path = folder / *claimed;
  }
};

struct DownloadSaver::Transfer {
  std::uint64_t id = 0;
  GObjectPtr<WebKitDownload> download;
  std::string name;  // the file name the user reads about
  std::string path;  // the reserved file; empty until reserved
  Stop stopped = Stop::None;
  std::uint64_t notification = 0;
  bool dismissed = false;  // the user closed the progress notification
  std::chrono::steady_clock::time_point progress_shown{};
};

DownloadSaver::DownloadSaver(PagePolicy& policy, DesktopNotifier& notifier)
    : policy_(policy), notifier_(notifier), cancellable_(adopt(g_cancellable_new())) {}

// Downloads under way end with the program: nothing half-written stays.
DownloadSaver::~DownloadSaver() {
  g_cancellable_cancel(cancellable_.get());
  for (const auto& [id, transfer] : transfers_) {
    g_signal_handlers_disconnect_by_data(transfer->download.get(), this);
    webkit_download_cancel(transfer->download.get());
    if (!transfer->path.empty()) g_unlink(transfer->path.c_str());
    notifier_.close(transfer->notification);
  }
}

void DownloadSaver::watch_context(WebKitWebContext* context) {
  g_signal_connect(context, "download-started",
                   G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer self) {
                     guarded("a download's start",
                             [&] { static_cast<DownloadSaver*>(self)->started(download); });
                   }),
                   this);
}

// What WebKitGTK 2.50 puts in a download's request, as tried on the engine:
// an <a download> click, in the top document or in a frame of any origin,
// and a navigation to a "Content-Disposition: attachment" response both
// carry a Referer naming the document that clicked or navigated (the frame's
// own address for a frame); a blob: download carries no headers at all; a
// document may send no Referer (referrerpolicy="no-referrer"). So the
// Referer, or the blob's own origin, names who asked; nothing else does.
Requester DownloadSaver::requester_of(WebKitDownload* download) const {
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
  SoupMessageHeaders* headers =
      request != nullptr ? webkit_uri_request_get_http_headers(request) : nullptr;
  const char* referrer =
      headers != nullptr ? soup_message_headers_get_one(headers, "Referer") : nullptr;
  auto source = download_source(uri != nullptr ? uri : "", referrer != nullptr ? referrer : "",
                                policy_.app_origin());

  const GtkWindowImpl* window = GtkWindowImpl::of(webkit_download_get_web_view(download));
  const auto activation =
      window != nullptr ? window->recent_activation(kActivationWindow) : std::nullopt;
  const bool activated = activation && activation->origin == source.origin;
  const bool top_level =
      window != nullptr && window->top_document(std::nullopt).address == source.address;
  return Requester{.address = std::move(source.address),
                   .origin = std::move(source.origin),
                   .top_level = top_level,
                   .user_activation = activated,
                   .window = window != nullptr ? window->role() : WindowRole::Popup};
}

void DownloadSaver::started(WebKitDownload* download) {
  const Requester who = requester_of(download);
  const DownloadAnswer answer = policy_.download(who);
  if (!answer.save) {
    refuse(download, answer, who);
    return;
  }
  const std::uint64_t id = ++last_id_;
  auto transfer = std::make_unique<Transfer>();
  transfer->id = id;
  transfer->download = retain(download);
  transfers_.emplace(id, std::move(transfer));

  g_signal_connect(download, "decide-destination",
                   G_CALLBACK(+[](WebKitDownload* item, const char* name, gpointer self) {
                     guarded("a download's destination", [&] {
                       static_cast<DownloadSaver*>(self)->decide_destination(item, name);
                     });
                     return TRUE;
                   }),
                   this);
  g_signal_connect(
      download, "received-data", G_CALLBACK(+[](WebKitDownload* item, guint64, gpointer self) {
        guarded("a download's data", [&] { static_cast<DownloadSaver*>(self)->received(item); });
      }),
      this);
  g_signal_connect(download, "failed",
                   G_CALLBACK(+[](WebKitDownload* item, GError* error, gpointer self) {
                     guarded("a failed download",
                             [&] { static_cast<DownloadSaver*>(self)->failed(item, error); });
                   }),
                   this);
  g_signal_connect(download, "finished", G_CALLBACK(+[](WebKitDownload* item, gpointer self) {
                     guarded("a finished download",
                             [&] { static_cast<DownloadSaver*>(self)->finished(item); });
                   }),
                   this);
}

// Cancelled before anything is written; the user hears only of a burst.
void DownloadSaver::refuse(WebKitDownload* download, const DownloadAnswer& answer,
                           const Requester& who) {
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
  std::cerr << "download refused: " << (uri != nullptr ? uri : "") << " asked by " << who.origin
            << (who.user_activation == true ? "" : " without a user activation") << std::endl;
  webkit_download_cancel(download);
  if (answer.notice) {
    notifier_.show(told("下载已阻止", *answer.notice));
  }
}

DownloadSaver::Transfer* DownloadSaver::find(WebKitDownload* download) {
  for (const auto& [id, transfer] : transfers_) {
    if (transfer->download.get() == download) return transfer.get();
  }
  return nullptr;
}

DownloadSaver::Transfer* DownloadSaver::find(std::uint64_t id) {
  const auto found = transfers_.find(id);
  return found != transfers_.end() ? found->second.get() : nullptr;
}

// The engine waits for webkit_download_set_destination() while a name is
// claimed off the loop thread.
void DownloadSaver::decide_destination(WebKitDownload* download, const char* suggested_name) {
  Transfer* transfer = find(download);
  if (transfer == nullptr) return;
  transfer->name = safe_file_name(valid_utf8(suggested_name));
  if (policy_.download_too_large(promised_length(download))) {
    stop(*transfer, Stop::TooLarge);
    return;
  }
  struct TaskData {
    DownloadSaver* saver;
    std::uint64_t id;
  };
  GTask* task = g_task_new(
      nullptr, cancellable_.get(),
      [](GObject*, GAsyncResult* result, gpointer data) {
        const std::unique_ptr<TaskData> call(static_cast<TaskData*>(data));
        GTask* done = G_TASK(result);
        std::unique_ptr<Reservation> reservation(
            static_cast<Reservation*>(g_task_propagate_pointer(done, nullptr)));
        // Cancelled means the saver is gone: the claimed file goes with
        // `reservation`, and nothing of the saver may be touched.
        if (g_cancellable_is_cancelled(g_task_get_cancellable(done))) return;
        guarded("a reserved download file",
                [&] { call->saver->reserved(call->id, std::move(reservation)); });
      },
      std::make_unique<TaskData>(TaskData{this, transfer->id}).release());
  g_task_set_check_cancellable(task, FALSE);
  g_task_set_task_data(task,
                       std::make_unique<Reservation>(download_folder(), transfer->name).release(),
                       [](gpointer data) { delete static_cast<Reservation*>(data); });
  g_task_run_in_thread(task, [](GTask* running, gpointer, gpointer data, GCancellable*) {
    const auto* asked = static_cast<const Reservation*>(data);
    Reservation* outcome = nullptr;
    guarded("claiming a download file", [&] {
      auto claimed = std::make_unique<Reservation>(asked->folder, asked->name);
      claimed->claim();
      outcome = claimed.release();
    });
    g_task_return_pointer(running, outcome,
                          [](gpointer owned) { delete static_cast<Reservation*>(owned); });
  });
  g_object_unref(task);
}

// No reservation at all means the worker could not even try.
void DownloadSaver::reserved(std::uint64_t id, std::unique_ptr<Reservation> reservation) {
  Transfer* transfer = find(id);
  if (transfer == nullptr) return;  // ended meanwhile; the claim is given back
  if (!reservation || !reservation->path) {
    tell(*transfer, told("下载失败", "无法在下载文件夹 " + download_folder().string() + " 中保存 " +
                                         transfer->name));
    stop(*transfer, Stop::NoFile);
    return;
  }
  transfer->path = reservation->take().string();
  transfer->name = file_name_of(transfer->path);
  // The file exists (it was claimed above) and is this download's own.
  webkit_download_set_allow_overwrite(transfer->download.get(), TRUE);
  const GCharPtr uri(g_filename_to_uri(transfer->path.c_str(), nullptr, nullptr));
  webkit_download_set_destination(transfer->download.get(), uri.get());
  show_progress(*transfer, true);
}

void DownloadSaver::received(WebKitDownload* download) {
  Transfer* transfer = find(download);
  if (transfer == nullptr || transfer->stopped != Stop::None) return;
  if (policy_.download_too_large(webkit_download_get_received_data_length(download))) {
    stop(*transfer, Stop::TooLarge);
    return;
  }
  show_progress(*transfer, false);
}

void DownloadSaver::stop(Transfer& transfer, Stop why) {
  transfer.stopped = why;
  webkit_download_cancel(transfer.download.get());
}

void DownloadSaver::show_progress(Transfer& transfer, bool force) {
  if (transfer.dismissed || transfer.path.empty()) return;
  const auto now = std::chrono::steady_clock::now();
  if (!force && now - transfer.progress_shown < kProgressInterval) return;
  transfer.progress_shown = now;
  WebKitDownload* download = transfer.download.get();
  const std::uint64_t promised = promised_length(download);
  const std::uint64_t received = webkit_download_get_received_data_length(download);
  std::optional<int> percent;
  if (promised > 0)
    percent = static_cast<int>(std::min<std::uint64_t>(received * 100 / promised, 100));
  std::string body = transfer.name + "\n已下载 " + size_text(received);
  if (promised > 0) body += " / " + size_text(promised);
  const std::uint64_t id = transfer.id;
  transfer.notification = notifier_.replace(transfer.notification,
                                            {.title = "正在下载",
                                             .body = std::move(body),
                                             .activatable = false,
                                             .actions = {{kCancelAction, "取消"}},
                                             .progress = percent},
                                            {.activated = nullptr,
                                             .dismissed =
                                                 [this, id] {
                                                   if (Transfer* shown = find(id))
                                                     shown->dismissed = true;
                                                 },
                                             .chosen =
                                                 [this, id](const std::string& action) {
                                                   Transfer* chosen = find(id);
                                                   if (chosen != nullptr && action == kCancelAction)
                                                     stop(*chosen, Stop::ByUser);
                                                 }});
}

// The outcome takes the progress notification's place.
void DownloadSaver::tell(Transfer& transfer, const DesktopNotifier::Message& message) {
  transfer.notification = notifier_.replace(transfer.notification, message);
}

// A download that did not finish leaves nothing behind: neither a partial
// file nor the reserved name.
void DownloadSaver::failed(WebKitDownload* download, const GError* error) {
  Transfer* transfer = find(download);
  if (transfer == nullptr) return;
  if (!transfer->path.empty()) g_unlink(transfer->path.c_str());
  const bool cancelled =
      error != nullptr &&
      g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER);
  switch (transfer->stopped) {
    case Stop::TooLarge:
      tell(*transfer, told("下载失败", transfer->name + " 超过了 " +
                                           size_text(policy_.download_limits().max_bytes) +
                                           " 的大小上限，已取消下载"));
      break;
    case Stop::NoFile:
      break;  // already told
    case Stop::ByUser:
      notifier_.close(transfer->notification);
      break;
    case Stop::None:
      if (cancelled) {
        notifier_.close(transfer->notification);
      } else {
        tell(*transfer, told("下载失败", transfer->name + " 未能下载完成"));
      }
      break;
  }
  end(*transfer);
}

void DownloadSaver::finished(WebKitDownload* download) {
  Transfer* transfer = find(download);
  if (transfer == nullptr) return;  // failed before, and ended there
  if (transfer->path.empty() || cut_short(download)) {
    failed(download, nullptr);
    return;
  }
  tell(*transfer, told("下载完成", "已保存到 " + transfer->path));
  end(*transfer);
}

// Every download the policy let through ends here, once: the engine reports
// "finished" after "failed" too, and the transfer is gone by then.
void DownloadSaver::end(Transfer& transfer) {
  policy_.download_ended();
  g_signal_handlers_disconnect_by_data(transfer.download.get(), this);
  transfers_.erase(transfer.id);
}

}  // namespace mirevane::shell::gtk
