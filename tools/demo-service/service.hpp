// The demo service: an HTTP server on 127.0.0.1 that plays the chat-room
// service for the desktop program and its tests.
#pragma once

#include <httplib.h>

#include <optional>
#include <string>

#include "options.hpp"
#include "state.hpp"

namespace mirevane::demo {

class DemoService {
 public:
  explicit DemoService(Options options);
  DemoService(const DemoService&) = delete;
  DemoService& operator=(const DemoService&) = delete;

  // Binds 127.0.0.1 on the configured port; returns the actual port.
  std::optional<int> bind();
  // Serves until stop(); call after bind().
  bool run();
  // Releases held requests and stops the server. Safe from any thread; returns
  // false while the server is not running yet, so the caller tries again.
  bool try_stop();

 private:
  void add_routes();
  void add_test_routes();
  void add_desktop_routes();
  void add_test_page_routes();
  void handle_status(const httplib::Request& req, httplib::Response& res);
  void handle_api_login(const httplib::Request& req, httplib::Response& res);
  void handle_echo(const httplib::Request& req, httplib::Response& res);
  std::optional<std::string> signed_in_email(const httplib::Request& req) const;
  std::string origin() const;
  std::string other_origin() const;

  const Options options_;
  DemoState state_;
  Holds holds_;
  httplib::Server server_;
  int port_ = 0;
};

}  // namespace mirevane::demo
