#pragma once
// Editor of "mode_controller.json": "modes" (mode -> event names), "iteration_order", "current_mode" and
// "mode_labels". Every array is held as a set: duplicate names collapse.
#include <string>

#include "config/json_editors/json_editor.hpp"

namespace gestrel {

class ModeEditor : public JSONEditor {
public:
    ModeEditor();

    // path "modes/<mode>": removes that mode from the "modes" table, in memory; a missing mode is no error.
    void remove(const std::string& path);
    // path "modes": enters the mode named value with an empty event list (an existing mode loses its events).
    void add(const std::string& path, const std::string& value);
};

}  // namespace gestrel
