#pragma once
// Puts the gestures that a set of events watches into a model, creating each tracking module the first
// time one of its gestures is needed. Reads the gestures file once, at construction.
//
// Modules come from the process-wide module table (core/module_registry.hpp).
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/gesture_factory.hpp"
#include "core/model.hpp"
#include "core/module.hpp"
#include "core/module_registry.hpp"

namespace gestrel {

class GestureLoader {
public:
    // Reads "gestures.json" of the data folder (FileNotFoundError "Missing data file: ..." when missing).
    GestureLoader();

    // For each name, every module section of the file that defines it (in file order): the module is
    // created and added when the model lacks it, then the gesture is offered to the model. A name no
    // section defines is logged as a warning and skipped; a section without a registered module fails
    // with KeyError before the model changes.
    void add_gestures_to_model(Model& model, const std::set<std::string>& gesture_names) const;
    // Whether some module section of the file defines the gesture.
    bool defines_gesture(const std::string& gesture_name) const;
    // The module sections that define the gesture, in file order.
    std::vector<std::string> modules_of(const std::string& gesture_name) const;
    // Module name -> gesture name -> required primitives, in file order.
    const std::vector<std::pair<std::string, std::map<std::string, PrimitiveSet>>>& get_gestures() const {
        return _gestures;
    }

private:
    std::vector<std::pair<std::string, std::map<std::string, PrimitiveSet>>> _gestures;
    std::map<std::string, std::vector<std::size_t>> _sections_of_gesture;  // gesture -> indices into _gestures
};

}  // namespace gestrel
