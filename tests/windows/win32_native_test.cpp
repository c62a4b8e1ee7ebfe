// The Windows backend's native pieces on a real Win32 implementation (Wine
// in CI): the message loop and cross-thread posting, icons made from RGBA,
// the top-level window, the tray icon and its menu, the taskbar list, the
// WebView2 loader's runtime check, ICU's IDNA taken from the system, the
// names downloads are saved under, the context-menu items a page keeps and
// the one running instance per user and data folder.
#include <gtest/gtest.h>
#include <unicode/uidna.h>
#include <windows.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "shell/win32/download_names.hpp"
#include "shell/win32/menu_items.hpp"
#include "shell/win32/message_loop.hpp"
#include "shell/win32/native.hpp"
#include "shell/win32/single_instance.hpp"
#include "shell/win32/top_level_window.hpp"
#include "shell/win32/tray_icon.hpp"
#include "shell/win32/webview2_runtime.hpp"

namespace mirevane::shell::win32 {
namespace {

// Runs the thread's messages until `done` or a bounded number of rounds.
template <class Done>
void pump_until(Done done) {
  // Each round checks done, drains every queued message and then sleeps 10 ms. The wait therefore
  // ends after at most 500 rounds, about five seconds plus dispatch time, even if done never turns
  // true; the caller then sees its own assertion fail instead of hanging.
  for (int round = 0; round < 500 && !done(); ++round) {
    MSG message{};
    // PM_REMOVE takes each message off the queue, and the null window handle picks up thread
    // messages as well as messages for this thread's windows, so both posted work and window
    // traffic get dispatched.
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE) != FALSE) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    Sleep(10);
  }
}

// ---- message loop ---------------------------------------------------------------

TEST(MessageLoop, RunsTasksFromOtherThreadsInOrderOnTheLoopThread) {
  // The loop is made on the test's main thread. The checks below expect that thread to count as
  // the loop thread even before run() starts, and expect the worker threads not to.
  MessageLoop loop;
  constexpr int kThreads = 4;
  constexpr int kTasksPerThread = 200;
  std::array<std::vector<int>, kThreads> seen;
  // Counts tasks that ran anywhere but on the loop thread, and it must stay 0. The seen vectors
  // need no lock because every push happens inside a task, which should run on the one loop
  // thread.
  std::atomic<int> off_loop{0};
  std::atomic<int> finished_threads{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      EXPECT_FALSE(loop.on_loop_thread());
      for (int i = 0; i < kTasksPerThread; ++i) {
        // Each task records its own sequence number i in the vector of its thread t. That lets the
        // end of the test check that one thread's 200 tasks ran in the order they were posted,
        // however the threads interleaved.
        loop.post([&, t, i] {
          if (!loop.on_loop_thread()) ++off_loop;
          seen[static_cast<std::size_t>(t)].push_back(i);
        });
      }
      // The thread whose increment reaches 4 is the last to finish posting, so all 800 tasks were
      // posted before this quit. In first-in first-out order they all run before it, and run()
      // returns the quit code 7.
      if (++finished_threads == kThreads) {
        loop.post([&] { loop.quit(7); });
      }
    });
  }
  EXPECT_TRUE(loop.on_loop_thread());
  EXPECT_EQ(loop.run(), 7);
  // Joining only after run() returns is fine here, because each thread only posts and then ends;
  // none of them waits for the loop.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(off_loop, 0);
  for (const auto& one : seen) {
    ASSERT_EQ(one.size(), static_cast<std::size_t>(kTasksPerThread));
    // For example, thread 2's vector must read 0, 1, ..., 199; any loss or reordering within one
    // thread fails here.
    for (int i = 0; i < kTasksPerThread; ++i) EXPECT_EQ(one[static_cast<std::size_t>(i)], i);
  }
}

