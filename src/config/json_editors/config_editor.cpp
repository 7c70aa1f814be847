#include "config/json_editors/config_editor.hpp"

#include <fstream>
#include <optional>
#include <sstream>

#include "config/body_settings.hpp"
#include "config/checked_value.hpp"
#include "config/errors.hpp"
#include "config/utils.hpp"

namespace gestrel {

namespace fs = std::filesystem;

namespace {

const Json& as_object(const Json& value, const fs::path& file, const std::string& path) {
    if (!value.is_object()) throw TypeError(value_place(file, path) + " must be an object, got " + shown_value(value));
    return value;
}

const Json& member(const Json& entry, const char* key, const fs::path& file, const std::string& path) {
    auto it = as_object(entry, file, path).find(key);
    if (it == entry.end()) throw KeyError(missing_key_message(file, path + "/" + key));
    return *it;
}

// One difference between two documents: the value at a key path was set, or removed.
struct Change {
    std::vector<std::string> path;
    std::optional<Json> value;  // none: removed
};

// The changes that turn before into after, member by member inside objects.
void collect_changes(const Json& before, const Json& after, std::vector<std::string>& path, std::vector<Change>& out) {
    if (before.is_object() && after.is_object()) {
        for (auto it = after.begin(); it != after.end(); ++it) {
            path.push_back(it.key());
            auto old = before.find(it.key());
            if (old == before.end()) {
                out.push_back({path, it.value()});
            } else {
                collect_changes(*old, it.value(), path, out);
            }
            path.pop_back();
        }
        for (auto it = before.begin(); it != before.end(); ++it) {
            if (after.contains(it.key())) continue;
            path.push_back(it.key());
            out.push_back({path, std::nullopt});
            path.pop_back();
        }
        return;
    }
    if (before != after) out.push_back({path, after});
}

std::vector<Change> changes_between(const Json& before, const Json& after) {
    std::vector<Change> out;
    std::vector<std::string> path;
    collect_changes(before, after, path, out);
    return out;
}

// Applies a change to a document, making the objects on its path where they are missing or no objects.
void apply_change(Json& document, const Change& change) {
    if (change.path.empty()) {
        if (change.value) document = *change.value;
        return;
    }
    Json* node = &document;
    for (std::size_t i = 0; i + 1 < change.path.size(); ++i) {
        if (!node->is_object()) {
            if (!change.value) return;  // nothing there to remove
            *node = Json::object();
        }
        node = &(*node)[change.path[i]];
    }
    if (!node->is_object()) {
        if (!change.value) return;
        *node = Json::object();
    }
    if (change.value) {
        (*node)[change.path.back()] = *change.value;
    } else {
        node->erase(change.path.back());
    }
}

Json read_document(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw RuntimeError("Cannot read data file: " + file.string());
    std::ostringstream text;
    text << in.rdbuf();
    return JSONEditor::parse_document(text.str(), file);
}

}  // namespace

ConfigEditor::ConfigEditor() : JSONEditor("config.json"), _saved(_data) {}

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
    std::vector<Change> changes;
    Json whole;
    {
        std::lock_guard lock(_mutex);
        changes = changes_between(_saved, _data);
        whole = _data;
    }
    Json merged;
    try {
        merged = read_document(path());
    } catch (const DuplicateKeyError&) {
        throw;  // someone's edit whose meaning is unclear: left as it is, this save fails
    } catch (const Error&) {
        merged = Json();  // gone or damaged: the whole document is written
    }
    if (merged.is_object()) {
        for (const Change& change : changes) apply_change(merged, change);
    } else {
        merged = std::move(whole);
    }
    write_text_atomically(path(), serialise(merged) + "\n");
    std::lock_guard lock(_mutex);
    // Changes made while the file was written stay changes for the next save.
    const std::vector<Change> later = changes_between(whole, _data);
    _saved = merged;
    _data = std::move(merged);
    for (const Change& change : later) apply_change(_data, change);
}

template <class Visit>
void ConfigEditor::_walk_activated(const std::string& gesture_type, Visit&& visit) {
    const fs::path& file = path();
    if (gesture_type == "extremity_triggers") {
        const std::string base = "body_gestures/extremity_triggers";
        const Json& triggers = as_object(JSONEditor::get_data(base), file, base);
        for (auto it = triggers.begin(); it != triggers.end(); ++it) {
            if (truthy(member(it.value(), "activated", file, base + "/" + it.key()))) visit(it.key(), it.value());
        }
        return;
    }
    const std::string mode = body_mode_of(JSONEditor::get_data(kBodyModeKey));
    const std::string base = "body_gestures/exercises/" + mode;
    const Json& exercises = as_object(JSONEditor::get_data(base), file, base);
    for (auto e = exercises.begin(); e != exercises.end(); ++e) {
        const std::string exercise_path = base + "/" + e.key();
        if (!truthy(member(e.value(), "activated", file, exercise_path))) continue;
        const Json& states =
            as_object(member(e.value(), "states", file, exercise_path), file, exercise_path + "/states");
        for (auto it = states.begin(); it != states.end(); ++it) {
            if (truthy(member(it.value(), "activated", file, exercise_path + "/states/" + it.key())))
                visit(it.key(), it.value());
        }
    }
}

std::vector<std::string> ConfigEditor::get_activated_gesture_names(const std::string& gesture_type) {
    std::lock_guard lock(_mutex);
    std::vector<std::string> names;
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
