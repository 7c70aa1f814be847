/*
 * Reads settings through Config and changes them through its editor.
 */
#include "gesture_event_handlers/edit_config_file.hpp"

#include "config/config.hpp"
#include "config/utils.hpp"

namespace gestrel {

EditConfigFile::EditConfigFile() { Config::instance(); }

void EditConfigFile::switch_boolean(const std::string& path) {
    const Json current = Config::get_data(path);
    // The opposite is passed as text, which the editor stores as a boolean: a current 0 becomes
    // true, a non-empty text false.
    Config::get_editor().update(path, truthy(current) ? "false" : "true");
}

Json EditConfigFile::get_value(const std::string& path) { return Config::get_data(path); }

void EditConfigFile::set_value(const std::string& path, const Json& value) { Config::get_editor().update(path, value); }

}  // namespace gestrel