TEST(MessageLoop, DropsTasksQueuedAtTheEndAndPostedAfterIt) {
  MessageLoop loop;
  auto queued_behind_quit = std::make_shared<int>(0);
  auto posted_after_end = std::make_shared<int>(0);
  bool ran = false;
  loop.post([&] { loop.quit(0); });
  // This task is queued behind the quit and must never run. It holds a copy of queued_behind_quit,
  // so the use count at the end shows whether the dropped task was destroyed.
  loop.post([&, keep = queued_behind_quit] { ran = true; });
  EXPECT_EQ(loop.run(), 0);
  EXPECT_TRUE(loop.ended());
  // The post comes from another thread after run() returned and the loop reported ended. Both the
  // outer and the inner lambda hold the pointer. After join the outer one is gone, so a use count
  // of 1 shows that the loop also destroyed the inner task rather than keeping it.
  std::thread late([&, keep = posted_after_end] { loop.post([&, keep] { ran = true; }); });
  late.join();
  EXPECT_FALSE(ran);
  // Dropped tasks are destroyed, which releases what they hold: a waiting
  // query would see its promise broken instead of hanging.
  EXPECT_EQ(queued_behind_quit.use_count(), 1);
  EXPECT_EQ(posted_after_end.use_count(), 1);
}

// ---- icons ------------------------------------------------------------------------

TEST(Icon, KeepsStraightRgbaPixelsAndAlpha) {
  // Four pixels: opaque red, half-transparent green, transparent blue, white.
  const Image image{2, 2, {255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 0, 255, 255, 255, 255}};
  // The image is 2 by 2 with 16 bytes, four per pixel in R, G, B, A order.
  auto icon = icon_from_rgba(image);
  ASSERT_TRUE(icon) << icon.error();
  ICONINFO info{};
  ASSERT_TRUE(GetIconInfo(icon->get(), &info));
  ASSERT_NE(info.hbmColor, nullptr);
  BITMAPINFO format{};
  format.bmiHeader.biSize = sizeof format.bmiHeader;
  format.bmiHeader.biWidth = 2;
  // A negative height asks GetDIBits for top-down rows, so the bytes come back in the same pixel
  // order as the input image.
  format.bmiHeader.biHeight = -2;  // top-down
  format.bmiHeader.biPlanes = 1;
  format.bmiHeader.biBitCount = 32;
  format.bmiHeader.biCompression = BI_RGB;
  std::array<BYTE, 16> bgra{};
  HDC screen = GetDC(nullptr);
  // GetIconInfo hands back colour and mask bitmaps that the caller must delete, so the rows are
  // read before the two DeleteObject calls below.
  const int rows = GetDIBits(screen, info.hbmColor, 0, 2, bgra.data(), &format, DIB_RGB_COLORS);
  ReleaseDC(nullptr, screen);
  DeleteObject(info.hbmColor);
  DeleteObject(info.hbmMask);
  ASSERT_EQ(rows, 2);
  // The 32-bit DIB reads back as B, G, R, A. Red 255,0,0,255 becomes 0,0,255,255. Green with alpha
  // 128 stays 0,255,0,128, so the colour is not multiplied by alpha. Blue with alpha 0 becomes
  // 255,0,0,0 and keeps its colour although it is fully transparent.
  const std::array<BYTE, 16> expected{0,   0, 255, 255, 0,   255, 0,   128,
                                      255, 0, 0,   0,   255, 255, 255, 255};
  EXPECT_EQ(bgra, expected);
}

TEST(Icon, RefusesPixelsThatDoNotMatchTheSize) {
  // A 2 by 2 image needs 2 * 2 * 4 = 16 bytes, so 15 bytes are refused. A 0 by 0 image with no
  // bytes is refused too, although its byte count matches.
  EXPECT_FALSE(icon_from_rgba(Image{2, 2, std::vector<std::uint8_t>(15)}));
  EXPECT_FALSE(icon_from_rgba(Image{0, 0, {}}));
}

// ---- top-level window ---------------------------------------------------------------

struct WindowFixture {
  // This is the answer that close_requested gives: true refuses the close, and false lets the
  // window be destroyed.
  bool keep_open = false;
  int close_requests = 0;
  int destroyed = 0;
  int resumptions = 0;
  std::unique_ptr<TopLevelWindow> window;

  // Only three callbacks are set, while activated and resized are left null. The counters record
  // each call, so tests can check how often the window reported each event.
  WindowFixture() {
    window = std::make_unique<TopLevelWindow>(
        TopLevelWindow::Options{.title = L"Mirevane",
                                .inner_size = {1200, 800},
                                .min_inner_size = config::LogicalSize{800, 600},
                                .resizable = true,
                                .icon = nullptr},
        TopLevelWindow::Callbacks{.close_requested =
                                      [this] {
                                        ++close_requests;
                                        return keep_open;
                                      },
                                  .activated = nullptr,
                                  .resized = nullptr,
                                  .destroyed = [this] { ++destroyed; },
                                  .resumed = [this] { ++resumptions; }});
  }
};

