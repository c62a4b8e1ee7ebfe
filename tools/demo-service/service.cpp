/*
 * Runs a loopback HTTP server with cpp-httplib that imitates the website backend the desktop
 * program talks to. It offers a JSON status check and sign-in API, console pages guarded by a
 * cookie session, pages of desktop browser features, and routes only tests use. Faults chosen in
 * Options at start change the status answers, their CORS headers and their timing, and the sign-in
 * answers. Handlers share state_, which records what requests were seen and keeps sessions, and
 * holds_, which makes a handler wait until a release, a time limit or a stop. The constructor
 * registers all routes; bind() then fixes the port that origin() reports, run() blocks while
 * serving, and try_stop() is called from elsewhere until it returns true.
 */
#include "service.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <syncstream>

#include "pages.hpp"

namespace mirevane::demo {
namespace {

// The same name is used both to set the session cookie and to read it back.
constexpr std::string_view kSessionCookie = "mirevane_session";
// Long enough to outlive a restart of the program, as a real service's would.
constexpr int kSessionMaxAgeSeconds = 7 * 24 * 3600;
// Allowed on every start, in addition to any origins given in Options::allow_origins.
constexpr std::array<std::string_view, 2> kAppOrigins = {"mirevane://localhost",
                                                         "http://mirevane.localhost"};
constexpr const char* kJson = "application/json; charset=utf-8";
constexpr const char* kHtml = "text/html; charset=utf-8";
// The fixed user id returned in the sign-in API's data.
constexpr int kUserId = 1001;

struct CannedAnswer {
  Fault fault;
  int status;
  const char* content_type;
  std::string_view body;
};

// What the status endpoint says under each body fault; the first fault given wins.
constexpr std::array kStatusAnswers = {
    CannedAnswer{Fault::ok_false, 200, kJson, R"({"ok":false,"error":"系统维护中"})"},
    CannedAnswer{Fault::status_503, 503, kJson, R"({"ok":true})"},
    CannedAnswer{Fault::empty, 200, kJson, ""},
    CannedAnswer{Fault::blank, 200, kJson, " \n\t \n"},
    CannedAnswer{Fault::html, 200, kHtml, ""},  // body filled in from pages
    CannedAnswer{Fault::ok_number, 200, kJson, R"({"ok":1})"},
    CannedAnswer{Fault::ok_string, 200, kJson, R"({"ok":"true"})"},
    CannedAnswer{Fault::bare_true, 200, kJson, "true"},
    CannedAnswer{Fault::no_ok, 200, kJson, R"({"status":"up"})"},
};

// The defaults are the healthy answer, used when no body fault was chosen.
struct StatusAnswer {
  int status = 200;
  const char* content_type = kJson;
  std::string body = R"({"ok":true})";
};

// Faults without a canned answer, such as no_cors, are skipped. For example, faults {no_cors,
// empty, ok_false} give the empty answer: 200 with no body. The html fault takes its body from the
// maintenance page instead of the table.
StatusAnswer status_answer(const Options& options) {
  for (const auto fault : options.faults) {
    const auto canned = std::ranges::find(kStatusAnswers, fault, &CannedAnswer::fault);
    if (canned == kStatusAnswers.end()) continue;
    const bool html = canned->fault == Fault::html;
    return {canned->status, canned->content_type,
            html ? maintenance_html_page() : std::string(canned->body)};
  }
  return {};
}

// Origins are compared as exact strings, so a trailing slash or a different port does not match.
bool origin_allowed(const Options& options, std::string_view origin) {
  return std::ranges::find(kAppOrigins, origin) != kAppOrigins.end() ||
         std::ranges::find(options.allow_origins, origin) != options.allow_origins.end();
}

// Lets an allowed origin read the answer, with credentials; others get no CORS
// headers, so the browser withholds the answer from them.
void allow_cross_origin(const Options& options, const httplib::Request& req,
                        httplib::Response& res) {
  // Vary is set even when no CORS headers follow, so a cache never hands one origin's answer to
  // another.
  res.set_header("Vary", "Origin");
  const auto origin = req.get_header_value("Origin");
  if (origin.empty() || !origin_allowed(options, origin)) return;
  // The origin is echoed back instead of using a wildcard, because browsers refuse a wildcard
  // together with credentials.
  res.set_header("Access-Control-Allow-Origin", origin);
  res.set_header("Access-Control-Allow-Credentials", "true");
}

// Without an Origin header this is a plain OPTIONS request and gets just the Allow list. A
// disallowed origin gets 403 with no CORS headers, so the browser blocks the actual request.
void answer_preflight(const Options& options, const httplib::Request& req, httplib::Response& res) {
  res.set_header("Vary", "Origin");
  const auto origin = req.get_header_value("Origin");
  if (origin.empty()) {
    res.status = 204;
    res.set_header("Allow", "GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS");
    return;
  }
  if (!origin_allowed(options, origin)) {
    res.status = 403;
    return;
  }
  res.status = 204;
  res.set_header("Access-Control-Allow-Origin", origin);
  res.set_header("Access-Control-Allow-Credentials", "true");
  res.set_header("Access-Control-Allow-Methods", "GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS");
  res.set_header("Access-Control-Allow-Headers", "Content-Type, Authorization");
  // Lets the browser reuse this preflight for 600 seconds.
  res.set_header("Access-Control-Max-Age", "600");
  // Agrees to a private-network request only when the browser asks for it.
  if (req.has_header("Access-Control-Request-Private-Network")) {
    res.set_header("Access-Control-Allow-Private-Network", "true");
  }
}

// Every JSON and HTML answer is marked no-store, so tests always see the current state rather than
// a cached copy.
void send_json(httplib::Response& res, int status, const nlohmann::json& body) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(body.dump(), kJson);
}

void send_html(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(body, kHtml);
}

// A field of a multipart or URL-encoded form.
std::string form_field(const httplib::Request& req, const std::string& name) {
  // Checks the multipart parts first, then URL-encoded or query parameters; a missing field gives
  // an empty string.
  if (req.has_file(name)) return req.get_file_value(name).content;
  return req.get_param_value(name);
}

// Returns the first pair whose name matches exactly. For example, a=1; mirevane_session=abc gives
// abc, while mirevane_session_old=x is passed over because the byte after the name is not '='.
// Only leading spaces are trimmed, and an empty header gives nullopt.
std::optional<std::string> cookie_value(const httplib::Request& req, std::string_view name) {
  const auto header = req.get_header_value("Cookie");
  std::string_view rest = header;
  while (!rest.empty()) {
    // Taking the minimum with the size turns npos into the end of the last pair.
    const auto end = std::min(rest.find(';'), rest.size());
    auto pair = rest.substr(0, end);
    // The minimum keeps remove_prefix from stepping past the end after the last pair.
    rest.remove_prefix(std::min(end + 1, rest.size()));
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    if (pair.size() > name.size() && pair.starts_with(name) && pair[name.size()] == '=') {
      return std::string(pair.substr(name.size() + 1));
    }
  }
  return std::nullopt;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  // Texts of different lengths are never equal; only ASCII letters fold, through tolower on
  // unsigned bytes.
  return std::ranges::equal(
      a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

// Takes the same time wherever the texts differ, so response timing does not
// reveal how much of a guessed password was right.
bool equal_in_constant_time(std::string_view a, std::string_view b) {
  const auto length = std::max(a.size(), b.size());
  // A length mismatch is already a difference, but the loop still runs over the longer text. For
  // example, abc against abcd starts at 1, compares four positions, and returns false.
  unsigned difference = a.size() == b.size() ? 0u : 1u;
  for (std::size_t i = 0; i < length; ++i) {
    const auto x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0u;
    const auto y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0u;
    difference |= x ^ y;
  }
  return difference == 0;
}

// Both comparisons are made before they are combined, so the password check runs even when the
// email is wrong.
bool is_demo_account(const Options& options, std::string_view email, std::string_view password) {
  const bool email_matches = equal_ignoring_ascii_case(email, options.demo_email);
  const bool password_matches = equal_in_constant_time(password, options.demo_password);
  return email_matches && password_matches;
}

std::string session_cookie(const Options& options, std::string_view token, int max_age) {
  std::string cookie(kSessionCookie);
  cookie += '=';
  cookie += token;
  // For logout, with an empty token and max_age 0, this gives mirevane_session=; Path=/;
  // Max-Age=0; HttpOnly; SameSite=None, which makes the browser drop the cookie.
  cookie += "; Path=/; Max-Age=" + std::to_string(max_age) + "; HttpOnly; SameSite=None";
  if (options.secure_cookie) cookie += "; Secure";
  return cookie;
}

// The synced stream writes each line whole, so log lines from worker threads do not interleave.
void log_line(const std::string& line) { std::osyncstream(std::cout) << line << std::endl; }

}  // namespace

DemoService::DemoService(Options options)
    : options_(std::move(options)), state_(options_.sessions_file) {
  // Idle keep-alive connections hold a worker until this runs out; keep it
  // short so that shutdown is quick.
  server_.set_keep_alive_timeout(1);
  // The library's default also sets SO_REUSEPORT, which would let a second
  // service share a port that is already taken; a taken port must be an error.
  server_.set_socket_options([](socket_t sock) {
    const int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  // Held requests each occupy a worker; leave plenty for everything else.
  server_.new_task_queue = [] { return new httplib::ThreadPool(64); };
  // Every request is logged as method, path and status unless quiet is set.
  if (!options_.quiet) {
    server_.set_logger([](const httplib::Request& req, const httplib::Response& res) {
      log_line(req.method + " " + req.path + " " + std::to_string(res.status));
    });
  }
  // All routes are registered here in the constructor, before any bind or run.
  add_routes();
}

// With port 0 the system picks a free port. port_ keeps the port actually bound, which origin()
// and the desktop page use, so bind() must succeed before those are called.
std::optional<int> DemoService::bind() {
  constexpr const char* kHost = "127.0.0.1";
  if (options_.port == 0) {
    const int port = server_.bind_to_any_port(kHost);
    if (port <= 0) return std::nullopt;
    port_ = port;
  } else {
    if (!server_.bind_to_port(kHost, options_.port)) return std::nullopt;
    port_ = options_.port;
  }
  return port_;
}

// Blocks, serving requests, until try_stop stops the server.
bool DemoService::run() { return server_.listen_after_bind(); }

bool DemoService::try_stop() {
  // Held requests are released first, so workers blocked in a wait can finish and shutdown is not
  // left waiting on them.
  holds_.stop();
  // The server can only be stopped once it is running; until then the caller retries.
  if (!server_.is_running()) return false;
  server_.stop();
  return true;
}

std::string DemoService::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

// The same server by another name, so another origin: "localhost" reaches
// 127.0.0.1 too.
std::string DemoService::other_origin() const {
  return "http://localhost:" + std::to_string(port_);
}

void DemoService::add_routes() {
  using httplib::Request;
  using httplib::Response;

  // One OPTIONS route matches every path, so each endpoint gets the same preflight handling.
  server_.Options(R"(/.*)", [this](const Request& req, Response& res) {
    answer_preflight(options_, req, res);
  });

  server_.Get("/admin/api_check.php",
              [this](const Request& req, Response& res) { handle_status(req, res); });
  server_.Post("/admin/api_login.php",
               [this](const Request& req, Response& res) { handle_api_login(req, res); });

  server_.Get("/admin/user_dashboard.php", [this](const Request& req, Response& res) {
    allow_cross_origin(options_, req, res);
    const auto email = signed_in_email(req);
    // The visit is recorded before the console_502 check, so a visit counts even when the fault
    // hides the page.
    state_.record_dashboard(email.has_value());
    if (options_.has(Fault::console_502)) {
      send_html(res, 502,
                "<!DOCTYPE html><html><head><title>502 Bad Gateway</title></head>"
                "<body><h1>502 Bad Gateway</h1></body></html>");
      return;
    }
    if (!email) {
      // An unsigned visitor is sent to the sign-in page with httplib's default redirect status.
      res.set_redirect("/admin/user_login.php");
      return;
    }
    send_html(res, 200,
              dashboard_page({*email, options_.contact_name, origin(), other_origin(),
                              options_.embed_frames}));
  });
  // Gets no CORS headers, unlike the dashboard, and the same sign-in check.
  server_.Get("/admin/room_list.php", [this](const Request& req, Response& res) {
    if (!signed_in_email(req)) {
      res.set_redirect("/admin/user_login.php");
      return;
    }
    send_html(res, 200, room_list_page());
  });

  server_.Get("/admin/user_login.php",
              [](const Request&, Response& res) { send_html(res, 200, login_page("", "")); });
  server_.Post("/admin/user_login.php", [this](const Request& req, Response& res) {
    const auto email = form_field(req, "email");
    // On failure the page is shown again with status 200, an error line and the typed email filled
    // back in.
    if (!is_demo_account(options_, email, form_field(req, "password"))) {
      send_html(res, 200, login_page("邮箱或密码错误", email));
      return;
    }
    // The session is opened for the configured email, not the typed one, which may differ in
    // letter case.
    const auto token = state_.open_session(options_.demo_email);
    res.set_header("Set-Cookie", session_cookie(options_, token, kSessionMaxAgeSeconds));
    // A 303 makes the browser follow with a GET instead of resending the form.
    res.set_redirect("/admin/user_dashboard.php", 303);
  });
  server_.Get("/admin/user_logout.php", [this](const Request& req, Response& res) {
    // Any session named by the cookie is closed on the server, and the cookie is cleared whether
    // or not one was present.
    if (const auto token = cookie_value(req, kSessionCookie)) state_.close_session(*token);
    res.set_header("Set-Cookie", session_cookie(options_, "", 0));
    res.set_redirect("/admin/user_login.php");
  });
  server_.Get("/admin/user_register.php", [this](const Request& req, Response& res) {
    allow_cross_origin(options_, req, res);
    send_html(res, 200, register_page());
  });
  server_.Get(
      "/roomuseradmin/user_launcher_preview.php", [this](const Request& req, Response& res) {
        allow_cross_origin(options_, req, res);
        // The default applies only when the parameter is absent; preview_style= with no value
        // gives an empty style.
        const auto style = req.has_param("preview_style") ? req.get_param_value("preview_style")
                                                          : std::string("default");
        send_html(res, 200, launcher_preview_page(style));
      });
  add_desktop_routes();
  server_.Get("/favicon.ico", [this](const Request& req, Response& res) {
    allow_cross_origin(options_, req, res);
    res.set_header("Cache-Control", "no-store");
    res.set_content(favicon_ico(), "image/x-icon");
  });
  server_.Get("/",
              [](const Request&, Response& res) { res.set_redirect("/admin/user_login.php"); });

  add_test_routes();
}

// Pages and files for what a desktop browser does besides showing pages:
// notifications, downloads, a location request.
void DemoService::add_desktop_routes() {
  using httplib::Request;
  using httplib::Response;

  // Served without a sign-in check, under either loopback name.
  server_.Get("/admin/desktop_features.php", [this](const Request& req, Response& res) {
    // The other origin is the same service under the other loopback name.
    const bool on_localhost = req.get_header_value("Host").starts_with("localhost");
    const std::string other =
        std::string(on_localhost ? "http://127.0.0.1:" : "http://localhost:") +
        std::to_string(port_);
    send_html(res, 200, desktop_features_page(other));
  });
  server_.Get("/admin/download_frame.php",
              [](const Request&, Response& res) { send_html(res, 200, download_frame_page()); });
  server_.Get("/admin/click_frame.php",
              [](const Request&, Response& res) { send_html(res, 200, click_frame_page()); });
  server_.Get("/admin/export.csv", [](const Request&, Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_header("Content-Disposition", "attachment; filename=\"mirevane-export.csv\"");
    res.set_content(export_csv(), "text/csv; charset=utf-8");
  });
  // Promises a megabyte, sends a part of it and drops the connection.
  server_.Get("/admin/export_broken.csv", [](const Request&, Response& res) {
    constexpr std::size_t kPromised = 1024 * 1024;
    constexpr std::size_t kSent = 16 * 1024;
    res.set_header("Cache-Control", "no-store");
    res.set_header("Content-Disposition", "attachment; filename=\"mirevane-broken.csv\"");
    // The 1 MiB length is declared up front. The first call writes 16 KiB; the next call starts at
    // offset 16384 and returns false, which ends the response short of the declared length.
    res.set_content_provider(kPromised, "text/csv; charset=utf-8",
                             [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset >= kSent) return false;
                               const std::string chunk(kSent, 'x');
                               sink.write(chunk.data(), chunk.size());
                               return true;
                             });
  });
}

// Routes for tests only: what the service has seen, and an echo endpoint for
// the pages' generic request wrapper.
void DemoService::add_test_routes() {
  using httplib::Request;
  using httplib::Response;

  server_.Get("/__demo/state",
              [this](const Request&, Response& res) { send_json(res, 200, state_.snapshot()); });
  // Clears what state_ has recorded, so each test starts from nothing.
  server_.Post("/__demo/reset", [this](const Request&, Response& res) {
    state_.reset();
    send_json(res, 200, {{"ok", true}});
  });
  server_.Post("/__demo/release", [this](const Request&, Response& res) {
    // Wakes every waiting request; those requests then go on to their normal answers.
    holds_.release_all();
    send_json(res, 200, {{"ok", true}});
  });
  server_.Get("/__demo/probe",
              [](const Request&, Response& res) { send_html(res, 200, probe_page()); });
  server_.Post("/__demo/probe-report", [this](const Request& req, Response& res) {
    // Parsing with exceptions off gives a discarded value on bad JSON instead of throwing.
    auto report = nlohmann::json::parse(req.body, nullptr, false);
    if (report.is_discarded() || !report.is_object()) {
      send_json(res, 400, {{"ok", false}, {"error", "a probe report is a JSON object"}});
      return;
    }
    state_.record_probe_report(std::move(report));
    send_json(res, 200, {{"ok", true}});
  });
  // The two page routes exist only when a test page was given.
  if (!options_.test_page.empty()) add_test_page_routes();
  // One handler serves GET, POST, PUT and DELETE alike; it reports the method back.
  const auto echo = [this](const Request& req, Response& res) { handle_echo(req, res); };
  server_.Get("/__demo/echo", echo);
  server_.Post("/__demo/echo", echo);
  server_.Put("/__demo/echo", echo);
  server_.Delete("/__demo/echo", echo);
}

// The test page, read at each request (a test may write it after the
// service has started): as it is, and with the sandbox that leaves its
// scripts running but gives the document an opaque origin, so that it shows
// at the service's address without being the service's.
void DemoService::add_test_page_routes() {
  using httplib::Request;
  using httplib::Response;

  const auto serve = [this](Response& res, bool sandboxed) {
    std::ifstream file(options_.test_page, std::ios::binary);
    // A file that is missing or unreadable at request time gives a 404 that carries the server
    // error page.
    if (!file) {
      send_html(res, 404, server_error_html_page());
      return;
    }
    const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    // Scripts keep running, but the document gets an opaque origin instead of the service's.
    if (sandboxed) res.set_header("Content-Security-Policy", "sandbox allow-scripts");
    send_html(res, 200, text);
  };
  server_.Get("/__demo/test-page", [serve](const Request&, Response& res) { serve(res, false); });
  server_.Get("/__demo/sandboxed-page",
              [serve](const Request&, Response& res) { serve(res, true); });
}

void DemoService::handle_status(const httplib::Request& req, httplib::Response& res) {
  // The check is recorded before any fault applies, so even held or header-less checks are
  // counted.
  state_.record_status_check(
      {req.get_header_value("Origin"), req.get_header_value("Accept"), req.has_header("Cookie")});
  if (!options_.has(Fault::no_cors)) allow_cross_origin(options_, req, res);

  // Waits until a release or the hold limit, then answers normally; only a stop in the meantime
  // turns the answer into a 503.
  if (options_.has(Fault::never_answers) && holds_.wait(options_.hold) == Holds::Outcome::stopped) {
    send_json(res, 503, {{"ok", false}, {"error", "服务正在停止"}});
    return;
  }

  auto answer = status_answer(options_);
  res.status = answer.status;
  res.set_header("Cache-Control", "no-store");
  // An empty body, as under the empty fault, has nothing to stall and is sent at once.
  if (!options_.has(Fault::stalled_body) || answer.body.empty()) {
    res.set_content(answer.body, answer.content_type);
    return;
  }
  // Headers go out at once; the body waits for a release, the hold limit or shutdown.
  const auto length = answer.body.size();
  res.set_content_provider(
      length, answer.content_type,
      [this, body = std::move(answer.body)](std::size_t offset, std::size_t,
                                            httplib::DataSink& sink) {
        // Only the first call waits; after a release or a timeout, the rest of the body is written
        // from the current offset.
        if (offset == 0 && holds_.wait(options_.hold) == Holds::Outcome::stopped) return false;
        sink.write(body.data() + offset, body.size() - offset);
        return true;
      });
}

void DemoService::handle_api_login(const httplib::Request& req, httplib::Response& res) {
  // Under slow_login, every sign-in attempt waits login_delay, unless a release cuts the wait
  // short.
  if (!options_.has(Fault::login_no_cors)) allow_cross_origin(options_, req, res);
  if (options_.has(Fault::slow_login) &&
      holds_.wait(options_.login_delay) == Holds::Outcome::stopped) {
    send_json(res, 503, {{"ok", false}, {"error", "服务正在停止"}});
    return;
  }

  // The outcome field starts false and is set once the account check is done.
  LoginAttempt attempt{form_field(req, "email"), form_field(req, "lang"), false,
                       req.has_header("Authorization"), req.get_header_value("Content-Type")};
  const auto password = form_field(req, "password");
  // The refusing faults reject even correct credentials, but the attempt is still recorded below.
  const bool accepted = !options_.has(Fault::login_refused) &&
                        !options_.has(Fault::login_html_500) &&
                        is_demo_account(options_, attempt.email, password);
  attempt.succeeded = accepted;
  state_.record_login(attempt);

  // login_html_500 takes priority over login_refused when both are given.
  if (options_.has(Fault::login_html_500)) {
    send_html(res, 500, server_error_html_page());
  } else if (options_.has(Fault::login_refused)) {
    send_json(res, 403, {{"ok", false}, {"error", "账号暂时无法登录，请联系管理员"}});
  } else if (!accepted) {
    nlohmann::json body = {{"ok", false}};
    if (!options_.has(Fault::login_no_error_text)) {
      // A missing email or password gets its own message, distinct from wrong credentials.
      body["error"] =
          attempt.email.empty() || password.empty() ? "请输入邮箱和密码" : "邮箱或密码错误";
    }
    send_json(res, 200, body);
  } else {
    // Same session cookie as the form sign-in, so the console pages accept this sign-in too.
    const auto token = state_.open_session(options_.demo_email);
    res.set_header("Set-Cookie", session_cookie(options_, token, kSessionMaxAgeSeconds));
    nlohmann::json body = {{"ok", true}};
    if (!options_.has(Fault::login_no_data)) {
      body["data"] = {{"id", kUserId},
                      {"email", options_.demo_email},
                      {"login_time", unix_seconds()},
                      {"contact_name", options_.contact_name}};
    }
    send_json(res, 200, body);
  }
}

void DemoService::handle_echo(const httplib::Request& req, httplib::Response& res) {
  allow_cross_origin(options_, req, res);
  int status = 200;
  // For example, status=404 gives 404, and status=099 is clamped up to 200. status=1000 or
  // status=abc is ignored and leaves 200; at most three digits means stoi cannot overflow.
  if (req.has_param("status")) {
    const auto text = req.get_param_value("status");
    if (!text.empty() && text.size() <= 3 &&
        std::ranges::all_of(text, [](unsigned char c) { return std::isdigit(c) != 0; })) {
      status = std::clamp(std::stoi(text), 200, 599);
    }
  }
  // kind=html and kind=error send canned pages; any other or missing kind reports back what the
  // request carried.
  const auto kind = req.get_param_value("kind");
  if (kind == "html") {
    send_html(res, status, server_error_html_page());
  } else if (kind == "error") {
    send_json(res, status, {{"ok", false}, {"error", "演示错误"}});
  } else {
    send_json(res, status,
              {{"ok", true},
               {"method", req.method},
               {"authorization", req.get_header_value("Authorization")},
               {"content_type", req.get_header_value("Content-Type")},
               {"cookie", req.has_header("Cookie")},
               {"body", req.body}});
  }
}

std::optional<std::string> DemoService::signed_in_email(const httplib::Request& req) const {
  const auto token = cookie_value(req, kSessionCookie);
  // The empty value that logout leaves behind counts as no session before state_ is asked.
  if (!token || token->empty()) return std::nullopt;
  return state_.session_email(*token);
}

}  // namespace mirevane::demo
