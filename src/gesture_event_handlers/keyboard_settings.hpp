#pragma once
// The in-air keyboard settings that the keyboard handler and the keyboard events share: one reader of each,
// so that the checks and the error texts are defined once.
#include <string>
#include <vector>

namespace gestrel {

// "events/keyboard/landmarks": the names of the fingers that type. TypeError unless a list of texts.
std::vector<std::string> keyboard_fingers_setting();
// "events/keyboard/gesture_type": the gesture of a finger that clicks a key ("pinched"). TypeError unless
// a text.
std::string keyboard_gesture_type_setting();

}  // namespace gestrel