TEST(TopLevelWindow, HasTheEntrysInnerSizeAndMinimum) {
  WindowFixture fixture;
  // client_rect gives the inner area, which must equal the 1200 by 800 given in the options.
  const RECT client = fixture.window->client_rect();
  EXPECT_EQ(client.right - client.left, 1200);
  EXPECT_EQ(client.bottom - client.top, 800);

  MINMAXINFO limits{};
  // WM_GETMINMAXINFO is sent straight to the window procedure, which fills in the limits.
  // ptMinTrackSize is the size of the whole window, not of its client area.
  SendMessageW(fixture.window->hwnd(), WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&limits));
  RECT frame{0, 0, 800, 600};
  // Grows the 800 by 600 client minimum by the frame of the window's actual style, with no menu
  // and no extended style. This gives the outer size that the minimum must equal.
  AdjustWindowRectEx(
      &frame, static_cast<DWORD>(GetWindowLongPtrW(fixture.window->hwnd(), GWL_STYLE)), FALSE, 0);
  EXPECT_EQ(limits.ptMinTrackSize.x, frame.right - frame.left);
  EXPECT_EQ(limits.ptMinTrackSize.y, frame.bottom - frame.top);
}

// A minimized window is not visible, and showing or focusing it restores it.
TEST(TopLevelWindow, ShowHideAndMinimizedIsNotVisible) {
  WindowFixture fixture;
  // A new window starts hidden, and only show() makes it visible.
  EXPECT_FALSE(fixture.window->visible());
  fixture.window->show();
  EXPECT_TRUE(fixture.window->visible());
  const std::vector<std::pair<const char*, std::function<void()>>> restorers = {
      {"show", [&] { fixture.window->show(); }},
      {"focus", [&] { fixture.window->focus(); }},
  };
  for (const auto& [name, restore] : restorers) {
    SCOPED_TRACE(name);
    // Minimizing goes through ShowWindow directly, as the user or the shell might. The window must
    // then report itself minimized and not visible.
    ShowWindow(fixture.window->hwnd(), SW_MINIMIZE);
    EXPECT_TRUE(fixture.window->minimized());
    EXPECT_FALSE(fixture.window->visible());
    restore();
    EXPECT_FALSE(fixture.window->minimized());
    EXPECT_TRUE(fixture.window->visible());
  }
  fixture.window->hide();
  EXPECT_FALSE(fixture.window->visible());
}

// Only the system's news of waking up counts, not of going to sleep.
TEST(TopLevelWindow, ReportsTheMachineWakingUp) {
  WindowFixture fixture;
  // The second number is the running total of resumptions after each event, not a count per event.
  // Suspending leaves 0, each of the two resume events adds one, and a power-status change leaves
  // the total at 2.
  const std::vector<std::pair<WPARAM, int>> cases{{PBT_APMSUSPEND, 0},
                                                  {PBT_APMRESUMEAUTOMATIC, 1},
                                                  {PBT_APMRESUMESUSPEND, 2},
                                                  {PBT_APMPOWERSTATUSCHANGE, 2}};
  for (const auto& [event, resumptions] : cases) {
    SendMessageW(fixture.window->hwnd(), WM_POWERBROADCAST, event, 0);
    EXPECT_EQ(fixture.resumptions, resumptions) << event;
  }
}

TEST(TopLevelWindow, CloseRequestCanBeRefused) {
  WindowFixture fixture;
  fixture.window->show();
  fixture.keep_open = true;
  // With keep_open true the callback refuses: it has run once, the window is still alive and
  // destroyed has not fired. The checks follow at once, so request_close must run the callback
  // before it returns.
  fixture.window->request_close();
  EXPECT_EQ(fixture.close_requests, 1);
  EXPECT_TRUE(fixture.window->alive());
  EXPECT_EQ(fixture.destroyed, 0);

  fixture.keep_open = false;
  // Now the callback consents, and the window is destroyed within the same call, firing destroyed
  // exactly once.
  fixture.window->request_close();
  EXPECT_EQ(fixture.close_requests, 2);
  EXPECT_FALSE(fixture.window->alive());
  EXPECT_EQ(fixture.destroyed, 1);
}

// ---- taskbar list -------------------------------------------------------------------

