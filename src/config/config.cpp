/*
 * Holds the single settings object of the process and answers reads by key path. The typed readers
 * fetch a value from the shared editor and pass it, with the editor's file path, to the matching
 * check. The mutex here covers only the creation, lookup and dropping of the object, not the reads
 * made through it.
 */
#include "config/config.hpp"

#include <mutex>

#include "config/checked_value.hpp"

namespace gestrel {

namespace {
std::mutex g_instance_mutex;
std::unique_ptr<Config> g_instance;
}  // namespace

Config::Config() : _config_editor(std::make_unique<ConfigEditor>()) {}

Config& Config::instance() {
    // Held during construction, so simultaneous first calls still create one object. The
    // constructor must not call back into instance(), since one thread can't lock this mutex
    // twice.
    std::lock_guard lock(g_instance_mutex);
    if (!g_instance) g_instance.reset(new Config());  // a throwing constructor leaves no instance behind
    return *g_instance;
}

const Json Config::get_data(const std::string& key_path) { return instance()._config_editor->get_data(key_path); }

double Config::number(const std::string& key_path, double lo, double hi) {
    ConfigEditor& editor = get_editor();
    return checked_number(editor.get_data(key_path), editor.path(), key_path, lo, hi);
}

int Config::integer(const std::string& key_path, int lo, int hi) {
    ConfigEditor& editor = get_editor();
    return checked_int(editor.get_data(key_path), editor.path(), key_path, lo, hi);
}

bool Config::flag(const std::string& key_path) {
    ConfigEditor& editor = get_editor();
    return checked_bool(editor.get_data(key_path), editor.path(), key_path);
}

std::string Config::text(const std::string& key_path) {
    ConfigEditor& editor = get_editor();
    return checked_text(editor.get_data(key_path), editor.path(), key_path);
}

ConfigEditor& Config::get_editor() { return *instance()._config_editor; }

void Config::reset_for_tests() {
    std::lock_guard lock(g_instance_mutex);
    g_instance.reset();
}

}  // namespace gestrel
