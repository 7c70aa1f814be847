// Cost of driving the desktop. The X11 cases need a display (run under xvfb-run) and are skipped
// without one.
#include <benchmark/benchmark.h>

#include <vector>

#include "platform/recording_desktop.hpp"
#include "platform/x11_desktop.hpp"

namespace {

using namespace gestrel::platform;

std::shared_ptr<X11Desktop> x11() {
    static auto instance = X11Desktop::open();
    return instance;
}

// One pointer move plus one left click, each call returning once the server has the input.
void BM_X11MoveAndClick(benchmark::State& state) {
    auto d = x11();
    if (!d) {
        state.SkipWithError("no X display");
        return;
    }
    const std::vector<Input> click{Input::mouse({0, 0, 0, MOUSEEVENTF_LEFTDOWN, 0, 0}),
                                   Input::mouse({0, 0, 0, MOUSEEVENTF_LEFTUP, 0, 0})};
    int i = 0;
    for (auto _ : state) {
        d->set_cursor_pos(100 + (i & 255), 100 + ((i >> 8) & 255));
        benchmark::DoNotOptimize(d->send_input(click));
        ++i;
    }
}
BENCHMARK(BM_X11MoveAndClick)->UseRealTime();

// A key on the keymap (virtual key) against a character typed through a remapped spare key.
void BM_X11KeyTap(benchmark::State& state) {
    auto d = x11();
    if (!d) {
        state.SkipWithError("no X display");
        return;
    }
    const bool unicode = state.range(0) != 0;
    const char16_t chars[] = {u'\u00e9', u'\u20ac', u'\u0416', u'\u00df', u'\u03a9',
                              u'\u4e2d', u'\u00f1', u'\u2713', u'\u00e5', u'\u0107'};
    std::size_t i = 0;
    for (auto _ : state) {
        std::vector<Input> tap;
        if (unicode) {
            const char16_t ch = chars[i++ % 10];
            tap = {Input::keyboard({0, ch, KEYEVENTF_UNICODE, 0, 0}),
                   Input::keyboard({0, ch, KEYEVENTF_UNICODE | KEYEVENTF_KEYUP, 0, 0})};
        } else {
            tap = {Input::keyboard({VK_F12, 0, 0, 0, 0}), Input::keyboard({VK_F12, 0, KEYEVENTF_KEYUP, 0, 0})};
        }
        benchmark::DoNotOptimize(d->send_input(tap));
    }
}
BENCHMARK(BM_X11KeyTap)->Arg(0)->Arg(1)->UseRealTime();

void BM_X11MonitorInfo(benchmark::State& state) {
    auto d = x11();
    if (!d) {
        state.SkipWithError("no X display");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(d->get_monitor_info(1));
}
BENCHMARK(BM_X11MonitorInfo)->UseRealTime();

// What a unit test pays per recorded call.
void BM_RecordingSendInput(benchmark::State& state) {
    RecordingDesktop d;
    const std::vector<Input> keys{Input::keyboard({'A', 0x1E, 0, 0, 0}),
                                  Input::keyboard({'A', 0x1E, KEYEVENTF_KEYUP, 0, 0})};
    int n = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(d.send_input(keys));
        if (++n == 10000) {
            n = 0;
            d.clear_calls();
        }
    }
}
BENCHMARK(BM_RecordingSendInput);

}  // namespace
