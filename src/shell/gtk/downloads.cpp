#include <fcntl.h>
#include <glib/gstdio.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>

#include "shell/gtk/web_features.hpp"

namespace mirevane::shell::gtk {
namespace {

constexpr const char* kStateKey = "mirevane-download";
constexpr const char* kFallbackName = "download";
constexpr std::size_t kMaxNameBytes = 200;
constexpr int kMaxNumberedNames = 10000;

struct DownloadState {
  std::string path;  // the file reserved for this download; empty until chosen
  bool failed = false;
};

DownloadState* state_of(WebKitDownload* download) {
  return static_cast<DownloadState*>(g_object_get_data(G_OBJECT(download), kStateKey));
}

std::filesystem::path download_folder() {
  const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (folder != nullptr && *folder != '\0') return folder;
  return std::filesystem::path(g_get_home_dir()) / "Downloads";
}

// The suggested name comes from the server: it may hold separators, control
// characters or a leading dot; what is left is one visible file name.
std::string safe_file_name(const char* suggested) {
  const GCharPtr valid(g_utf8_make_valid(suggested != nullptr ? suggested : "", -1));
  std::string name;
  for (const char* c = valid.get(); *c != '\0'; ++c) {
    const auto byte = static_cast<unsigned char>(*c);
    if (byte < 0x20 || byte == 0x7f) continue;
    name += (*c == '/' || *c == '\\') ? '_' : *c;
  }
  const auto first = name.find_first_not_of(". ");
  name = first == std::string::npos ? std::string() : name.substr(first);
  while (!name.empty() && (name.back() == ' ' || name.back() == '.')) name.pop_back();
  if (name.size() > kMaxNameBytes) {
    const GCharPtr cut(g_utf8_make_valid(name.substr(0, kMaxNameBytes).c_str(), -1));
    name = cut.get();
  }
  return name.empty() ? kFallbackName : name;
}

// "report.csv", then "report (1).csv", "report (2).csv", ...
std::string numbered_name(const std::string& name, int number) {
  if (number == 0) return name;
  const auto dot = name.rfind('.');
  const bool has_extension = dot != std::string::npos && dot != 0;
  const std::string stem = has_extension ? name.substr(0, dot) : name;
  const std::string extension = has_extension ? name.substr(dot) : std::string();
  return stem + " (" + std::to_string(number) + ")" + extension;
}

// Creates the first free name in the folder and returns its path: the file
// exists from here on, so no other download and no other program can take
// the same name, and nothing is ever written over an existing file.
std::optional<std::filesystem::path> reserve_file(const std::filesystem::path& folder,
                                                  const std::string& name) {
  if (g_mkdir_with_parents(folder.c_str(), 0755) != 0) return std::nullopt;
  for (int number = 0; number < kMaxNumberedNames; ++number) {
    const auto path = folder / numbered_name(name, number);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      close(fd);
      return path;
    }
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

std::string file_name_of(const std::string& path) {
  return std::filesystem::path(path).filename().string();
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

}  // namespace

DownloadSaver::DownloadSaver(DesktopNotifier& notifier) : notifier_(notifier) {}

void DownloadSaver::watch_context(WebKitWebContext* context) {
  g_signal_connect(context, "download-started",
                   G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer self) {
                     static_cast<DownloadSaver*>(self)->started(download);
                   }),
                   this);
}

void DownloadSaver::started(WebKitDownload* download) {
  auto state = std::make_unique<DownloadState>();
  g_object_set_data_full(G_OBJECT(download), kStateKey, state.release(),
                         [](gpointer data) { delete static_cast<DownloadState*>(data); });
  g_signal_connect(
      download, "decide-destination",
      G_CALLBACK(+[](WebKitDownload* item, const char* name, gpointer self) {
        return static_cast<DownloadSaver*>(self)->choose_destination(item, name) ? TRUE : FALSE;
      }),
      this);
  g_signal_connect(download, "failed",
                   G_CALLBACK(+[](WebKitDownload* item, GError* error, gpointer self) {
                     static_cast<DownloadSaver*>(self)->failed(item, error);
                   }),
                   this);
  g_signal_connect(download, "finished", G_CALLBACK(+[](WebKitDownload* item, gpointer self) {
                     static_cast<DownloadSaver*>(self)->finished(item);
                   }),
                   this);
}

bool DownloadSaver::choose_destination(WebKitDownload* download, const char* suggested_name) {
  const auto path = reserve_file(download_folder(), safe_file_name(suggested_name));
  if (!path) {
    notifier_.show({.title = "下载失败",
                    .body = "无法在下载文件夹 " + download_folder().string() + " 中保存 " +
                            safe_file_name(suggested_name),
                    .activatable = false});
    webkit_download_cancel(download);
    return true;
  }
  state_of(download)->path = path->string();
  // The file exists (it was reserved above) and is this download's own.
  webkit_download_set_allow_overwrite(download, TRUE);
  const GCharPtr uri(g_filename_to_uri(path->c_str(), nullptr, nullptr));
  webkit_download_set_destination(download, uri.get());
  return true;
}

// A download that did not finish leaves nothing behind: neither a partial
// file nor the reserved name.
void DownloadSaver::failed(WebKitDownload* download, const GError* error) {
  auto* state = state_of(download);
  state->failed = true;
  if (state->path.empty()) return;
  g_unlink(state->path.c_str());
  if (error != nullptr &&
      g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER)) {
    return;
  }
  notifier_.show({.title = "下载失败",
                  .body = file_name_of(state->path) + " 未能下载完成",
                  .activatable = false});
}

void DownloadSaver::finished(WebKitDownload* download) {
  auto* state = state_of(download);
  if (state->failed || state->path.empty()) return;
  if (cut_short(download)) {
    failed(download, nullptr);
    return;
  }
  notifier_.show({.title = "下载完成", .body = "已保存到 " + state->path, .activatable = false});
}

}  // namespace mirevane::shell::gtk
