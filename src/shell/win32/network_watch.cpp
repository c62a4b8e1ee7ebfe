// winsock2.h must come before windows.h, which the other headers bring in.
// clang-format off
#include <winsock2.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>
#include <netioapi.h>
// clang-format on

#include "shell/win32/network_watch.hpp"

#include "shell/win32/text.hpp"

namespace mirevane::shell::win32 {
namespace {

VOID NETIOAPI_API_ on_interface_change(PVOID context, PMIB_IPINTERFACE_ROW,
                                       MIB_NOTIFICATION_TYPE type) {
  if (type == MibInitialNotification) return;
  try {
    (*static_cast<std::function<void()>*>(context))();
  } catch (...) {
    // Nothing may unwind into the system's thread.
  }
}

}  // namespace

Result<std::unique_ptr<NetworkWatch>> NetworkWatch::start(std::function<void()> changed) {
  std::unique_ptr<NetworkWatch> watch(new NetworkWatch(std::move(changed)));
  HANDLE handle = nullptr;
  const DWORD started =
      NotifyIpInterfaceChange(AF_UNSPEC, on_interface_change, &watch->changed_, FALSE, &handle);
  if (started != NO_ERROR) {
    return error("watching the network failed: " + hex_code(static_cast<long>(started)));
  }
  watch->handle_ = handle;
  return watch;
}

// CancelMibChangeNotify2 waits for a notification that is running.
NetworkWatch::~NetworkWatch() {
  if (handle_ != nullptr) CancelMibChangeNotify2(static_cast<HANDLE>(handle_));
}

}  // namespace mirevane::shell::win32
