// The desktop notifier against a notification service of the test's own on a
// private session bus (a real dbus-daemon): what goes over the bus for
// bodies, replacements, progress and actions.
#include "shell/gtk/desktop_notifier.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "gtk_test_support.hpp"

namespace mirevane::shell::gtk {
namespace {

using mirevane::testing::pump_until;

// Only the calls the fake answers are described; the constructor registers interfaces[0], the
// single interface here.
constexpr const char* kIntrospection = R"xml(<node>
<interface name="org.freedesktop.Notifications">
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="Notify">
    <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
    <arg type="u" direction="out"/>
  </method>
  <method name="CloseNotification"><arg type="u" direction="in"/></method>
  <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
</interface>
</node>)xml";

// One Notify request as the fake service received it, cut down to the fields the tests check.
struct NotifyCall {
  // Zero asks for a new notification; otherwise it names the one to replace.
  std::uint32_t replaces = 0;
  std::string summary;
  std::string body;
  // The flat list as sent, key then label, e.g. {"cancel", "取消"}.
  std::vector<std::string> actions;
  // Empty when the hints carry no "value" of type i.
  std::optional<int> value;
  std::uint32_t answered = 0;  // the id the service gave back
};

// Owns org.freedesktop.Notifications on its own connection and records
// every Notify call; the capabilities it lists are the test's to choose.
class FakeService {
 public:
  // Sent back as they stand by GetCapabilities; SetUp resets them to body and actions.
  std::vector<std::string> capabilities;
  // In arrival order; tests index into it, so it is cleared between cases.
  std::vector<NotifyCall> calls;

  // A connection of its own, so the notifier under test reaches the service over the bus. Owning
  // the name finishes later, once the main loop runs.
  explicit FakeService(const char* address) {
    // MESSAGE_BUS_CONNECTION makes it register with the daemon, which owning a name needs.
    connection_ = adopt(g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr));
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    // Only method calls are handled; the property getter and setter stay null.
    static const GDBusInterfaceVTable vtable{&FakeService::on_call, nullptr, nullptr, {}};
    // this comes back to on_call as its data, so the service must outlive the registration; the
    // fixture never deletes it.
    g_dbus_connection_register_object(connection_.get(), "/org/freedesktop/Notifications",
                                      node->interfaces[0], &vtable, this, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    g_bus_own_name_on_connection(connection_.get(), "org.freedesktop.Notifications",
                                 G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr, nullptr, nullptr);
  }

  // A broadcast from the service's path, with the id and action key a real server reports when the
  // user clicks an action.
  void invoke_action(std::uint32_t id, const char* action) {
    g_dbus_connection_emit_signal(connection_.get(), nullptr, "/org/freedesktop/Notifications",
                                  "org.freedesktop.Notifications", "ActionInvoked",
                                  g_variant_new("(us)", id, action), nullptr);
  }

 private:
  // Runs while the main loop is pumped; data is the FakeService registered above.
  static void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeService*>(data);
    const std::string name = method;
    if (name == "GetCapabilities") {
      GVariantBuilder list;
      g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
      for (const auto& capability : self->capabilities) {
        g_variant_builder_add(&list, "s", capability.c_str());
      }
      // Method replies are tuples, hence the one-element "(as)".
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &list));
    } else if (name == "Notify") {
      NotifyCall call;
      const char* summary = nullptr;
      const char* body = nullptr;
      GVariantIter* actions = nullptr;
      GVariant* hints = nullptr;
      // The & strings borrow from parameters and are copied below; the null slots skip app name,
      // icon and timeout. The actions iterator and hints are owned and freed after use.
      g_variant_get(parameters, "(&su&s&s&sas@a{sv}i)", nullptr, &call.replaces, nullptr, &summary,
                    &body, &actions, &hints, nullptr);
      call.summary = summary;
      call.body = body;
      const char* action = nullptr;
      while (g_variant_iter_loop(actions, "&s", &action)) call.actions.emplace_back(action);
      g_variant_iter_free(actions);
      gint32 value = 0;
      // A missing key or another type leaves value empty.
      if (g_variant_lookup(hints, "value", "i", &value)) call.value = value;
      g_variant_unref(hints);
      // Like a real server: a replacement keeps the id it names, otherwise ids count up from 1.
      // last_id_ is never reset, so ids keep rising across tests.
      call.answered = call.replaces != 0 ? call.replaces : ++self->last_id_;
      self->calls.push_back(call);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", call.answered));
    } else {
      // Any other call, such as CloseNotification, gets an empty reply.
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  GObjectPtr<GDBusConnection> connection_;
  std::uint32_t last_id_ = 0;
};

