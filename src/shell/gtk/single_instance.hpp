// One running program per user and data directory. The running instance owns
// a name on the session bus and holds a lock next to the data directory with
// a local socket beside it; a later start finds either, asks the running
// instance to show its window, and leaves the data directory alone.
#pragma once

#include <gio/gio.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "shell/gtk/gobject_ptr.hpp"
#include "shell/result.hpp"

namespace mirevane::shell::gtk {

class InstanceGuard {
 public:
  using Activate = std::function<void()>;

  // The guard when this process is now the running instance for `data_dir`;
  // a null guard when another instance runs and has been asked to show its
  // window; an error when neither could be settled. `bus` may be null.
  static Result<std::unique_ptr<InstanceGuard>> claim(GDBusConnection* bus,
                                                      const std::string& identifier,
                                                      const std::filesystem::path& data_dir,
                                                      Activate on_activate);

  InstanceGuard(const InstanceGuard&) = delete;
  InstanceGuard& operator=(const InstanceGuard&) = delete;
  ~InstanceGuard();

  // Runs the handler for a later start's request.
  void activate() const;

 private:
  explicit InstanceGuard(Activate on_activate);

  bool export_on_bus(GDBusConnection* bus, const std::string& object_path);
  Status listen(const std::filesystem::path& socket_path);

  static void on_method_call(GDBusConnection*, const char*, const char*, const char*,
                             const char* method, GVariant*, GDBusMethodInvocation* invocation,
                             gpointer self);
  static gboolean on_incoming(GSocketService*, GSocketConnection* connection, GObject*,
                              gpointer self);

  Activate on_activate_;
  GObjectPtr<GDBusConnection> bus_;
  guint object_id_ = 0;
  std::string bus_name_;  // set once the name is ours
  int lock_fd_ = -1;
  std::filesystem::path socket_path_;
  GObjectPtr<GSocketService> service_;
  GObjectPtr<GCancellable> cancellable_;
};

}  // namespace mirevane::shell::gtk
