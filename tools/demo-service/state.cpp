/*
 * Implements DemoState and Holds. DemoState keeps session tokens and event counters behind one
 * mutex, and rewrites the sessions file on each open, close and reset. Holds parks request threads
 * on a condition variable until they are released, stopped or timed out. Every public DemoState
 * method takes mutex_ first, which save_sessions relies on.
 */
#include "state.hpp"

#include <array>
#include <filesystem>
#include <fstream>
#include <random>

namespace mirevane::demo {
namespace {

// Builds a 64-character lowercase hex token from eight std::random_device draws, emitting each
// draw's low nibbles first, eight per draw.
std::string random_token() {
  std::random_device device;
  constexpr std::array kHex = {'0', '1', '2', '3', '4', '5', '6', '7',
                               '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
  std::string token;
  for (int word = 0; word < 8; ++word) {
    auto bits = device();
    for (int nibble = 0; nibble < 8; ++nibble, bits >>= 4) token += kHex[bits & 0xfu];
  }
  return token;
}

}  // namespace

std::int64_t unix_seconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// A missing file, a parse failure (parse is called without exceptions, so bad input yields a
// discarded value that fails is_object) or a non-object leaves sessions empty; non-string values
// are skipped.
DemoState::DemoState(std::string sessions_file) : sessions_file_(std::move(sessions_file)) {
  std::ifstream in(sessions_file_);
  if (!in) return;
  const auto saved = nlohmann::json::parse(in, nullptr, false);
  if (!saved.is_object()) return;
  for (const auto& [token, email] : saved.items()) {
    if (email.is_string()) sessions_.insert_or_assign(token, email.get<std::string>());
  }
}

// Written whole to a private file beside it, then moved into place.
void DemoState::save_sessions() const {
  // An empty path turns persistence off, as with the default constructor.
  if (sessions_file_.empty()) return;
  const std::string temporary = sessions_file_ + ".tmp";
  std::error_code ignored;
  {
    std::ofstream out(temporary, std::ios::trunc);
    // Permission and rename errors go into `ignored` and are dropped, so a failed save leaves the
    // previous file as it was.
    std::filesystem::permissions(
        temporary, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
        ignored);
    out << nlohmann::json(sessions_).dump();
  }
  // The inner scope has already closed and flushed the stream, so the whole new content is in
  // place before the rename replaces the old file.
  std::filesystem::rename(temporary, sessions_file_, ignored);
}

std::string DemoState::open_session(const std::string& email) {
  // Drawing the token before locking keeps std::random_device out of the critical section.
  auto token = random_token();
  const std::scoped_lock lock(mutex_);
  sessions_.insert_or_assign(token, email);
  save_sessions();
  return token;
}

std::optional<std::string> DemoState::session_email(std::string_view token) const {
  const std::scoped_lock lock(mutex_);
  const auto found = sessions_.find(token);
  if (found == sessions_.end()) return std::nullopt;
  return found->second;
}

void DemoState::close_session(std::string_view token) {
  const std::scoped_lock lock(mutex_);
  // Closing an unknown token is a no-op on the map but still rewrites the file.
  if (const auto found = sessions_.find(token); found != sessions_.end()) sessions_.erase(found);
  save_sessions();
}

void DemoState::record_status_check(StatusCheck check) {
  const std::scoped_lock lock(mutex_);
  ++events_.status_checks;
  if (check.cookie) ++events_.status_checks_with_cookie;
  events_.last_status_check = std::move(check);
}

void DemoState::record_login(LoginAttempt attempt) {
  const std::scoped_lock lock(mutex_);
  // The ternary picks which counter the increment applies to.
  ++(attempt.succeeded ? events_.logins_succeeded : events_.logins_refused);
  events_.last_login = std::move(attempt);
  events_.last_login_at = unix_seconds();
}

void DemoState::record_dashboard(bool with_session) {
  const std::scoped_lock lock(mutex_);
  ++(with_session ? events_.dashboard_with_session : events_.dashboard_without_session);
}

nlohmann::json DemoState::snapshot() const {
  const std::scoped_lock lock(mutex_);
  nlohmann::json state = {
      {"status_checks", events_.status_checks},
      {"status_checks_with_cookie", events_.status_checks_with_cookie},
      {"last_status_check", nullptr},
      {"logins_succeeded", events_.logins_succeeded},
      {"logins_refused", events_.logins_refused},
      {"last_login", nullptr},
      {"dashboard_hits_with_session", events_.dashboard_with_session},
      {"dashboard_hits_without_session", events_.dashboard_without_session},
      {"sessions", sessions_.size()},
      {"probe_reports", events_.probe_reports},
  };
  if (events_.last_status_check) {
    state["last_status_check"] = {{"origin", events_.last_status_check->origin},
                                  {"accept", events_.last_status_check->accept},
                                  {"cookie", events_.last_status_check->cookie}};
  }
  if (events_.last_login) {
    state["last_login"] = {{"email", events_.last_login->email},
                           {"lang", events_.last_login->lang},
                           {"succeeded", events_.last_login->succeeded},
                           {"authorization_header", events_.last_login->authorization_header},
                           {"content_type", events_.last_login->content_type},
                           {"at", events_.last_login_at}};
  }
  return state;
}

void DemoState::record_probe_report(nlohmann::json report) {
  const std::scoped_lock lock(mutex_);
  // A page may post any number; the newest few are what a test looks at.
  constexpr std::size_t kKept = 50;
  // Drops the oldest first, so at most 50 remain; the 51st report erases the first one posted.
  if (events_.probe_reports.size() >= kKept) {
    events_.probe_reports.erase(events_.probe_reports.begin());
  }
  events_.probe_reports.push_back(std::move(report));
}

void DemoState::reset() {
  const std::scoped_lock lock(mutex_);
  sessions_.clear();
  save_sessions();
  // Sessions are cleared and saved before the counters reset; the file path is kept.
  events_ = Events{};
}

Holds::Outcome Holds::wait(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // The generation is captured before waiting, so only a release_all made after this call began
  // wakes it; the predicate also absorbs spurious wakeups.
  const auto generation = generation_;
  const bool woken =
      changed_.wait_for(lock, limit, [&] { return stopped_ || generation_ != generation; });
  if (!woken) return Outcome::timed_out;
  // stopped_ is never cleared, so once stop() has run, every later wait returns stopped at once.
  return stopped_ ? Outcome::stopped : Outcome::released;
}

void Holds::release_all() {
  {
    const std::scoped_lock lock(mutex_);
    ++generation_;
  }
  // Notifying after the lock is dropped lets woken threads take the mutex without blocking on it
  // at once.
  changed_.notify_all();
}

void Holds::stop() {
  {
    const std::scoped_lock lock(mutex_);
    stopped_ = true;
  }
  changed_.notify_all();
}

}  // namespace mirevane::demo
