#include "gesture_loader.hpp"

#include <mutex>

#include "tools/errors.hpp"
#include "tools/json_editors/gesture_editor.hpp"
#include "tools/logger.hpp"

namespace gestrel {
namespace {

struct ModuleType {
    GestureLoader::ModuleCreator create;
    ModuleClass* module_class;
};

struct ModuleTable {
    std::mutex mutex;
    std::map<std::string, ModuleType> modules;
};

ModuleTable& table() {
    static ModuleTable instance;
    return instance;
}

}  // namespace

void GestureLoader::register_module(const std::string& module_name, ModuleCreator create, ModuleClass* module_class) {
    std::lock_guard lock(table().mutex);
    table().modules[module_name] = ModuleType{std::move(create), module_class};
}

ModuleClass* GestureLoader::get_module_class(const std::string& module_name) {
    std::lock_guard lock(table().mutex);
    auto it = table().modules.find(module_name);
    return it == table().modules.end() ? nullptr : it->second.module_class;
}

GestureLoader::GestureLoader() {
    GestureEditor editor(true);
    for (auto& [module_name, gestures] : editor.get_all_primitives()) {
        std::map<std::string, PrimitiveSet> by_name;
        for (auto& [gesture_name, primitives] : gestures) by_name.emplace(gesture_name, std::move(primitives));
        _gestures.emplace_back(module_name, std::move(by_name));
    }
    for (std::size_t i = 0; i < _gestures.size(); ++i) {
        for (const auto& [gesture_name, primitives] : _gestures[i].second) _sections_of_gesture[gesture_name].push_back(i);
    }
}

bool GestureLoader::defines_gesture(const std::string& gesture_name) const {
    return _sections_of_gesture.count(gesture_name) != 0;
}

void GestureLoader::add_gestures_to_model(Model& model, const std::set<std::string>& gesture_names) const {
    // Every module that will be needed must be known before the model changes.
    for (const std::string& gesture_name : gesture_names) {
        auto sections = _sections_of_gesture.find(gesture_name);
        if (sections == _sections_of_gesture.end()) continue;
        for (std::size_t index : sections->second) {
            const std::string& module_name = _gestures[index].first;
            std::lock_guard lock(table().mutex);
            if (!model.has_module(module_name) && table().modules.count(module_name) == 0) {
                throw KeyError("'" + module_name + "': no tracking module of that name");
            }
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
            if (!model.has_module(module_name)) {
                ModuleCreator create;
                {
                    std::lock_guard lock(table().mutex);
                    auto it = table().modules.find(module_name);
                    if (it == table().modules.end()) {
                        throw KeyError("'" + module_name + "': no tracking module of that name");
                    }
                    create = it->second.create;
                }
                model.add_module(module_name, create());
            }
            model.add_gesture(module_name, gesture_name, gestures.at(gesture_name));
        }
    }
}

}  // namespace gestrel
