/*
 * Puts locks around reading, editing and saving the settings document, and lists the gestures
 * switched on in it. Callers get results by value, so they hold no reference into the document
 * once _mutex is released. Both gesture lists come from one walk, _walk_activated, which passes
 * each activated entry to a visitor. Where both locks are needed, _save_mutex is taken before
 * _mutex; keep that order, or two threads could deadlock.
 */
#include "tools/json_editors/config_editor.hpp"

#include "tools/errors.hpp"
#include "tools/utils.hpp"

namespace gestrel {

namespace {

// A missing key throws KeyError instead of reading as "not activated". The result refers into
// entry, so it lives no longer than entry does.
const Json& member(const Json& entry, const char* key) {
    if (!entry.is_object()) throw TypeError(std::string("Entry is not an object but ") + entry.type_name());
    auto it = entry.find(key);
    if (it == entry.end()) throw KeyError(key);
    return *it;
}

const Json& as_object(const Json& value) {
    if (!value.is_object()) throw TypeError(std::string("Entry is not an object but ") + value.type_name());
    return value;
}

}  // namespace

ConfigEditor::ConfigEditor() : JSONEditor("config.json") {}

const Json ConfigEditor::get_data(const std::string& path) {
    std::lock_guard lock(_mutex);
    return JSONEditor::get_data(path);
}

const Json ConfigEditor::get_all_data() {
    std::lock_guard lock(_mutex);
    return _data;
}

void ConfigEditor::update(const std::string& path, const Json& val) {
    std::lock_guard lock(_mutex);
    JSONEditor::update(path, val);
}

void ConfigEditor::add(const std::string& path, Json val, const std::string& key) {
    std::lock_guard lock(_mutex);
    JSONEditor::add(path, std::move(val), key);
}

void ConfigEditor::save() {
    std::lock_guard save_lock(_save_mutex);
    // Only the text is made under _mutex, so readers and edits need not wait for the disk.
    // _save_mutex stays held through the write: otherwise a slower save could put its older text
    // over a newer one.
    std::string text;
    {
        std::lock_guard lock(_mutex);
        text = serialise(_data);
    }
    write_text_atomically(path(), text);
}

// Runs with _mutex already held by the caller, hence the base class's get_data, not the locking
// one here. Any type other than "extremity_triggers" means the exercises of the current body mode.
template <class Visit>
void ConfigEditor::_walk_activated(const std::string& gesture_type, Visit&& visit) {
    if (gesture_type == "extremity_triggers") {
        const Json& triggers = as_object(JSONEditor::get_data("body_gestures/extremity_triggers"));
        for (auto it = triggers.begin(); it != triggers.end(); ++it) {
            if (truthy(member(it.value(), "activated"))) visit(it.key(), it.value());
        }
        return;
    }
    const Json& mode = JSONEditor::get_data("modules/body/mode");
    if (!mode.is_string()) throw TypeError(std::string("Body mode must be a text, not ") + mode.type_name());
    const Json& exercises = as_object(JSONEditor::get_data("body_gestures/exercises/" + mode.get<std::string>()));
    for (const auto& exercise : exercises) {
        // A state counts only when its exercise is activated too: an exercise switched off hides
        // its states, even those marked activated.
        if (!truthy(member(exercise, "activated"))) continue;
        const Json& states = as_object(member(exercise, "states"));
        for (auto it = states.begin(); it != states.end(); ++it) {
            if (truthy(member(it.value(), "activated"))) visit(it.key(), it.value());
        }
    }
}

std::vector<std::string> ConfigEditor::get_activated_gesture_names(const std::string& gesture_type) {
    std::lock_guard lock(_mutex);
    std::vector<std::string> names;
    // A state name activated in two exercises is listed twice here, while get_activated_gestures
    // keeps one entry for it, the last visited.
    _walk_activated(gesture_type, [&](const std::string& name, const Json&) { names.push_back(name); });
    return names;
}

const Json ConfigEditor::get_activated_gestures(const std::string& gesture_type) {
    std::lock_guard lock(_mutex);
    Json out = Json::object();
    _walk_activated(gesture_type, [&](const std::string& name, const Json& attrs) { out[name] = attrs; });
    return out;
}

}  // namespace gestrel
