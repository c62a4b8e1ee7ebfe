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
  std::vector<std::string> frames;  // addresses shown in frames, as posted content
};

std::string dashboard_page(const DashboardView& view);
std::string register_page();
// The service's own sign-in page; `error` is shown above the form when not empty.
std::string login_page(std::string_view error, std::string_view email);
std::string launcher_preview_page(std::string_view preview_style);
// What a status check gets in the html fault mode: a page, not JSON.
std::string maintenance_html_page();
std::string server_error_html_page();

// A 16 x 16 icon in ICO format (one 32-bit BMP image).
std::string favicon_ico();

}  // namespace mirevane::demo
