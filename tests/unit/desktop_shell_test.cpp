// The desktop shell's own logic against the recording backend: the setup
// hook's order and failures, the tray, menu and close handlers, and the
// open_new_window command from the handler down to its printed lines.
#include "app/desktop_shell.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "config/app_context.hpp"
#include "config/build_settings.hpp"
#include "recording_backend.hpp"
#include "scripts/scripts.hpp"
#include "shell/backend.hpp"
#include "shell/shell.hpp"
#include "test_support.hpp"
#include "url/url.hpp"

namespace mirevane::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using namespace std::chrono_literals;

const app::Timings kQuick{
    .manager_delay = 100ms, .taskbar_guard_period = 20ms, .taskbar_guard_wait = {}};

const std::string kFindMain = "find_window(main)";
const std::string kSkip = "main.set_skip_taskbar(true)";
const std::string kShow = "main.show";
const std::string kHide = "main.hide";
const std::string kFocus = "main.set_focus";
const std::string kIsVisible = "main.is_visible";
const std::string kServiceOrigin = config::build::kServiceOrigin;
const std::string kBootstrapForConsole =
    "main.add_document_script(bootstrap, start, " + kServiceOrigin + ")";
const std::string kManagerForConsole =
    "main.add_document_script(manager, parsed, " + kServiceOrigin + ")";
const std::string kBootstrapForApp =
    "main.add_document_script(bootstrap, start, " + std::string(RecordingBackend::kAppOrigin) + ")";
const std::string kManagerForApp =
    "main.add_document_script(manager, parsed, " + std::string(RecordingBackend::kAppOrigin) + ")";
const std::string kLoadFailureListener = "main.add_load_failure_listener";

// A recording backend with its main window and the handles the desktop shell
// receives. Every operation must have run on the loop thread.
struct World {
  World() = default;
  World(const World&) = delete;
  World& operator=(const World&) = delete;
  ~World() {
    backend->end_loop();
    // Closing the window breaks the cycle its listeners make with the backend.
    main->forget_listeners();
    EXPECT_EQ(backend->off_loop_calls(), 0) << "an operation ran outside the event loop";
  }

  std::vector<std::string> log() const { return backend->log().entries(); }

  std::shared_ptr<RecordingBackend> backend = RecordingBackend::create();
  std::shared_ptr<RecordingWindow> main = backend->add_window("main");
  shell::App app{backend};
  shell::Tray tray{backend, "tray_1"};
};

// ---- setup hook -------------------------------------------------------------------------

TEST(Setup, RunsItsStepsInOrder) {
  World world;
  const auto done = app::setup_with(world.app, kQuick);
  ASSERT_TRUE(done.ok()) << done.error();
  // Background threads only queue requests; nothing of theirs has run yet.
  EXPECT_THAT(world.log(), ElementsAre(kFindMain, kSkip, "main.eval(bootstrap)",
                                       kBootstrapForConsole, kManagerForConsole, kBootstrapForApp,
                                       kLoadFailureListener, "default_window_icon", "create_tray",
                                       kFindMain, "main.add_listener", kFindMain));
}

TEST(Setup, GivesEveryPageOfTheServiceAndOfTheProgramBothScriptsCheckedForItsOrigin) {
  World world;
  ASSERT_TRUE(app::setup_with(world.app, kQuick).ok());
  const std::string manager =
      scripts::floating_window_manager(kServiceOrigin, RecordingBackend::kAppOrigin);
  const std::string app_origin(RecordingBackend::kAppOrigin);
  const auto script = [](const std::string& source, shell::DocumentScript::Stage stage,
                         const std::string& origin) {
    return shell::document_script_text({.source = source, .stage = stage, .origin = origin});
  };
  using Stage = shell::DocumentScript::Stage;
  const std::string bootstrap(scripts::kNewWindowBootstrap);
  EXPECT_THAT(world.main->document_scripts(),
              ElementsAre(script(bootstrap, Stage::Start, kServiceOrigin),
                          script(manager, Stage::Parsed, kServiceOrigin),
                          script(bootstrap, Stage::Start, app_origin)));
  // The program's own first page gets the manager from the start-up
  // evaluation only, at its time; its later pages as a document script.
  auto& log = world.backend->log();
  ASSERT_TRUE(world.backend->pump_until([&] { return log.count(kManagerForApp) == 1; }));
  EXPECT_EQ(log.count("main.eval(manager)"), 1);
  EXPECT_THAT(world.main->document_scripts(),
              ElementsAre(script(bootstrap, Stage::Start, kServiceOrigin),
                          script(manager, Stage::Parsed, kServiceOrigin),
                          script(bootstrap, Stage::Start, app_origin),
                          script(manager, Stage::Parsed, app_origin)));
}

std::string other_host(const std::string& origin) {
  const auto parsed = url::parse(origin);
  const std::string host(parsed->hostname());
  std::string text = origin;
  return text.replace(text.find(host), host.size(), "other.invalid");
}

std::string other_scheme(const std::string& origin) {
  return origin.starts_with("https:") ? "http" + origin.substr(5) : "https" + origin.substr(4);
}

