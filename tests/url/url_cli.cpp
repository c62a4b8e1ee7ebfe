// Parses many inputs in one run for the differential test: reads a JSON array
// of [input, base-or-null] pairs on standard input and writes a JSON array of
// {"href": ...} or {"failure": reason} objects, one per pair.
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

#include "url/url.hpp"

namespace {

nlohmann::json parse_one(const std::string& input, const nlohmann::json& base_text) {
  using mirevane::url::parse;
  if (base_text.is_null()) {
    const auto result = parse(input);
    if (!result) return {{"failure", result.reason()}};
    return {{"href", result->href()}};
  }
  const auto base = parse(base_text.get<std::string>());
  if (!base) return {{"failure", "base: " + std::string(base.reason())}};
  const auto result = parse(input, &*base);
  if (!result) return {{"failure", result.reason()}};
  return {{"href", result->href()}};
}

}  // namespace

int main() {
  const std::string text((std::istreambuf_iterator<char>(std::cin)),
                         std::istreambuf_iterator<char>());
  const auto cases = nlohmann::json::parse(text);
  nlohmann::json answers = nlohmann::json::array();
  for (const auto& item : cases) {
    answers.push_back(parse_one(item.at(0).get<std::string>(), item.at(1)));
  }
  std::cout << answers.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
  return 0;
}
