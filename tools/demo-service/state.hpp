// What the demo service remembers while it runs: sessions, what tests may
// ask about (/__demo/state), and the requests it holds on purpose.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace mirevane::demo {

struct LoginAttempt {
  std::string email;
  std::string lang;
  bool succeeded = false;
  bool authorization_header = false;
  std::string content_type;
};

struct StatusCheck {
  std::string origin;
  std::string accept;
  bool cookie = false;
};

class DemoState {
 public:
  DemoState() = default;
  // Sessions are read from `sessions_file` and written back on every change,
  // when it is not empty.
  explicit DemoState(std::string sessions_file);

  // Opens a session for the account and returns its secret token.
  std::string open_session(const std::string& email);
  std::optional<std::string> session_email(std::string_view token) const;
  void close_session(std::string_view token);

  void record_status_check(StatusCheck check);
  void record_login(LoginAttempt attempt);
  void record_dashboard(bool with_session);
  // What a probe page found about itself (/__demo/probe); kept in order.
  void record_probe_report(nlohmann::json report);

  // Counters and last events as JSON, for tests; never holds a secret.
  nlohmann::json snapshot() const;
  void reset();

 private:
  struct Events {
    std::uint64_t status_checks = 0;
    std::uint64_t status_checks_with_cookie = 0;
    std::optional<StatusCheck> last_status_check;
    std::uint64_t logins_succeeded = 0;
    std::uint64_t logins_refused = 0;
    std::optional<LoginAttempt> last_login;
    std::int64_t last_login_at = 0;
    std::uint64_t dashboard_with_session = 0;
    std::uint64_t dashboard_without_session = 0;
    nlohmann::json probe_reports = nlohmann::json::array();
  };

  void save_sessions() const;  // with mutex_ held

  std::string sessions_file_;
  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> sessions_;  // token -> e-mail
  Events events_;
};

// Requests held on purpose (never-answers, stalled-body, slow sign-in) wait
// here, so that a test can let them go and so that shutdown never waits for
// them.
class Holds {
 public:
  enum class Outcome { released, stopped, timed_out };

  Outcome wait(std::chrono::milliseconds limit);
  void release_all();
  void stop();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t generation_ = 0;
  bool stopped_ = false;
};

std::int64_t unix_seconds();

}  // namespace mirevane::demo
