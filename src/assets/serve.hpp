// Answers requests under the app origin from the asset bundle.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "assets/bundle.hpp"
#include "config/context.hpp"

namespace mirevane::assets {

// The bundle path a request address maps to before fallbacks: query and
// fragment cut off, one trailing "/" dropped, percent-decoded as UTF-8,
// "." segments dropped. Exposed for tests.
std::string file_name_for(std::string_view url);

// The full answer for a request: the bundle entry the address maps to (with
// the ".html", "/index.html" and "index.html" fallbacks), its content type,
// and Access-Control-Allow-Origin set to `window_origin`.
config::AssetResponse serve(std::string_view url, std::string_view window_origin);

// The same from another table of entries (sorted by path). An entry that
// the address maps to but that cannot be decompressed is a 500 with a plain
// text message: the page never gets another file in its place.
config::AssetResponse serve_from(std::span<const BundleEntry> entries, std::string_view url,
                                 std::string_view window_origin);

}  // namespace mirevane::assets
