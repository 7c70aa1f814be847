#pragma once
// Editor of "gestures.json": module name -> gesture name -> primitive name -> required state (boolean).
// Hands the definitions out as the document itself or as sets of Primitive records for the gesture
// factories.
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "config/json_editors/json_editor.hpp"
#include "config/primitive.hpp"

namespace gestrel {

class GestureEditor : public JSONEditor {
public:
    // Gesture name -> required primitives, in file order.
    using GesturePrimitives = std::vector<std::pair<std::string, PrimitiveSet>>;
    // Module name -> its gestures, in file order.
    using ModulePrimitives = std::vector<std::pair<std::string, GesturePrimitives>>;

    static constexpr std::array<const char*, 5> MODULES = {"head", "hand", "body", "eye", "speech"};

    explicit GestureEditor(bool get_primitives = true);

    // Which form the owner of this editor reads: the primitive form (get_all_primitives, get_primitives)
    // or the document (get_all_data, get_data).
    void set_as_primitives(bool get_primitives) { _as_primitives = get_primitives; }
    bool as_primitives() const { return _as_primitives; }

    // The value at a key path such as "hand/click", the editor's own. A missing path throws Error
    // "JSON path does not exist".
    Json& get_data(const std::string& path);
    // A new primitive set for the gesture at the path; TypeError naming the file and the key path when the
    // value is not an object of booleans, ValueError when it holds none.
    PrimitiveSet get_primitives(const std::string& path);
    // A new primitive form of the whole file; the document is left as read.
    ModulePrimitives get_all_primitives() const;

    // Removes the entry at the path (a gesture, or one primitive of a gesture), in memory. A bare module
    // name is refused.
    void remove(const std::string& path);
    // Checks the gesture (a map with "name" and primitive entries, or its literal text) and stores it
    // without "name" under that name inside the object at path ("" = the top level), in memory.
    void add(const std::string& path, const Json& gesture);
    // The gesture's name; throws when the gesture is not valid.
    static std::string validate_gesture(const Json& gesture);

private:
    static PrimitiveSet _to_primitives(const Json& gesture, const std::filesystem::path& file,
                                       const std::string& where);
    bool _as_primitives;
};

}  // namespace gestrel