TEST(Setup, AFailedLoadOfAServicePageSendsTheMainWindowToTheMaintenanceNotice) {
  World world;
  ASSERT_TRUE(app::setup_with(world.app, kQuick).ok());
  ASSERT_EQ(world.main->load_failure_listener_count(), 1U);
  const std::string unreachable = "main.navigate(" + std::string(RecordingBackend::kAppOrigin) +
                                  std::string(app::kServiceUnreachablePage) + ")";
  struct Case {
    std::string uri;
    bool handled;
  };
  const std::vector<Case> cases{
      {kServiceOrigin + "/admin/user_dashboard.php", true},
      {kServiceOrigin + "/admin/room_list.php?page=2#top", true},
      {kServiceOrigin, true},
      // Another origin by a letter: host name, scheme or port.
      {other_host(kServiceOrigin) + "/admin/user_dashboard.php", false},
      {other_scheme(kServiceOrigin) + "/admin/user_dashboard.php", false},
      {kServiceOrigin + "1/admin/user_dashboard.php", false},
      {std::string(RecordingBackend::kAppOrigin) + "/index.html", false},
      {"https://example.test/", false},
      {"", false},
      {"not an address", false},
  };
  for (const auto& [uri, handled] : cases) {
    SCOPED_TRACE(uri);
    world.backend->log().clear();
    EXPECT_EQ(world.main->fail_load(uri), handled);
    if (handled) {
      EXPECT_THAT(world.log(), ElementsAre(unreachable));
    } else {
      EXPECT_THAT(world.log(), IsEmpty());
    }
  }

  // When the window cannot be sent anywhere, the engine's error page stays.
  world.main->fail(Op::Navigate, "the window is closing");
  EXPECT_FALSE(world.main->fail_load(kServiceOrigin + "/admin/user_dashboard.php"));
}

// The service answered, but not with the console: a server error goes to the
// notice as an unreachable service does; a redirect of one of its pages to
// its own sign-in page means the session is over, and the window goes to our
// sign-in page, which forgets the stored sign-in. A 4xx page is the page's own
// business, and a redirect anywhere else is a redirect.
TEST(Setup, AServerErrorOrAnEndedSessionOnTheConsoleLeavesIt) {
  World world;
  ASSERT_TRUE(app::setup_with(world.app, kQuick).ok());
  using Kind = shell::LoadFailure::Kind;
  const std::string app_origin(RecordingBackend::kAppOrigin);
  const std::string notice =
      "main.navigate(" + app_origin + std::string(app::kServiceUnreachablePage) + ")";
  const std::string sign_in =
      "main.navigate(" + app_origin + std::string(app::kSessionEndedPage) + ")";
  const std::string console = kServiceOrigin + "/admin/user_dashboard.php";
  const std::string service_login = kServiceOrigin + "/admin/user_login.php";
  const struct {
    const char* name;
    shell::LoadFailure failure;
    std::string goes_to;  // empty: the page is left alone
  } cases[] = {
      {"502 from a proxy",
       {.uri = console, .reason = "", .kind = Kind::ServerError, .status = 502, .requested = {}},
       notice},
      {"500",
       {.uri = console, .reason = "", .kind = Kind::ServerError, .status = 500, .requested = {}},
       notice},
      {"404 is the page's own",
       {.uri = console, .reason = "", .kind = Kind::ServerError, .status = 404, .requested = {}},
       ""},
      {"500 of another origin",
       {.uri = "https://example.test/",
        .reason = "",
        .kind = Kind::ServerError,
        .status = 500,
        .requested = {}},
       ""},
      {"session gone",
       {.uri = service_login,
        .reason = "",
        .kind = Kind::Redirected,
        .status = 302,
        .requested = console},
       sign_in},
      {"session gone, with a query",
       {.uri = service_login + "?from=dashboard",
        .reason = "",
        .kind = Kind::Redirected,
        .status = 302,
        .requested = console},
       sign_in},
      {"redirect elsewhere on the service",
       {.uri = kServiceOrigin + "/admin/room_list.php",
        .reason = "",
        .kind = Kind::Redirected,
        .status = 302,
        .requested = console},
       ""},
      {"another origin sends to the service's sign-in page",
       {.uri = service_login,
        .reason = "",
        .kind = Kind::Redirected,
        .status = 302,
        .requested = "https://example.test/"},
       ""},
      {"the service sends to another origin's sign-in page",
       {.uri = "https://example.test/admin/user_login.php",
        .reason = "",
        .kind = Kind::Redirected,
        .status = 302,
        .requested = console},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    world.backend->log().clear();
    EXPECT_EQ(world.main->fail_load(c.failure), !c.goes_to.empty());
    if (c.goes_to.empty()) {
      EXPECT_THAT(world.log(), IsEmpty());
    } else {
      EXPECT_THAT(world.log(), ElementsAre(c.goes_to));
    }
  }
}

TEST(Setup, BuildsTheTrayFromTheIconWithTheTwoItemMenu) {
  World world;
  world.backend->set_icon(test_image(3, 5));
  ASSERT_TRUE(app::setup_with(world.app, kQuick).ok());
  const auto tray = world.backend->tray();
  ASSERT_TRUE(tray.has_value());
  EXPECT_EQ(tray->icon.width, 3U);
  EXPECT_EQ(tray->icon.height, 5U);
  EXPECT_EQ(tray->icon.rgba, test_image(3, 5).rgba);
  EXPECT_EQ(tray->tooltip, "Mirevane");
  EXPECT_TRUE(tray->menu_on_left_click);
  ASSERT_TRUE(tray->menu.has_value());
  struct Item {
    std::string id, text;
    bool enabled;
    std::optional<std::string> accelerator;
    bool operator==(const Item&) const = default;
  };
  std::vector<Item> items;
  for (const auto& item : tray->menu->items) {
    items.push_back({item.id, item.text, item.enabled, item.accelerator});
  }
  EXPECT_THAT(items, ElementsAre(Item{"show", "显示窗口", true, std::nullopt},
                                 Item{"quit", "退出", true, std::nullopt}));
  ASSERT_TRUE(tray->on_menu_event);
  ASSERT_TRUE(tray->on_tray_event);
}

TEST(Setup, TheTrayCarriesTheDesktopShellsHandlers) {
  World world;
  ASSERT_TRUE(app::setup_with(world.app, kQuick).ok());
  const auto tray = world.backend->tray();
  ASSERT_TRUE(tray.has_value());
  world.backend->log().clear();

  tray->on_tray_event(world.tray, {shell::TrayEvent::Kind::Click, shell::MouseButton::Left,
                                   shell::ButtonState::Up});
  EXPECT_THAT(world.log(), ElementsAre(kFindMain, kIsVisible, kSkip, kHide));
  EXPECT_FALSE(world.main->visible());

  tray->on_menu_event(world.app, {"quit"});
  EXPECT_EQ(world.backend->exit_code(), 0);
}

TEST(Setup, RegistersACloseListenerThatHidesTheMainWindow) {
  World world;
  ASSERT_TRUE(app::setup_with(world.app, kQuick).ok());
  EXPECT_EQ(world.main->listener_count(), 1U);
  world.backend->log().clear();

  auto focused = world.main->fire(shell::WindowEvent::Kind::Focused);
  EXPECT_FALSE(focused.close_prevented());
  EXPECT_THAT(world.log(), IsEmpty());

  auto close = world.main->fire(shell::WindowEvent::Kind::CloseRequested);
  EXPECT_TRUE(close.close_prevented());
  EXPECT_THAT(world.log(), ElementsAre(kSkip, kHide));
  EXPECT_FALSE(world.main->visible());
}

TEST(Setup, EvaluatesTheManagerOnceAfterTheDelay) {
  World world;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(app::setup_with(world.app, kQuick).ok());
  auto& log = world.backend->log();
  ASSERT_TRUE(world.backend->pump_until([&] { return log.count("main.eval(manager)") == 1; }));
  EXPECT_GE(*log.time_of("main.eval(manager)") - start, kQuick.manager_delay);

  // Long enough for a second evaluation, had there been one.
  const std::size_t skips = log.count(kSkip);
  ASSERT_TRUE(world.backend->pump_until([&] { return log.count(kSkip) >= skips + 10; }));
  EXPECT_EQ(log.count("main.eval(manager)"), 1U);
  EXPECT_EQ(log.count("main.eval(bootstrap)"), 1U);
}

TEST(Setup, TheGuardReappliesSkipTaskbarEveryPeriod) {
  World world;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(app::setup_with(world.app, kQuick).ok());
  auto& log = world.backend->log();
  ASSERT_TRUE(world.backend->pump_until([&] { return log.count(kSkip) >= 6; }));
  const auto now = std::chrono::steady_clock::now();
  // The first entry is setup's own; the guard sleeps a period before each of its own.
  EXPECT_GE(*log.time_of(kSkip, 2) - start, kQuick.taskbar_guard_period);
  EXPECT_LE(log.count(kSkip) - 1,
            static_cast<std::size_t>((now - start) / kQuick.taskbar_guard_period));
}

// Stands in for the taskbar guard's sleep: records each span it is asked to
// wait, returns at once for the first `free_waits`, and holds the next one
// until released.
class GuardWaits {
 public:
  explicit GuardWaits(int free_waits) : free_waits_(free_waits) {}

  std::function<void(std::chrono::milliseconds)> hook(const std::shared_ptr<GuardWaits>& self) {
    return [self](std::chrono::milliseconds span) { self->wait(span); };
  }
  // Whether the guard came to the held wait within `patience`.
  bool held_within(std::chrono::milliseconds patience) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, patience,
                             [&] { return static_cast<int>(spans_.size()) > free_waits_; });
  }
  std::vector<std::chrono::milliseconds> spans() {
    const std::lock_guard lock(mutex_);
    return spans_;
  }
  void release() {
    const std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  void wait(std::chrono::milliseconds span) {
    std::unique_lock lock(mutex_);
    spans_.push_back(span);
    changed_.notify_all();
    if (static_cast<int>(spans_.size()) > free_waits_)
      changed_.wait(lock, [&] { return released_; });
  }

  const int free_waits_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::chrono::milliseconds> spans_;
  bool released_ = false;
};

