// Per-frame cost of the hand pointer mode's events (move, exclusive press, right click, scroll, zoom,
// palm level, idle) on one held hand, without the hand tracking: the event layer's share of a frame.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "config/paths.hpp"
#include "core/gesture.hpp"
#include "core/position_tracker.hpp"
#include "gesture_events/hand_active_event.hpp"
#include "gesture_events/idle_state_change_event.hpp"
#include "gesture_events/palm_height_change_event.hpp"
#include "gesture_events/scroll_event.hpp"
#include "gesture_events/single_hand_exclusive_click_press_event.hpp"
#include "gesture_events/zoom_event.hpp"
#include "hand_module/hand_position.hpp"
#include "support/held_gesture.hpp"

namespace {

using namespace gestrel;

using bench::HeldGesture;

// Builds one fixed hand pose moved sideways: each landmark's x is an offset from the argument and
// its y is constant, so two results differ only horizontally. With x = 0.3 the index tip lies at
// 0.28 and the thumb tip at 0.2.
PositionPtr hand_at(double x) {
    // Static because the position is handed this set's address, which has to stay valid after the
    // function returns. Being empty, it asks for no primitives.
    static const NameSet kNone;
    auto map = std::make_shared<LandmarkMap>();
    const std::pair<const char*, Coordinates> points[] = {
        {"index_tip", {x - 0.02, 0.30, 0.0}},
        {"middle_tip", {x, 0.29, 0.0}},
        {"middle_upperj", {x, 0.33, 0.0}},
        {"middle_base", {x, 0.50, 0.0}},
        {"wrist", {x, 0.68, 0.0}},
        {"palm_center", {x, 0.58, 0.0}},
        {"thumb_tip", {x - 0.1, 0.45, 0.0}},
        {"index_base", {x - 0.04, 0.5, 0.0}},
        {"pinky_base", {x + 0.06, 0.52, 0.0}},
    };
    for (const auto& [name, c] : points) map->set(name, c);
    return std::make_shared<const HandPosition>(map, &kNone);
}

void BM_PointerModeEventsFrame(benchmark::State& state) {
    set_data_dir(GESTREL_SOURCE_DATA_DIR);
    // Declared before the events, so the counter that their trigger functions capture by reference
    // outlives them.
    int calls = 0;
    const TriggerFunction any(
        "count", {}, [&calls](const TriggerArgs&) { ++calls; }, ArgKind::any);
    std::vector<std::shared_ptr<SimpleGestureEvent>> events = {
        std::make_shared<HandActiveEvent>(),
        std::make_shared<SingleHandExclusiveClickPressEvent>("index_pinch"),
        std::make_shared<SingleHandExclusiveClickPressEvent>("middle_pinch"),
        std::make_shared<ScrollEvent>(),
        std::make_shared<ZoomEvent>(),
        std::make_shared<PalmHeightChangeEvent>(),
        std::make_shared<IdleStateChangeEvent>(false),
    };
    for (auto& e : events) {
        TriggerFunctions funcs;
        // The same counting function goes under each trigger type the event reports, so whichever
        // fires is counted.
        for (const std::string& t : e->get_event_trigger_types()) funcs[t] = any;
        e->set_trigger_functions(funcs);
        // An event that knows a "dom_hand" gets the right hand under that name, the others get it
        // as "hand"; the left is "off_hand" for both.
        const bool two_hands = e->get_bodypart_types().count("dom_hand") != 0;
        e->set_bodypart_names({{"Right", two_hands ? "dom_hand" : "hand"}, {"Left", "off_hand"}});
    }
    std::vector<std::shared_ptr<HeldGesture>> gestures = {
        std::make_shared<HeldGesture>("facing_camera", "Right"), std::make_shared<HeldGesture>("scroll", "Right"),
        std::make_shared<HeldGesture>("index_pinch", "Right"), std::make_shared<HeldGesture>("index_pinch", "Left")};
    // Activation happens once, outside the timed loop: 7 events times 4 gestures makes 28
    // notifications.
    for (auto& e : events) {
        for (auto& g : gestures) e->notify_gesture_activated(g);
    }
    std::vector<PositionPtr> positions;
    // Built ahead so that the loop doesn't time their construction. x runs from 0.3 to 0.615, then
    // wraps, so every 64th frame jumps back by 0.315.
    for (int i = 0; i < 64; ++i) positions.push_back(hand_at(0.3 + 0.005 * i));
    std::size_t frame = 0;
    for (auto _ : state) {
        const PositionPtr& p = positions[frame++ % positions.size()];
        // All gestures move before any event updates, so no event sees a mix of two frames. Left
        // and right share one position.
        for (auto& g : gestures) g->hold(p);
        for (auto& e : events) {
            // An event whose state is false costs only this check in the frame.
            if (e->get_state()) e->update();
        }
    }
    benchmark::DoNotOptimize(calls);
}
BENCHMARK(BM_PointerModeEventsFrame);

}  // namespace