TEST(TaskbarList, DeletesAndRestoresATabRepeatedly) {
  // The taskbar list is a COM object, so a COM apartment is opened first and must have succeeded.
  const ComApartment apartment;
  ASSERT_TRUE(SUCCEEDED(apartment.status()));
  auto list = TaskbarList::create();
  ASSERT_TRUE(list) << list.error();
  WindowFixture fixture;
  fixture.window->show();
  for (int i = 0; i < 3; ++i) {
    // Deleting the tab must succeed three times in a row, including when the tab is already gone.
    // Adding it back afterwards must succeed too.
    const auto removed = list->delete_tab(fixture.window->hwnd());
    EXPECT_TRUE(removed) << removed.error();
  }
  const auto restored = list->add_tab(fixture.window->hwnd());
  EXPECT_TRUE(restored) << restored.error();
}

// ---- tray icon ----------------------------------------------------------------------

struct TrayFixture {
  std::vector<TrayEvent> events;
  std::vector<std::string> items;
  std::unique_ptr<TrayIcon> tray;
  std::string failure;

  // A creation failure is stored as text rather than thrown, so each test can assert on tray and
  // print the failure.
  explicit TrayFixture(bool menu_on_left_click) {
    Menu menu{{MenuItem{"show", "显示窗口", true, std::nullopt},
               MenuItem{"quit", "退出", true, std::nullopt}}};
    // Every byte of the 16 by 16 image is 200, 1024 bytes in all, which matches the size, so
    // creation does not fail on the pixels.
    auto made = TrayIcon::create(
        TrayIcon::Options{.image = Image{16, 16, std::vector<std::uint8_t>(16 * 16 * 4, 200)},
                          .tooltip = L"Mirevane",
                          .menu = std::move(menu),
                          .menu_on_left_click = menu_on_left_click},
        TrayIcon::Callbacks{
            .on_tray_event = [this](const TrayEvent& event) { events.push_back(event); },
            .on_menu_item = [this](const std::string& id) { items.push_back(id); }});
    if (made) {
      tray = std::move(*made);
    } else {
      failure = made.error();
    }
  }

  // Imitates the shell's notification: the callback message carries icon id 1 in wParam and the
  // mouse message in lParam. It is sent synchronously, so the events are already recorded when the
  // call returns.
  void mouse(UINT message) const {
    SendMessageW(tray->owner(), TrayIcon::kCallbackMessage, 1, static_cast<LPARAM>(message));
  }
};

TEST(TrayIcon, ReportsEachButtonPressAndReleaseAsClickEvents) {
  TrayFixture fixture(false);
  ASSERT_TRUE(fixture.tray) << fixture.failure;
  struct Case {
    UINT message;
    TrayEvent::Kind kind;
    MouseButton button;
    ButtonState state;
  };
  // Only WM_RBUTTONDOWN is listed for the right button. A mouse move is expected to arrive with
  // button Left and state Up.
  const std::vector<Case> cases{
      {WM_LBUTTONDOWN, TrayEvent::Kind::Click, MouseButton::Left, ButtonState::Down},
      {WM_LBUTTONUP, TrayEvent::Kind::Click, MouseButton::Left, ButtonState::Up},
      {WM_MBUTTONDOWN, TrayEvent::Kind::Click, MouseButton::Middle, ButtonState::Down},
      {WM_MBUTTONUP, TrayEvent::Kind::Click, MouseButton::Middle, ButtonState::Up},
      {WM_RBUTTONDOWN, TrayEvent::Kind::Click, MouseButton::Right, ButtonState::Down},
      {WM_LBUTTONDBLCLK, TrayEvent::Kind::DoubleClick, MouseButton::Left, ButtonState::Down},
      {WM_MOUSEMOVE, TrayEvent::Kind::Move, MouseButton::Left, ButtonState::Up},
  };
  for (const auto& one : cases) fixture.mouse(one.message);
  // Sent after the cases, this keystroke must add no event, which the size check below catches.
  fixture.mouse(WM_KEYDOWN);  // not a mouse message of the icon: ignored
  ASSERT_EQ(fixture.events.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(fixture.events[i].kind, cases[i].kind);
    EXPECT_EQ(fixture.events[i].button, cases[i].button);
    EXPECT_EQ(fixture.events[i].state, cases[i].state);
  }
}

