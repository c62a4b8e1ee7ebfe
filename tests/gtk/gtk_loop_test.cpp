// The GTK backend's event loop keeps the posting rules (needs a display).
#include <gtest/gtest.h>

#include "loop_rules.hpp"
#include "shell/backend.hpp"

namespace mirevane::testing {
namespace {

TEST(GtkEventLoop, KeepsThePostingRules) { check_loop_rules(shell::make_default_backend()); }

}  // namespace
}  // namespace mirevane::testing
