// The script bridge's wire format, shared by every backend: what a page's
// message must look like, how the answer is written, and whose origin a call
// carries. Pages are untrusted, so reading a message never throws and bounds
// what it will look at.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace mirevane::shell {

// Larger messages are refused unread.
inline constexpr std::size_t kMaxBridgeMessageBytes = 1024 * 1024;
// Deeper arrays and objects are refused before they are built: copying and
// destroying a JSON value recurses once per level.
inline constexpr int kMaxBridgeNesting = 64;

// One message as a page sent it: {"id": <integer>, "cmd": <string>,
// "args": <object>}. `args` may be left out (an empty object); `id` is what
// the page matches the answer with and may be left out too.
struct BridgeMessage {
  nlohmann::json id;  // an integer, or null when missing or unusable
  std::string cmd;
  nlohmann::json args = nlohmann::json::object();
  std::string error;  // non-empty: the message is malformed and says why
};

// Reads one message. Never throws; a malformed message comes back with
// `error` set (and its id, when that much could be read).
BridgeMessage parse_bridge_message(std::string_view text) noexcept;

// The answer to a message as the page's half of the bridge reads it:
// {"bridgeReply": true, "id": <id>, "ok": <bool>, "value": <value>}.
std::string bridge_answer(const nlohmann::json& id, bool ok, const nlohmann::json& value);

// The serialized origin of the document at `address`, by the WHATWG URL
// rules; "null" for an opaque origin or an address that does not parse. The
// backend's app origin, which may use a scheme of its own, counts as the
// tuple origin it names.
std::string document_origin(std::string_view address, std::string_view app_origin);

}  // namespace mirevane::shell