// What the notification area holds, asked of the shell itself: only an icon
// it has can be modified.
bool in_notification_area(HWND owner) {
  // Uses the same window and icon id 1 as the tray icon. NIM_MODIFY with only NIF_TIP changes just
  // the tooltip, to the text the fixture already gave, and it fails when the shell holds no such
  // icon.
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = owner;
  data.uID = 1;
  data.uFlags = NIF_TIP;
  wcscpy(data.szTip, L"Mirevane");
  return Shell_NotifyIconW(NIM_MODIFY, &data) != FALSE;
}

// A restarted shell has forgotten the icon and says so to every top-level
// window with the registered "TaskbarCreated" message; one that did not
// restart still has it, and the icon must not be lost either way.
TEST(TrayIcon, ComesBackWhenTheShellRestarts) {
  TrayFixture fixture(false);
  ASSERT_TRUE(fixture.tray) << fixture.failure;
  const HWND owner = fixture.tray->owner();
  ASSERT_TRUE(in_notification_area(owner));
  const UINT taskbar_created = RegisterWindowMessageW(L"TaskbarCreated");
  // The first pass removes the icon behind the tray's back. The second sends the same message
  // while the shell still has the icon. Both times the icon must be present and the tray must
  // report it shown.
  for (const bool forgotten : {true, false}) {
    SCOPED_TRACE(forgotten ? "the shell forgot the icon" : "the shell still has it");
    if (forgotten) {
      NOTIFYICONDATAW data{};
      data.cbSize = sizeof data;
      data.hWnd = owner;
      data.uID = 1;
      ASSERT_NE(Shell_NotifyIconW(NIM_DELETE, &data), FALSE);
      ASSERT_FALSE(in_notification_area(owner));
    }
    // SendMessageW runs the handler to completion, so the icon can be checked right after it.
    SendMessageW(owner, taskbar_created, 0, 0);
    EXPECT_TRUE(in_notification_area(owner));
    EXPECT_TRUE(fixture.tray->shown());
  }
}

TEST(TrayIcon, OffersTheIconLessOftenUpToAMinute) {
  // The delay doubles from 1000 ms with each refusal, as 1000 * 2^(n - 1), so 6 refusals give
  // 32000. Seven would give 64000, which is capped at 60000. A count of 1000 refusals checks that
  // a very large count still gives the cap.
  const std::vector<std::pair<unsigned, UINT>> cases{
      {1, 1000}, {2, 2000}, {3, 4000}, {6, 32000}, {7, 60000}, {8, 60000}, {1000, 60000}};
  for (const auto& [failures, delay] : cases) {
    EXPECT_EQ(TrayIcon::retry_delay_ms(failures), delay) << failures << " refusals";
  }
}

TEST(TrayIcon, MenuCommandsArriveAsItemIds) {
  TrayFixture fixture(true);
  ASSERT_TRUE(fixture.tray) << fixture.failure;
  // command_of maps a menu item id to the command number that the menu sends in WM_COMMAND. It
  // gives nothing for an id that is not in the menu.
  const auto show = fixture.tray->command_of("show");
  const auto quit = fixture.tray->command_of("quit");
  ASSERT_TRUE(show && quit);
  EXPECT_FALSE(fixture.tray->command_of("other"));
  SendMessageW(fixture.tray->owner(), WM_COMMAND, *quit, 0);
  SendMessageW(fixture.tray->owner(), WM_COMMAND, *show, 0);
  // A command number that no item has is ignored. The items arrive in the order the commands were
  // sent.
  SendMessageW(fixture.tray->owner(), WM_COMMAND, 99, 0);  // no such item
  EXPECT_EQ(fixture.items, (std::vector<std::string>{"quit", "show"}));
}

TEST(TrayIcon, LeftReleaseOpensTheMenuWhenAsked) {
  TrayFixture fixture(true);
  ASSERT_TRUE(fixture.tray) << fixture.failure;
  // The menu runs a modal loop; a timer inside it closes the menu again.
  static std::atomic<bool> menu_was_open{false};
  // The flag is static because a timer callback is a plain function pointer, so the lambda must
  // capture nothing. It is reset in case the test runs more than once in one process.
  menu_was_open = false;
  // A thread timer with no window fires after 200 ms from the menu's modal loop on this thread. It
  // records whether the thread was in menu mode and then closes the menu.
  const UINT_PTR timer = SetTimer(nullptr, 0, 200, [](HWND, UINT, UINT_PTR, DWORD) {
    GUITHREADINFO gui{};
    gui.cbSize = sizeof gui;
    if (GetGUIThreadInfo(GetCurrentThreadId(), &gui) && (gui.flags & GUI_INMENUMODE) != 0) {
      menu_was_open = true;
    }
    EndMenu();
  });
  // This returns only after the menu has closed. If no menu opened, it returns at once and the
  // timer is killed before it fires, so menu_was_open stays false.
  fixture.mouse(WM_LBUTTONUP);
  KillTimer(nullptr, timer);
  EXPECT_TRUE(menu_was_open);
  // The release is still reported as one event. No item was chosen, because the menu was closed
  // without a selection.
  EXPECT_EQ(fixture.events.size(), 1u);
  EXPECT_TRUE(fixture.items.empty());
}

