#pragma once
// The key names and actions that the body modes take from the settings file, checked when their events
// are made: a key the game keys cannot send, or an action nobody knows, would be accepted and press
// nothing when its trigger fires.
#include <string>

#include "config/json.hpp"

namespace gestrel {

// The value at `key_path` of the settings file as an action of an extremity trigger or an exercise:
// "key_press", "key_down", "left_click" or "right_click". ValueError naming the file and the key path.
std::string checked_body_action(const Json& value, const std::string& key_path);

// The value at `key_path` of the settings file as a key name that the game keys send (a character of
// the keyboard or a key such as "space", "enter", "esc", "up", "f1"). ValueError naming the file and the
// key path. `pressed`: the key is pressed (down and up), where names of keys are taken in any case.
std::string checked_game_key(const Json& value, const std::string& key_path, bool pressed = false);

// The key of an action read from `key_path`: a key name for the key actions, anything (it is not used)
// for the clicks.
Json checked_action_key(const std::string& action, const Json& value, const std::string& key_path);

}  // namespace gestrel