class DesktopNotifierTest : public ::testing::Test {
 protected:
  // g_test_dbus_up points the session bus address at this private daemon, so the notifier's
  // session connection reaches the fake.
  static void SetUpTestSuite() {
    bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus_);
    service_ = new FakeService(g_test_dbus_get_bus_address(bus_));
  }
  // Ids are not reset here; only the recorded calls and capabilities.
  void SetUp() override {
    service_->calls.clear();
    service_->capabilities = {"body", "actions"};
  }

  // on_call only runs while the loop is pumped, so waiting means pumping, for up to 20 seconds.
  bool calls_reach(std::size_t count) {
    return pump_until([&] { return service_->calls.size() >= count; }, std::chrono::seconds(20));
  }

  // Not activatable, no actions, no progress; tests fill those in on the copy.
  static DesktopNotifier::Message message(std::string title, std::string body) {
    return {.title = std::move(title),
            .body = std::move(body),
            .activatable = false,
            .actions = {},
            .progress = std::nullopt};
  }

  // Shared by every test and kept to the end of the process: the session
  // bus connection of GIO lives as long.
  static GTestDBus* bus_;
  static FakeService* service_;
};

GTestDBus* DesktopNotifierTest::bus_ = nullptr;
FakeService* DesktopNotifierTest::service_ = nullptr;

TEST_F(DesktopNotifierTest, BodiesAreEscapedOnlyForAServiceThatReadsMarkup) {
  struct Case {
    std::vector<std::string> capabilities;
    std::string sent;
  };
  const std::string text = "<i>a & b</i>";
  // Only with body-markup is the body escaped, e.g. "<" becomes "&lt;".
  const std::vector<Case> cases{
      {{"body", "body-markup"}, "&lt;i&gt;a &amp; b&lt;/i&gt;"},
      {{"body"}, text},
      {{}, text},
  };
  for (const auto& c : cases) {
    service_->calls.clear();
    service_->capabilities = c.capabilities;
    // A fresh notifier per case, so the capabilities just set are the ones in force.
    DesktopNotifier notifier("Mirevane", "mirevane");
    notifier.show(message("title <b>", text));
    ASSERT_TRUE(calls_reach(1));
    // The capability count tells which case failed.
    EXPECT_EQ(service_->calls[0].body, c.sent) << c.capabilities.size();
    EXPECT_EQ(service_->calls[0].summary, "title <b>") << "a summary is never markup";
  }
}

// A replacement waits for the service to name the notification: sent at
// once, it would carry no id and make a second notification. Replacements
// made meanwhile come down to the latest.
TEST_F(DesktopNotifierTest, AReplacementTakesThePlaceOfTheNotification) {
  DesktopNotifier notifier("Mirevane", "mirevane");
  notifier.show(message("正在下载", "a.csv"));
  ASSERT_TRUE(calls_reach(1)) << "the service's capabilities are known from here on";
  // A second, new notification, replaced twice before the service has answered it.
  const auto handle = notifier.show(message("正在下载", "b.csv"));
  auto progress = message("正在下载", "b.csv 40%");
  progress.progress = 40;
  progress.actions = {{"cancel", "取消"}};
  // The handle stays the same however often the notification is replaced.
  EXPECT_EQ(notifier.replace(handle, progress), handle);
  EXPECT_EQ(notifier.replace(handle, message("下载完成", "已保存到 /tmp/b.csv")), handle);
  // The 40% replacement is superseded before it is sent; three calls in all confirm it never
  // reached the bus.
  ASSERT_TRUE(pump_until([&] { return service_->calls.back().summary == "下载完成"; },
                         std::chrono::seconds(20)));
  const auto& calls = service_->calls;
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].replaces, 0u);
  // The replacement names the id the service answered for the second notification.
  EXPECT_EQ(calls[2].replaces, calls[1].answered);
  EXPECT_EQ(calls[2].body, "已保存到 /tmp/b.csv");
  // Nothing of the progress message, neither value nor actions, carries over.
  EXPECT_FALSE(calls[2].value);
  EXPECT_TRUE(calls[2].actions.empty());

  notifier.replace(handle, message("下载完成", "again"));
  ASSERT_TRUE(calls_reach(4));
  EXPECT_EQ(calls[3].replaces, calls[1].answered) << "once named, replaced at once";
}

TEST_F(DesktopNotifierTest, ProgressAndActionsReachTheServiceAndActionsComeBack) {
  DesktopNotifier notifier("Mirevane", "mirevane");
  auto progress = message("正在下载", "a.csv");
  // Out of range, to check the hint is clamped to 100.
  progress.progress = 140;
  progress.actions = {{"cancel", "取消"}};
  std::vector<std::string> chosen;
  notifier.show(progress, {.activated = nullptr,
                           .dismissed = nullptr,
                           .chosen = [&](const std::string& key) { chosen.push_back(key); }});
  ASSERT_TRUE(calls_reach(1));
  // A copy, since later calls may grow the vector.
  const auto call = service_->calls[0];
  EXPECT_EQ(call.value, 100) << "the hint stays within 0 to 100";
  EXPECT_EQ(call.actions, (std::vector<std::string>{"cancel", "取消"}));
  // The id the service answered, as a real click would report it.
  service_->invoke_action(call.answered, "cancel");
  ASSERT_TRUE(pump_until([&] { return !chosen.empty(); }, std::chrono::seconds(20)));
  EXPECT_EQ(chosen, std::vector<std::string>{"cancel"});
}

}  // namespace
}  // namespace mirevane::shell::gtk