// ---- one instance ------------------------------------------------------------------

InstanceNames test_instance_names(const std::wstring& folder) {
  // The user part includes the process id, so test runs in other processes use other mutex names.
  return instance_names(L"tester-" + std::to_wstring(GetCurrentProcessId()), folder);
}

TEST(SingleInstance, NamesDependOnTheUserAndTheFolderNotOnItsSpelling) {
  const std::wstring folder = L"C:\\Users\\alice\\AppData\\Local\\com.mirevane.app";
  const auto one = instance_names(L"alice", folder);
  // User names compare without case, and folders compare without case and without a trailing
  // backslash, so these two spell the same instance.
  EXPECT_EQ(
      one.mutex,
      instance_names(L"Alice", L"c:\\users\\alice\\appdata\\local\\com.mirevane.app\\").mutex);
  EXPECT_NE(one.mutex, instance_names(L"bob", folder).mutex);
  EXPECT_NE(one.mutex, instance_names(L"alice", L"D:\\portable\\com.mirevane.app").mutex);
  EXPECT_TRUE(one.mutex.starts_with(L"Local\\"));
}

// A later start (another thread here: the mutex belongs to a thread) finds
// the running instance, which hears of it from its own message loop; the
// later start gets no guard.
TEST(SingleInstance, ASecondClaimAsksTheRunningInstanceToShowItself) {
  const auto names = test_instance_names(L"C:\\second-claim");
  std::atomic<int> activations{0};
  // claim gives either an error or a guard, and the guard is null when another instance already
  // runs. Here the first claim must get a real guard, and its callback counts activations.
  auto first = InstanceGuard::claim(names, [&] { ++activations; });
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(first.value());

  std::atomic<bool> done{false};
  std::optional<bool> second_got_guard;
  std::string second_error;
  std::thread later([&] {
    // This claim's own callback is never counted; only the activations of the first instance are
    // checked.
    auto second = InstanceGuard::claim(names, [] {});
    if (second) {
      second_got_guard = second.value() != nullptr;
    } else {
      second_error = second.error();
    }
    done = true;
  });
  // This thread holds the first guard and must run its messages, so the notice can reach the
  // activation callback. It keeps pumping until the later thread has finished its claim.
  pump_until([&] { return done.load(); });
  later.join();
  EXPECT_EQ(second_got_guard, std::optional<bool>(false)) << second_error;
  EXPECT_EQ(activations.load(), 1);
}

// The system lets go of the mutex of an instance that died holding it: the
// next start is the running instance, not kept out.
TEST(SingleInstance, AnInstanceThatDiedDoesNotKeepTheNextStartOut) {
  const auto names = test_instance_names(L"C:\\died");
  bool claimed_first = false;
  std::thread dying([&] {
    auto claimed = InstanceGuard::claim(names, [] {});
    claimed_first = claimed && claimed.value();
    // The thread ends owning the mutex: abandoned, as by a crashed process.
    if (claimed_first) (void)claimed.value().release();
  });
  dying.join();
  ASSERT_TRUE(claimed_first);
  // The next claim, made on this thread, meets the mutex the dead thread left behind and must
  // treat it as won, returning a guard.
  auto next = InstanceGuard::claim(names, [] {});
  ASSERT_TRUE(next) << next.error();
  EXPECT_TRUE(next.value());
}

// ---- context menus --------------------------------------------------------------------

