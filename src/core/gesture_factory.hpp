#pragma once
// A gesture definition inside its module: a set of required primitive states. update() creates a new
// gesture when every requirement holds in the tracker's current position.
#include <compare>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "config/primitive.hpp"
#include "core/gesture.hpp"
#include "core/position_tracker.hpp"

namespace gestrel {

// A module's gesture class: constructs a gesture from (name, position checker, tracker).
using GestureClass =
    std::function<GesturePtr(const std::string& name, PositionChecker position_checker, PositionTrackerPtr tracker)>;

// gesture_class<HandGesture>() for a class constructible from (std::string, PositionChecker, PositionTrackerPtr).
template <class G>
GestureClass gesture_class() {
    return [](const std::string& name, PositionChecker checker, PositionTrackerPtr tracker) -> GesturePtr {
        return std::make_shared<G>(name, std::move(checker), std::move(tracker));
    };
}

class GestureFactory {
public:
    GestureFactory(std::string name, GestureClass gesture_class, PrimitiveSet primitives);

    // A new gesture on this tracker when its current position meets every requirement; null otherwise.
    // The gesture learns how long the body part went without one of its name before.
    GesturePtr update(const PositionTrackerPtr& tracker) const;
    const std::string& get_name() const { return _name; }
    const PrimitiveSet& get_primitives() const { return *_primitives; }
    // Three-valued check: a primitive without a state fails a requirement of either state; an empty
    // requirement set holds for every position but not for no position.
    bool _check_position(const PositionPtr& position) const { return check(*_primitives, position); }

    static bool check(const PrimitiveSet& primitives, const PositionPtr& position);

private:
    std::shared_ptr<const PrimitiveSet> _primitives;  // shared with the checkers of the gestures made
    GestureClass _gesture_class;
    std::string _name;
    PositionChecker _checker;
    // Per body part (tracker name): where the last gesture made on it ended.
    mutable std::map<std::string, std::shared_ptr<Gesture::EndRecord>> _ends;
};

using GestureFactoryPtr = std::shared_ptr<GestureFactory>;

}  // namespace gestrel
