#pragma once
// The table of tracking modules ("hand", "speech", "body", "head", "eye"), process-wide and filled at
// start-up by each module library's registration function:
//   ModuleRegistry::register_module<HandModule>("hand");   // HandModule(): static ModuleClass& module_class()
#include <functional>
#include <memory>
#include <string>

#include "core/module.hpp"

namespace gestrel {

class ModuleRegistry {
public:
    using ModuleCreator = std::function<ModulePtr()>;

    // Enters or replaces a module of the table. module_class: the class-level operations (may be null).
    static void register_module(const std::string& module_name, ModuleCreator create, ModuleClass* module_class);
    template <class M>
    static void register_module(const std::string& module_name) {
        register_module(
            module_name, [] { return std::make_shared<M>(); }, &M::module_class());
    }
    // The class-level operations (pre_initialize, calibrate) of a registered module; null when unknown.
    static ModuleClass* get_module_class(const std::string& module_name);
    // The creator of a registered module; KeyError "'<name>': no tracking module of that name" when unknown.
    static ModuleCreator creator(const std::string& module_name);
};

}  // namespace gestrel