TEST(ContextMenu, DropsOnlyTheItemsThatOpenAnotherWindow) {
  // Items that open a link or an image somewhere else are dropped. The bare name NewWindow is
  // kept, which rules out a simple substring match on that word.
  const std::vector<std::pair<std::string_view, bool>> cases{{"openLinkInNewWindow", true},
                                                             {"openLinkInNewTab", true},
                                                             {"openLinkInInPrivateWindow", true},
                                                             {"openImageInNewTab", true},
                                                             {"openLinkInIncognitoWindow", true},
                                                             {"copyLinkLocation", false},
                                                             {"saveLinkAs", false},
                                                             {"back", false},
                                                             {"reload", false},
                                                             {"print", false},
                                                             {"custom", false},
                                                             {"NewWindow", false}};
  for (const auto& [name, dropped] : cases) {
    EXPECT_EQ(opens_another_window(name), dropped) << name;
  }
}

// ---- WebView2 loader and ICU ---------------------------------------------------------

std::wstring loader_path() {
  // Reads the loader DLL's path from the environment. An empty result makes the next test fail
  // with a message rather than search elsewhere.
  const char* path = std::getenv("MIREVANE_WEBVIEW2_LOADER");
  return path != nullptr ? std::filesystem::path(path).wstring() : L"";
}

TEST(WebView2Loader, LoadsTheSdksLoaderAndAsksForTheRuntime) {
  const std::wstring path = loader_path();
  ASSERT_FALSE(path.empty()) << "MIREVANE_WEBVIEW2_LOADER is not set";
  auto loader = WebView2Loader::load_from(path);
  ASSERT_TRUE(loader) << loader.error();
  const auto version = loader->runtime_version();
  // Wine has no WebView2 runtime: this is the check that makes the program
  // show its message box and end. On Windows with the runtime it names it.
  if (version) {
    EXPECT_FALSE(version->empty());
  } else {
    EXPECT_NE(version.error().find("no WebView2 runtime"), std::string::npos) << version.error();
  }
}

TEST(WebView2Loader, AMissingLoaderIsReported) {
  // The path cannot exist, so loading must fail with an error that contains "cannot load".
  auto loader = WebView2Loader::load_from(L"C:\\no\\such\\folder\\WebView2Loader.dll");
  ASSERT_FALSE(loader);
  EXPECT_NE(loader.error().find("cannot load"), std::string::npos) << loader.error();
}

TEST(WebView2Loader, MessagesNameTheDownloadPageAndTheReason) {
  // The missing-runtime message must contain the download page, and the broken-installation
  // message must carry the given reason word for word.
  EXPECT_NE(missing_runtime_message().find(kWebView2DownloadPage), std::wstring::npos);
  EXPECT_NE(broken_installation_message("cannot load X").find(L"cannot load X"),
            std::wstring::npos);
}

TEST(WebView2Loader, DataFolderIsNamedAfterTheIdentifierUnderLocalAppData) {
  // The apartment stays open during the lookup. The folder must end in the identifier and lie
  // under AppData\Local.
  const ComApartment apartment;
  auto folder = user_data_folder("com.mirevane.app");
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ(std::filesystem::path(*folder).filename().wstring(), L"com.mirevane.app");
  EXPECT_NE(folder->find(L"AppData\\Local"), std::wstring::npos);
}

TEST(IcuRuntime, UsesTheSystemsIcuOrReportsItMissing) {
  UErrorCode status = U_ZERO_ERROR;
  // ICU is opened before looking for the system's copy. When no copy is present, opening must
  // already have failed with U_MISSING_RESOURCE_ERROR and returned a null handle.
  UIDNA* idna = uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
  // LOAD_LIBRARY_SEARCH_SYSTEM32 looks only in the system folder, trying icu.dll first and then
  // icuuc.dll. This is only a probe, and the handle is freed once found.
  HMODULE system_icu = LoadLibraryExW(L"icu.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (system_icu == nullptr)
    system_icu = LoadLibraryExW(L"icuuc.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (system_icu == nullptr) {
    EXPECT_EQ(status, U_MISSING_RESOURCE_ERROR);
    EXPECT_EQ(idna, nullptr);
    return;
  }
  FreeLibrary(system_icu);
  ASSERT_TRUE(U_SUCCESS(status)) << status;
  const std::string domain =
      "b\xC3\xBC"
      "cher.example";
  std::array<char, 64> out{};
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  // Converts the UTF-8 name, whose first label is not ASCII, to its ASCII form. The result is
  // length bytes long in the 64-byte buffer, and the check expects that label in xn-- form.
  const int32_t length =
      uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                             static_cast<int32_t>(out.size()), &info, &status);
  uidna_close(idna);
  ASSERT_TRUE(U_SUCCESS(status));
  EXPECT_EQ(std::string(out.data(), static_cast<std::size_t>(length)), "xn--bcher-kva.example");
}

