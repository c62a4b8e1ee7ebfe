// Messages a page can send through the script bridge that the shell must
// refuse, each with what its error answer says and which id it carries.
// Shared by the portable tests and the Windows backend's tests.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "shell/bridge.hpp"

namespace mirevane::testing {

// One message the bridge must refuse. `name` labels the case, and `text` is sent exactly as
// written.
struct MalformedMessage {
  std::string name;
  std::string text;
  std::string says;   // a part of the error text
  nlohmann::json id;  // the id the answer carries
};

// Going by the expected ids, an answer carries the message's id only when the text parses as an
// object with an integer id. Parse, nesting, size and id faults answer with null, even where the
// text holds an id, as the deep and huge cases do.
inline std::vector<MalformedMessage> malformed_messages() {
  // One level deeper than `kMaxBridgeNesting`, as a bare array of arrays.
  const std::string deep_array = std::string(shell::kMaxBridgeNesting + 1, '[') +
                                 std::string(shell::kMaxBridgeNesting + 1, ']');
  // Well-formed JSON with a valid id and cmd whose `url` value nests 100000 objects. The 100000
  // closing braces close those objects, and the final "}}" closes `args` and the message, so the
  // depth limit is tested inside the arguments.
  std::string deep_args = R"({"id":3,"cmd":"open_new_window","args":{"url":)";
  for (int i = 0; i < 100000; ++i) deep_args += "{\"a\":";
  deep_args += "1";
  deep_args += std::string(100000, '}');
  deep_args += "}}";
  // The `url` string alone holds `kMaxBridgeMessageBytes` characters, so the whole message goes
  // past the limit by its surrounding JSON.
  const std::string huge = R"({"id":4,"cmd":"open_new_window","args":{"url":")" +
                           std::string(shell::kMaxBridgeMessageBytes, 'a') + "\"}}";
  return {
      {"empty text", "", "not JSON", nullptr},
      {"not JSON", "open_new_window", "not JSON", nullptr},
      {"cut short", R"({"id":1,"cmd":"open_new_window")", "not JSON", nullptr},
      {"two values", R"({"cmd":"a"} {"cmd":"b"})", "not JSON", nullptr},
      {"invalid UTF-8", "{\"cmd\":\"\xff\xfe\"}", "not JSON", nullptr},
      {"lone surrogate", R"({"cmd":"\ud800"})", "not JSON", nullptr},
      {"null", "null", "not a JSON object", nullptr},
      {"number", "42", "not a JSON object", nullptr},
      {"string", R"("open_new_window")", "not a JSON object", nullptr},
      {"array", R"([{"cmd":"open_new_window"}])", "not a JSON object", nullptr},
      {"no cmd", R"({"id":5,"args":{}})", "no `cmd`", 5},
      {"number cmd", R"({"id":6,"cmd":1})", "`cmd` is not a string", 6},
      {"null cmd", R"({"id":7,"cmd":null})", "`cmd` is not a string", 7},
      {"object cmd", R"({"id":8,"cmd":{"toString":"open_new_window"}})", "`cmd` is not a string",
       8},
      {"array cmd", R"({"id":9,"cmd":["open_new_window"]})", "`cmd` is not a string", 9},
      {"number args", R"({"id":10,"cmd":"open_new_window","args":5})", "`args` is not an object",
       10},
      {"string args", R"({"id":11,"cmd":"open_new_window","args":"https://e.example/"})",
       "`args` is not an object", 11},
      {"array args", R"({"id":12,"cmd":"open_new_window","args":["https://e.example/"]})",
       "`args` is not an object", 12},
      {"null args", R"({"id":13,"cmd":"open_new_window","args":null})", "`args` is not an object",
       13},
      {"string id", R"({"id":"1","cmd":"open_new_window"})", "`id` is not an integer", nullptr},
      {"fractional id", R"({"id":1.5,"cmd":"open_new_window"})", "`id` is not an integer", nullptr},
      {"object id", R"({"id":{},"cmd":"open_new_window"})", "`id` is not an integer", nullptr},
      {"deep array", deep_array, "nested deeper", nullptr},
      {"deep arguments", deep_args, "nested deeper", nullptr},
      {"huge body", huge, "larger than", nullptr},
  };
}

}  // namespace mirevane::testing
