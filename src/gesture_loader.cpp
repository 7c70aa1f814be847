/*
 * Looks up which tracking modules define a gesture and registers it with each of them in a model.
 * The constructor copies the editor's data into _gestures and builds an index by gesture name; the
 * other methods only read these two. add_gestures_to_model goes over the names twice, first to
 * check and then to change the model.
 */
#include "gesture_loader.hpp"

#include "config/json_editors/gesture_editor.hpp"
#include "config/logger.hpp"

namespace gestrel {

GestureLoader::GestureLoader() {
    GestureEditor editor(true);
    for (auto& [module_name, gestures] : editor.get_all_primitives()) {
        std::map<std::string, PrimitiveSet> by_name;
        for (auto& [gesture_name, primitives] : gestures) by_name.emplace(gesture_name, std::move(primitives));
        _gestures.emplace_back(module_name, std::move(by_name));
    }
    // The index holds positions in _gestures, so that vector must not be reordered or shortened
    // afterwards. Ascending i keeps each gesture's sections in file order.
    for (std::size_t i = 0; i < _gestures.size(); ++i) {
        for (const auto& [gesture_name, primitives] : _gestures[i].second)
            _sections_of_gesture[gesture_name].push_back(i);
    }
}

std::vector<std::string> GestureLoader::modules_of(const std::string& gesture_name) const {
    std::vector<std::string> modules;
    // An unknown gesture gives an empty list.
    if (auto sections = _sections_of_gesture.find(gesture_name); sections != _sections_of_gesture.end()) {
        for (std::size_t i : sections->second) modules.push_back(_gestures[i].first);
    }
    return modules;
}

bool GestureLoader::defines_gesture(const std::string& gesture_name) const {
    return _sections_of_gesture.count(gesture_name) != 0;
}

void GestureLoader::add_gestures_to_model(Model& model, const std::set<std::string>& gesture_names) const {
    // Every module that will be needed must be known before the model changes.
    for (const std::string& gesture_name : gesture_names) {
        auto sections = _sections_of_gesture.find(gesture_name);
        // Undefined names are passed over silently here; the second pass logs them once.
        if (sections == _sections_of_gesture.end()) continue;
        for (std::size_t index : sections->second) {
            const std::string& module_name = _gestures[index].first;
            // Only looks the creator up and drops it, so no module is built yet.
            if (!model.has_module(module_name)) ModuleRegistry::creator(module_name);  // throws when unknown
        }
    }
    for (const std::string& gesture_name : gesture_names) {
        auto sections = _sections_of_gesture.find(gesture_name);
        if (sections == _sections_of_gesture.end()) {
            get_logger("gesture_loader").warning("gesture " + gesture_name + " is not defined in the gestures file");
            continue;
        }
        for (std::size_t index : sections->second) {
            const auto& [module_name, gestures] = _gestures[index];
            // Checked anew for each section, so two gestures of the same module share one
            // instance: the first adds it, the second finds it.
            if (!model.has_module(module_name)) {
                model.add_module(module_name, ModuleRegistry::creator(module_name)());
            }
            // A gesture defined in two sections is added twice, each time with that section's own
            // primitives. The lookup cannot fail, as the index was built from the same maps.
            model.add_gesture(module_name, gesture_name, gestures.at(gesture_name));
        }
    }
}

}  // namespace gestrel
