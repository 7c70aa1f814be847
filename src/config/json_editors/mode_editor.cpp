/*
 * Narrows JSONEditor to adding and removing modes: both methods test the path first and throw
 * before the document is changed.
 */
#include "config/json_editors/mode_editor.hpp"

#include "config/errors.hpp"

namespace gestrel {

ModeEditor::ModeEditor() : JSONEditor("mode_controller.json", "set") {}

void ModeEditor::remove(const std::string& path) {
    if (path.rfind("modes", 0) != 0) throw Error("Only modes can be removed from the mode_controller JSON");
    const auto parts = split_path(path);
    if (parts.size() == 1) throw Error("Only modes can be removed from the mode_controller JSON");
    if (parts.size() != 2) throw Error("Cannot remove element'" + parts[1] + "' as it is not a mode");
    // Held by reference, so that the erase below acts on the editor's own table and not on a copy.
    Json& modes = JSONEditor::get_data("modes");
    if (!modes.is_object()) throw TypeError("The \"modes\" table must be an object");
    modes.erase(parts.back());
}

void ModeEditor::add(const std::string& path, const std::string& value) {
    // The new name travels in value, so a path with a '/', such as "modes/x", is refused.
    if (path.rfind("modes", 0) != 0 || path.find('/') != std::string::npos) {
        throw Error("Only modes can be added to the mode_controller JSON");
    }
    JSONEditor::add(path, Json::array(), value);
}

}  // namespace gestrel