// A lost hint is asked for again within half a second: the guard waits one
// period of 500 ms (unless told otherwise) before its first request and
// between any two, and makes one request per period. Its waits go through
// the stand-in, so no real half second passes.
TEST(Setup, TheGuardAsksOncePerHalfSecond) {
  World world;
  constexpr int kFreeWaits = 3;
  const auto waits = std::make_shared<GuardWaits>(kFreeWaits);
  // The period as the program has it.
  app::Timings timings;
  timings.manager_delay = kQuick.manager_delay;
  timings.taskbar_guard_wait = waits->hook(waits);
  ASSERT_TRUE(app::setup_with(world.app, timings).ok());
  ASSERT_TRUE(waits->held_within(30s)) << "the guard did not come to its next wait";
  world.backend->pump();
  // Setup's own request, then one after each wait that has ended.
  EXPECT_EQ(world.backend->log().count(kSkip), 1U + kFreeWaits);
  EXPECT_THAT(waits->spans(), ElementsAre(500ms, 500ms, 500ms, 500ms));
  // Lets the guard go and end: its window is gone.
  world.main->end_hint_watch();
  waits->release();
}

// Where the backend follows the hint, a guard with nothing to do does not run
// at all; a lost hint is asked for again within a period, and a window that
// is gone ends the guard.
TEST(Setup, TheGuardSleepsWhileTheHintStaysAndWakesWhenItIsLost) {
  World world;
  world.main->set_hint_settled(true);
  ASSERT_TRUE(app::setup_with(world.app, kQuick).ok());
  auto& log = world.backend->log();
  ASSERT_TRUE(world.backend->pump_until([&] { return log.count("main.eval(manager)") == 1; }));
  world.backend->pump_for(10 * kQuick.taskbar_guard_period);
  EXPECT_EQ(log.count(kSkip), 1U) << "only setup's own request";
  EXPECT_EQ(world.main->settled_queries(), 0) << "the guard woke with nothing to do";

  world.main->set_hint_settled(false);
  ASSERT_TRUE(world.backend->pump_until([&] { return log.count(kSkip) >= 2; }));
  world.main->set_hint_settled(true);
  world.backend->pump_for(2 * kQuick.taskbar_guard_period);
  const int queries = world.main->settled_queries();
  const std::size_t after_loss = log.count(kSkip);
  world.backend->pump_for(10 * kQuick.taskbar_guard_period);
  EXPECT_EQ(log.count(kSkip), after_loss) << "the guard went on asking after the hint came back";
  EXPECT_EQ(world.main->settled_queries(), queries);

  world.main->set_hint_settled(false);
  world.main->end_hint_watch();
  world.backend->pump_for(2 * kQuick.taskbar_guard_period);
  const std::size_t at_end = log.count(kSkip);
  world.backend->pump_for(10 * kQuick.taskbar_guard_period);
  EXPECT_EQ(log.count(kSkip), at_end) << "the guard outlived its window";
}

