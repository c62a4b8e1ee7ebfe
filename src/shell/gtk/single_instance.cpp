/*
 * Keeps one running instance per data directory. claim first registers an Activate object and asks
 * the session bus for a name derived from the identifier and the directory; if another connection
 * owns that name, it calls that owner's Activate and returns a null guard. Otherwise an exclusive
 * flock on a file beside the data directory decides. A process that loses the lock connects to the
 * socket beside it, sends an activate line and waits for a reply. The winner keeps the lock
 * descriptor and serves that socket. Bus calls and socket requests both end in activate, which
 * runs the handler given to claim.
 */
#include "shell/gtk/single_instance.hpp"

#include <fcntl.h>
#include <gio/gunixsocketaddress.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <iostream>
#include <thread>
#include <utility>

namespace mirevane::shell::gtk {
namespace {

// Interface used when calling a running instance's Activate; it matches the one in kIntrospection.
constexpr const char* kApplicationInterface = "org.freedesktop.Application";
constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.Application">
    <method name="Activate"><arg name="platform_data" type="a{sv}" direction="in"/></method>
  </interface>
</node>)";
// The exact request written on the socket; answer_request compares one read against it byte for
// byte and ignores any other text.
constexpr std::string_view kActivateMessage = "activate\n";
// Written after the handler ran; the asking side only checks that some bytes arrive, not what they
// say.
constexpr std::string_view kDoneMessage = "shown\n";
// How long a second start waits for the running instance to answer.
constexpr auto kAnswerDeadline = std::chrono::milliseconds(900);
// Send and receive timeout on both ends, so a stuck peer holds each socket call for about a second
// at most.
constexpr guint kSocketTimeoutSeconds = 1;

// The data directory's path as a short stable token: bus names allow neither
// slashes nor long elements.
std::string path_token(const std::filesystem::path& path) {
  // Each byte is XORed in and the hash is multiplied by the FNV prime, so the same path always
  // yields the same token.
  std::uint64_t hash = 14695981039346656037ULL;  // FNV-1a
  for (const unsigned char byte : path.string()) {
    hash = (hash ^ byte) * 1099511628211ULL;
  }
  std::array<char, 17> text{};
  // Sixteen lowercase hex digits plus the terminator fill the 17-char buffer exactly; a hash of 1
  // becomes "0000000000000001".
  g_snprintf(text.data(), text.size(), "%016" G_GINT64_MODIFIER "x", hash);
  return text.data();
}

// Makes a bus object path from a dotted identifier: "org.example.my-app" becomes
// "/org/example/my_app", since object paths allow neither dots nor hyphens.
std::string object_path_of(const std::string& identifier) {
  std::string path = "/" + identifier;
  for (char& c : path) {
    if (c == '.') c = '/';
    if (c == '-') c = '_';
  }
  return path;
}

GDBusInterfaceInfo* application_interface() {
  // Parsed once; GLib keeps the node for the life of the process.
  static GDBusNodeInfo* const node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  // The XML declares a single interface, so index 0 is org.freedesktop.Application.
  return node->interfaces[0];
}

// Owns a raw descriptor and closes it on destruction unless release handed it on; a negative value
// means none.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }
  // Hands the descriptor over and leaves -1 behind, so the destructor does not close it.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// A socket address for `path`. sun_path holds 107 bytes; a longer path is
// reached through an open descriptor of its folder, kept in `folder`.
GObjectPtr<GSocketAddress> socket_address(const std::filesystem::path& path,
                                          std::unique_ptr<Fd>& folder) {
  std::string text = path.string();
  // The size includes the terminating NUL, so a path as long as sun_path itself also takes the
  // folder route.
  if (text.size() >= sizeof(sockaddr_un::sun_path)) {
    folder =
        std::make_unique<Fd>(open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    // The kernel resolves /proc/self/fd/N to the opened folder, giving a short name such as
    // "/proc/self/fd/7/app.socket" for the same file; `folder` must stay open while the address is
    // used.
    text = "/proc/self/fd/" + std::to_string(folder->get()) + "/" + path.filename().string();
  }
  return adopt(g_unix_socket_address_new(text.c_str()));
}

// Takes ownership of `failure` and frees it; a null error yields "unknown error".
std::string error_text(GError* failure) {
  std::string text = failure != nullptr ? failure->message : "unknown error";
  if (failure != nullptr) g_error_free(failure);
  return text;
}

// Asks the instance that holds the lock to show its window.
Status activate_over_socket(const std::filesystem::path& socket_path) {
  // One deadline covers all attempts together, not each attempt.
  const auto deadline = std::chrono::steady_clock::now() + kAnswerDeadline;
  std::string last_failure;
  // Every attempt builds a fresh socket and address; nothing from a failed connect is reused.
  for (;;) {
    GError* failure = nullptr;
    auto socket = adopt(g_socket_new(G_SOCKET_FAMILY_UNIX, G_SOCKET_TYPE_STREAM,
                                     G_SOCKET_PROTOCOL_DEFAULT, &failure));
    if (!socket) return error("cannot make a local socket: " + error_text(failure));
    g_socket_set_timeout(socket.get(), kSocketTimeoutSeconds);
    std::unique_ptr<Fd> folder;
    const auto address = socket_address(socket_path, folder);
    // Success means connected, request sent and at least one byte received; the reply's content is
    // not examined.
    if (g_socket_connect(socket.get(), address.get(), nullptr, &failure) == TRUE) {
      if (g_socket_send(socket.get(), kActivateMessage.data(), kActivateMessage.size(), nullptr,
                        &failure) < 0) {
        return error("the running instance did not take the request: " + error_text(failure));
      }
      std::array<char, 64> answer{};
      const gssize got =
          g_socket_receive(socket.get(), answer.data(), answer.size() - 1, nullptr, &failure);
      // Zero means the owner closed without writing, which answer_request does when the message
      // does not match.
      if (got <= 0) {
        return error("the running instance did not answer: " +
                     (got < 0 ? error_text(failure) : std::string("it hung up")));
      }
      return {};
    }
    last_failure = error_text(failure);
    // The running instance takes the lock a moment before it listens.
    if (std::chrono::steady_clock::now() >= deadline) {
      return error("another instance holds the lock but does not answer on " +
                   socket_path.string() + ": " + last_failure);
    }
    // At 20 ms between tries, the 900 ms deadline allows roughly 45 connects.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// RequestName's answers.
constexpr guint32 kPrimaryOwner = 1;
// kExists: another connection owns the name. kDoNotQueue is a request flag, not an answer: it
// makes a taken name return kExists instead of queueing this process.
constexpr guint32 kExists = 3;
constexpr guint32 kAlreadyOwner = 4;
constexpr guint32 kDoNotQueue = 4;

// State of one accepted socket request, owned on the heap from on_incoming until answer_request
// runs. It holds refs on the connection and on the guard's cancellable. answer_request checks the
// cancellable before it touches `guard`, and the destructor cancels it first.
struct PendingRequest {
  GObjectPtr<GSocketConnection> connection;
  GObjectPtr<GCancellable> cancellable;
  std::array<char, 256> buffer{};
  const InstanceGuard* guard;
};

void answer_request(GObject* stream, GAsyncResult* result, gpointer data) {
  // Reclaims the object allocated in on_incoming, so every return frees it and drops its
  // connection ref.
  std::unique_ptr<PendingRequest> request(static_cast<PendingRequest*>(data));
  const gssize got = g_input_stream_read_finish(G_INPUT_STREAM(stream), result, nullptr);
  // A read error, end of stream or a guard being destroyed all end the request without a reply.
  if (got <= 0 || g_cancellable_is_cancelled(request->cancellable.get())) return;
  const std::string_view message(request->buffer.data(), static_cast<std::size_t>(got));
  if (message != kActivateMessage) return;
  request->guard->activate();
  // The reply is written synchronously after the handler, bounded by the socket timeout set in
  // on_incoming.
  GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(request->connection.get()));
  g_output_stream_write_all(out, kDoneMessage.data(), kDoneMessage.size(), nullptr, nullptr,
                            nullptr);
}

}  // namespace

// Private; only claim creates guards.
InstanceGuard::InstanceGuard(Activate on_activate)
    : on_activate_(std::move(on_activate)), cancellable_(adopt(g_cancellable_new())) {}

// Cancelling first keeps pending reads from reaching this object. The socket file is removed while
// the lock is still held, so it can never delete a socket that a new lock holder has just bound.
InstanceGuard::~InstanceGuard() {
  g_cancellable_cancel(cancellable_.get());
  if (service_) {
    g_socket_service_stop(service_.get());
    g_socket_listener_close(G_SOCKET_LISTENER(service_.get()));
    g_signal_handlers_disconnect_by_data(service_.get(), this);
  }
  if (!socket_path_.empty()) unlink(socket_path_.c_str());
  if (lock_fd_ >= 0) close(lock_fd_);
  if (bus_ && object_id_ != 0) g_dbus_connection_unregister_object(bus_.get(), object_id_);
}

Result<std::unique_ptr<InstanceGuard>> InstanceGuard::claim(GDBusConnection* bus,
                                                            const std::string& identifier,
                                                            const std::filesystem::path& data_dir,
                                                            Activate on_activate) {
  // Uses new rather than make_unique because the constructor is private.
  std::unique_ptr<InstanceGuard> guard(new InstanceGuard(std::move(on_activate)));
  const std::string token = path_token(data_dir);
  const std::string object_path = object_path_of(identifier);

  // The session bus first: its name reaches a running instance even where the
  // lock's folder is not shared.
  if (bus != nullptr && guard->export_on_bus(bus, object_path)) {
    // For example "org.example.app.instance_00ab12cd34ef5678".
    const std::string name = identifier + ".instance_" + token;
    // Synchronous with the default timeout and errors dropped; a failed call leaves answer 0,
    // which matches no case and falls through to the lock.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", name.c_str(), kDoNotQueue), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    guint32 answer = 0;
    if (reply != nullptr) {
      g_variant_get(reply, "(u)", &answer);
      g_variant_unref(reply);
    }
    // kAlreadyOwner comes back when this connection held the name already.
    if (answer == kPrimaryOwner || answer == kAlreadyOwner) {
      guard->bus_name_ = name;
    } else if (answer == kExists) {
      // Sends an empty platform_data dictionary. NO_AUTO_START keeps the bus from launching
      // anything, and the timeout equals kAnswerDeadline, 900 ms.
      GVariant* done = g_dbus_connection_call_sync(
          bus, name.c_str(), object_path.c_str(), kApplicationInterface, "Activate",
          g_variant_new("(@a{sv})", g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
          nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
          static_cast<int>(
              std::chrono::duration_cast<std::chrono::milliseconds>(kAnswerDeadline).count()),
          nullptr, nullptr);
      if (done != nullptr) {
        g_variant_unref(done);
        // A null guard tells the caller another instance runs and was asked to show itself.
        return std::unique_ptr<InstanceGuard>();
      }
      // The owner went away meanwhile: the lock below decides.
    }
  }

  // The lock: the kernel drops it with its holder, so a crashed instance
  // never blocks a start.
  const std::filesystem::path folder = data_dir.parent_path();
  // The lock is taken even after the bus name was won, so starts without a bus still find this
  // instance.
  if (g_mkdir_with_parents(folder.c_str(), 0700) != 0) {
    return error("cannot create " + folder.string() + ": " + std::strerror(errno));
  }
  const std::string base = data_dir.filename().string();
  // For data_dir "/home/u/.local/share/app", this gives "/home/u/.local/share/app.lock", with
  // "app.socket" beside it.
  const std::filesystem::path lock_path = folder / (base + ".lock");
  // O_NOFOLLOW refuses a symlink at the lock path; the 0600 mode applies only when the file is
  // created.
  Fd lock(open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.get() < 0) {
    return error("cannot open " + lock_path.string() + ": " + std::strerror(errno));
  }
  const std::filesystem::path socket_path = folder / (base + ".socket");
  // Non-blocking, so a held lock fails at once with EWOULDBLOCK instead of waiting.
  if (flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) {
      return error("cannot lock " + lock_path.string() + ": " + std::strerror(errno));
    }
    // If the running instance cannot be reached, the result is an error, not a null guard.
    if (auto asked = activate_over_socket(socket_path); !asked) return error(asked.error());
    return std::unique_ptr<InstanceGuard>();
  }
  // From here the guard owns the descriptor and closes it in its destructor.
  guard->lock_fd_ = lock.release();
  // If listening fails, the guard is destroyed on return, which drops the lock again.
  if (auto listening = guard->listen(socket_path); !listening) return error(listening.error());
  return guard;
}

bool InstanceGuard::export_on_bus(GDBusConnection* bus, const std::string& object_path) {
  // Only method calls are handled. The table is static because GLib keeps the pointer for as long
  // as the object stays registered.
  static const GDBusInterfaceVTable vtable{on_method_call, nullptr, nullptr, {}};
  // Passes `this` as user data with no free function; the destructor unregisters before the guard
  // is gone.
  object_id_ = g_dbus_connection_register_object(bus, object_path.c_str(), application_interface(),
                                                 &vtable, this, nullptr, nullptr);
  if (object_id_ == 0) return false;
  // Kept only after registration succeeds, so the destructor unregisters only what was registered.
  bus_ = retain(bus);
  return true;
}

// A stale socket of a crashed instance is replaced; only the holder of the
// lock gets here.
Status InstanceGuard::listen(const std::filesystem::path& socket_path) {
  // Failure is ignored, which covers the usual case of no leftover file.
  unlink(socket_path.c_str());
  GError* failure = nullptr;
  auto socket = adopt(g_socket_new(G_SOCKET_FAMILY_UNIX, G_SOCKET_TYPE_STREAM,
                                   G_SOCKET_PROTOCOL_DEFAULT, &failure));
  if (!socket) return error("cannot make a local socket: " + error_text(failure));
  // Linux gives the socket file the mode of the unbound socket: owner only.
  fchmod(g_socket_get_fd(socket.get()), 0600);
  std::unique_ptr<Fd> folder;
  const auto address = socket_address(socket_path, folder);
  // TRUE allows reuse of the address.
  if (g_socket_bind(socket.get(), address.get(), TRUE, &failure) == FALSE ||
      g_socket_listen(socket.get(), &failure) == FALSE) {
    return error("cannot listen on " + socket_path.string() + ": " + error_text(failure));
  }
  // Recorded only after a successful bind, so the destructor removes only a socket this guard
  // created.
  socket_path_ = socket_path;
  service_ = adopt(g_socket_service_new());
  if (g_socket_listener_add_socket(G_SOCKET_LISTENER(service_.get()), socket.get(), nullptr,
                                   &failure) == FALSE) {
    return error("cannot listen on " + socket_path.string() + ": " + error_text(failure));
  }
  // `this` is the signal's data, matching the destructor's disconnect by data.
  g_signal_connect(service_.get(), "incoming", G_CALLBACK(on_incoming), this);
  g_socket_service_start(service_.get());
  return {};
}

// Called from GLib's dispatch: nothing may unwind through it.
void InstanceGuard::activate() const {
  // An empty handler makes activation a no-op.
  if (!on_activate_) return;
  try {
    on_activate_();
  } catch (const std::exception& e) {
    std::cerr << "showing the window for a second start failed: " << e.what() << std::endl;
  }
}

void InstanceGuard::on_method_call(GDBusConnection*, const char*, const char*, const char*,
                                   const char* method, GVariant*, GDBusMethodInvocation* invocation,
                                   gpointer self) {
  // Any other method name still gets an empty reply on the next line.
  if (std::string_view(method) == "Activate") static_cast<InstanceGuard*>(self)->activate();
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

// Only processes of the same user may ask; anyone else is hung up on.
gboolean InstanceGuard::on_incoming(GSocketService*, GSocketConnection* connection, GObject*,
                                    gpointer self) {
  auto* guard = static_cast<InstanceGuard*>(self);
  GSocket* socket = g_socket_connection_get_socket(connection);
  // Peer credentials come from the kernel; if they are unavailable, the caller is rejected like a
  // stranger.
  const auto credentials = adopt(g_socket_get_credentials(socket, nullptr));
  if (!credentials || g_credentials_get_unix_user(credentials.get(), nullptr) != getuid()) {
    g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
    // TRUE marks the connection as handled.
    return TRUE;
  }
  // Bounds the synchronous reply write in answer_request.
  g_socket_set_timeout(socket, kSocketTimeoutSeconds);
  // Ownership of this allocation passes to answer_request.
  auto* request =
      new PendingRequest{retain(connection), retain(guard->cancellable_.get()), {}, guard};
  // A single read of up to 256 bytes; its result alone decides the request.
  g_input_stream_read_async(g_io_stream_get_input_stream(G_IO_STREAM(connection)),
                            request->buffer.data(), request->buffer.size(), G_PRIORITY_DEFAULT,
                            request->cancellable.get(), answer_request, request);
  return TRUE;
}

}  // namespace mirevane::shell::gtk
