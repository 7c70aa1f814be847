#pragma once
// Editor of "in_air_keyboard.json", the layouts of the on-screen keyboard (read by the keyboard loader).
#include "config/json_editors/json_editor.hpp"

namespace gestrel {

class InAirKeyboardEditor : public JSONEditor {
public:
    InAirKeyboardEditor() : JSONEditor("in_air_keyboard.json") {}
};

}  // namespace gestrel