TEST(Setup, IgnoresFailedEvaluationsAndFailedGuardRequests) {
  World world;
  world.main->fail(Op::Eval, "the page is gone");
  world.main->fail(Op::AddDocumentScript, "the web view is gone");
  ASSERT_TRUE(app::setup_with(world.app, kQuick).ok());
  EXPECT_THAT(world.log(), ElementsAre(kFindMain, kSkip, "main.eval(bootstrap)",
                                       kBootstrapForConsole, kManagerForConsole, kBootstrapForApp,
                                       kLoadFailureListener, "default_window_icon", "create_tray",
                                       kFindMain, "main.add_listener", kFindMain));
  world.main->fail(Op::SetSkipTaskbar, "the window manager is restarting");
  auto& log = world.backend->log();
  ASSERT_TRUE(world.backend->pump_until([&] { return log.count("main.eval(manager)") == 1; }));
  const std::size_t skips = log.count(kSkip);
  ASSERT_TRUE(world.backend->pump_until([&] { return log.count(kSkip) >= skips + 3; }))
      << "the guard stopped after a failure";
  world.main->heal(Op::SetSkipTaskbar);
  ASSERT_TRUE(world.backend->pump_until([&] { return log.count(kSkip) >= skips + 5; }));
}

TEST(Setup, ATrayFailureIsReturnedBeforeTheListenerAndTheGuard) {
  World world;
  world.backend->fail_tray("no notification area");
  const auto done = app::setup_with(world.app, kQuick);
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error(), "no notification area");
  EXPECT_THAT(world.log(), ElementsAre(kFindMain, kSkip, "main.eval(bootstrap)",
                                       kBootstrapForConsole, kManagerForConsole, kBootstrapForApp,
                                       kLoadFailureListener, "default_window_icon", "create_tray"));
  EXPECT_EQ(world.main->listener_count(), 0U);
}

struct SetupFatalCase {
  const char* name;
  std::function<void(RecordingBackend&, RecordingWindow&)> arrange;
  const char* diagnostic;
};

class SetupDeathTest : public DeathTestBase,
                       public ::testing::WithParamInterface<SetupFatalCase> {};

