// Serves the asset bundle over HTTP on loopback through the program's own
// app-origin handler, so browser tests and benchmarks load byte for byte the
// pages the program serves.
//
//   mirevane_asset_server [--port N] [--origin ORIGIN]
//
// Prints "listening on http://127.0.0.1:PORT" once it accepts connections.
// ORIGIN is what the handler puts in Access-Control-Allow-Origin (the origin
// the pages are loaded under); by default http://mirevane.localhost:PORT.
#include <httplib.h>
#include <pthread.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

#include "assets/serve.hpp"

namespace {

struct Options {
  int port = 0;
  std::string origin;
};

Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--port") {
      options.port = std::atoi(argv[i + 1]);
    } else if (flag == "--origin") {
      options.origin = argv[i + 1];
    } else {
      std::cerr << "unknown flag " << flag << "\n";
      std::exit(2);
    }
  }
  return options;
}

// SIGINT and SIGTERM are taken by a thread of their own, so no signal
// handler has to reach the server.
std::jthread stop_on_signal(httplib::Server& server) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return std::jthread([&server, signals] {
    int received = 0;
    sigwait(&signals, &received);
    server.stop();
  });
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse_options(argc, argv);
  httplib::Server server;
  auto signal_thread = stop_on_signal(server);
  signal_thread.detach();
  const int port = options.port == 0
                       ? server.bind_to_any_port("127.0.0.1")
                       : (server.bind_to_port("127.0.0.1", options.port) ? options.port : -1);
  if (port < 0) {
    std::cerr << "cannot listen on port " << options.port << "\n";
    return 1;
  }
  const std::string origin =
      options.origin.empty() ? "http://mirevane.localhost:" + std::to_string(port) : options.origin;
  server.Get(".*", [&origin](const httplib::Request& request, httplib::Response& response) {
    const auto answer = mirevane::assets::serve(request.target, origin);
    response.status = answer.status;
    std::string type = "text/html";
    for (const auto& [name, value] : answer.headers) {
      if (name == "Content-Type") {
        type = value;
      } else {
        response.set_header(name, value);
      }
    }
    response.set_content(answer.body, type);
  });
  std::cout << "listening on http://127.0.0.1:" << port << std::endl;
  server.listen_after_bind();
  return 0;
}
