// The portable window-shell core against the recording backend: answers to
// command calls, argument extraction, the permission checks of the command
// dispatch, marshalling of window operations to the event loop, the task
// runtime, and building and running an application.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "config/app_context.hpp"
#include "config/build_settings.hpp"
#include "recording_backend.hpp"
#include "shell/backend.hpp"
#include "shell/shell.hpp"
#include "shell/tasks.hpp"
#include "test_support.hpp"

namespace mirevane::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// How long a wait may last before it counts as a hang rather than a slow answer; the readiness
// checks on queries and setters and the task runtime's polling deadline all use it.
constexpr auto kPatience = 10s;

// ---- Responder ------------------------------------------------------------------

TEST(Responder, FirstAnswerWinsAndLaterOnesAreDropped) {
  // Each case answers the same call twice through one copy of the responder and states which of
  // the two answers must be the one the box keeps.
  struct Case {
    const char* name;
    std::function<void(const shell::Responder&)> answer_twice;
    Answer expected;
  };
  const std::vector<Case> cases = {
      {"resolve then reject",
       [](const shell::Responder& reply) {
         // The null value sent first is what must stick: the expected answer is ok with a null
         // value, and the later "late" rejection is dropped.
         reply.resolve(nullptr);
         reply.reject("late");
       },
       {true, nullptr}},
      {"reject then resolve",
       [](const shell::Responder& reply) {
         reply.reject("first");
         reply.resolve(1);
       },
       {false, "first"}},
      {"resolve twice",
       [](const shell::Responder& reply) {
         reply.resolve("a");
         reply.resolve("b");
       },
       {true, "a"}},
  };
  // A fresh AnswerBox per case keeps one case's answer count from leaking into the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AnswerBox box;
    const shell::Responder reply = box.responder();
    // Answering only through the copy checks that a copied Responder shares the once-only state
    // with the one it came from, so the box still sees just one answer.
    const shell::Responder copy = reply;  // copies answer the same call
    c.answer_twice(copy);
    // Two answers were sent, yet the box must have received exactly one.
    EXPECT_EQ(box.answers(), 1);
    ASSERT_TRUE(box.answered());
    EXPECT_EQ(box.answer()->ok, c.expected.ok);
    EXPECT_EQ(box.answer()->value, c.expected.value);
  }
}

// Eight threads race to answer one call, half resolving and half rejecting; which one wins is left
// open, only that a single answer gets through.
TEST(Responder, AnswersFromManyThreadsReachThePageOnce) {
  AnswerBox box;
  const shell::Responder reply = box.responder();
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i) {
    // Each thread captures its own copy of the responder by value; even-numbered threads resolve
    // with their number, odd ones reject with a message naming the thread.
    threads.emplace_back([reply, i] {
      if (i % 2 == 0) {
        reply.resolve(i);
      } else {
        reply.reject("thread " + std::to_string(i));
      }
    });
  }
  // Clearing the vector destroys the jthreads, which joins them, so all eight answers have been
  // attempted before the count is read.
  threads.clear();
  EXPECT_EQ(box.answers(), 1);
}

// ---- CommandCall::string_arg -------------------------------------------------------

