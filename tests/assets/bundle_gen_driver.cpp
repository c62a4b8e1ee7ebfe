// Prints every entry of a generated bundle table, one per line: the path's
// bytes in hex, then the plain size. Linked against the table under test.
#include <cstdio>

#include "assets/bundle.hpp"

int main() {
  for (const auto& entry : mirevane::assets::bundle_entries()) {
    for (const char c : entry.path)
      std::printf("%02x", static_cast<unsigned>(static_cast<unsigned char>(c)));
    std::printf(" %zu\n", entry.plain_size);
  }
}
