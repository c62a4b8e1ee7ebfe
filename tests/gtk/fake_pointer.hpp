// Moves and presses the X pointer as a user would (XTEST): the events go
// through the X server like real ones.
#pragma once

namespace mirevane::testing {

void fake_pointer_move(int x, int y);
void fake_pointer_button(bool pressed);

}  // namespace mirevane::testing
