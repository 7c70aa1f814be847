#pragma once
// The state of one body part in one frame: three-valued named primitives and the landmarks they came
// from. Each tracking module implements it; positions are immutable once built and shared.
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <type_traits>

#include "core/raw_data.hpp"

namespace gestrel {

// true, false, or no value (not computed: not a primitive of the module, not asked for, landmarks missing).
using PrimitiveState = std::optional<bool>;
using NameSet = std::set<std::string>;

class Position {
public:
    virtual ~Position() = default;
    virtual PrimitiveState get_primitive(const std::string& name) const = 0;
    virtual std::optional<Coordinates> get_landmark(const std::string& name) const = 0;
    // The primitive names this position covers: the used set it was built with, or every primitive of
    // its class; the same whether or not landmarks were present.
    virtual const NameSet& get_primitives_names() const = 0;
    // Whether the body part was detected: by default, when one of the covered primitives has a state.
    virtual bool shows_body_part() const {
        for (const std::string& name : get_primitives_names()) {
            if (get_primitive(name).has_value()) return true;
        }
        return false;
    }
};

using PositionPtr = std::shared_ptr<const Position>;

// A module's position class: builds a position from the body part's landmarks (null when the body part
// was not detected), the used primitive names (null: every primitive of the class) and the body part's
// position of the frame before (null when there is none).
using PositionClass =
    std::function<PositionPtr(const LandmarkMapPtr& raw_data, const NameSet* used_primitives, const Position* before)>;

// position_class<HandPosition>() for a class constructible from (LandmarkMapPtr, const NameSet*), or
// from (LandmarkMapPtr, const NameSet*, const Position*) when its primitives go on from the frame before.
template <class P>
PositionClass position_class() {
    return [](const LandmarkMapPtr& raw_data, const NameSet* used_primitives, const Position* before) -> PositionPtr {
        if constexpr (std::is_constructible_v<P, const LandmarkMapPtr&, const NameSet*, const Position*>) {
            return std::make_shared<const P>(raw_data, used_primitives, before);
        } else {
            return std::make_shared<const P>(raw_data, used_primitives);
        }
    };
}

}  // namespace gestrel
