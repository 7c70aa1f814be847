#pragma once
// A primitive requirement as the gestures file states it: a primitive name and its required state.
#include <compare>
#include <set>
#include <string>

namespace gestrel {

// One required primitive state. Equal when name and state are equal.
struct Primitive {
    std::string name;
    bool state;
    auto operator<=>(const Primitive&) const = default;
    bool operator==(const Primitive&) const = default;
};

using PrimitiveSet = std::set<Primitive>;

}  // namespace gestrel
