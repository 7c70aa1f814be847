// Per-frame cost of the game modes' events on held hands, without the hand tracking: the joystick
// mode (stick, triggers, four buttons), two-hand driving (three events) and the swipe, slash and
// web-shooter events.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "config/paths.hpp"
#include "core/gesture.hpp"
#include "core/position_tracker.hpp"
#include "gesture_events/body_event_clock.hpp"
#include "gesture_events/fps_event.hpp"
#include "gesture_events/gun_move_event.hpp"
#include "gesture_events/hand_drive_event.hpp"
#include "gesture_events/joystick_event.hpp"
#include "gesture_events/mr_swipe_event.hpp"
#include "gesture_events/samurai_swipe_event.hpp"
#include "gesture_events/spiderman_thwip.hpp"
#include "hand_module/hand_position.hpp"
#include "support/held_gesture.hpp"

namespace {

using namespace gestrel;

using bench::HeldGesture;

// An upright hand shifted by dx and leaning by lean (knuckles sideways and towards the camera).
PositionPtr hand(double dx, double lean) {
    static const NameSet kNone;
    // lean enters only middle_base: 0.1 puts it at (0.6, 0.5, -0.1) while the wrist stays at (0.5,
    // 0.8, 0), so the line between them tilts both sideways and in depth.
    const std::pair<const char*, Coordinates> points[] = {
        {"thumb_tip", {0.30, 0.50, 0.0}},    {"index_tip", {0.40, 0.20, 0.0}},
        {"middle_tip", {0.50, 0.18, 0.0}},   {"ring_tip", {0.58, 0.22, 0.0}},
        {"pinky_tip", {0.66, 0.30, 0.0}},    {"thumb_base", {0.38, 0.62, 0.0}},
        {"index_base", {0.40, 0.50, 0.0}},   {"middle_base", {0.50 + lean, 0.50, -lean}},
        {"ring_base", {0.56, 0.50, 0.0}},    {"pinky_base", {0.60, 0.50, 0.0}},
        {"wrist", {0.50, 0.80, 0.0}},        {"thumb_upperj", {0.33, 0.55, 0.0}},
        {"index_upperj", {0.40, 0.26, 0.0}}, {"middle_upperj", {0.50, 0.24, 0.0}},
        {"ring_upperj", {0.58, 0.28, 0.0}},  {"pinky_upperj", {0.65, 0.35, 0.0}},
        {"index_lowerj", {0.40, 0.36, 0.0}}, {"middle_lowerj", {0.50, 0.34, 0.0}},
        {"palm_center", {0.50, 0.65, 0.0}},  {"palm_normal", {0.50, 0.65, -0.03}},
    };
    auto map = std::make_shared<LandmarkMap>();
    for (const auto& [name, c] : points) map->set(name, Coordinates(c.x() + dx, c.y(), c.z()));
    // kNone is static because the position is handed its address and lives on after this call.
    return std::make_shared<const HandPosition>(map, &kNone);
}

void BM_GameEventsFrame(benchmark::State& state) {
    set_data_dir(GESTREL_SOURCE_DATA_DIR);
    int calls = 0;
    // One counter serves the triggers of all the events. It holds calls by reference, so calls has
    // to outlive them.
    const TriggerFunction any(
        "count", {}, [&calls](const TriggerArgs&) { ++calls; }, ArgKind::any);
    const Json drive_keys = {{"Left", "a"}, {"Right", "d"}, {"Up", "w"}, {"Down", "s"}};
    std::vector<std::shared_ptr<SimpleGestureEvent>> events = {
        std::make_shared<JoystickWristEvent>("sticks", "open_palm", "on", "default"),
        std::make_shared<JoystickWristEvent>("triggers", "open_palm", "on", "default"),
        std::make_shared<JoystickButtonPressEvent>("a", "fist"),
        std::make_shared<JoystickButtonPressEvent>("b", "open_palm"),
        std::make_shared<JoystickButtonPressEvent>("x", "pointing"),
        std::make_shared<JoystickButtonPressEvent>("y", "index_pinch"),
        std::make_shared<HandDriveRotateEvent>(drive_keys, 2.0),
        std::make_shared<HandDriveForwardBackwardEvent>(drive_keys, 0.35),
        std::make_shared<HandDriveUpDownEvent>(drive_keys),
        std::make_shared<GunMoveEvent>(),
        std::make_shared<MRSwipeEvent>(true, 8, 0.3, 0.7),
        std::make_shared<SamuraiSwipeEvent>(0.6),
        std::make_shared<SpidermanThwipEvent>(Json{{"thwip_1", "e"}, {"thwip_2", "q"}}, 0.6, true),
    };
    for (auto& e : events) {
        TriggerFunctions funcs;
        // The names come from the event itself, so each trigger type it reports is bound and
        // counted.
        for (const std::string& t : e->get_event_trigger_types()) funcs[t] = any;
        e->set_trigger_functions(funcs);
        // An event that declares a dom_hand gets the right hand under that name, the others get it
        // as hand; the left is off_hand in both cases.
        const bool two_hands = e->get_bodypart_types().count("dom_hand") != 0;
        e->set_bodypart_names({{"Right", two_hands ? "dom_hand" : "hand"}, {"Left", "off_hand"}});
    }
    std::vector<std::shared_ptr<HeldGesture>> gestures;
    for (const char* name :
         {"open_palm", "fist", "hand_drive", "gun_move", "mr_swipe", "samurai_swipe", "spiderman_thwip"}) {
        gestures.push_back(std::make_shared<HeldGesture>(name, "Right"));
        gestures.push_back(std::make_shared<HeldGesture>(name, "Left"));
    }
    for (auto& e : events) {
        // Each event is offered all 14 gestures (seven names, two hands), whatever it was built
        // with. Nothing deactivates them later, so the timed loop changes only their positions.
        for (auto& g : gestures) e->notify_gesture_activated(g);
    }
    // The hands sweep across and lean back and forth, so sticks, keys and swipes keep changing.
    std::vector<PositionPtr> positions;
    // dx climbs from -0.30 to 0.33, taking thumb_tip from x = 0.00 to 0.63 and pinky_tip from 0.36
    // to 0.99. lean is a 16-frame sawtooth: it rises from -0.2 to 0.175, then drops straight back
    // to -0.2.
    for (int i = 0; i < 64; ++i) positions.push_back(hand(-0.3 + 0.01 * i, 0.2 * ((i % 16) - 8) / 8.0));
    std::size_t frame = 0;
    for (auto _ : state) {
        const PositionPtr& p = positions[frame++ % positions.size()];
        // All gestures move before the first update, so a two-hand event doesn't mix this frame
        // with the previous one. Both hands get the same position.
        for (auto& g : gestures) g->hold(p);
        for (auto& e : events) {
            if (e->get_state()) e->update();
        }
    }
    benchmark::DoNotOptimize(calls);
    // kAvgIterations divides the total by the iteration count. A figure near zero would mean the
    // events hardly fire and the timing covers mostly idle updates.
    state.counters["trigger_calls_per_frame"] = benchmark::Counter(calls, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_GameEventsFrame);

// A gamepad body mode (twelve body gestures) with a leg lifted and put down in turn and a button circle
// touched: walking, holds, the release window and button presses every few frames.
void BM_GamepadBodyModeFrame(benchmark::State& state) {
    set_data_dir(GESTREL_SOURCE_DATA_DIR);
    double clock = 0;
    // Time comes from a local variable that the loop advances by 1/30 s a frame, so time-based
    // behaviour follows the frame count and not the speed of the machine.
    body_events::set_clock([&clock] { return clock; });
    int calls = 0;
    const TriggerFunction any(
        "count", {}, [&calls](const TriggerArgs&) { ++calls; }, ArgKind::any);
    GamepadMode1Event event;
    TriggerFunctions funcs;
    for (const std::string& t : event.get_event_trigger_types()) funcs[t] = any;
    event.set_trigger_functions(funcs);
    event.set_bodypart_names({{"body", "body"}});
    auto tracker = std::make_shared<PositionTracker>("body", nullptr);
    // The check is a constant because the loop reports activation and deactivation itself; no
    // position is evaluated here.
    auto leg = std::make_shared<Gesture>(
        "walking_left_state", [](const PositionPtr&) { return true; }, tracker);
    auto button = std::make_shared<Gesture>(
        "extremity_up_button", [](const PositionPtr&) { return true; }, tracker);
    std::size_t frame = 0;
    for (auto _ : state) {
        clock += 1.0 / 30;
        // The leg is active for frames 0 to 9 of every 20, about 0.33 s on and 0.33 s off. The
        // button is active for frames 0 to 14 of every 45, 0.5 s in 1.5 s. Both patterns start
        // together again after 180 frames, 6 s on the clock.
        if (frame % 20 == 0) event.notify_gesture_activated(leg);
        if (frame % 20 == 10) event.notify_gesture_deactivated(leg);
        if (frame % 45 == 0) event.notify_gesture_activated(button);
        if (frame % 45 == 15) event.notify_gesture_deactivated(button);
        if (event.get_state()) event.update();
        ++frame;
    }
    // The installed lambda refers to the local clock, so it must be replaced before this function
    // returns or it would be left with a dangling reference.
    body_events::set_clock({});
    benchmark::DoNotOptimize(calls);
}
BENCHMARK(BM_GamepadBodyModeFrame);

}  // namespace
