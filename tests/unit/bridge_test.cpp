// The script bridge's portable half: reading a page's message (every
// malformed shape is refused with a reason, nothing throws or recurses
// without bound), writing the answer, the calling document's origin, and
// receiving a message on a backend: one answer per message, given on the
// loop's thread, with the decision made by the document's origin.
#include "shell/bridge.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "bridge_cases.hpp"
#include "config/app_context.hpp"
#include "config/build_settings.hpp"
#include "recording_backend.hpp"
#include "shell/backend.hpp"

namespace mirevane::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// ---- reading a message -----------------------------------------------------------

TEST(BridgeMessage, RefusesEveryMalformedShapeWithItsReason) {
  for (const auto& c : malformed_messages()) {
    SCOPED_TRACE(c.name);
    const shell::BridgeMessage message = shell::parse_bridge_message(c.text);
    EXPECT_THAT(message.error, StartsWith("malformed bridge message: "));
    EXPECT_THAT(message.error, HasSubstr(c.says));
    EXPECT_EQ(message.id, c.id);
  }
}

TEST(BridgeMessage, ReadsWellFormedMessages) {
  struct Case {
    std::string text;
    nlohmann::json id;
    std::string cmd;
    nlohmann::json args;
  };
  const std::vector<Case> cases = {
      {R"({"id":1,"cmd":"open_new_window","args":{"url":"https://e.example/"}})",
       1,
       "open_new_window",
       {{"url", "https://e.example/"}}},
      {R"({"cmd":"open_new_window"})", nullptr, "open_new_window", nlohmann::json::object()},
      {R"({"id":-3,"cmd":"","args":{}})", -3, "", nlohmann::json::object()},
      // Keys of no meaning to the shell, such as a page's own token, are
      // ignored whatever their type.
      {R"({"token":1,"cmd":"x","id":2})", 2, "x", nlohmann::json::object()},
      {R"({"token":{"a":[1]},"cmd":"x","args":{"k":null},"extra":[]})",
       nullptr,
       "x",
       {{"k", nullptr}}},
      // Brackets inside strings are text, not nesting.
      {R"({"cmd":"x","args":{"s":")" + std::string(500, '[') + R"("}})",
       nullptr,
       "x",
       {{"s", std::string(500, '[')}}},
      {R"({"cmd":"open_new_window","args":{"url":"https://e.example/\u4e2d"}})",
       nullptr,
       "open_new_window",
       {{"url", "https://e.example/中"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    const shell::BridgeMessage message = shell::parse_bridge_message(c.text);
    EXPECT_EQ(message.error, "");
    EXPECT_EQ(message.id, c.id);
    EXPECT_EQ(message.cmd, c.cmd);
    EXPECT_EQ(message.args, c.args);
  }
}

TEST(BridgeMessage, TakesAMessageOfExactlyTheLimit) {
  const std::string head = R"({"cmd":"x","args":{"s":")";
  const std::string tail = R"("}})";
  const std::string text =
      head + std::string(shell::kMaxBridgeMessageBytes - head.size() - tail.size(), 'a') + tail;
  ASSERT_EQ(text.size(), shell::kMaxBridgeMessageBytes);
  EXPECT_EQ(shell::parse_bridge_message(text).error, "");
  EXPECT_THAT(shell::parse_bridge_message(text + " ").error, HasSubstr("larger than"));
  const std::string nested = R"({"cmd":"x","args":)" +
                             std::string(shell::kMaxBridgeNesting - 1, '[') +
                             std::string(shell::kMaxBridgeNesting - 1, ']') + "}";
  EXPECT_THAT(shell::parse_bridge_message(nested).error, HasSubstr("`args` is not an object"))
      << "as deep as allowed: read, then refused for its shape only";
}

// ---- writing the answer --------------------------------------------------------------

