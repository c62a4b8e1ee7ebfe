// The HTML pages and the icon the demo service serves.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mirevane::demo {

std::string html_escape(std::string_view text);

struct DashboardView {
  std::string email;
  std::string contact_name;
  std::string service_origin;       // e.g. http://127.0.0.1:8787, for the native-window button
  std::string other_origin;         // the same server under another origin (localhost)
  std::vector<std::string> frames;  // addresses shown in frames, as posted content
};

std::string dashboard_page(const DashboardView& view);
// A second console page, one navigation away from the dashboard, with the
// same first three tab stops: a link, a target "_blank" link, a window.open
// button.
std::string room_list_page();
std::string register_page();
// Reports to /__demo/probe-report whether the program's injected scripts are
// in this page (tests load it under an origin that must not get them).
std::string probe_page();
// The service's own sign-in page; `error` is shown above the form when not empty.
std::string login_page(std::string_view error, std::string_view email);
std::string launcher_preview_page(std::string_view preview_style);
// What a desktop browser gives pages: notifications, downloads (also from a
// frame), a location request and text to find. `other_origin` is the same
// page under another origin of this service, where the program asks nothing.
std::string desktop_features_page(std::string_view other_origin);
// A frame page that downloads the CSV file as soon as it loads.
std::string download_frame_page();
// The CSV file the download links fetch.
std::string click_frame_page();
std::string export_csv();
// What a status check gets in the html fault mode: a page, not JSON.
std::string maintenance_html_page();
std::string server_error_html_page();

// A 16 x 16 icon in ICO format (one 32-bit BMP image).
std::string favicon_ico();

}  // namespace mirevane::demo
