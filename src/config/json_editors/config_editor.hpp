#pragma once
// The editor of "config.json". The process holds exactly one (Config::get_editor()); the camera, speech
// and main-loop threads share it, so every operation takes the editor's lock and hands out copies.
#include <mutex>
#include <string>
#include <vector>

#include "config/json_editors/json_editor.hpp"

namespace gestrel {

class ConfigEditor : private JSONEditor {
public:
    ConfigEditor();

    // Copies of the current values in memory, saved or not. Const, so that a change made to the copy
    // (get_data("a")["b"] = 1) does not compile instead of being lost; change settings with update().
    const Json get_data(const std::string& path);
    const Json get_all_data();
    void update(const std::string& path, const Json& val);
    void add(const std::string& path, Json val, const std::string& key);
    // Writes back only what this process changed since the file was read or last saved, on top of the file
    // as it is on disk now, so settings another program changed meanwhile are kept (the changed values
    // win where both changed one). A file that can no longer be read is replaced by the whole document,
    // but one that gives a key twice is left as it is (DuplicateKeyError, the changes stay unsaved).
    // When this process changed nothing, nothing is written. Afterwards the document in memory is the
    // file's. Time linear in the document's size.
    void save();

    // Runs fn(Json& document) under the lock: for callers that change several values at once.
    template <class F>
    decltype(auto) with_data(F&& fn) {
        std::lock_guard lock(_mutex);
        return fn(_data);
    }

    // Names of the activated extremity triggers ("extremity_triggers") or of the activated states of the
    // activated exercises of the current body mode (any other text), in file order.
    std::vector<std::string> get_activated_gesture_names(const std::string& gesture_type);
    // The same entries with their attribute objects (copies); a repeated name keeps its first place and
    // takes the later attributes.
    const Json get_activated_gestures(const std::string& gesture_type);

    using JSONEditor::path;

private:
    template <class Visit>
    void _walk_activated(const std::string& gesture_type, Visit&& visit);

    Json _saved;             // the document as last read or saved: what changes are measured against
    std::mutex _mutex;       // guards the document
    std::mutex _save_mutex;  // orders saves; readers wait only while the document is serialised
};

}  // namespace gestrel
