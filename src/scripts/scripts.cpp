#include "scripts/scripts.hpp"

#include <nlohmann/json.hpp>

namespace mirevane::scripts {
namespace {

// Replaces the quoted placeholder, quotes included, by a script string
// literal holding `value`: JSON's escaping is valid in scripts.
void put_string(std::string& script, std::string_view placeholder, std::string_view value) {
  std::string quoted(1, '\'');
  quoted += placeholder;
  quoted += '\'';
  const std::string literal = nlohmann::json(std::string(value)).dump();
  for (auto at = script.find(quoted); at != std::string::npos;
       at = script.find(quoted, at + literal.size())) {
    script.replace(at, quoted.size(), literal);
  }
}

}  // namespace

std::string floating_window_manager(std::string_view service_origin, std::string_view app_origin) {
  std::string script(kFloatingWindowManager);
  put_string(script, "__MIREVANE_SERVICE_ORIGIN__", service_origin);
  put_string(script, "__MIREVANE_APP_ORIGIN__", app_origin);
  return script;
}

}  // namespace mirevane::scripts
