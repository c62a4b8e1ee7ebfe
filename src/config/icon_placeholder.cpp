// Stand-in application icon until the rendered artwork is wired in: a
// blue-violet square, generated once.
#include <array>
#include <cstdint>

#include "config/app_context.hpp"

namespace mirevane::config {

Icon application_icon() {
  static const auto pixels = [] {
    std::array<std::uint8_t, 256 * 256 * 4> rgba{};
    for (std::size_t i = 0; i < 256 * 256; ++i) {
      rgba[i * 4 + 0] = 0x5b;
      rgba[i * 4 + 1] = 0x4b;
      rgba[i * 4 + 2] = 0xd6;
      rgba[i * 4 + 3] = 0xff;
    }
    return rgba;
  }();
  return Icon{256, 256, pixels};
}

}  // namespace mirevane::config