// ---- download names -------------------------------------------------------------

// Names a server may suggest, and the file name each is saved under.
TEST(DownloadNames, SuggestedNamesBecomeOnePlainFileName) {
  // The cases show these rules. Only the last path part is kept, and characters Windows forbids,
  // control characters included, become _. Leading dots and trailing dots and spaces are removed.
  // Reserved device names get a leading _, even with an extension or a trailing space. An empty
  // result becomes download, and names over 200 UTF-16 units are cut to 200, here losing the
  // extension.
  const struct {
    std::wstring suggested;
    std::wstring saved;
  } cases[] = {
      {L"report.csv", L"report.csv"},
      {L"..\\..\\Windows\\system.ini", L"system.ini"},
      {L"../../etc/passwd", L"passwd"},
      {L"C:evil.exe", L"C_evil.exe"},
      {L"a<b>c:d\"e|f?g*h.txt", L"a_b_c_d_e_f_g_h.txt"},
      {L"tab\tand\nnew line.txt", L"tab_and_new line.txt"},
      {L"...hidden", L"hidden"},
      {L"name.txt. . ", L"name.txt"},
      {L"CON", L"_CON"},
      {L"nul.txt", L"_nul.txt"},
      {L"com1 .log", L"_com1 .log"},
      {L"console.txt", L"console.txt"},
      {L"", L"download"},
      {L" . ", L"download"},
      {L"dir/", L"download"},
      {L"\u62a5\u544a.pdf", L"\u62a5\u544a.pdf"},
      {std::wstring(300, L'x') + L".txt", std::wstring(200, L'x')},
  };
  for (const auto& c : cases) {
    // The trace converts the wide name to a narrow string, so gtest can print which case failed.
    SCOPED_TRACE(std::filesystem::path(c.suggested).string());
    EXPECT_EQ(safe_file_name(c.suggested), c.saved);
  }
  // A cut never leaves half of a character outside the basic plane.
  std::wstring emoji;
  // Each emoji is a surrogate pair, so 150 of them make 300 UTF-16 units. The cut keeps 200 units,
  // which is 100 whole pairs, and must not end on a high surrogate.
  for (int i = 0; i < 150; ++i) emoji += L"\U0001F600";
  const std::wstring cut = safe_file_name(emoji);
  EXPECT_EQ(cut.size(), 200U);
  EXPECT_FALSE(IS_HIGH_SURROGATE(cut.back()));
}

TEST(DownloadNames, FreePathNumbersTakenNamesAndGivesUp) {
  const std::filesystem::path folder = L"C:\\Downloads";
  // taken plays the part of the disk: only these three paths count as existing.
  const std::vector<std::filesystem::path> existing = {
      folder / L"report.csv", folder / L"report (1).csv", folder / L"archive.tar"};
  const auto taken = [&](const std::filesystem::path& path) {
    return std::ranges::find(existing, path) != existing.end();
  };
  // report.csv and report (1).csv are taken, so the next free number, 2, is used. The number goes
  // before the extension, as archive (1).tar shows.
  EXPECT_EQ(free_path(folder, L"report.csv", taken), folder / L"report (2).csv");
  EXPECT_EQ(free_path(folder, L"archive.tar", taken), folder / L"archive (1).tar");
  EXPECT_EQ(free_path(folder, L"new.txt", taken), folder / L"new.txt");
  // A name that starts with a dot counts as having no extension, so numbering .profile gives
  // .profile (3), just as README gives README (1).
  EXPECT_EQ(free_path(folder, L".profile", taken), folder / L".profile");
  EXPECT_EQ(numbered_name(L".profile", 3), L".profile (3)");
  EXPECT_EQ(numbered_name(L"README", 1), L"README (1)");
  int asked = 0;
  // When every candidate is taken, free_path gives up and returns nothing after asking exactly
  // 10000 times.
  EXPECT_EQ(free_path(folder, L"x",
                      [&](const std::filesystem::path&) {
                        ++asked;
                        return true;
                      }),
            std::nullopt);
  EXPECT_EQ(asked, 10000);
}

}  // namespace
}  // namespace mirevane::shell::win32
