// Command-line settings of the demo service.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mirevane::demo {

// Ways the service can misbehave on purpose, chosen at start for tests.
enum class Fault {
  // Status endpoint, body and status code.
  ok_false,
  status_503,
  empty,
  blank,
  html,
  ok_number,
  ok_string,
  bare_true,
  no_ok,
  // Status endpoint, headers and timing.
  no_cors,
  never_answers,
  stalled_body,
  // Sign-in endpoint.
  slow_login,
  login_refused,
  login_no_data,
  login_no_error_text,
  login_html_500,
  login_no_cors,
  // Console pages.
  console_502,
};

struct FaultName {
  std::string_view name;
  Fault fault;
  std::string_view description;
};

// Every fault with its command-line name, in the order the help lists them.
std::span<const FaultName> fault_names();

struct Options {
  std::uint16_t port = 8787;
  std::vector<Fault> faults;
  // Origins allowed to read answers besides the program's own app origins.
  std::vector<std::string> allow_origins;
  // Addresses the console page shows in frames, as it shows content that
  // users post (for tests of hostile frames).
  std::vector<std::string> embed_frames;
  // An HTML file served as a page of the service, as it is and sandboxed
  // (for tests of what a document may do by its real origin); none when empty.
  std::string test_page;
  std::string demo_email = "demo@mirevane.example";
  std::string demo_password = "mirevane-demo";
  std::string contact_name = "演示用户";
  std::chrono::milliseconds login_delay{3000};
  // How long never-answers and stalled-body hold a request at most.
  std::chrono::milliseconds hold{std::chrono::minutes{10}};
  std::optional<pid_t> parent_pid;
  // Where sessions are kept across restarts; none when empty.
  std::string sessions_file;
  bool secure_cookie = false;
  bool quiet = false;

  bool has(Fault fault) const;
};

struct ParsedOptions {
  Options options;
  bool show_help = false;
  std::string error;  // non-empty when the command line was refused
};

ParsedOptions parse_options(std::span<const std::string_view> args);

std::string usage_text();

}  // namespace mirevane::demo
