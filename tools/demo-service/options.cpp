/*
 * Turns the demo service's command-line words into Options and builds its help text. One table of
 * fault modes serves three callers: --fault looks names up in it, fault_names hands it out, and
 * usage_text lists it. parse_options walks the words from left to right and sets the plain
 * switches itself. For a flag that takes_value accepts, it passes the flag and the next word to
 * apply_valued_flag, which checks the value and stores it. Parsing stops at the first error, whose
 * text is returned in ParsedOptions rather than printed.
 */
#include "options.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

namespace mirevane::demo {
namespace {

// Each entry pairs the name accepted after --fault with its Fault value and the description shown
// in the help. The help lists the modes in the table's order. Names are compared exactly, so case
// matters.
constexpr std::array kFaults = {
    FaultName{"ok-false", Fault::ok_false, "status answers {\"ok\":false,...}"},
    FaultName{"503", Fault::status_503, "status answers HTTP 503 (body {\"ok\":true})"},
    FaultName{"empty", Fault::empty, "status answers 200 with an empty body"},
    FaultName{"blank", Fault::blank, "status answers 200 with a body of white space"},
    FaultName{"html", Fault::html, "status answers 200 with an HTML page"},
    FaultName{"ok-number", Fault::ok_number, "status answers {\"ok\":1}"},
    FaultName{"ok-string", Fault::ok_string, "status answers {\"ok\":\"true\"}"},
    FaultName{"bare-true", Fault::bare_true, "status answers the bare JSON value true"},
    FaultName{"no-ok", Fault::no_ok, "status answers an object without ok"},
    FaultName{"no-cors", Fault::no_cors, "status answers without CORS headers"},
    FaultName{"never-answers", Fault::never_answers,
              "status endpoint holds the request without answering (see --hold-ms)"},
    FaultName{"stalled-body", Fault::stalled_body,
              "status endpoint sends its headers, then holds the body (see --hold-ms)"},
    FaultName{"slow-login", Fault::slow_login, "sign-in answers after --login-delay-ms"},
    FaultName{"login-refused", Fault::login_refused, "sign-in always refused (HTTP 403)"},
    FaultName{"login-no-data", Fault::login_no_data,
              "demo sign-in answers {\"ok\":true} without data"},
    FaultName{"login-no-error-text", Fault::login_no_error_text,
              "refused sign-in answers {\"ok\":false} without error text"},
    FaultName{"login-html-500", Fault::login_html_500, "sign-in answers HTTP 500 with HTML"},
    FaultName{"login-no-cors", Fault::login_no_cors, "sign-in answers without CORS headers"},
    FaultName{"console-502", Fault::console_502,
              "the console page answers HTTP 502 with a proxy's HTML page"},
};

// Accepts only text that is entirely one number no greater than max. For a port, 65535 passes
// while 65536 and 80x fail, and from_chars refuses a leading + or space. A negative value is
// possible only for a signed T, so callers with a signed type check the lower bound themselves.
template <typename T>
std::optional<T> parse_number(std::string_view text, T max) {
  T value{};
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc{} || ptr != end || text.empty() || value > max) return std::nullopt;
  return value;
}

// An origin is scheme://host[:port] with nothing after it.
bool looks_like_origin(std::string_view text) {
  const auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return false;
  const auto rest = text.substr(scheme_end + 3);
  return !rest.empty() && rest.find_first_of("/?#") == std::string_view::npos;
}

std::optional<Fault> find_fault(std::string_view name) {
  const auto found = std::ranges::find(kFaults, name, &FaultName::name);
  if (found == kFaults.end()) return std::nullopt;
  return found->fault;
}

// Applies one flag with its value; returns an error text or "".
std::string apply_valued_flag(Options& options, std::string_view flag, std::string_view value) {
  if (flag == "--port") {
    // The port is parsed as 32-bit with a cap of 65535, so the narrowing cast below keeps the
    // exact value. A port of 0 is allowed.
    const auto port = parse_number<std::uint32_t>(value, std::numeric_limits<std::uint16_t>::max());
    if (!port) return "--port needs a number from 0 to 65535";
    options.port = static_cast<std::uint16_t>(*port);
  } else if (flag == "--fault") {
    const auto fault = find_fault(value);
    if (!fault) return "unknown fault mode '" + std::string(value) + "'";
    options.faults.push_back(*fault);
  } else if (flag == "--allow-origin") {
    if (!looks_like_origin(value)) return "--allow-origin needs an origin such as http://host:port";
    options.allow_origins.emplace_back(value);
  } else if (flag == "--embed-frame") {
    if (!(value.starts_with("http://") || value.starts_with("https://"))) {
      return "--embed-frame needs an http or https address";
    }
    options.embed_frames.emplace_back(value);
  } else if (flag == "--demo-email") {
    if (value.empty()) return "--demo-email must not be empty";
    options.demo_email = value;
  } else if (flag == "--demo-password") {
    if (value.empty()) return "--demo-password must not be empty";
    options.demo_password = value;
  } else if (flag == "--contact-name") {
    // An empty contact name is accepted, unlike an empty e-mail or password.
    options.contact_name = value;
  } else if (flag == "--login-delay-ms" || flag == "--hold-ms") {
    // The cap is 24 * 3600 * 1000 = 86,400,000 ms, one day, which fits in 32 bits.
    const auto ms = parse_number<std::uint32_t>(value, 24u * 3600u * 1000u);
    if (!ms) return std::string(flag) + " needs a number of milliseconds";
    (flag == "--hold-ms" ? options.hold : options.login_delay) = std::chrono::milliseconds{*ms};
  } else if (flag == "--test-page") {
    if (value.empty()) return "--test-page needs a path";
    options.test_page = value;
  } else if (flag == "--sessions-file") {
    if (value.empty()) return "--sessions-file needs a path";
    options.sessions_file = value;
  } else if (flag == "--parent-pid") {
    // pid_t is signed, so -5 parses; the check below refuses it, and refuses 0 as well.
    const auto pid = parse_number<pid_t>(value, std::numeric_limits<pid_t>::max());
    if (!pid || *pid <= 0) return "--parent-pid needs a process id";
    options.parent_pid = *pid;
  } else {
    return "unknown option '" + std::string(flag) + "'";
  }
  return {};
}

// Must name exactly the flags that apply_valued_flag handles. A flag missing from this list is
// reported as an unknown option before its value is ever read.
bool takes_value(std::string_view flag) {
  constexpr std::array kValued = {"--port",         "--fault",          "--allow-origin",
                                  "--embed-frame",  "--demo-email",     "--demo-password",
                                  "--contact-name", "--login-delay-ms", "--hold-ms",
                                  "--parent-pid",   "--sessions-file",  "--test-page"};
  return std::ranges::find(kValued, flag) != kValued.end();
}

}  // namespace

