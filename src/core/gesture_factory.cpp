/*
 * Makes a gesture when a position meets a fixed set of primitive states, and ties it to the end
 * record of the occurrence before it on the same body part.
 */
#include "core/gesture_factory.hpp"

namespace gestrel {

GestureFactory::GestureFactory(std::string name, GestureClass gesture_class, PrimitiveSet primitives)
    : _primitives(std::make_shared<const PrimitiveSet>(std::move(primitives))),
      _gesture_class(std::move(gesture_class)),
      _name(std::move(name)) {
    // The checker shares the requirement set, so gestures keep it alive after the factory is gone.
    _checker = [primitives = _primitives](const PositionPtr& position) { return check(*primitives, position); };
}

bool GestureFactory::check(const PrimitiveSet& primitives, const PositionPtr& position) {
    if (!position) return false;
    for (const Primitive& primitive : primitives) {
        if (position->get_primitive(primitive.name) != PrimitiveState(primitive.state)) return false;
    }
    return true;
}

GesturePtr GestureFactory::update(const PositionTrackerPtr& tracker) const {
    if (!_check_position(tracker->get_current_position())) return nullptr;
    GesturePtr gesture = _gesture_class(_name, _checker, tracker);
    // Keyed by tracker name, so "Left" and "head" keep separate records and a later tracker of the
    // same name continues the old one. This const method writes the map, so two threads must not
    // call it at once.
    auto& record = _ends[tracker->get_name()];
    if (!record) record = std::make_shared<Gesture::EndRecord>();
    if (gesture) gesture->follow_record(record);
    return gesture;
}

}  // namespace gestrel
