// One display cycle of the preview on a 640 by 480 frame, with a window that opens nothing.
#include <benchmark/benchmark.h>

#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <string>

#include "config/errors.hpp"
#include "view/exercise_display_element.hpp"
#include "view/headless_window.hpp"
#include "view/view.hpp"

namespace {

using gestrel::Json;

const Json& settings_doc() {
    static const Json doc = Json::parse(R"({
      "general": {"camera": {"camera_h": 480, "camera_w": 640},
                  "view": {"window_name": "Gestrel", "show_fps": true, "low_light_indicator_on": true,
                           "brightness_threshold": 60}},
      "events": {"keyboard": {"default_transparency": 0.6},
                 "fps_mode_keys": {"aoi_coordinates": {"x": 0, "y": 0}}},
      "modules": {"body": {"extremity_circle_radius": 30}}
    })");
    return doc;
}

std::unique_ptr<gestrel::View> make_view(gestrel::SecondsClock clock = {}) {
    auto script = std::make_shared<gestrel::HeadlessWindow::Script>();
    script->record_calls = false;
    script->keep_image = false;
    gestrel::View::Services services;
    services.window = std::make_unique<gestrel::HeadlessWindow>(script);
    services.settings = [](const std::string& path) { return settings_doc().at(Json::json_pointer("/" + path)); };
    services.clock = std::move(clock);
    auto view = std::make_unique<gestrel::View>(true, false, std::move(services));
    view->update_display_element("active_mode_name", {{"name", "mouse"}});
    view->update_change_camera(true, 1);
    return view;
}

// Mode name, low-light test (a dark frame, so the warning is drawn), help hint, frame rate and camera
// switch: every status overlay on.
void BM_UpdateDisplayStatusOverlays(benchmark::State& state) {
    auto view = make_view();
    const cv::Mat camera(480, 640, CV_8UC3, cv::Scalar(20, 30, 40));
    cv::Mat frame;
    for (auto _ : state) {
        camera.copyTo(frame);
        benchmark::DoNotOptimize(view->update_display(frame));
    }
}
BENCHMARK(BM_UpdateDisplayStatusOverlays)->Unit(benchmark::kMicrosecond);

// The usual cycle once the help hint has gone: mode name, frame rate and the low-light test on a
// bright frame (no warning), camera switch off.
void BM_UpdateDisplaySteadyState(benchmark::State& state) {
    auto now = std::make_shared<double>(100.0);
    auto view = make_view([now] { return *now; });
    view->update_change_camera(false, 0);
    const cv::Mat camera(480, 640, CV_8UC3, cv::Scalar(120, 130, 140));
    cv::Mat frame = camera.clone();
    view->update_display(frame);
    *now += 11.0;  // the hint's ten seconds are over
    for (auto _ : state) {
        camera.copyTo(frame);
        benchmark::DoNotOptimize(view->update_display(frame));
    }
}
BENCHMARK(BM_UpdateDisplaySteadyState)->Unit(benchmark::kMicrosecond);

// The same with a 40-key in-air keyboard, the area of interest and the speaker lock on top.
void BM_UpdateDisplayWithKeyboard(benchmark::State& state) {
    auto view = make_view();
    Json buttons = Json::object();
    for (int i = 0; i < 40; ++i) {
        buttons[std::to_string(i)] = {{"x", 20 + (i % 10) * 60},
                                      {"y", 200 + (i / 10) * 60},
                                      {"width", 55},
                                      {"height", 55},
                                      {"text", std::string(1, static_cast<char>('A' + i % 26))},
                                      {"font_size", 1.0},
                                      {"bg_colour", {64, 64, 64}}};
    }
    view->update_display_element("in_air_keyboard_element",
                                 {{"buttons", buttons}, {"hovered_keys", {"3"}}, {"clicked_keys", {"3"}}});
    view->update_display_element("area_of_interest_element", {{"width_spacing", 0.5}, {"height_spacing", 0.5}});
    view->update_display_element(
        "speaker_identification_element",
        {{"speaker_identification", false}, {"speaker_locked", true}, {"spk_lock_id", "3"}, {"spk_lock_name", "Ann"}});
    const cv::Mat camera(480, 640, CV_8UC3, cv::Scalar(120, 130, 140));
    cv::Mat frame;
    for (auto _ : state) {
        camera.copyTo(frame);
        benchmark::DoNotOptimize(view->update_display(frame));
    }
}
BENCHMARK(BM_UpdateDisplayWithKeyboard)->Unit(benchmark::kMicrosecond);

// The exercise counts of the body modes (two lines of solid text over their outline) drawn into a
// frame: arg 0 with putText as drawn before, 1 through the element (stamped from kept masks).
void BM_ExerciseCounts(benchmark::State& state) {
    gestrel::ExerciseDisplayElement element;
    element.update({{"exericses_repeats_dict", {{"squat", 3}, {"arms_raise", 12}}}});
    const cv::Mat camera(480, 640, CV_8UC3, cv::Scalar(120, 130, 140));
    const cv::Scalar blue(255, 0, 0), white(255, 255, 255);
    cv::Mat frame;
    for (auto _ : state) {
        camera.copyTo(frame);
        if (state.range(0) == 0) {
            int i = 0;
            for (const char* line : {"arms_raise: 12", "squat: 3"}) {
                const cv::Point origin(10, 30 * ++i + 25);
                cv::putText(frame, line, origin, cv::FONT_HERSHEY_SIMPLEX, 0.8, white, 4, 0);
                cv::putText(frame, line, origin, cv::FONT_HERSHEY_SIMPLEX, 0.8, blue, 2, 0);
            }
        } else {
            element.update_display(frame);
        }
        benchmark::DoNotOptimize(frame.data);
    }
}
BENCHMARK(BM_ExerciseCounts)->ArgName("stamped")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
