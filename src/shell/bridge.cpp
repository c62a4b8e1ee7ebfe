/*
 * Turns a page's bridge text into a BridgeMessage, writes answers back and works out a document's
 * origin. parse_bridge_message wraps read_message. read_message checks the size, then the bracket
 * depth through nesting_depth, and only then parses with nlohmann::json. That order means deep
 * input is refused before any tree is built. Every rejection goes through malformed, and it keeps
 * the id once the id has been read, so the page can still match the error to its call.
 */
#include "shell/bridge.hpp"

#include <algorithm>

#include "url/url.hpp"

namespace mirevane::shell {
namespace {

// The deepest nesting of arrays and objects in `text`, read as JSON without
// building anything; brackets inside strings do not count. Stops counting
// once past `limit`.
int nesting_depth(std::string_view text, int limit) {
  int depth = 0;
  int deepest = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // For `[{"a":"]"}]` the `]` inside the string is skipped, so deepest ends at 2.
      deepest = std::max(deepest, ++depth);
      // The caller only compares the result with limit, so the scan stops here instead of counting
      // the rest exactly.
      if (deepest > limit) return deepest;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

BridgeMessage malformed(std::string why, nlohmann::json id = nullptr) {
  BridgeMessage message;
  message.id = std::move(id);
  message.error = "malformed bridge message: " + std::move(why);
  return message;
}

BridgeMessage read_message(std::string_view text) {
  if (text.size() > kMaxBridgeMessageBytes) {
    return malformed("larger than " + std::to_string(kMaxBridgeMessageBytes) + " bytes");
  }
  if (nesting_depth(text, kMaxBridgeNesting) > kMaxBridgeNesting) {
    return malformed("nested deeper than " + std::to_string(kMaxBridgeNesting) + " levels");
  }
  // With false as the third argument, bad text gives a discarded value instead of an exception.
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (parsed.is_discarded()) return malformed("not JSON text");
  if (!parsed.is_object()) return malformed("not a JSON object");

  nlohmann::json id = nullptr;
  // id is read before cmd so that later rejections can carry it; an id that is present but not an
  // integer is refused with a null id.
  if (const auto found = parsed.find("id"); found != parsed.end()) {
    if (!found->is_number_integer()) return malformed("`id` is not an integer");
    id = *found;
  }
  const auto cmd = parsed.find("cmd");
  if (cmd == parsed.end()) return malformed("no `cmd`", id);
  if (!cmd->is_string()) return malformed("`cmd` is not a string", id);

  BridgeMessage message;
  message.id = id;
  message.cmd = cmd->get<std::string>();
  if (const auto args = parsed.find("args"); args != parsed.end()) {
    if (!args->is_object()) return malformed("`args` is not an object", id);
    message.args = std::move(*args);
  }
  return message;
}

}  // namespace

BridgeMessage parse_bridge_message(std::string_view text) noexcept {
  try {
    return read_message(text);
  } catch (...) {
    // Only running out of memory gets here; the page still gets its answer.
    try {
      return malformed("could not be read");
    } catch (...) {
      // If even building the error text fails, an empty message goes back: no cmd and no error.
      return BridgeMessage{};
    }
  }
}

std::string bridge_answer(const nlohmann::json& id, bool ok, const nlohmann::json& value) {
  const nlohmann::json answer{{"bridgeReply", true},
                              {"id", id.is_number_integer() ? id : nlohmann::json(nullptr)},
                              {"ok", ok},
                              {"value", value}};
  // The replace handler writes invalid UTF-8 in strings as replacement characters, so dump does
  // not throw on text a page sent.
  return answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string document_origin(std::string_view address, std::string_view app_origin) {
  const auto parsed = url::parse(address);
  if (!parsed) return "null";
  std::string origin = parsed->origin();
  if (origin == "null" && !parsed->is_special() && !parsed->host().empty()) {
    std::string tuple = std::string(parsed->scheme()) + "://" + std::string(parsed->host());
    if (tuple == app_origin) return tuple;
  }
  return origin;
}

}  // namespace mirevane::shell
