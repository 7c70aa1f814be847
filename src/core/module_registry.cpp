/*
 * Keeps one process-wide, mutex-guarded table from module name to creator and class-level
 * operations, which registration fills and the two lookups read.
 */
#include "core/module_registry.hpp"

#include <map>
#include <mutex>

#include "config/errors.hpp"

namespace gestrel {
namespace {

struct ModuleType {
    ModuleRegistry::ModuleCreator create;
    // Not owned: whatever is registered here must outlive its use through the table.
    ModuleClass* module_class;
};

struct ModuleTable {
    std::mutex mutex;
    std::map<std::string, ModuleType> modules;
};

// Built on first use, so registration works even from another file's static initialisation.
ModuleTable& table() {
    static ModuleTable instance;
    return instance;
}

}  // namespace

void ModuleRegistry::register_module(const std::string& module_name, ModuleCreator create, ModuleClass* module_class) {
    std::lock_guard lock(table().mutex);
    table().modules[module_name] = ModuleType{std::move(create), module_class};
}

ModuleClass* ModuleRegistry::get_module_class(const std::string& module_name) {
    std::lock_guard lock(table().mutex);
    auto it = table().modules.find(module_name);
    return it == table().modules.end() ? nullptr : it->second.module_class;
}

ModuleRegistry::ModuleCreator ModuleRegistry::creator(const std::string& module_name) {
    std::lock_guard lock(table().mutex);
    auto it = table().modules.find(module_name);
    if (it == table().modules.end()) throw KeyError("'" + module_name + "': no tracking module of that name");
    // Returns a copy, so the caller builds the module after the lock is released and slow
    // construction blocks no other lookup.
    return it->second.create;
}

}  // namespace gestrel
