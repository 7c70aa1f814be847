// The facade's mode controller is where the pointer handlers ask for the mode in force: while the
// system runs they follow the controller, not the modes file; after the stop they read the file again.
#include <gtest/gtest.h>

#include <fstream>

#include "camera/fake_capture.hpp"
#include "config/config.hpp"
#include "gestrel_api.hpp"
#include "gesture_event_handlers/pointer_handlers.hpp"
#include "platform/recording_desktop.hpp"
#include "support/temp_data_dir.hpp"
#include "view/headless_window.hpp"
#include "view/view.hpp"

namespace gestrel::test {
namespace {

namespace fs = std::filesystem;

void set_modes_file(const fs::path& file, const std::string& current, bool add_modes) {
    Json modes;
    {
        std::ifstream in(file);
        modes = Json::parse(in);
    }
    modes["current_mode"] = current;
    if (add_modes) {
        modes["modes"]["quiet_a"] = Json::array();
        modes["modes"]["quiet_b"] = Json::array();
    }
    std::ofstream(file) << modes.dump(4);
}

TEST(PointerModeSource, FollowsTheLiveModeControllerWhileRunning) {
    TempDataDir data;
    Config::reset_for_tests();
    Config::get_editor().update("general/show_welcome_msg", Json(false));
    Config::get_editor().update("general/camera/camera_nr", Json(0));
    set_modes_file(data / "mode_controller.json", "quiet_a", true);
    auto desktop = std::make_shared<platform::RecordingDesktop>();
    auto previous_desktop = platform::set_desktop(desktop);
    FakeCameraBank bank;
    bank.set_device(0, {});
    Camera::reset_instance();
    Camera::set_instance_factory([&bank] { return std::make_unique<Camera>(bank.factory(), Config::get_editor()); });
    GestrelAPI::reset_for_tests();
    GestrelAPI::Parts parts;
    auto script = std::make_shared<HeadlessWindow::Script>();
    parts.view = [script](bool hidden) {
        View::Services services;
        services.window = std::make_unique<HeadlessWindow>(script);
        return std::make_unique<View>(true, hidden, std::move(services));
    };
    parts.program_dir = data / "programs";
    GestrelAPI::define(std::move(parts));

    GestrelAPI::start();
    GestrelAPI::run();
    EXPECT_EQ(pointer_current_mode(), "quiet_a");
    // The file says otherwise; the live controller wins.
    set_modes_file(data / "mode_controller.json", "quiet_b", false);
    EXPECT_EQ(pointer_current_mode(), "quiet_a");
    GestrelAPI::change_mode("quiet_b");
    GestrelAPI::run();
    EXPECT_EQ(pointer_current_mode(), "quiet_b");
    set_modes_file(data / "mode_controller.json", "quiet_a", false);
    EXPECT_EQ(pointer_current_mode(), "quiet_b");

    GestrelAPI::_stop();
    // No controller any more: the modes file is read.
    EXPECT_EQ(pointer_current_mode(), "quiet_a");

    Camera::reset_instance();
    Camera::set_instance_factory(nullptr);
    platform::set_desktop(previous_desktop);
    Config::reset_for_tests();
}

}  // namespace
}  // namespace gestrel::test
