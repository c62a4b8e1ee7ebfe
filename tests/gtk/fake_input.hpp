// Moves and presses the X pointer and the keyboard as a user would (XTEST):
// the events go through the X server like real ones.
#pragma once

#include <initializer_list>

namespace mirevane::testing {

void fake_pointer_move(int x, int y);
void fake_pointer_button(bool pressed);

// One step of a key sequence: the key (an X keysym) goes down or up.
struct KeyStep {
  unsigned long keysym;
  bool pressed;
};

// Sends the whole sequence at once, as a fast typist's keys arrive: the
// program sees them all before it gets to draw.
void fake_keys(std::initializer_list<KeyStep> steps);

}  // namespace mirevane::testing