TEST_P(SetupDeathTest, StopsTheProcessWithADiagnostic) {
  World world;
  GetParam().arrange(*world.backend, *world.main);
  EXPECT_EXIT((void)app::setup_with(world.app, kQuick), ::testing::ExitedWithCode(1),
              GetParam().diagnostic);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, SetupDeathTest,
    ::testing::Values(SetupFatalCase{"NoMainWindow",
                                     [](RecordingBackend& backend, RecordingWindow&) {
                                       backend.vanish_after_lookups("main", 0);
                                     },
                                     "looking up the main window: no window labelled `main`"},
                      SetupFatalCase{
                          "SkipTaskbarFails",
                          [](RecordingBackend&, RecordingWindow& main) {
                            main.fail(Op::SetSkipTaskbar, "the window manager refused");
                          },
                          "removing the main window from the taskbar: the window manager refused"},
                      SetupFatalCase{"NoIcon",
                                     [](RecordingBackend& backend, RecordingWindow&) {
                                       backend.set_icon(std::nullopt);
                                     },
                                     "reading the application icon"},
                      SetupFatalCase{"MainGoneBeforeTheCloseListener",
                                     [](RecordingBackend& backend, RecordingWindow&) {
                                       backend.vanish_after_lookups("main", 1);
                                     },
                                     "registering the close listener: no window labelled `main`"},
                      SetupFatalCase{"MainGoneBeforeTheGuard",
                                     [](RecordingBackend& backend, RecordingWindow&) {
                                       backend.vanish_after_lookups("main", 2);
                                     },
                                     "starting the taskbar guard: no window labelled `main`"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// ---- tray, menu and close handlers ------------------------------------------------------

shell::TrayEvent click(shell::MouseButton button, shell::ButtonState state) {
  return {shell::TrayEvent::Kind::Click, button, state};
}
shell::TrayEvent other(shell::TrayEvent::Kind kind) {
  return {kind, shell::MouseButton::Left, shell::ButtonState::Up};
}
const shell::TrayEvent kLeftDown = click(shell::MouseButton::Left, shell::ButtonState::Down);
const shell::TrayEvent kLeftUp = click(shell::MouseButton::Left, shell::ButtonState::Up);

TEST(TrayHandler, ToggleTheMainWindowOncePerLeftClick) {
  const std::vector<std::string> hide = {kFindMain, kIsVisible, kSkip, kHide};
  const std::vector<std::string> show = {kFindMain, kIsVisible, kSkip, kShow, kFocus};
  auto both = hide;
  both.insert(both.end(), show.begin(), show.end());
  struct Case {
    const char* name;
    std::vector<shell::TrayEvent> events;
    bool visible;
    bool query_fails;
    std::vector<std::string> expected;
    bool visible_after;
  };
  const std::vector<Case> cases = {
      {"release while visible hides", {kLeftUp}, true, false, hide, false},
      {"release while hidden shows and focuses", {kLeftUp}, false, false, show, true},
      {"failed visibility query takes the show path", {kLeftUp}, true, true, show, true},
      {"press and release toggle once", {kLeftDown, kLeftUp}, true, false, hide, false},
      {"two clicks toggle back", {kLeftDown, kLeftUp, kLeftDown, kLeftUp}, true, false, both, true},
      {"a press alone does nothing", {kLeftDown}, true, false, {}, true},
      {"right click does nothing",
       {click(shell::MouseButton::Right, shell::ButtonState::Down),
        click(shell::MouseButton::Right, shell::ButtonState::Up)},
       false,
       false,
       {},
       false},
      {"middle click does nothing",
       {click(shell::MouseButton::Middle, shell::ButtonState::Down),
        click(shell::MouseButton::Middle, shell::ButtonState::Up)},
       true,
       false,
       {},
       true},
      {"double click does nothing",
       {other(shell::TrayEvent::Kind::DoubleClick)},
       true,
       false,
       {},
       true},
      {"enter, move and leave do nothing",
       {other(shell::TrayEvent::Kind::Enter), other(shell::TrayEvent::Kind::Move),
        other(shell::TrayEvent::Kind::Leave)},
       false,
       false,
       {},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    world.main->set_visible(c.visible);
    if (c.query_fails) world.main->fail(Op::IsVisible, "no answer");
    for (const auto& event : c.events) app::on_tray_event(world.tray, event);
    EXPECT_THAT(world.log(), ElementsAreArray(c.expected));
    EXPECT_EQ(world.main->visible(), c.visible_after);
  }
}

TEST(TrayHandler, DoesNothingWithoutAMainWindow) {
  World world;
  world.backend->vanish_after_lookups("main", 0);
  app::on_tray_event(world.tray, kLeftUp);
  EXPECT_THAT(world.log(), ElementsAre(kFindMain));
}

TEST(MenuHandler, ShowShowsAndFocusesQuitExitsOtherIdsDoNothing) {
  const std::vector<std::string> show = {kFindMain, kSkip, kShow, kFocus};
  struct Case {
    std::string id;
    bool visible;
    std::vector<std::string> expected;
    std::optional<int> exit_code;
  };
  const std::vector<Case> cases = {
      {"show", false, show, std::nullopt},    {"show", true, show, std::nullopt},
      {"quit", true, {"request_exit(0)"}, 0}, {"quit", false, {"request_exit(0)"}, 0},
      {"Show", false, {}, std::nullopt},      {"quit ", true, {}, std::nullopt},
      {"", true, {}, std::nullopt},           {"settings", true, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.id + "'" + (c.visible ? " while visible" : " while hidden"));
    World world;
    world.main->set_visible(c.visible);
    app::on_menu_event(world.app, {c.id});
    EXPECT_THAT(world.log(), ElementsAreArray(c.expected));
    EXPECT_EQ(world.backend->exit_code(), c.exit_code);
    if (c.id == "show") {
      EXPECT_TRUE(world.main->visible());
    }
  }
}

TEST(MenuHandler, ShowDoesNothingWithoutAMainWindow) {
  World world;
  world.backend->vanish_after_lookups("main", 0);
  app::on_menu_event(world.app, {"show"});
  EXPECT_THAT(world.log(), ElementsAre(kFindMain));
}

// A second start of the program brings up the window wherever it is, as the
// show item does, and never ends the program.
TEST(Reopen, ShowsAndFocusesTheMainWindowHiddenOrShown) {
  for (const bool visible : {false, true}) {
    SCOPED_TRACE(visible ? "while visible" : "while hidden");
    World world;
    world.main->set_visible(visible);
    app::on_reopen(world.app);
    EXPECT_THAT(world.log(), ElementsAre(kFindMain, kSkip, kShow, kFocus));
    EXPECT_TRUE(world.main->visible());
    EXPECT_EQ(world.backend->exit_code(), std::nullopt);
  }
}

TEST(Reopen, DoesNothingWithoutAMainWindow) {
  World world;
  world.backend->vanish_after_lookups("main", 0);
  app::on_reopen(world.app);
  EXPECT_THAT(world.log(), ElementsAre(kFindMain));
}

TEST(CloseListener, RefusesTheCloseAndHidesOnlyOnACloseRequest) {
  struct Case {
    shell::WindowEvent::Kind kind;
    bool prevented;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {shell::WindowEvent::Kind::CloseRequested, true, {kSkip, kHide}},
      {shell::WindowEvent::Kind::Destroyed, false, {}},
      {shell::WindowEvent::Kind::Focused, false, {}},
      {shell::WindowEvent::Kind::Unfocused, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    World world;
    const shell::Window main(world.backend, world.main);
    shell::WindowEvent event(c.kind);
    app::on_main_window_event(main, event);
    EXPECT_EQ(event.close_prevented(), c.prevented);
    EXPECT_THAT(world.log(), ElementsAreArray(c.expected));
    EXPECT_EQ(world.main->visible(), !c.prevented);
  }
}

enum class Trigger { TrayClick, MenuShow, CloseRequest };

struct HandlerFatalCase {
  const char* name;
  Trigger trigger;
  bool visible;
  Op failing;
  const char* diagnostic;
};

class HandlerDeathTest : public DeathTestBase,
                         public ::testing::WithParamInterface<HandlerFatalCase> {};

TEST_P(HandlerDeathTest, AFailedWindowOperationStopsTheProcess) {
  const auto& c = GetParam();
  World world;
  world.main->set_visible(c.visible);
  world.main->fail(c.failing, "boom");
  const shell::Window main(world.backend, world.main);
  const auto act = [&] {
    switch (c.trigger) {
      case Trigger::TrayClick:
        app::on_tray_event(world.tray, kLeftUp);
        break;
      case Trigger::MenuShow:
        app::on_menu_event(world.app, {"show"});
        break;
      case Trigger::CloseRequest: {
        shell::WindowEvent event(shell::WindowEvent::Kind::CloseRequested);
        app::on_main_window_event(main, event);
        break;
      }
    }
  };
  EXPECT_EXIT(act(), ::testing::ExitedWithCode(1), c.diagnostic);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, HandlerDeathTest,
    ::testing::Values(HandlerFatalCase{"TrayHideSkip", Trigger::TrayClick, true, Op::SetSkipTaskbar,
                                       "hiding the main window: skip-taskbar: boom"},
                      HandlerFatalCase{"TrayHide", Trigger::TrayClick, true, Op::Hide,
                                       "hiding the main window: boom"},
                      HandlerFatalCase{"TrayShowSkip", Trigger::TrayClick, false,
                                       Op::SetSkipTaskbar,
                                       "showing the main window: skip-taskbar: boom"},
                      HandlerFatalCase{"TrayShow", Trigger::TrayClick, false, Op::Show,
                                       "showing the main window: boom"},
                      HandlerFatalCase{"TrayFocus", Trigger::TrayClick, false, Op::SetFocus,
                                       "focusing the main window: boom"},
                      HandlerFatalCase{"MenuSkip", Trigger::MenuShow, false, Op::SetSkipTaskbar,
                                       "showing the main window: skip-taskbar: boom"},
                      HandlerFatalCase{"MenuShow", Trigger::MenuShow, false, Op::Show,
                                       "showing the main window: boom"},
                      HandlerFatalCase{"MenuFocus", Trigger::MenuShow, true, Op::SetFocus,
                                       "focusing the main window: boom"},
                      HandlerFatalCase{"CloseSkip", Trigger::CloseRequest, true, Op::SetSkipTaskbar,
                                       "hiding the main window: skip-taskbar: boom"},
                      HandlerFatalCase{"CloseHide", Trigger::CloseRequest, true, Op::Hide,
                                       "hiding the main window: boom"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// ---- open_new_window: the body ------------------------------------------------------------

using std::chrono::system_clock;

system_clock::time_point at(std::chrono::milliseconds since_epoch) {
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(since_epoch));
}

const system_clock::time_point kNow = at(1700000000s + 750ms);
const std::string kLabel = "window_1700000000";

struct BodyRun {
  std::vector<std::string> lines;
  std::optional<Answer> answer;
};

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

BodyRun run_body(const World& world, const std::string& url, system_clock::time_point now = kNow) {
  AnswerBox box;
  std::ostringstream out;
  app::open_new_window(world.app, url, box.responder(), out, [now] { return now; });
  EXPECT_TRUE(out.str().empty() || out.str().back() == '\n') << "a line without its line break";
  return {split_lines(out.str()), box.answer()};
}

TEST(OpenNewWindowBody, PrintsItsLinesAndAnswersThePage) {
  const std::string called = "open_new_window called with URL: ";
  const std::string creating = "Creating window with ID: " + kLabel;
  const std::string building = "Webview URL created, building window...";
  const std::string created = "Window created successfully: " + kLabel;
  const std::string create = "create_window(" + kLabel + ")";
  const std::string show = kLabel + ".show";
  struct Case {
    std::string name;
    std::string url;
    std::function<void(World&)> arrange;
    std::optional<std::string> failure;  // none: the call resolves with null
    std::vector<std::string> lines;
    std::vector<std::string> log;
  };
  const auto invalid = [&](const std::string& url, const std::string& reason) {
    const std::string message = "Invalid URL '" + url + "': " + reason;
    return Case{url, url, nullptr, message, {called + url, creating, "Error: " + message}, {}};
  };
  std::vector<Case> cases = {
      {"absolute address",
       "https://example.com/console?room=1",
       nullptr,
       std::nullopt,
       {called + "https://example.com/console?room=1", creating, building, created},
       {create, show}},
      invalid("/admin/page.php", "relative URL without a base"),
      invalid("admin/page.php", "relative URL without a base"),
      invalid("", "relative URL without a base"),
      invalid("https://", "empty host"),
      invalid("http://", "empty host"),
      invalid("http://example.com:99999/", "invalid port number"),
      invalid("http://example.com:8o/", "invalid port number"),
      // Only web pages open: local files, scripts and inline documents are
      // refused after the address parsed, naming its scheme.
      invalid("file:///etc/passwd", "scheme \"file\" is not allowed, only http and https"),
      invalid("javascript:alert(1)", "scheme \"javascript\" is not allowed, only http and https"),
      invalid("JavaScript:alert(1)", "scheme \"javascript\" is not allowed, only http and https"),
      invalid("data:text/html,<p>x</p>", "scheme \"data\" is not allowed, only http and https"),
      invalid("about:blank", "scheme \"about\" is not allowed, only http and https"),
      invalid("mirevane://localhost/index.html",
              "scheme \"mirevane\" is not allowed, only http and https"),
      invalid("ws://example.com/", "scheme \"ws\" is not allowed, only http and https"),
      {"plain http",
       "HTTP://Example.COM:80/a",
       nullptr,
       std::nullopt,
       {called + "HTTP://Example.COM:80/a", creating, building, created},
       {create, show}},
      {"same label exists",
       "https://example.com/",
       [](World& world) { world.backend->add_window(kLabel); },
       "Failed to create window: a window with label `" + kLabel + "` already exists",
       {called + "https://example.com/", creating, building,
        "Error: Failed to create window: a window with label `" + kLabel + "` already exists"},
       {create}},
      {"show fails",
       "https://example.com/",
       [](World& world) { world.backend->fail_new_windows(Op::Show, "the display went away"); },
       "Failed to show window: the display went away",
       {called + "https://example.com/", creating, building, created,
        "Error: Failed to show window: the display went away"},
       {create, show}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    if (c.arrange) c.arrange(world);
    const BodyRun run = run_body(world, c.url);
    EXPECT_THAT(run.lines, ElementsAreArray(c.lines));
    ASSERT_TRUE(run.answer.has_value()) << "the page got no answer";
    if (c.failure) {
      EXPECT_FALSE(run.answer->ok);
      EXPECT_EQ(run.answer->value, *c.failure);
    } else {
      EXPECT_TRUE(run.answer->ok);
      EXPECT_TRUE(run.answer->value.is_null());
    }
    EXPECT_THAT(world.log(), ElementsAreArray(c.log));
  }
}

TEST(OpenNewWindowBody, AWindowWhoseShowFailedStaysOpen) {
  World world;
  world.backend->fail_new_windows(Op::Show, "the display went away");
  (void)run_body(world, "https://example.com/");
  EXPECT_THAT(world.backend->window_labels(), ElementsAre("main", kLabel));
}

TEST(OpenNewWindowBody, CreatesATaskbarWindowAtTheParsedAddressWithoutScriptsOrListener) {
  World world;
  const std::string url = "\t HTTPS://Example.COM:443/a/../b?q=1#top ";
  const BodyRun run = run_body(world, url);
  ASSERT_TRUE(run.answer.has_value() && run.answer->ok);
  ASSERT_FALSE(run.lines.empty());
  EXPECT_EQ(run.lines.front(), "open_new_window called with URL: " + url);

  const auto window = world.backend->window(kLabel);
  ASSERT_NE(window, nullptr);
  const config::WindowEntry& entry = window->entry();
  EXPECT_EQ(entry.label, kLabel);
  EXPECT_EQ(entry.address.kind, config::WebAddress::Kind::External);
  EXPECT_EQ(entry.address.value, "https://example.com/b?q=1#top");
  EXPECT_EQ(entry.title, "Mirevane");
  EXPECT_EQ(entry.inner_size, (config::LogicalSize{1200, 800}));
  ASSERT_TRUE(entry.min_inner_size.has_value());
  EXPECT_EQ(*entry.min_inner_size, (config::LogicalSize{800, 600}));
  EXPECT_TRUE(entry.resizable);
  EXPECT_TRUE(entry.visible);
  EXPECT_FALSE(entry.skip_taskbar);
  EXPECT_FALSE(entry.create_at_start);
  EXPECT_TRUE(window->visible());
  EXPECT_EQ(window->listener_count(), 0U);
  EXPECT_THAT(world.log(), ElementsAre("create_window(" + kLabel + ")", kLabel + ".show"));
}

TEST(OpenNewWindowBody, LabelsTheWindowWithTheWholeUnixSeconds) {
  struct Case {
    system_clock::time_point now;
    std::string label;
  };
  const std::vector<Case> cases = {
      {at(0ms), "window_0"},
      {at(999ms), "window_0"},
      {at(9999ms), "window_9"},
      {at(1700000000s + 999ms), "window_1700000000"},
      {at(4102444800s), "window_4102444800"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    World world;
    const BodyRun run = run_body(world, "https://example.com/", c.now);
    ASSERT_GE(run.lines.size(), 2U);
    EXPECT_EQ(run.lines[1], "Creating window with ID: " + c.label);
    EXPECT_NE(world.backend->window(c.label), nullptr);
  }
}

TEST(OpenNewWindowBody, TwoCallsInOneSecondOpenOneWindow) {
  World world;
  const BodyRun first = run_body(world, "https://example.com/a", at(1700000000s + 10ms));
  const BodyRun second = run_body(world, "https://example.com/b", at(1700000000s + 990ms));
  ASSERT_TRUE(first.answer.has_value() && second.answer.has_value());
  EXPECT_TRUE(first.answer->ok);
  EXPECT_FALSE(second.answer->ok);
  EXPECT_EQ(second.answer->value,
            "Failed to create window: a window with label `window_1700000000` already exists");
  EXPECT_THAT(world.backend->window_labels(), ElementsAre("main", "window_1700000000"));

  const BodyRun third = run_body(world, "https://example.com/c", at(1700000001s));
  ASSERT_TRUE(third.answer.has_value());
  EXPECT_TRUE(third.answer->ok);
}

// ---- open_new_window: the command handler -------------------------------------------------

shell::CommandCall call(std::string name, nlohmann::json args,
                        std::string origin = std::string(RecordingBackend::kAppOrigin)) {
  return {.name = std::move(name),
          .args = std::move(args),
          .origin = std::move(origin),
          .window_label = "main"};
}

TEST(CommandHandler, DeclinesEveryOtherCommandName) {
  for (const std::string name :
       {"open_new_windows", "Open_New_Window", "open_new_window ", "open", "", "greet"}) {
    SCOPED_TRACE("'" + name + "'");
    World world;
    AnswerBox box;
    EXPECT_FALSE(app::command_handler(world.app, call(name, {{"url", "https://example.com/"}}),
                                      box.responder()));
    EXPECT_FALSE(box.answered()) << "a declined call is the shell's to answer";
  }
}

TEST(CommandHandler, OtherCommandsGetTheShellsNotFoundAnswerAndPrintNothing) {
  World world;
  world.backend->set_command_handler(app::command_handler);
  ::testing::internal::CaptureStdout();
  AnswerBox box;
  world.backend->dispatch_command(call("open_window", {{"url", "https://example.com/"}}),
                                  box.responder());
  const std::string printed = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(box.answered());
  EXPECT_FALSE(box.answer()->ok);
  EXPECT_EQ(box.answer()->value, "command open_window not found");
  EXPECT_EQ(printed, "");
  EXPECT_THAT(world.log(), IsEmpty());
}

TEST(CommandHandler, ABadUrlArgumentIsAnArgumentErrorAndNothingRuns) {
  const std::vector<nlohmann::json> bad_args = {
      nlohmann::json::object(),
      {{"href", "https://example.com/"}},
      {{"url", 42}},
      {{"url", nullptr}},
      {{"url", true}},
      {{"url", {"https://example.com/"}}},
      nlohmann::json::array(),
      "https://example.com/",
  };
  for (const auto& args : bad_args) {
    SCOPED_TRACE(args.dump());
    World world;
    world.backend->set_command_handler(app::command_handler);
    ::testing::internal::CaptureStdout();
    AnswerBox box;
    world.backend->dispatch_command(call("open_new_window", args), box.responder());
    ASSERT_TRUE(box.answered()) << "the argument error is answered before any task starts";
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(box.answer()->ok);
    const std::string message = box.answer()->value.get<std::string>();
    EXPECT_THAT(message, HasSubstr("`url`"));
    EXPECT_THAT(message, HasSubstr("open_new_window"));
    EXPECT_EQ(printed, "");
    EXPECT_EQ(world.backend->queued(), 0U);
    EXPECT_THAT(world.log(), IsEmpty());
  }
}

TEST(CommandHandler, RunsTheBodyOffTheLoopAndAnswersWhenTheWindowIsShown) {
  World world;
  world.backend->set_command_handler(app::command_handler);
  const auto before =
      std::chrono::duration_cast<std::chrono::seconds>(system_clock::now().time_since_epoch())
          .count();
  ::testing::internal::CaptureStdout();
  AnswerBox box;
  world.backend->dispatch_command(call("open_new_window", {{"url", "https://example.com/x"}}),
                                  box.responder());
  EXPECT_FALSE(box.answered()) << "the body must wait for the loop to create the window";
  const bool answered = world.backend->pump_until([&] { return box.answered(); });
  const std::string printed = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(answered);
  const auto after =
      std::chrono::duration_cast<std::chrono::seconds>(system_clock::now().time_since_epoch())
          .count();
  EXPECT_TRUE(box.answer()->ok);
  EXPECT_TRUE(box.answer()->value.is_null());

  const auto lines = split_lines(printed);
  ASSERT_EQ(lines.size(), 4U) << printed;
  const std::string prefix = "Creating window with ID: window_";
  ASSERT_TRUE(lines[1].starts_with(prefix)) << lines[1];
  const std::string digits = lines[1].substr(prefix.size());
  ASSERT_FALSE(digits.empty());
  ASSERT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << lines[1];
  EXPECT_TRUE(digits == "0" || digits.front() != '0') << "leading zero in " << digits;
  const std::string label = "window_" + digits;
  const long long seconds = std::stoll(digits);
  EXPECT_GE(seconds, before);
  EXPECT_LE(seconds, after);
  EXPECT_THAT(lines, ElementsAre("open_new_window called with URL: https://example.com/x",
                                 "Creating window with ID: " + label,
                                 "Webview URL created, building window...",
                                 "Window created successfully: " + label));
  EXPECT_THAT(world.log(), ElementsAre("create_window(" + label + ")", label + ".show"));
}

TEST(CommandHandler, ACallFromAnotherOriginOpensNothingAndPrintsNothing) {
  for (const std::string origin : {"https://evil.example", "null", "http://localhost:1"}) {
    SCOPED_TRACE(origin);
    World world;
    world.backend->set_command_handler(app::command_handler);
    ::testing::internal::CaptureStdout();
    AnswerBox box;
    world.backend->dispatch_command(
        call("open_new_window", {{"url", "https://example.com/"}}, origin), box.responder());
    const std::string printed = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(box.answered());
    EXPECT_FALSE(box.answer()->ok);
    EXPECT_THAT(box.answer()->value.get<std::string>(), HasSubstr("open_new_window"));
    EXPECT_THAT(box.answer()->value.get<std::string>(), HasSubstr(origin));
    EXPECT_EQ(printed, "");
    EXPECT_EQ(world.backend->queued(), 0U);
    EXPECT_THAT(world.log(), IsEmpty());
  }
}

TEST(CommandHandler, ServicePagesOpenWindowsLikeAppPages) {
  for (const std::string& origin :
       {std::string(RecordingBackend::kAppOrigin), std::string(config::build::kServiceOrigin)}) {
    SCOPED_TRACE(origin);
    World world;
    world.backend->set_command_handler(app::command_handler);
    ::testing::internal::CaptureStdout();
    AnswerBox box;
    world.backend->dispatch_command(
        call("open_new_window", {{"url", "https://example.com/"}}, origin), box.responder());
    const bool answered = world.backend->pump_until([&] { return box.answered(); });
    (void)::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(answered);
    EXPECT_TRUE(box.answer()->ok);
    EXPECT_EQ(world.backend->window_labels().size(), 2U);
  }
}

// ---- the whole program on the recording backend -------------------------------------------

using ProgramDeathTest = DeathTestBase;

// The user opens a window through the command, then picks "退出": every
// window closes and the process ends with status 0.
TEST_F(ProgramDeathTest, QuitEndsTheProcessWithZeroWhileACommandWindowIsOpen) {
  EXPECT_EXIT(
      {
        const auto backend = std::make_shared<RecordingBackend>();
        backend->report_closed_windows();
        auto setup = [backend](const shell::App& app) {
          auto done = app::setup_with(app, kQuick);
          const auto quit_when_answered = [backend](bool ok, const nlohmann::json& value) {
            if (!ok) shell::fatal("open_new_window failed", value.dump());
            backend->post(
                [backend] { backend->tray()->on_menu_event(shell::App(backend), {"quit"}); });
          };
          backend->dispatch_command(call("open_new_window", {{"url", "https://example.com/"}}),
                                    shell::Responder(quit_when_answered));
          return done;
        };
        auto built = shell::Builder([backend] { return backend; })
                         .command_handler(app::command_handler)
                         .setup(setup)
                         .build(config::build_context());
        if (!built) std::_Exit(99);
        built->run();
      },
      ::testing::ExitedWithCode(0), "recording backend closed: main, window_[0-9]+\n");
}

}  // namespace
}  // namespace mirevane::testing
