/*
 * Turns a set of desired gesture states into calls of the trigger "active". The base class feeds
 * it gesture starts and ends; _check_state compares the slots in _gestures with the desired
 * states, and update decides whether the combination fires. Held gestures that must not count sit
 * in _stale, which notify_gesture_activated fills and notify_gesture_deactivated empties. Without
 * a release limit the event fires while the gestures are held; with one, _update_release_form
 * carries a Holding from frame to frame and fires after its end. set_up has to come before the
 * first get_state, since gestures reported between the two count as already held.
 */
#include "gesture_events/gestures_active_event.hpp"

#include <algorithm>

#include "config/checked_value.hpp"
#include "gesture_events/mode_change_guard.hpp"

namespace gestrel {
namespace {

// Collects unwanted gestures as well as wanted ones: the event has to be told of both to know that
// an unwanted one is absent.
NameSet gesture_names(const GesturesActiveEvent::DesiredStates& states) {
    NameSet names;
    for (const auto& [type, gestures] : states) {
        for (const auto& [name, wanted] : gestures) names.insert(name);
    }
    return names;
}

NameSet bodypart_types(const GesturesActiveEvent::DesiredStates& states) {
    NameSet types;
    for (const auto& [type, gestures] : states) types.insert(type);
    return types;
}

// "desired_gesture_states": body-part type -> gesture name -> whether the gesture is wanted held.
GesturesActiveEvent::DesiredStates desired_states(EventArgs& args) {
    const char* name = "desired_gesture_states";
    const Json value = args.required<Json>(name);
    if (!value.is_object()) {
        throw TypeError(args.place(name) + " must be an object of body-part types, each an object of gesture names " +
                        "and true or false, got " + shown_value(value));
    }
    GesturesActiveEvent::DesiredStates states;
    for (const auto& [type, gestures] : value.items()) {
        const std::string type_path = std::string(name) + "/" + type;
        if (!gestures.is_object()) {
            throw TypeError(args.place(type_path) + " must be an object of gesture names and true or false, got " +
                            shown_value(gestures));
        }
        auto& wanted = states[type];
        // Each state must be a real true or false; the full path, such as
        // desired_gesture_states/hand/fist, goes along so that an error can point at the exact
        // entry.
        for (const auto& [gesture, state] : gestures.items())
            wanted[gesture] = checked_bool(state, args.file(), args.key_path(type_path + "/" + gesture));
    }
    return states;
}

}  // namespace

// The event fires in the frame in which its gestures have been held this many frames: from the first
// frame to an hour at 30 frames a second.
constexpr int kMaxFramesNr = 108000;

namespace {

struct HoldFrames {
    int frames_nr;
    std::optional<int> released_before;
};

// "frames_nr", then "released_before_frames_nr" (more than frames_nr).
HoldFrames hold_frames(EventArgs& args) {
    HoldFrames frames{args.optional_integer("frames_nr", 1, 1, kMaxFramesNr), std::nullopt};
    if (args.has("released_before_frames_nr")) {
        // The lower bound keeps the range of firing lengths from being empty: with frames_nr 5 the
        // smallest limit is 6, which leaves holds of exactly 5 frames. The default 0 is not used,
        // because the key is known to be present.
        frames.released_before =
            args.optional_integer("released_before_frames_nr", 0, frames.frames_nr + 1, kMaxFramesNr + 1);
    }
    return frames;
}

}  // namespace

// The 1 passed on is only a placeholder; the body replaces it once the desired states have been
// read.
GesturesActiveEvent::GesturesActiveEvent(EventArgs& args) : GesturesActiveEvent(desired_states(args), 1) {
    const HoldFrames frames = hold_frames(args);
    _n_frames_for_switch = frames.frames_nr;
    _released_before = frames.released_before;
}

// The base class is initialised before the members, so the names and types are taken from the map
// before it is moved into _desired_gesture_states.
GesturesActiveEvent::GesturesActiveEvent(DesiredStates desired_gesture_states, int frames_nr,
                                         std::optional<int> released_before_frames_nr)
    : SimpleGestureEvent(gesture_names(desired_gesture_states), {"active"}, bodypart_types(desired_gesture_states)),
      _desired_gesture_states(std::move(desired_gesture_states)),
      _n_frames_for_switch(frames_nr),
      _released_before(released_before_frames_nr) {
    // Every listed gesture gets a slot, null meaning not held. _check_state looks up each slot's
    // name with at(), so both maps must keep the same keys.
    for (const auto& [type, gestures] : _desired_gesture_states) {
        auto& table = _gestures[type];
        for (const auto& [name, wanted] : gestures) table.emplace(name, nullptr);
    }
    _declare_trigger_arguments("active", {});
}

void GesturesActiveEvent::_check_state() {
    _state = true;
    for (const auto& [type, table] : _gestures) {
        const auto& desired = _desired_gesture_states.at(type);
        for (const auto& [name, gesture] : table) {
            // A mismatch either way clears the state: a wanted gesture that is missing, or an
            // unwanted one that is held.
            if ((gesture != nullptr) != desired.at(name)) _state = false;
        }
    }
}

// The gesture that joined last sets the count: with one held for 12 frames and another for 3, the
// result is 3.
std::optional<int> GesturesActiveEvent::_get_frames_held() const {
    std::optional<int> smallest;
    for (const auto& [type, table] : _gestures) {
        for (const auto& [name, gesture] : table) {
            if (gesture && (!smallest || gesture->get_frames_held() < *smallest)) smallest = gesture->get_frames_held();
        }
    }
    return smallest;
}

void GesturesActiveEvent::set_up() {
    _switching_in = true;
    _needs_gap = true;
}

// The first call after set_up closes the switching-in phase, so wanted gestures reported from then
// on can count.
bool GesturesActiveEvent::get_state() {
    _switching_in = false;
    // A holding of the release form is watched until it is found ended.
    return SimpleGestureEvent::get_state() || _holding.has_value();
}

void GesturesActiveEvent::notify_gesture_activated(const GesturePtr& gesture) {
    auto type = _bodypart_name_to_type.find(gesture->get_bodypart_name());
    if (type != _bodypart_name_to_type.end()) {
        auto desired = _desired_gesture_states.find(type->second);
        if (desired != _desired_gesture_states.end()) {
            auto wanted = desired->second.find(gesture->get_name());
            if (wanted != desired->second.end() && wanted->second) {
                const bool mode_change = _is_mode_change("active");
                // Such a gesture was not made for this event. It is stale until it ends, and
                // _needs_gap makes its next making pass the made_again test too.
                if (_switching_in || gesture->began_before_watched()) {
                    _stale.push_back(gesture);
                    _needs_gap = true;
                } else if ((_needs_gap || mode_change) && !mode_change_guard::made_again(*gesture, mode_change)) {
                    // Made again too soon: this occurrence is stale as well, and _needs_gap keeps
                    // its value, so a pending gap stays demanded of the next one.
                    _stale.push_back(gesture);
                } else {
                    _needs_gap = false;
                }
            }
        }
    }
    SimpleGestureEvent::notify_gesture_activated(gesture);
}

void GesturesActiveEvent::notify_gesture_deactivated(const GesturePtr& gesture) {
    // Only the ended occurrence is forgotten. _needs_gap stays set, otherwise a brief flicker
    // would turn a stale gesture into one that counts.
    _stale.erase(std::remove(_stale.begin(), _stale.end(), gesture), _stale.end());
    SimpleGestureEvent::notify_gesture_deactivated(gesture);
}

bool GesturesActiveEvent::_counts() const {
    if (!_state) return false;
    for (const auto& [type, table] : _gestures) {
        for (const auto& [name, gesture] : table) {
            // One stale gesture spoils the whole combination, even when the others were freshly
            // made.
            if (gesture && std::find(_stale.begin(), _stale.end(), gesture) != _stale.end()) return false;
        }
    }
    return true;
}

void GesturesActiveEvent::update() {
    if (_released_before) {
        _update_release_form();
        return;
    }
    // An event that wants no gesture has no held count to reach: it never fires.
    std::optional<int> held = _get_frames_held();
    // Equality, not "at least", keeps a long hold from firing on every frame: with frames_nr 5 the
    // count 5 fires, while 6 and 7 do not.
    if (!held || *held != _n_frames_for_switch || !_counts()) return;
    _call_trigger("active");
}

void GesturesActiveEvent::_update_release_form() {
    const std::optional<int> held = _get_frames_held();
    if (!_holding) {
        // A holding begins as the other form counts one; gestures held at a switch begin none.
        if (!held || !_counts()) return;
        _holding.emplace();
        // One less than the held count, because the increment below adds the current frame: a
        // holding found at count 1 starts at 0 and becomes 1.
        _holding->frames = *held - 1;
    }
    Holding& holding = *_holding;
    ++holding.frames;
    // Only the state is tested here, not _counts, so a gesture made again within the gap continues
    // the holding even if it was marked stale. The gap's frames are included: 5 held, 2 missing
    // and 1 held again give 8.
    if (_state && held) {
        // A flicker shorter than the gap goes on with the same holding, whichever occurrence holds now.
        holding.held = holding.frames;
        holding.seen_without = holding.unseen = 0;
        for (const auto& [type, table] : _gestures) {
            for (const auto& [name, gesture] : table) {
                if (gesture) holding.part = gesture;
            }
        }
        return;
    }
    // Frames out of view say nothing about whether the gesture ended, so they leave seen_without
    // as it is.
    if (holding.part && !holding.part->body_part_in_view()) {
        if (++holding.unseen > mode_change_guard::kFramesSeenWithout) _holding.reset();  // not seen to end
        return;
    }
    holding.unseen = 0;
    if (++holding.seen_without < mode_change_guard::kFramesSeenWithout) return;
    // The lower limit is included and the upper one is not: with 3 and 10, lengths 3 to 9 fire.
    // The result is taken before the reset, which destroys the object that holding refers to.
    const bool fires = holding.held >= _n_frames_for_switch && holding.held < *_released_before;
    _holding.reset();
    if (fires) _call_trigger("active");
}

// Drops an unfinished holding without firing, so it cannot lead to "active" later.
void GesturesActiveEvent::force_deactivate() { _holding.reset(); }

void register_core_events() { GestureEvents::register_event<GesturesActiveEvent>("GesturesActiveEvent"); }

}  // namespace gestrel