// The span views the static table, so it stays valid for the whole program.
std::span<const FaultName> fault_names() { return kFaults; }

// A fault given twice is simply present; nothing counts how often it was given.
bool Options::has(Fault fault) const { return std::ranges::find(faults, fault) != faults.end(); }

ParsedOptions parse_options(std::span<const std::string_view> args) {
  ParsedOptions parsed;
  // The loop ends at the first error, so later words are never examined.
  for (std::size_t i = 0; i < args.size() && parsed.error.empty(); ++i) {
    const auto arg = args[i];
    // Help only sets a flag and parsing goes on, so an error in a later word is still recorded
    // alongside it.
    if (arg == "--help" || arg == "-h") {
      parsed.show_help = true;
    } else if (arg == "--secure-cookie") {
      parsed.options.secure_cookie = true;
    } else if (arg == "--quiet") {
      parsed.options.quiet = true;
    } else if (takes_value(arg)) {
      // A valued flag given as the last word has no value to take.
      if (i + 1 == args.size()) {
        parsed.error = std::string(arg) + " needs a value";
      } else {
        parsed.error = apply_valued_flag(parsed.options, arg, args[++i]);
      }
    } else {
      parsed.error = "unknown option '" + std::string(arg) + "'";
    }
  }
  return parsed;
}

std::string usage_text() {
  std::string text =
      "Usage: mirevane-demo-service [options]\n"
      "Plays the Mirevane chat-room service on 127.0.0.1 for the desktop program and its tests.\n"
      "\n"
      "  --port N              port to listen on (default 8787; 0 picks a free one)\n"
      "  --allow-origin ORIGIN also let ORIGIN read answers (CORS); repeatable\n"
      "  --embed-frame URL     show URL in a frame on the console page, as posted\n"
      "                        content; repeatable\n"
      "  --test-page FILE      serve FILE at /__demo/test-page, and sandboxed at\n"
      "                        /__demo/sandboxed-page\n"
      "  --demo-email E        e-mail of the demo account\n"
      "  --demo-password P     password of the demo account\n"
      "  --contact-name NAME   display name of the demo account\n"
      "  --fault MODE          misbehave on purpose; repeatable (modes below)\n"
      "  --login-delay-ms N    delay of the slow-login fault (default 3000)\n"
      "  --hold-ms N           longest hold of never-answers and stalled-body (default 600000)\n"
      "  --parent-pid PID      end when process PID has ended\n"
      "  --sessions-file PATH  keep the sessions in PATH, so they outlive a restart\n"
      "  --secure-cookie       mark the session cookie Secure although served over http\n"
      "  --quiet               do not log requests\n"
      "\nFault modes:\n";
  for (const auto& fault : kFaults) {
    text += "  ";
    text += fault.name;
    // Pads each name to a column of 20 characters, so ok-false, 8 long, gets 12 spaces. A name of
    // 20 or more characters gets a single space, which keeps it apart from its description.
    text.append(fault.name.size() < 20 ? 20 - fault.name.size() : 1, ' ');
    text += fault.description;
    text += '\n';
  }
  return text;
}

}  // namespace mirevane::demo
