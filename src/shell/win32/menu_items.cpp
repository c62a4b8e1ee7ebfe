/*
 * True only for item names that begin with "open" and contain one of four markers; the match is
 * case-sensitive.
 */
#include "shell/win32/menu_items.hpp"

#include <array>

namespace mirevane::shell::win32 {

bool opens_another_window(std::string_view item_name) {
  if (!item_name.starts_with("open")) return false;
  static constexpr std::array<std::string_view, 4> kElsewhere{"NewWindow", "NewTab", "InPrivate",
                                                              "Incognito"};
  for (const auto where : kElsewhere) {
    if (item_name.find(where) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace mirevane::shell::win32