TEST(CommandCallStringArg, ReturnsTheStringOrAnErrorNamingTheKeyAndTheCommand) {
  // Each case gives the arguments a page could send and what string_arg("url") must yield for
  // them.
  struct Case {
    const char* name;
    nlohmann::json args;
    std::optional<std::string> value;  // none: an argument error
  };
  // Only a string stored under the exact key "url" succeeds: an empty string still counts,
  // unrelated keys are ignored, the key match is case-sensitive, other JSON types fail, and
  // arguments that are not an object at all fail too.
  const std::vector<Case> cases = {
      {"string", {{"url", "https://example.com/"}}, "https://example.com/"},
      {"empty string", {{"url", ""}}, ""},
      {"extra keys", {{"url", "x"}, {"title", 1}}, "x"},
      {"missing", nlohmann::json::object(), std::nullopt},
      {"other key", {{"URL", "x"}}, std::nullopt},
      {"number", {{"url", 5}}, std::nullopt},
      {"null", {{"url", nullptr}}, std::nullopt},
      {"array", {{"url", {"x"}}}, std::nullopt},
      {"object", {{"url", {{"href", "x"}}}}, std::nullopt},
      {"arguments not an object", nlohmann::json::array({"x"}), std::nullopt},
      {"arguments a string", "https://example.com/", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The command name is fixed so that the error text can be checked for naming the command;
    // origin and window label play no part in argument extraction.
    const shell::CommandCall call{
        .name = "open_new_window", .args = c.args, .origin = "", .window_label = "main"};
    const auto url = call.string_arg("url");
    if (c.value) {
      ASSERT_TRUE(url.ok()) << url.error();
      EXPECT_EQ(url.value(), *c.value);
    } else {
      ASSERT_FALSE(url.ok());
      // A failure must quote the key in backticks and name the command, as the two checks here
      // require.
      EXPECT_THAT(url.error(), HasSubstr("`url`"));
      EXPECT_THAT(url.error(), HasSubstr("open_new_window"));
    }
  }
}

// ---- Backend::dispatch_command: who may call what ----------------------------------

class CommandDispatch : public ::testing::Test {
 protected:
  // The handler logs every call it receives as "name from origin" before deciding, and accepts
  // only open_new_window and window.set_title, resolving them with "ran"; returning false for the
  // rest leaves their answer to the shell.
  void SetUp() override {
    backend->set_command_handler(
        [calls = calls](const shell::App&, shell::CommandCall call, shell::Responder reply) {
          calls->push_back(call.name + " from " + call.origin);
          if (call.name != "open_new_window" && call.name != "window.set_title") {
            return false;
          }
          reply.resolve("ran");
          return true;
        });
  }
  // Ends the loop so that any task still queued is destroyed unrun instead of outliving the test.
  void TearDown() override { backend->end_loop(); }

  // Sends one call from the given origin, with a fixed url argument and window main, and returns
  // whatever answer came back.
  Answer dispatch(std::string name, std::string origin) {
    AnswerBox box;
    backend->dispatch_command(shell::CommandCall{.name = std::move(name),
                                                 .args = {{"url", "https://example.com/"}},
                                                 .origin = std::move(origin),
                                                 .window_label = "main"},
                              box.responder());
    // Refusals are answered inside dispatch_command, and the fixture's handler resolves accepted
    // calls inline, so either way the box must already hold an answer here.
    EXPECT_TRUE(box.answered()) << "the dispatch answers refusals at once";
    // Falls back to a default Answer when nothing came back, so the test reports the failed
    // expectation above instead of dereferencing an empty optional.
    return box.answer().value_or(Answer{});
  }

  std::shared_ptr<RecordingBackend> backend = RecordingBackend::create();
  std::shared_ptr<std::vector<std::string>> calls = std::make_shared<std::vector<std::string>>();
};

TEST_F(CommandDispatch, OpenNewWindowRunsOnlyForAppAndServicePages) {
  const std::string app(RecordingBackend::kAppOrigin);
  const std::string service = config::build::kServiceOrigin;
  struct Case {
    std::string origin;
    bool runs;
  };
  // Only the two exact origins pass; the look-alikes (a foreign host, the service origin with a
  // domain suffix or a trailing slash, a loopback address, the text "null", the empty string) must
  // all be refused.
  const std::vector<Case> cases = {
      {app, true},
      {service, true},
      {"https://evil.example", false},
      {service + ".evil.example", false},
      {service + "/", false},
      {"http://127.0.0.1:1", false},
      {"null", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    calls->clear();
    const Answer answer = dispatch("open_new_window", c.origin);
    if (c.runs) {
      EXPECT_TRUE(answer.ok);
      // An accepted call reaches the handler exactly once, carrying the origin it was made from.
      EXPECT_THAT(*calls, ElementsAre("open_new_window from " + c.origin));
    } else {
      EXPECT_FALSE(answer.ok);
      // A refusal is a string naming both the command and the origin, so the checks below can read
      // it as text.
      ASSERT_TRUE(answer.value.is_string());
      EXPECT_THAT(answer.value.get<std::string>(), HasSubstr("open_new_window"));
      EXPECT_THAT(answer.value.get<std::string>(), HasSubstr(c.origin));
      EXPECT_THAT(*calls, IsEmpty()) << "a refused call reaches no handler";
    }
  }
}

// window.set_title would be accepted by the fixture's handler, so its refusal here shows the
// dispatch turns built-in names away before any handler sees them.
TEST_F(CommandDispatch, BuiltInCommandsAreRefusedForEveryCaller) {
  const std::vector<std::string> commands = {"window.set_title", "event.listen", "process.spawn",
                                             "path.resolve_directory"};
  for (const auto& command : commands) {
    for (const std::string& origin :
         {std::string(RecordingBackend::kAppOrigin), std::string(config::build::kServiceOrigin),
          std::string("https://evil.example")}) {
      SCOPED_TRACE(command + " from " + origin);
      calls->clear();
      const Answer answer = dispatch(command, origin);
      EXPECT_FALSE(answer.ok);
      // Whatever the caller, the refusal names the command, and the handler log stays empty.
      EXPECT_THAT(answer.value.get<std::string>(), HasSubstr(command));
      EXPECT_THAT(*calls, IsEmpty());
    }
  }
}

// Near misses of open_new_window and the empty name fall through the handler, which returns false
// for them; the shell then answers "command <name> not found", with two spaces when the name is
// empty.
TEST_F(CommandDispatch, UnknownCommandsGetTheShellsNotFoundAnswer) {
  for (const std::string name : {"greet", "open_new_windows", "Open_New_Window", ""}) {
    SCOPED_TRACE(name);
    const Answer answer = dispatch(name, std::string(RecordingBackend::kAppOrigin));
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, "command " + name + " not found");
  }
}

// With no handler installed, even a command the app origin is allowed to call gets the not-found
// answer, and it is answered at once.
TEST(CommandDispatchWithoutHandler, AnswersNotFound) {
  const auto backend = RecordingBackend::create();
  AnswerBox box;
  backend->dispatch_command(shell::CommandCall{.name = "open_new_window",
                                               .args = {{"url", "x"}},
                                               .origin = std::string(RecordingBackend::kAppOrigin),
                                               .window_label = "main"},
                            box.responder());
  ASSERT_TRUE(box.answered());
  EXPECT_EQ(box.answer()->value, "command open_new_window not found");
  backend->end_loop();
}

// ---- marshalling of window operations -------------------------------------------------

class Marshalling : public ::testing::Test {
 protected:
  // After ending the loop, checks the recorder's count of window operations that ran on a thread
  // other than the loop thread; any nonzero count means a handle failed to marshal a call.
  void TearDown() override {
    backend->end_loop();
    EXPECT_EQ(backend->off_loop_calls(), 0) << "an operation ran outside the event loop";
  }

  // Made on the test thread, so the test thread is the loop thread; the members after it depend on
  // it being declared first.
  std::shared_ptr<RecordingBackend> backend = RecordingBackend::create();
  std::shared_ptr<RecordingWindow> main = backend->add_window("main");
  // A handle pairing the backend with the recording window; copies of it are what other threads
  // use below.
  shell::Window window{backend, main};
  shell::App app{backend};
};

// A query, its log entry, its answer from a running loop, and its answer
// when the loop ended before carrying it out.
struct QueryCase {
  // The query's name, how to ask it and turn the answer into text, the log entry the backend
  // writes when it runs, the answer from a pumped loop, and the answer once the loop has ended.
  const char* name;
  std::function<std::string(const shell::App&, const shell::Window&)> ask;
  const char* logged;
  const char* answer;
  const char* answer_without_loop;
};

// Flattens a Result<bool> to text so every query case compares strings; any error becomes "error"
// whatever its message.
std::string describe(const shell::Result<bool>& result) {
  if (!result) return "error";
  return result.value() ? "true" : "false";
}

const std::vector<QueryCase>& query_cases() {
  // Built once and shared by the tests below; "tray_1" is expected because each case builds the
  // first tray on its backend.
  static const std::vector<QueryCase> cases = {
      {"is_visible",
       [](const shell::App&, const shell::Window& w) { return describe(w.is_visible()); },
       "main.is_visible", "true", "error"},
      {"get_window",
       [](const shell::App& app, const shell::Window&) {
         // An absent window yields "none", which is also the answer once the loop has ended.
         const auto found = app.get_window("main");
         return found ? found->label() : std::string("none");
       },
       "find_window(main)", "main", "none"},
      {"default_window_icon",
       [](const shell::App& app, const shell::Window&) {
         const auto icon = app.default_window_icon();
         return icon ? std::to_string(icon->width) + "x" + std::to_string(icon->height)
                     : std::string("none");
       },
       "default_window_icon", "256x256", "none"},
      {"create_window",
       [](const shell::App& app, const shell::Window&) {
         config::WindowEntry entry;
         entry.label = "second";
         const auto created = app.create_window(entry);
         return created ? created->label() : std::string("error");
       },
       "create_window(second)", "second", "error"},
      {"build_tray",
       [](const shell::App& app, const shell::Window&) {
         shell::TrayBuilder builder;
         builder.icon = test_image();
         const auto tray = app.build_tray(std::move(builder));
         return tray ? tray->id() : std::string("error");
       },
       "create_tray", "tray_1", "error"},
  };
  return cases;
}

TEST_F(Marshalling, AQueryFromAnotherThreadWaitsForTheLoopsAnswer) {
  for (const auto& c : query_cases()) {
    SCOPED_TRACE(c.name);
    backend->log().clear();
    // std::launch::async puts the query on a new thread, off the loop; capturing by reference is
    // fine because the future is consumed within this iteration.
    auto answer = std::async(std::launch::async, [&] { return c.ask(app, window); });
    // Waits until the query has posted its task, without running it.
    ASSERT_TRUE(backend->wait_for_queued(1));
    // The caller must still be blocked: with the task unrun there is nothing it could have
    // answered from.
    EXPECT_EQ(answer.wait_for(20ms), std::future_status::timeout)
        << "the query returned before the loop answered it";
    // Nothing is logged yet, which shows the operation runs inside the posted task and not on the
    // calling thread.
    EXPECT_EQ(backend->log().count(c.logged), 0U);
    // Pumping on the test thread, the loop thread, runs the task and wakes the waiting caller.
    backend->pump();
    EXPECT_EQ(answer.get(), c.answer);
    EXPECT_EQ(backend->log().count(c.logged), 1U);
  }
}

// Visibility is changed between queueing and pumping; the answer true shows the query reads the
// window when the loop runs it, not when it was posted.
TEST_F(Marshalling, AQueryAnswersWhatTheWindowIsWhenTheLoopCarriesItOut) {
  main->set_visible(false);
  auto answer = std::async(std::launch::async, [&] { return window.is_visible(); });
  ASSERT_TRUE(backend->wait_for_queued(1));
  main->set_visible(true);
  backend->pump();
  const auto visible = answer.get();
  ASSERT_TRUE(visible.ok()) << visible.error();
  EXPECT_TRUE(visible.value());
}

// Each case gets its own backend so that ending its loop leaves the fixture's backend alone; the
// App and Window copies live inside the lambda, so the other thread holds its own handles.
TEST_F(Marshalling, AQueryDroppedWhenTheLoopEndsReturnsInsteadOfHanging) {
  for (const auto& c : query_cases()) {
    SCOPED_TRACE(c.name);
    auto queued_backend = RecordingBackend::create();
    const auto queued_main = queued_backend->add_window("main");
    const shell::App queued_app(queued_backend);
    const shell::Window queued_window(queued_backend, queued_main);
    const auto ask = [ask = c.ask, queued_app, queued_window] {
      return ask(queued_app, queued_window);
    };

    // The query runs on another thread; its result is read through the future returned, with
    // wait_for catching a hang.
    auto answer = start_detached(ask);
    ASSERT_TRUE(queued_backend->wait_for_queued(1));
    // Ending the loop destroys the queued task unrun; the blocked query must then return its
    // no-loop answer instead of waiting forever.
    queued_backend->end_loop();
    ASSERT_EQ(answer.wait_for(kPatience), std::future_status::ready) << "the query hangs";
    EXPECT_EQ(answer.get(), c.answer_without_loop);
    // No log entry confirms the dropped task never ran.
    EXPECT_EQ(queued_backend->log().count(c.logged), 0U) << "a dropped task ran";

    // Once the loop has ended, a query is dropped at once.
    auto late = start_detached(ask);
    // With the loop already ended, a new query must be dropped when posted and return the same
    // no-loop answer.
    ASSERT_EQ(late.wait_for(kPatience), std::future_status::ready) << "a late query hangs";
    EXPECT_EQ(late.get(), c.answer_without_loop);
  }
}

TEST_F(Marshalling, ADroppedQueryNamesTheEndedLoop) {
  // The window handle is captured by value so the other thread keeps it alive.
  auto answer = start_detached([window = window] { return window.is_visible(); });
  ASSERT_TRUE(backend->wait_for_queued(1));
  backend->end_loop();
  ASSERT_EQ(answer.wait_for(kPatience), std::future_status::ready) << "the query hangs";
  const auto visible = answer.get();
  ASSERT_FALSE(visible.ok());
  // The error of a dropped query mentions the loop, so it reads differently from a window's own
  // failure.
  EXPECT_THAT(visible.error(), HasSubstr("loop"));
}

// An operation that returns once queued, and the log entry it writes when the loop runs it.
struct SetterCase {
  const char* name;
  std::function<shell::Status(const shell::App&, const shell::Window&)> set;
  const char* logged;
};

// The eval entry records the script's size: "1+1" is 3 bytes, hence "main.eval(3 bytes)".
const std::vector<SetterCase>& setter_cases() {
  static const std::vector<SetterCase> cases = {
      {"show", [](const shell::App&, const shell::Window& w) { return w.show(); }, "main.show"},
      {"hide", [](const shell::App&, const shell::Window& w) { return w.hide(); }, "main.hide"},
      {"set_focus", [](const shell::App&, const shell::Window& w) { return w.set_focus(); },
       "main.set_focus"},
      {"set_skip_taskbar",
       [](const shell::App&, const shell::Window& w) { return w.set_skip_taskbar(true); },
       "main.set_skip_taskbar(true)"},
      {"eval", [](const shell::App&, const shell::Window& w) { return w.eval("1+1"); },
       "main.eval(3 bytes)"},
      {"on_window_event",
       [](const shell::App&, const shell::Window& w) {
         w.on_window_event([](shell::WindowEvent&) {});
         return shell::Status{};
       },
       "main.add_listener"},
      {"request_exit",
       [](const shell::App& app, const shell::Window&) {
         app.request_exit(0);
         return shell::Status{};
       },
       "request_exit(0)"},
  };
  return cases;
}

TEST_F(Marshalling, ASetterFromAnotherThreadReturnsOnceQueued) {
  for (const auto& c : setter_cases()) {
    SCOPED_TRACE(c.name);
    backend->log().clear();
    // The setter is called from another thread; capturing by reference is fine because the future
    // is read before the iteration ends.
    auto done = std::async(std::launch::async, [&] { return c.set(app, window); });
    ASSERT_EQ(done.wait_for(kPatience), std::future_status::ready)
        << "the setter waited for the loop";
    EXPECT_TRUE(done.get().ok());
    // Each setter posts exactly one task and returns without waiting for it.
    EXPECT_EQ(backend->queued(), 1U);
    EXPECT_EQ(backend->log().count(c.logged), 0U) << "it ran before the loop got to it";
    backend->pump();
    EXPECT_EQ(backend->log().count(c.logged), 1U);
  }
}

// On the loop thread, setters and queries run inline, queue nothing, and pass a window's failure
// back unchanged.
TEST_F(Marshalling, OnTheLoopThreadOperationsRunAtOnceAndReportFailures) {
  for (const auto& c : setter_cases()) {
    SCOPED_TRACE(c.name);
    backend->log().clear();
    EXPECT_TRUE(c.set(app, window).ok());
    EXPECT_EQ(backend->queued(), 0U);
    EXPECT_EQ(backend->log().count(c.logged), 1U);
  }
  for (const auto& c : query_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(backend->queued(), 0U);
    (void)c.ask(app, window);
    EXPECT_EQ(backend->queued(), 0U);
  }
  // Every later show fails with this message, and the caller must get the same text back as its
  // error.
  main->fail(Op::Show, "no display");
  const auto shown = window.show();
  ASSERT_FALSE(shown.ok());
  EXPECT_EQ(shown.error(), "no display");
  main->fail(Op::IsVisible, "gone");
  const auto visible = window.is_visible();
  ASSERT_FALSE(visible.ok());
  EXPECT_EQ(visible.error(), "gone");
}

// The taskbar guard repeats its request from its own thread for the life of
// the process: while the platform shows the hint, a repeat wakes nothing.
// Requests made on the loop, and requests to clear the hint, always run.
TEST_F(Marshalling, ASettledSkipTaskbarHintCostsTheLoopNothing) {
  // Marked settled, repeated true requests from another thread return ok without posting anything.
  main->set_hint_settled(true);
  std::thread([window = window] {
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(window.set_skip_taskbar(true).ok());
  }).join();
  EXPECT_EQ(backend->queued(), 0U);
  // On the loop thread the request runs at once and is logged even though the hint is settled.
  EXPECT_TRUE(window.set_skip_taskbar(true).ok());
  // A request to clear the hint is never skipped, since skip_taskbar_settled is false for false;
  // from this thread it is queued.
  std::thread([window = window] { (void)window.set_skip_taskbar(false); }).join();
  // Once the hint is no longer settled, the next true request from another thread is queued too.
  main->set_hint_settled(false);
  std::thread([window = window] { (void)window.set_skip_taskbar(true); }).join();
  // Pumping runs the two queued requests after the inline one, which gives the three entries in
  // that order.
  backend->pump();
  EXPECT_THAT(backend->log().entries(),
              ElementsAre("main.set_skip_taskbar(true)", "main.set_skip_taskbar(false)",
                          "main.set_skip_taskbar(true)"));
}

// Five operations posted from one thread must reach the log in the order they were made; both
// skip-taskbar requests appear because the hint is not marked settled in this test.
TEST_F(Marshalling, OperationsQueuedFromOneThreadRunInTheirOrder) {
  std::thread([window = window] {
    (void)window.set_skip_taskbar(true);
    (void)window.hide();
    (void)window.set_skip_taskbar(true);
    (void)window.show();
    (void)window.set_focus();
  }).join();
  backend->pump();
  EXPECT_THAT(backend->log().entries(),
              ElementsAre("main.set_skip_taskbar(true)", "main.hide", "main.set_skip_taskbar(true)",
                          "main.show", "main.set_focus"));
}

// ---- task runtime -------------------------------------------------------------------

TEST(TaskRuntime, RunsTasksAtTheSameTime) {
  // Four tasks each wait up to 3s at a shared meeting point; all four meet only if the runtime
  // runs them at the same time.
  shell::TaskRuntime runtime(4);
  auto meeting = std::make_shared<Meeting>(4);
  for (int i = 0; i < 4; ++i) runtime.spawn([meeting] { meeting->arrive_and_wait(3s); });
  ASSERT_TRUE(meeting->wait_finished(30s));
  EXPECT_EQ(meeting->met(), 4);
}

// Workers that went idle after earlier tasks must not make later tasks wait
// for one another: a burst of spawns needs as many workers as it has tasks.
TEST(TaskRuntime, RunsABurstAtTheSameTimeAfterItsWorkersWentIdle) {
  // Warms the runtime with one, two or three tasks before the burst, covering each mix of idle
  // workers and workers not yet used.
  for (const int earlier : {1, 2, 3}) {
    SCOPED_TRACE(std::to_string(earlier) + " idle worker(s)");
    shell::TaskRuntime runtime(4);
    auto warm_up = std::make_shared<Meeting>(earlier);
    for (int i = 0; i < earlier; ++i) runtime.spawn([warm_up] { warm_up->arrive_and_wait(3s); });
    ASSERT_TRUE(warm_up->wait_finished(30s));
    std::this_thread::sleep_for(50ms);  // let the workers go back to waiting

    auto burst = std::make_shared<Meeting>(4);
    // The burst of four can meet only if the runtime runs all four at once, whatever happened to
    // the workers of the warm-up.
    for (int i = 0; i < 4; ++i) runtime.spawn([burst] { burst->arrive_and_wait(2s); });
    ASSERT_TRUE(burst->wait_finished(30s));
    EXPECT_EQ(burst->met(), 4);
  }
}

TEST(TaskRuntime, LosesNoTaskSpawnedFromManyThreads) {
  // Four threads spawning 500 tasks each make 2000 tasks; each task adds one to a shared atomic
  // counter.
  constexpr int kThreads = 4;
  constexpr int kTasksEach = 500;
  shell::TaskRuntime runtime(4);
  auto done = std::make_shared<std::atomic<int>>(0);
  {
    std::vector<std::jthread> spawners;
    for (int t = 0; t < kThreads; ++t) {
      spawners.emplace_back([&runtime, done] {
        for (int i = 0; i < kTasksEach; ++i) runtime.spawn([done] { ++*done; });
      });
    }
  }
  // Polls until every task has run or kPatience has passed, then checks that none was lost.
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (done->load() < kThreads * kTasksEach && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(done->load(), kThreads * kTasksEach);
}

TEST(TaskRuntime, AppSpawnRunsOnTheBackendsRuntimeOffTheLoop) {
  const auto backend = RecordingBackend::create();
  const shell::App app(backend);
  std::promise<bool> on_loop;
  // Records on which thread the task ran; the test thread is the loop thread, so false means the
  // task ran off the loop.
  app.spawn([&] { on_loop.set_value(backend->on_loop_thread()); });
  auto ran = on_loop.get_future();
  ASSERT_EQ(ran.wait_for(kPatience), std::future_status::ready);
  EXPECT_FALSE(ran.get());
  backend->end_loop();
}

// ---- building and running ---------------------------------------------------------------

TEST(Builder, FailsWithoutABackend) {
  // A factory returning an empty shared_ptr makes build fail with an error mentioning the backend.
  auto built = shell::Builder([] {
                 return std::shared_ptr<shell::Backend>();
               }).build(config::build_context());
  ASSERT_FALSE(built.ok());
  EXPECT_THAT(built.error(), HasSubstr("backend"));
}

TEST(Builder, HandsTheBackendTheContextAndTheCommandHandler) {
  // Made with the plain constructor rather than create(), so only build can have given it a
  // context; the identifier read afterwards proves build passed this exact context.
  const auto backend = std::make_shared<RecordingBackend>();
  auto handled = std::make_shared<std::vector<std::string>>();
  auto context = config::build_context();
  context.identity.identifier = "com.example.handed-over";
  auto built = shell::Builder([backend] { return backend; })
                   .command_handler([handled](const shell::App&, shell::CommandCall call,
                                              shell::Responder reply) {
                     handled->push_back(call.name);
                     reply.resolve(nullptr);
                     return true;
                   })
                   .build(context);
  ASSERT_TRUE(built.ok()) << built.error();
  EXPECT_EQ(backend->context().identity.identifier, "com.example.handed-over");
  AnswerBox box;
  // A name outside the checked commands, from an arbitrary origin, reaches the handler given to
  // the builder.
  backend->dispatch_command({.name = "hello", .args = {}, .origin = "x", .window_label = "main"},
                            box.responder());
  EXPECT_THAT(*handled, ElementsAre("hello"));
  backend->end_loop();
}

TEST(Builder, HandsTheBackendTheReopenHookWhichGetsTheApplication) {
  const auto backend = std::make_shared<RecordingBackend>();
  auto reopened = std::make_shared<int>(0);
  auto built = shell::Builder([backend] { return backend; })
                   .reopen([reopened](const shell::App& app) {
                     ++*reopened;
                     // Looking up an unknown label through the App the hook receives yields
                     // nullopt.
                     EXPECT_TRUE(app.get_window("no such window") == std::nullopt);
                   })
                   .build(config::build_context());
  ASSERT_TRUE(built.ok()) << built.error();
  EXPECT_EQ(*reopened, 0) << "building runs no reopen hook";
  // Each reopen runs the hook once, so two calls count two.
  backend->reopen();
  backend->reopen();
  EXPECT_EQ(*reopened, 2);
  backend->end_loop();
}

TEST(Builder, ReopenWithoutAHookDoesNothing) {
  const auto backend = std::make_shared<RecordingBackend>();
  auto built = shell::Builder([backend] { return backend; }).build(config::build_context());
  ASSERT_TRUE(built.ok()) << built.error();
  // With no hook installed, reopen must simply return.
  backend->reopen();
  backend->end_loop();
}

using ApplicationDeathTest = DeathTestBase;

// Exiting with 3 shows request_exit's code becomes the process's; the expected stderr shows setup
// ran after main existed, and that run() later closed main.
TEST_F(ApplicationDeathTest, RunCallsSetupAfterTheStartWindowsAndExitsWithTheRequestedCode) {
  EXPECT_EXIT(
      {
        const auto backend = std::make_shared<RecordingBackend>();
        backend->report_closed_windows();
        auto built = shell::Builder([backend] { return backend; })
                         .setup([](const shell::App& app) {
                           // Written to standard error because EXPECT_EXIT matches its pattern
                           // against the child's stderr.
                           std::cerr
                               << "setup saw main: " << (app.get_window("main") ? "yes" : "no")
                               << std::endl;
                           app.request_exit(3);
                           return shell::Status{};
                         })
                         .build(config::build_context());
        if (!built) std::_Exit(99);
        built->run();
      },
      ::testing::ExitedWithCode(3), "setup saw main: yes\n(.|\n)*recording backend closed: main");
}

// A setup error ends the process with code 1 and prints the error after a fixed prefix.
TEST_F(ApplicationDeathTest, ASetupErrorStopsTheProcessWithTheError) {
  EXPECT_EXIT(
      {
        const auto backend = std::make_shared<RecordingBackend>();
        auto built = shell::Builder([backend] { return backend; })
                         .setup([](const shell::App&) -> shell::Status {
                           return shell::error("the tray host is gone");
                         })
                         .build(config::build_context());
        if (!built) std::_Exit(99);
        built->run();
      },
      ::testing::ExitedWithCode(1), "setting up the application failed: the tray host is gone");
}

// The anchored patterns require exactly one line: the place and the reason joined by ": ", or the
// place alone when no reason is given.
TEST_F(ApplicationDeathTest, FatalPrintsWhereAndWhatAndExitsWithOne) {
  EXPECT_EXIT(shell::fatal("opening the door", "it is locked"), ::testing::ExitedWithCode(1),
              "^opening the door: it is locked\n$");
  EXPECT_EXIT(shell::fatal("opening the door"), ::testing::ExitedWithCode(1),
              "^opening the door\n$");
}

}  // namespace
}  // namespace mirevane::testing
