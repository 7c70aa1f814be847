/*
 * Turns each frame into new gestures for one tracking module. The detector writes landmarks into
 * the frame record, each tracker rebuilds its body part's position from that record, and the
 * primitives that changed pick the factories to ask. Adding and removing gestures keeps the
 * primitive index and the used-primitive set in step, and that set is what the trackers are given
 * on the next frame. The module does no frame work until its first gesture is added, and stops
 * again when its last used primitive goes.
 */
#include "core/module.hpp"

#include <algorithm>

#include "config/errors.hpp"
#include "core/stage_times.hpp"

namespace gestrel {

namespace {

// Whether the position gave a state to every primitive of the set.
bool covers(const Position& position, const PrimitiveSet& primitives) {
    // A name can be covered and still have no state, for instance when landmarks were missing, so
    // both are tested. An empty set counts as covered.
    const NameSet& names = position.get_primitives_names();
    return std::all_of(primitives.begin(), primitives.end(), [&](const Primitive& p) {
        return names.count(p.name) != 0 && position.get_primitive(p.name).has_value();
    });
}

}  // namespace

ModuleClass::ModuleClass(Attributes attributes) : _attributes(std::move(attributes)) {
    if (!_attributes.gesture_class) _attributes.gesture_class = gesture_class<Gesture>();
}

// The first test lets later calls skip the mutex. The second is for a thread that waited at the
// lock while another finished the set-up: without it the slow step would run twice.
void ModuleClass::pre_initialize() {
    if (_pre_initialized.load()) return;
    std::lock_guard lock(_pre_initialization_mutex);
    if (_pre_initialized.load()) return;
    if (_attributes.do_pre_initialization) _attributes.do_pre_initialization();
    _pre_initialized.store(true);  // only after the set-up returned
}

void ModuleClass::calibrate(const Json& params) const {
    if (_attributes.calibrate) _attributes.calibrate(params);
}

Module::Module(ModuleClass& module_class) : _module_class(module_class) {
    // Comes before the detector is built, so a detector can count on the class set-up being done;
    // a throw here means no module is made.
    _module_class.pre_initialize();
    const auto& attributes = _module_class.attributes();
    if (!attributes.position_class) throw NotImplementedError("");
    for (const std::string& name : attributes.tracker_names) {
        _position_trackers.emplace(name, std::make_shared<PositionTracker>(name, attributes.position_class));
    }
    if (!attributes.landmark_detector_class) throw NotImplementedError("");
    _landmark_detector = attributes.landmark_detector_class();
}

std::vector<GesturePtr> Module::update_and_get_activated_gestures(RawData& frame_data, cv::Mat& image, bool blank) {
    if (!_active) return {};
    // Even when the detector is skipped the trackers still run below, so a body part that was in
    // view is seen to vanish.
    if (!blank || !_landmark_detector->reads_image()) {
        // What the detector does beside the stages it times itself (models, crops) is post-processing.
        const stage_times::Scope stage("post-processing");
        _landmark_detector->get_raw_data(frame_data, image);
    }
    const stage_times::Scope stage("landmarks to primitives");
    return _update_trackers_and_factories(frame_data);
}

std::vector<GesturePtr> Module::_update_trackers_and_factories(const RawData& raw_data) {
    std::vector<GesturePtr> result;
    for (const auto& [name, tracker] : _position_trackers) {
        // A copy of the pointer, not a reference: update() replaces the tracker's position, and
        // the test on the earlier frame further down needs the old one.
        const PositionPtr before = tracker->get_current_position();
        NameSet changed = tracker->update(raw_data, &_used_primitives);
        // Holds on the frame where the body part first shows, if that is among the first
        // kFramesToFind + 1 updates: with 4, a first sight on update 5 counts and on update 6 does
        // not.
        if (_mid_run && tracker->frames_shown() == 1 && tracker->frames_updated() <= kFramesToFind + 1 &&
            Gesture::shows_body_part(tracker->get_current_position())) {
            _found_at_start.insert(name);
        }
        if (changed.empty()) continue;
        for (const GestureFactoryPtr& factory : _get_factories_to_update(changed)) {
            GesturePtr gesture = factory->update(tracker);
            if (!gesture) continue;
            // The body part was already in view, but the last position had no state for some
            // primitive of this gesture. Its appearing now may just mean that the primitive has
            // begun to be computed, not that the user has just made it.
            if (Gesture::shows_body_part(before) && !covers(*before, factory->get_primitives())) {
                gesture->mark_began_before_watched();
            }
            // Names are never taken out of this set, so later gestures of the tracker also follow
            // the tracking start, while the mark below is limited to the first two frames in view.
            if (_found_at_start.count(name) != 0) {
                // On the body part's first frames in view it was there at the switch.
                if (tracker->frames_shown() <= 2) gesture->mark_began_before_watched();
                gesture->follow_tracking_start();
            }
            result.push_back(std::move(gesture));
        }
    }
    return result;
}

// Collects the factories in order of first match, each once. If a gesture uses A and B and both
// changed, its factory is still asked a single time for the tracker; changed names that no gesture
// uses are skipped.
std::vector<GestureFactoryPtr> Module::_get_factories_to_update(const NameSet& changed_primitives) const {
    std::vector<GestureFactoryPtr> factories;
    for (const std::string& name : changed_primitives) {
        auto it = _primitive_to_gesture_factories.find(name);
        if (it == _primitive_to_gesture_factories.end()) continue;
        for (const GestureFactoryPtr& factory : it->second) {
            if (std::find(factories.begin(), factories.end(), factory) == factories.end()) {
                factories.push_back(factory);
            }
        }
    }
    return factories;
}

void Module::add_gesture(const std::string& gesture_name, const PrimitiveSet& primitives) {
    _active = true;
    auto factory = std::make_shared<GestureFactory>(gesture_name, _module_class.attributes().gesture_class, primitives);
    _gesture_name_to_factory[gesture_name] = factory;
    for (const Primitive& primitive : primitives) {
        auto& factories = _primitive_to_gesture_factories[primitive.name];
        if (std::find(factories.begin(), factories.end(), factory) == factories.end()) factories.push_back(factory);
        _used_primitives.insert(primitive.name);
    }
}

// Takes the factory out of each primitive's list and drops primitives left without one. With one
// gesture on A and B and another on B, removing the first erases A from the index and the used set
// but keeps B.
void Module::remove_gesture(const std::string& gesture_name) {
    auto found = _gesture_name_to_factory.find(gesture_name);
    if (found == _gesture_name_to_factory.end()) throw KeyError(gesture_name);
    GestureFactoryPtr factory = found->second;
    _gesture_name_to_factory.erase(found);
    for (auto it = _primitive_to_gesture_factories.begin(); it != _primitive_to_gesture_factories.end();) {
        auto& factories = it->second;
        factories.erase(std::remove(factories.begin(), factories.end(), factory), factories.end());
        if (factories.empty()) {
            // Must precede the erase below, which destroys the key that it->first refers to.
            _used_primitives.erase(it->first);
            it = _primitive_to_gesture_factories.erase(it);
        } else {
            ++it;
        }
    }
    // An inactive module sees no frames, so a kept position would later be compared with a much
    // newer one. After the reset, the next update reports its covered names as changed, as a first
    // frame does.
    if (_primitive_to_gesture_factories.empty()) {
        reset();
        _active = false;
    }
}

NameSet Module::get_currently_used_primitives() const { return _used_primitives; }

void Module::reset() {
    for (const auto& [name, tracker] : _position_trackers) tracker->reset();
}

}  // namespace gestrel
