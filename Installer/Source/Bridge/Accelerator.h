// Button titles carry "&" before the letter that works as their keyboard accelerator; this system's
// interfaces show them without it.
#pragma once

#include <string>

// The title without its accelerator mark. Only the first "&" counts. When it stands inside "(&x)",
// one character between the parentheses, after some text, the four characters go ("Cancel(&C)"
// shows "Cancel"); otherwise only the "&" goes ("A&&B" shows "A&B"). A null title gives "".
std::string StripAccelerator(const char* title);
