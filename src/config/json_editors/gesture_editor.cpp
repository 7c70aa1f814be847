/*
 * Edits the gesture definitions held in the JSONEditor document and converts them to sets of
 * Primitive records. Both the single and the whole-file conversion run through _to_primitives, so
 * they refuse the same malformed values. A gesture to be added passes validate_gesture before it
 * is stored. The primitive forms are newly built and leave the document alone, while get_data
 * gives a reference into it.
 */
#include "config/json_editors/gesture_editor.hpp"

#include <algorithm>

#include "config/checked_value.hpp"
#include "config/errors.hpp"

namespace gestrel {

namespace {

std::string value_type_name(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "NoneType";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return "int";
        case Json::value_t::number_float: return "float";
        case Json::value_t::string: return "str";
        case Json::value_t::array: return "list";
        case Json::value_t::object: return "dict";
        default: return v.type_name();
    }
}

}  // namespace

GestureEditor::GestureEditor(bool get_primitives) : JSONEditor("gestures.json"), _as_primitives(get_primitives) {}

// _traverse_json confirms the last key and gives its container, so _child does not insert a null
// member here. Only the KeyError of a missing path is reworded; a TypeError, such as for a number
// in the middle of the path, passes on.
Json& GestureEditor::get_data(const std::string& path) {
    const auto parts = split_path(path);
    Json* container = nullptr;
    try {
        container = &_traverse_json(parts);
    } catch (const KeyError&) {
        throw Error("JSON path does not exist");
    }
    return _child(*container, parts.back());
}

PrimitiveSet GestureEditor::_to_primitives(const Json& gesture, const std::filesystem::path& file,
                                           const std::string& where) {
    if (!gesture.is_object()) {
        throw TypeError(value_place(file, where) + " must be an object of primitives, each true or false, got " +
                        shown_value(gesture));
    }
    // A gesture without primitives could never start.
    if (gesture.empty()) throw ValueError(value_place(file, where) + " must hold at least one primitive");
    PrimitiveSet out;
    // checked_bool is given the primitive's own key path, the gesture's path plus "/" and the
    // primitive's name, not just the gesture's.
    for (auto it = gesture.begin(); it != gesture.end(); ++it)
        out.insert(Primitive{it.key(), checked_bool(it.value(), file, where + "/" + it.key())});
    return out;
}

PrimitiveSet GestureEditor::get_primitives(const std::string& path) {
    return _to_primitives(get_data(path), this->path(), path);
}

GestureEditor::ModulePrimitives GestureEditor::get_all_primitives() const {
    const Json& doc = get_all_data();
    if (!doc.is_object()) {
        throw TypeError(path().string() + " must hold an object of tracking modules (\"hand\", \"head\", ...), got " +
                        shown_value(doc));
    }
    // A malformed module or gesture throws out of the loops, so the caller gets the whole file
    // converted or nothing.
    ModulePrimitives out;
    for (auto mod = doc.begin(); mod != doc.end(); ++mod) {
        if (!mod.value().is_object()) {
            throw TypeError(value_place(path(), mod.key()) + " must be an object of gestures, got " +
                            shown_value(mod.value()));
        }
        GesturePrimitives gestures;
        for (auto g = mod.value().begin(); g != mod.value().end(); ++g) {
            gestures.emplace_back(g.key(), _to_primitives(g.value(), path(), mod.key() + "/" + g.key()));
        }
        out.emplace_back(mod.key(), std::move(gestures));
    }
    return out;
}

void GestureEditor::remove(const std::string& path) {
    // Only the exact module name is refused: "hand" stops here, while "hand/click" goes on to be
    // erased.
    if (std::find(MODULES.begin(), MODULES.end(), path) != MODULES.end()) {
        throw Error("You almost deleted an entire module worth of gestures, try fixing your path.");
    }
    const auto parts = split_path(path);
    Json& container = _traverse_json(parts);
    if (!container.is_object()) throw Error(parts.back() + " is not in the JSON file");
    container.erase(parts.back());
}

void GestureEditor::add(const std::string& path, const Json& gesture) {
    Json converted = _to_correct_type(gesture);
    const std::string name = validate_gesture(converted);
    // The name becomes the key. Left inside, it would be read as a primitive by _to_primitives,
    // which needs a boolean for each member.
    converted.erase("name");
    JSONEditor::add(path, std::move(converted), name);
}

std::string GestureEditor::validate_gesture(const Json& gesture) {
    if (!gesture.is_object()) throw TypeError("Gestures must be of type dict");
    for (auto it = gesture.begin(); it != gesture.end(); ++it) {
        if (it.key() == "name") continue;
        if (!it.value().is_boolean()) {
            throw Error("Invalid gesture value for " + it.key() + ", must be of type bool, not " +
                        value_type_name(it.value()));
        }
    }
    if (!gesture.contains("name")) throw Error("Missing gesture name param");
    // The name is known to be present by now, so a size of 1 means that no primitive was given.
    if (gesture.size() == 1) throw Error("Gesture must have at least 1 primitive");
    return _key_text(gesture["name"]);
}

}  // namespace gestrel