TEST(BridgeAnswer, CarriesTheIdTheOutcomeAndTheValue) {
  EXPECT_EQ(nlohmann::json::parse(shell::bridge_answer(7, true, nullptr)),
            (nlohmann::json{{"bridgeReply", true}, {"id", 7}, {"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(
      nlohmann::json::parse(shell::bridge_answer(nullptr, false, "no")),
      (nlohmann::json{{"bridgeReply", true}, {"id", nullptr}, {"ok", false}, {"value", "no"}}));
  // Only an integer id goes back; bytes that are not UTF-8 are replaced
  // rather than thrown on.
  const auto odd = nlohmann::json::parse(shell::bridge_answer("7", false, std::string("\xff")));
  EXPECT_TRUE(odd["id"].is_null());
  EXPECT_EQ(odd["value"], "\xEF\xBF\xBD");
}

// ---- the calling document's origin ------------------------------------------------------

TEST(DocumentOrigin, SerializesByTheUrlStandard) {
  const std::string app = "mirevane://localhost";
  struct Case {
    std::string address;
    std::string origin;
  };
  const std::vector<Case> cases = {
      {"https://chat.example/admin/x.php?q=1#f", "https://chat.example"},
      {"HTTPS://Chat.Example:443/", "https://chat.example"},
      {"http://chat.example:80/", "http://chat.example"},
      {"http://chat.example:8080/", "http://chat.example:8080"},
      {"https://chat.example:80/", "https://chat.example:80"},
      {"http://user:secret@127.0.0.1:8787/a", "http://127.0.0.1:8787"},
      {"http://127.1:8787/", "http://127.0.0.1:8787"},
      {"http://[::1]:8787/", "http://[::1]:8787"},
      {"http://localhost:8787/", "http://localhost:8787"},
      {"http://xn--fiqs8s.example/", "http://xn--fiqs8s.example"},
      {"ws://chat.example/", "ws://chat.example"},
      {"blob:https://chat.example/8d1c", "https://chat.example"},
      {"blob:mirevane://localhost/8d1c", "null"},
      {"about:blank", "null"},
      {"about:srcdoc", "null"},
      {"data:text/html,<p>x</p>", "null"},
      {"javascript:alert(1)", "null"},
      {"file:///home/u/x.html", "null"},
      {"", "null"},
      {"/admin/user_dashboard.php", "null"},
      {"http://", "null"},
      {"https://chat.example:99999/", "null"},
      // The app origin's own scheme names its origin; nothing else of that
      // scheme does.
      {"mirevane://localhost/index.html", app},
      {"mirevane://localhost", app},
      {"MIREVANE://localhost/x", app},
      {"mirevane://user@localhost/index.html", app},
      {"mirevane://LOCALHOST/x", "null"},
      {"mirevane://localhost:1/index.html", "null"},
      {"mirevane://localhost.evil.example/index.html", "null"},
      {"mirevane:localhost/index.html", "null"},
      {"other://localhost/index.html", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(shell::document_origin(c.address, app), c.origin);
  }
  EXPECT_EQ(
      shell::document_origin("http://mirevane.localhost/index.html", "http://mirevane.localhost"),
      "http://mirevane.localhost");
}

// ---- receiving a message on a backend -------------------------------------------------------

// A backend whose command handler opens nothing and notes who called.
struct Receiver {
  Receiver() {
    backend->set_command_handler(
        [calls = calls](const shell::App&, shell::CommandCall call, shell::Responder reply) {
          if (call.name != "open_new_window") return false;
          calls->push_back(call.origin + " " + call.args.dump());
          // Answered later, from another thread, as the real command is.
          std::thread([reply] { reply.resolve(nullptr); }).detach();
          return true;
        });
  }
  ~Receiver() { backend->end_loop(); }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  struct Sent {
    std::vector<std::string> answers;
    std::vector<bool> on_loop;
  };

  // Hands one message to the backend, as a backend's platform code does, and
  // pumps the loop until it was answered.
  std::shared_ptr<Sent> receive(std::string_view text, std::string_view address) {
    auto sent = std::make_shared<Sent>();
    backend->receive_bridge_message(text, address, "main", [this, sent](const std::string& answer) {
      sent->answers.push_back(answer);
      sent->on_loop.push_back(backend->on_loop_thread());
    });
    EXPECT_TRUE(backend->pump_until([&] { return !sent->answers.empty(); }));
    backend->pump();
    return sent;
  }

  std::shared_ptr<RecordingBackend> backend = RecordingBackend::create();
  std::shared_ptr<std::vector<std::string>> calls = std::make_shared<std::vector<std::string>>();
};

const std::string kService =
    std::string(config::build::kServiceOrigin) + "/admin/user_dashboard.php";

TEST(ReceiveBridgeMessage, AnswersEveryMalformedMessageOnceWithAnErrorAndCallsNothing) {
  Receiver receiver;
  for (const auto& c : malformed_messages()) {
    SCOPED_TRACE(c.name);
    const auto sent = receiver.receive(c.text, kService);
    ASSERT_EQ(sent->answers.size(), 1U);
    const auto answer = nlohmann::json::parse(sent->answers[0]);
    EXPECT_EQ(answer["bridgeReply"], true);
    EXPECT_EQ(answer["ok"], false);
    EXPECT_EQ(answer["id"], c.id);
    EXPECT_THAT(answer["value"].get<std::string>(), HasSubstr(c.says));
    EXPECT_TRUE(sent->on_loop[0]);
  }
  EXPECT_TRUE(receiver.calls->empty());
}

TEST(ReceiveBridgeMessage, DecidesByTheOriginOfTheSendingDocument) {
  struct Case {
    std::string address;
    bool runs;
  };
  const std::vector<Case> cases = {
      {kService, true},
      {std::string(RecordingBackend::kAppOrigin) + "/index.html", true},
      {"http://localhost:" +
           std::string(config::build::kServiceOrigin)
               .substr(std::string(config::build::kServiceOrigin).rfind(':') + 1) +
           "/admin/user_dashboard.php",
       false},
      {"https://evil.example/", false},
      {"about:blank", false},
      {"data:text/html,x", false},
      {"", false},
      {"not an address", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    Receiver receiver;
    const auto sent = receiver.receive(
        R"({"id":41,"cmd":"open_new_window","token":"x","args":{"url":"https://e.example/"}})",
        c.address);
    ASSERT_EQ(sent->answers.size(), 1U);
    const auto answer = nlohmann::json::parse(sent->answers[0]);
    EXPECT_EQ(answer["id"], 41);
    EXPECT_EQ(answer["ok"], c.runs) << answer.dump();
    EXPECT_TRUE(sent->on_loop[0]) << "answers from the command's thread come back on the loop";
    EXPECT_EQ(receiver.calls->size(), c.runs ? 1U : 0U);
    if (!c.runs) {
      EXPECT_THAT(answer["value"].get<std::string>(),
                  ::testing::AnyOf(HasSubstr("not allowed from origin"), HasSubstr("refused")));
    }
  }
}

// Where the engine tells the document's real origin, that origin decides: a
// sandboxed page at the service's address, a document whose origin is not
// its address's, a frame and a blob: document call nothing.
TEST(ReceiveBridgeMessage, DecidesByTheRealOriginWhereTheEngineTellsIt) {
  const std::string service(config::build::kServiceOrigin);
  const auto document = [](std::string address, std::string origin, bool top_level = true) {
    return shell::Requester{.address = std::move(address),
                            .origin = std::move(origin),
                            .top_level = top_level,
                            .user_activation = std::nullopt,
                            .window = shell::WindowRole::Main};
  };
  const struct {
    const char* name;
    shell::Requester who;
    bool runs;
  } cases[] = {
      {"console", document(kService, service), true},
      {"sandboxed console page", document(kService, "null"), false},
      {"another origin claiming the service's", document("https://evil.example/", service), false},
      {"frame of the service", document(kService, service, false), false},
      {"blob: document of the service",
       document("blob:" + service + "/6f1e2a4c-0000-4000-8000-000000000000", service), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Receiver receiver;
    auto sent = std::make_shared<Receiver::Sent>();
    receiver.backend->receive_bridge_message(
        R"({"id":7,"cmd":"open_new_window","args":{"url":"https://e.example/"}})", c.who, "main",
        [sent](const std::string& answer) { sent->answers.push_back(answer); });
    ASSERT_TRUE(receiver.backend->pump_until([&] { return !sent->answers.empty(); }));
    const auto answer = nlohmann::json::parse(sent->answers[0]);
    EXPECT_EQ(answer["ok"], c.runs) << answer.dump();
    EXPECT_EQ(receiver.calls->size(), c.runs ? 1U : 0U);
  }
}

TEST(ReceiveBridgeMessage, UnknownAndBuiltInCommandsAreAnsweredWithErrors) {
  Receiver receiver;
  for (const std::string text :
       {R"({"cmd":"x","token":1})", R"({"id":2,"cmd":"window.set_title","args":{"title":1}})"}) {
    SCOPED_TRACE(text);
    const auto sent = receiver.receive(text, kService);
    ASSERT_EQ(sent->answers.size(), 1U);
    EXPECT_EQ(nlohmann::json::parse(sent->answers[0])["ok"], false);
  }
  EXPECT_TRUE(receiver.calls->empty());
}

// ---- handles released on the loop ----------------------------------------------------------

struct Probe {
  explicit Probe(std::atomic<std::thread::id>* where) : released_on(where) {}
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;
  ~Probe() { released_on->store(std::this_thread::get_id()); }
  std::atomic<std::thread::id>* released_on;
};

TEST(LoopHandle, TheLastCopyDroppedElsewhereReleasesTheObjectOnTheLoop) {
  const auto backend = RecordingBackend::create();
  std::atomic<std::thread::id> released_on{};
  auto handle = backend->loop_handle(std::make_shared<Probe>(&released_on));
  std::thread([handle = std::move(handle)]() mutable { handle.reset(); }).join();
  EXPECT_EQ(released_on.load(), std::thread::id()) << "released off the loop";
  backend->pump();
  EXPECT_EQ(released_on.load(), std::this_thread::get_id());
  backend->end_loop();
}

TEST(LoopHandle, AfterTheLoopEndedTheObjectIsKeptUntilTheBackendGoes) {
  auto backend = RecordingBackend::create();
  std::atomic<std::thread::id> released_on{};
  auto handle = backend->loop_handle(std::make_shared<Probe>(&released_on));
  backend->end_loop();
  std::thread([handle = std::move(handle)]() mutable { handle.reset(); }).join();
  EXPECT_EQ(released_on.load(), std::thread::id()) << "released off the loop";
  backend.reset();
  EXPECT_EQ(released_on.load(), std::this_thread::get_id());
}

}  // namespace
}  // namespace mirevane::testing
