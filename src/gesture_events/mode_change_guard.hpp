#pragma once
// What keeps one deliberate gesture to one mode change, and a gesture held across a switch from acting
// in the new mode:
// - made again: a new occurrence of a gesture counts as made again only after its body part was seen
//   without it for kFramesSeenWithout frames (a flicker of a held gesture, or one frame lost at a
//   switch, is not its end); for anything but a mode change, also after the body part was out of view
//   for longer than a tracking gap.
// - lock-out: a mode change asked by the events of a body part within kLockoutSeconds of the last one
//   asked by that body part is refused (the program's clock).
#include <set>
#include <string>

#include "core/gesture.hpp"
#include "core/trigger_function.hpp"

namespace gestrel::mode_change_guard {

// The fixtures' held stills and hand videos flicker for up to 7 frames seen without the gesture before
// it holds again; a finger lowered and raised on purpose is down for longer than half a second.
constexpr int kFramesSeenWithout = 15;
// Longer than a held gesture's flickers on the fixtures (up to 7 frames seen without it, 0.23 s), and
// shorter than a hand's rest and its wake-up take (10 frames each way; 13 frames apart on the ASL clips).
constexpr double kLockoutSeconds = 0.4;

// Whether the occurrence follows a long enough time without its gesture (the first occurrence on its
// body part does). `mode_change`: only frames seen without it count.
bool made_again(const Gesture& gesture, bool mode_change);

// The functions the mode controller binds: "ModeChange.<mode>" and "IterativeModeChange".
bool is_mode_change(const TriggerFunction& function);

// Whether a mode change asked now by these body parts passes the lock-out; one that passes is noted
// for each of them. Thread-safe.
bool allow_switch(const std::set<std::string>& body_parts, double now);
// Forgets every switch noted (a new mode controller, tests).
void reset();

}  // namespace gestrel::mode_change_guard
