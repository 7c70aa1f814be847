// One main-loop iteration with no modules active: camera hand-over, empty model, headless view.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "camera/camera.hpp"
#include "config/config.hpp"
#include "config/paths.hpp"
#include "core/model.hpp"
#include "gestrel_api.hpp"
#include "platform/recording_desktop.hpp"
#include "view/headless_window.hpp"
#include "view/view.hpp"

namespace {
namespace fs = std::filesystem;
using namespace gestrel;

// A device that always has a fresh 640x480 frame.
class StillCapture final : public CaptureDevice {
public:
    bool is_open() const override { return true; }
    void set_frame_size(int, int) override {}
    bool read(cv::Mat& frame) override {
        // Each call builds a new matrix, so a frame handed out earlier is not overwritten by the
        // next one. Rows come first: 480 high, 640 wide.
        frame = cv::Mat(480, 640, CV_8UC3, cv::Scalar(30, 60, 90));
        return true;
    }
    void release() override {}
};

// Copies the shipped data into a randomly numbered temporary folder and selects an empty mode
// there, so the shipped files stay unchanged.
fs::path private_data() {
    std::random_device rd;
    const fs::path to = fs::temp_directory_path() / ("gestrel-bench-" + std::to_string(rd()));
    fs::create_directories(to);
    for (const auto& e : fs::directory_iterator(GESTREL_SOURCE_DATA_DIR)) {
        if (e.path().filename() != "ml_models")
            fs::copy(e.path(), to / e.path().filename(), fs::copy_options::recursive);
    }
    Json modes;
    {
        // The inner block closes the input stream before the same file is opened for writing
        // below.
        std::ifstream in(to / "mode_controller.json");
        modes = Json::parse(in);
    }
    modes["modes"]["empty"] = Json::array();
    modes["current_mode"] = "empty";
    std::ofstream(to / "mode_controller.json") << modes.dump(4);
    return to;
}

void BM_EmptyModeIteration(benchmark::State& state) {
    static const fs::path data = private_data();  // the settings object reads one data folder per process
    set_data_dir(data);
    platform::set_desktop(std::make_shared<platform::RecordingDesktop>());
    // The device number is ignored: whichever camera is asked for, StillCapture supplies the
    // frames and no hardware is opened.
    Camera::set_instance_factory([] {
        return std::make_unique<Camera>([](int) { return std::make_unique<StillCapture>(); }, Config::get_editor());
    });
    const bool shown = state.range(0) != 0;
    GestrelAPI::Parts parts;
    parts.view = [](bool hidden) {
        auto script = std::make_shared<HeadlessWindow::Script>();
        script->record_calls = false;
        View::Services services;
        services.window = std::make_unique<HeadlessWindow>(script);
        return std::make_unique<View>(true, hidden, std::move(services));
    };
    try {
        load_system(std::move(parts));
        if (shown) {
            GestrelAPI::show_view();
        } else {
            GestrelAPI::hide_view();
        }
        GestrelAPI::start();
        // Only the iterations are timed; loading, starting and stopping the system happen outside
        // this loop.
        for (auto _ : state) GestrelAPI::run();
        GestrelAPI::_stop();
    } catch (const std::exception& e) {
        // A failure is reported as this benchmark's error, so the run for the other argument can
        // still go ahead.
        state.SkipWithError(e.what());
    }
    // Reached after a failure as well, since the catch block does not return.
    Camera::reset_instance();
}
// Arg 0: view hidden; 1: view drawn into a headless window.
BENCHMARK(BM_EmptyModeIteration)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
