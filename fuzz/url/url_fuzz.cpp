// libFuzzer entry for the URL parser. Beyond "no crash, no sanitizer report"
// it checks properties every successful parse must have: the serialisation
// parses again to itself, and the getters are slices of it that agree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "url/url.hpp"

namespace {

using mirevane::url::parse;
using mirevane::url::Url;

[[noreturn]] void violation(std::string_view what, std::string_view input, const Url& url) {
  std::cerr << "property violated: " << what << "\n  input: " << input
            << "\n  href:  " << url.href() << '\n';
  std::abort();
}

void check_properties(std::string_view input, const Url& url) {
  const auto again = parse(url.href());
  if (!again) violation("href does not parse again", input, url);
  if (again->href() != url.href()) violation("href is not stable", input, url);
  const std::string_view href = url.href();
  if (!href.starts_with(url.protocol())) violation("protocol", input, url);
  if (!href.ends_with(url.hash())) violation("hash", input, url);
  std::string host(url.hostname());
  if (!url.port().empty()) host.append(":").append(url.port());
  if (host != url.host()) violation("host", input, url);
  if (href.find(url.pathname()) == std::string_view::npos) violation("pathname", input, url);
  if (url.is_special() && url.pathname().empty()) violation("special path empty", input, url);
  (void)url.origin();
}

constexpr std::string_view kBases[] = {
    "http://user:pass@example.com:8080/a/b?c#d",
    "file:///C:/dir/file",
    "file://server/share/x",
    "foo://host/p/q?r",
    "foo:/p/q",
    "data:text/plain,opaque",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An exactly sized copy, so that reading past the input is caught.
  const std::string input(reinterpret_cast<const char*>(data), size);
  if (const auto url = parse(input)) check_properties(input, *url);
  for (const std::string_view base_text : kBases) {
    const auto base = parse(base_text);
    if (!base) std::abort();
    if (const auto url = parse(input, &*base)) check_properties(input, *url);
  }
  return 0;
}
