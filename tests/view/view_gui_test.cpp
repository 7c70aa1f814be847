// The real preview window under an X server (run under xvfb-run): it opens, shows the frame with its
// overlays, reports a key typed into it and notices when it is closed from outside.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <opencv2/imgcodecs.hpp>
#include <optional>
#include <string>
#include <thread>

#include "support/eventually.hpp"
#include "view/view.hpp"
#include "view_test_support.hpp"
#include "x_test_client.hpp"

namespace gestrel::test {
namespace {

const char* kTitle = "Gestrel preview test";

class HighguiViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(x.connected()) << "needs an X server (run under xvfb-run)";
        settings.at("/general/view/window_name") = kTitle;
        View::Services services;
        services.settings = settings.reader();
        view = std::make_unique<View>(true, false, std::move(services));
        view->update_display_element("active_mode_name", {{"name", "Mouse"}});
        view->update_display_element("area_of_interest_element", {{"width_spacing", 0.5}, {"height_spacing", 0.5}});
    }
    void TearDown() override { view.reset(); }
    std::optional<int> cycle() {
        cv::Mat frame = grey_frame();
        return view->update_display(frame);
    }
    // Runs cycles until `done` holds (or, for a hang, the bound of one passes).
    template <class Done>
    bool cycle_until(Done done) {
        const auto give_up = std::chrono::steady_clock::now() + test::kHangLimit;
        while (std::chrono::steady_clock::now() < give_up) {
            const auto key = cycle();
            if (done(key)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    XTestClient x;
    FakeSettings settings;
    std::unique_ptr<View> view;
};

// Runs first, before any window of the toolkit exists: stopping a view that never showed its window
// must not fail.
TEST(HighguiView, ClosingAViewThatNeverShowedItsWindowIsHarmless) {
    FakeSettings settings;
    View::Services services;
    services.settings = settings.reader();
    View view(true, true, std::move(services));
    cv::Mat frame = grey_frame();
    EXPECT_EQ(view.update_display(frame), std::nullopt);
    testing::internal::CaptureStdout();
    EXPECT_NO_THROW(view.close());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "close: window destroyed\n");
}

TEST_F(HighguiViewTest, ShowsTheFrameReportsAKeyAndNoticesTheCloseButton) {
    ASSERT_TRUE(cycle_until([&](std::optional<int>) { return x.find_window(kTitle); }))
        << "the preview window did not appear";
    EXPECT_FALSE(view->was_closed_by_user());

    // The shown image carries the overlays: the blue area-of-interest outline is on screen.
    int blue = 0;
    cycle_until([&](std::optional<int>) {
        const cv::Mat shot = x.grab();
        blue = count_colour(shot, cv::Rect(0, 0, shot.cols, shot.rows), {255, 0, 0});
        if (const char* path = std::getenv("GESTREL_VIEW_SCREENSHOT"); path != nullptr && blue >= 1000) {
            cv::imwrite(path, shot);
        }
        return blue >= 1000;
    });
    EXPECT_GE(blue, 1000) << "the 320 by 240 outline has about 1120 blue pixels";

    // A key typed into the window comes back from a cycle.
    bool typed = false;
    std::optional<int> key;
    ASSERT_TRUE(cycle_until([&](std::optional<int> k) {
        if (!typed) {
            x.type_key('a');
            typed = true;
        }
        key = k;
        return k.has_value() && *k != -1;
    })) << "no key reached the view";
    EXPECT_EQ(key, 'a');
    EXPECT_FALSE(view->was_closed_by_user());

    // The window manager's close button sends WM_DELETE_WINDOW.
    x.send_close();
    EXPECT_TRUE(cycle_until([&](std::optional<int>) { return view->was_closed_by_user(); }))
        << "closing the window was not noticed";
    testing::internal::CaptureStdout();
    EXPECT_NO_THROW(view->close()) << "the facade's stop closes the view after the user did";
    testing::internal::GetCapturedStdout();
}

}  // namespace
}  // namespace gestrel::test
