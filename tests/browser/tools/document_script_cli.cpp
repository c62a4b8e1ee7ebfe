// Prints the text a window-shell backend installs for a document script, so
// that page tests can run exactly that text in a browser: reads
// {"source", "stage": "start"|"parsed", "origin"} as JSON on standard input.
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

#include "shell/backend.hpp"

int main() {
  const std::string input((std::istreambuf_iterator<char>(std::cin)),
                          std::istreambuf_iterator<char>());
  const auto request = nlohmann::json::parse(input, nullptr, false);
  if (!request.is_object()) {
    std::cerr << "expected a JSON object on standard input\n";
    return 2;
  }
  using mirevane::shell::DocumentScript;
  const DocumentScript script{
      .source = request.value("source", std::string()),
      .stage = request.value("stage", std::string()) == "parsed" ? DocumentScript::Stage::Parsed
                                                                 : DocumentScript::Stage::Start,
      .origin = request.value("origin", std::string()),
  };
  std::cout << mirevane::shell::document_script_text(script);
  return 0;
}
