// Per-frame cost of the pointer handlers' hot paths on a desktop that accepts every call at once,
// so the figures are the handlers' own work: mapping, smoothing and building the records.
#include <benchmark/benchmark.h>

#include <memory>

#include "config/config.hpp"
#include "config/paths.hpp"
#include "gesture_event_handlers/aoi_mouse.hpp"
#include "gesture_event_handlers/area_of_interest.hpp"
#include "gesture_event_handlers/desktop_touch.hpp"
#include "gesture_event_handlers/monitor_tracker.hpp"
#include "gesture_event_handlers/pen.hpp"
#include "gesture_event_handlers/smoother.hpp"
#include "platform/recording_desktop.hpp"
#include "view/display.hpp"

namespace {

using namespace gestrel;

class SinkDesktop : public platform::RecordingDesktop {
public:
    bool set_cursor_pos(int x, int y) override {
        benchmark::DoNotOptimize(x + y);
        return true;
    }
    platform::Point get_cursor_pos() override { return {960, 540}; }
    std::uint32_t send_input(std::span<const platform::Input> inputs) override {
        return static_cast<std::uint32_t>(inputs.size());
    }
    bool inject_touch_input(std::span<const platform::PointerTouchInfo> contacts) override {
        benchmark::DoNotOptimize(contacts.data());
        return true;
    }
    bool inject_synthetic_pointer_input(platform::PointerDeviceHandle,
                                        std::span<const platform::PointerTypeInfo> p) override {
        benchmark::DoNotOptimize(p.data());
        return true;
    }
};

class NullDisplay : public Display {
public:
    void update_display_element(const std::string&, const Json&) override {}
};

void use_shipped_settings() {
    set_data_dir(GESTREL_SOURCE_DATA_DIR);
    Config::reset_for_tests();
}

void BM_Smoother(benchmark::State& state) {
    Smoother s(static_cast<int>(state.range(0)));
    double v = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(s.smooth(v));
        v += 1.0;
    }
}
BENCHMARK(BM_Smoother)->Arg(1)->Arg(5)->Arg(30);

// One hand frame to the cursor: area-of-interest mapping, two smoothers, the cursor placed.
void BM_AOIMouseMoveCursor(benchmark::State& state) {
    use_shipped_settings();
    SinkDesktop desktop;
    NullDisplay view;
    MonitorTracker tracker(desktop);
    AreaOfInterest aoi(view, tracker, 0, desktop);
    AOIMouse mouse(
        aoi, [] { return std::string("hand_mouse"); }, desktop);
    double t = 0;
    for (auto _ : state) {
        mouse.move_cursor(0.4 + 0.001 * (static_cast<int>(t) % 100), 0.5);
        t += 1;
    }
}
BENCHMARK(BM_AOIMouseMoveCursor);

// A held touch with a second finger: mapping of the off hand, smoothing, one two-contact frame.
void BM_DesktopTouchPinchFrame(benchmark::State& state) {
    use_shipped_settings();
    SinkDesktop desktop;
    NullDisplay view;
    MonitorTracker tracker(desktop);
    AreaOfInterest aoi(view, tracker, 0, desktop);
    DesktopTouch touch(aoi, desktop);
    touch.move_cursor(0.5, 0.5);
    touch.press(std::make_pair(0.6, 0.5));
    for (auto _ : state) {
        touch.press(std::make_pair(0.6, 0.5));
    }
}
BENCHMARK(BM_DesktopTouchPinchFrame);

void BM_PenUpdateFrame(benchmark::State& state) {
    use_shipped_settings();
    SinkDesktop desktop;
    Pen pen(desktop);
    int x = 0;
    for (auto _ : state) {
        pen.update_pen_info({x & 1023, 500}, 512);
        ++x;
    }
}
BENCHMARK(BM_PenUpdateFrame);

}  // namespace
