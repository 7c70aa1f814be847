/*
 * Runs the view without a screen and checks what it draws, what it returns and which window calls
 * it makes. Most tests build a view through the fixture, feed it element updates, then run cycles
 * on a plain grey frame. The window is a headless one whose shared script supplies keys and
 * visibility and records calls, while settings and time come from in-memory fakes that a test can
 * change under a live view. Drawing is judged by comparing pixels with an untouched frame, and
 * control flow by comparing the recorded calls in order. The last two tests work without the
 * fixture: one takes the window from the replaceable factory, the other reads settings through
 * Config.
 */
#include "view/view.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <opencv2/imgcodecs.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "config/errors.hpp"
#include "config/json_editors/json_editor.hpp"
#include "support/temp_data_dir.hpp"
#include "view/area_of_interest_element.hpp"
#include "view/headless_window.hpp"
#include "view/nose_box_element.hpp"
#include "view_test_support.hpp"

namespace gestrel::test {
namespace {

using Strings = std::vector<std::string>;

// Holds the fakes that its views share. The script, the settings document and the clock value sit
// behind shared pointers, so a change made here after a view is built still reaches that view.
class ViewTest : public ::testing::Test {
protected:
    // Each call makes a new window, but all of them report to the same script and read the same
    // settings and clock. Two views from one test therefore mix their recorded calls and see the
    // same time. Services is moved because it owns the window through a unique_ptr.
    std::unique_ptr<View> make_view(bool head_screen_top = true, bool hidden = false) {
        View::Services services;
        services.window = std::make_unique<HeadlessWindow>(script);
        services.settings = settings.reader();
        services.clock = clock.clock();
        return std::make_unique<View>(head_screen_top, hidden, std::move(services));
    }
    // Draws on a fresh grey frame of level 128 each time, so ink from an earlier cycle cannot leak
    // into a comparison. The frame is kept in the member because update_display draws into it and
    // the tests inspect it afterwards.
    std::optional<int> cycle(View& view) {
        frame = grey_frame();
        return view.update_display(frame);
    }
    // Calls the window saw since the last call of this function.
    Strings take_calls() {
        Strings calls = std::move(script->calls);
        // A moved-from vector is valid but its content is unspecified, so it is cleared explicitly
        // before the next calls are recorded.
        script->calls.clear();
        return calls;
    }

    // Shared with the window, which the view owns, so the test can queue keys and read calls while
    // the view is using it.
    std::shared_ptr<HeadlessWindow::Script> script = std::make_shared<HeadlessWindow::Script>();
    FakeSettings settings;
    FakeClock clock;
    cv::Mat frame;
};

// The size comes back as height then width, 480 and 640, the reverse of the order cv::Size and
// grey_frame take.
TEST_F(ViewTest, ReadsItsSettingsAndOpensNothingAtConstruction) {
    auto view = make_view();
    EXPECT_EQ(view->get_frame_size(), (std::pair<int, int>{480, 640}));
    EXPECT_TRUE(script->calls.empty());
    EXPECT_TRUE(view->created_elements().empty());
    EXPECT_FALSE(view->was_closed_by_user());

    // The first view has already read its name. Only a view made after the key is gone fails,
    // which shows that the name is read at construction.
    settings.doc->at("general").at("view").erase("window_name");
    EXPECT_THROW(make_view(), KeyError);
}

// Every setting the view or an overlay reads is refused when the view is made, before its window opens,
// in the words of the other settings: the settings file with its folder, the key path, what is allowed
// and what was found; not at the first frame that shows the overlay.
TEST_F(ViewTest, EverySettingOfTheViewIsCheckedWhenItIsMadeNamingTheFileAndKey) {
    // The messages must name the real settings path, although the values in this test come from
    // the in-memory document.
    const std::string file = (get_data_path() / "config.json").string();
    struct Case {
        std::string key;  // a JSON pointer into the settings
        Json value;
        std::string expected;
    };
    // The expected text is searched for inside the message, so a row may give only its start. The
    // rows for the x offset and for 1e20, which is too large for any built-in integer type, check
    // just the key and the file.
    const std::vector<Case> cases{
        {"/general/view/brightness_threshold", "bright",
         "\"general/view/brightness_threshold\" in " + file + " must be a number from 0 to 255, got \"bright\""},
        {"/general/view/brightness_threshold", 300,
         "\"general/view/brightness_threshold\" in " + file + " must be a number from 0 to 255, got 300"},
        {"/events/keyboard/default_transparency", Json::array(),
         "\"events/keyboard/default_transparency\" in " + file + " must be a number from 0 to 1, got []"},
        {"/events/fps_mode_keys/aoi_coordinates/x", "left", "\"events/fps_mode_keys/aoi_coordinates/x\" in " + file},
        {"/general/camera/camera_w", 1e20, "\"general/camera/camera_w\" in " + file},
        {"/general/view/window_name", 7, "\"general/view/window_name\" in " + file + " must be a text, got 7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key + " = " + c.value.dump());
        // A new document for each case keeps one bad value from being reported in place of the
        // next one.
        FakeSettings bad;
        (*bad.doc)[Json::json_pointer(c.key)] = c.value;
        // Pass 0 calls the static check alone and pass 1 constructs a view, so both ways in must
        // refuse the value with the same words.
        for (int through = 0; through < 2; ++through) {
            try {
                if (through == 0) {
                    View::check_settings(bad.reader());
                } else {
                    View::Services services;
                    services.window = std::make_unique<HeadlessWindow>(script);
                    services.settings = bad.reader();
                    View view(true, false, std::move(services));
                }
                // Reached only when nothing was thrown. ADD_FAILURE records the failure and lets
                // the remaining passes and cases run.
                ADD_FAILURE() << "accepted";
            } catch (const std::exception& e) {
                EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
            }
        }
        EXPECT_TRUE(script->calls.empty()) << "no window was opened";
    }
    EXPECT_NO_THROW(View::check_settings(settings.reader()));
}

// The name is refused before anything is stored, so a misspelt update leaves no half-made element
// for the next cycle to draw.
TEST_F(ViewTest, UnknownElementNameFailsAndCreatesNothing) {
    auto view = make_view();
    try {
        view->update_display_element("nose_box_elemnt", Json::object());
        FAIL() << "accepted an unknown name";
    } catch (const RuntimeError& e) {
        EXPECT_EQ(std::string(e.what()), "Attempt to get an undefined display element : nose_box_elemnt");
    }
    EXPECT_TRUE(view->created_elements().empty());
}

TEST_F(ViewTest, ElementsAreMadeOnFirstUseWithTheConfiguredFrameSize) {
    auto view = make_view();
    // Elements whose update accepts an empty argument map. A new element that needs no arguments
    // has to be added here, or the loop below will expect a TypeError from it.
    const std::set<std::string> optional_only{"low_light_indicator_element", "help_message_element",
                                              "area_of_interest_element",    "facebox_display_element",
                                              "head_pos_display_element",    "face_landmark_display_element",
                                              "eye_gaze_display_element",    "eye_calibration_element"};
    for (const auto& name : View::element_names()) {
        // An empty map calls update with no arguments: fine for some, a missing argument for the others.
        if (optional_only.count(name) != 0) {
            EXPECT_NO_THROW(view->update_display_element(name)) << name;
        } else {
            EXPECT_THROW(view->update_display_element(name), TypeError) << name;
        }
    }
    // The loop above went through element_names() in order, so creation order must equal that
    // list, including the elements whose update threw.
    EXPECT_EQ(view->created_elements(), View::element_names())
        << "made in first-use order; an element stays even when its first update fails";
    view->update_display_element("active_mode_name", {{"name", "one"}});
    EXPECT_EQ(view->created_elements().size(), View::element_names().size()) << "made once";

    // On a 640 by 480 frame a spacing of 0.5 gives an area 320 by 240, centred: it starts at (160,
    // 120) and ends at (480, 360).
    view->update_display_element("area_of_interest_element", {{"width_spacing", 0.5}, {"height_spacing", 0.5}});
    // Relative positions are scaled by the frame size: 0.3 * 640 = 192 and 0.7 * 480 = 336, the
    // nose point expected below.
    view->update_display_element(
        "nose_box_display_element",
        {{"nose_box_size", 0.05}, {"nose_point", {0.3, 0.7}}, {"nose_box_centre", {0.45, 0.55}}});
    view->with_element("area_of_interest_element", [](DisplayElement& e) {
        EXPECT_EQ(*dynamic_cast<AreaOfInterestElement&>(e).aoi_end(), cv::Point(480, 360));
    });
    view->with_element("nose_box_display_element", [](DisplayElement& e) {
        EXPECT_EQ(*dynamic_cast<NoseBoxElement&>(e).nose_point(), cv::Point(192, 336));
    });
}

TEST_F(ViewTest, TheModeControllersModeDecidesTheAreaOffset) {
    auto view = make_view();
    std::string mode = "fps_mode_1";
    // The lambda captures the string by reference, so assigning to mode later changes what the
    // view is told without setting the source again.
    view->set_mode_source([&] { return mode; });
    view->update_display_element("area_of_interest_element", {{"width_spacing", 0.5}, {"height_spacing", 0.5}});
    view->with_element("area_of_interest_element", [](DisplayElement& e) {
        // The centred start (160, 120) is moved by the configured aoi_coordinates of 10 and -20,
        // which gives (170, 100).
        EXPECT_EQ(*dynamic_cast<AreaOfInterestElement&>(e).aoi_start(), cv::Point(170, 100));
    });
    // The offset has to disappear at the next update, which shows that the mode is asked for again
    // and not remembered from the first update.
    mode = "mouse";
    view->update_display_element("area_of_interest_element", {{"width_spacing", 0.5}, {"height_spacing", 0.5}});
    view->with_element("area_of_interest_element", [](DisplayElement& e) {
        EXPECT_EQ(*dynamic_cast<AreaOfInterestElement&>(e).aoi_start(), cv::Point(160, 120));
    });
}

TEST_F(ViewTest, OneCycleDrawsShowsPollsAndKeepsTheWindowOnTop) {
    auto view = make_view();
    view->update_display_element("active_mode_name", {{"name", "Mouse"}});
    script->keys = {46};
    EXPECT_EQ(cycle(*view), 46);
    // The order matters: the picture is shown before the keys are polled, and the window is asked
    // whether it is still visible before it is put on top.
    EXPECT_EQ(take_calls(), (Strings{"show Gestrel", "wait_key 1", "visible Gestrel", "topmost Gestrel"}));
    // The element updated by the test comes first. The others are added by the cycle itself, after
    // it.
    EXPECT_EQ(view->created_elements(), (Strings{"active_mode_name", "low_light_indicator_element",
                                                 "change_camera_element", "help_message_element", "draw_fps_element"}));
    // The caller's frame carries the overlays and is what was shown.
    EXPECT_FALSE(unchanged(frame, grey_frame()));
    EXPECT_TRUE(unchanged(script->last_image, frame));
    // Each region is compared with the same region of a blank frame, so a text that is missing or
    // drawn elsewhere fails on its own line.
    EXPECT_FALSE(unchanged(frame(cv::Rect(0, 0, 200, 30)), grey_frame()(cv::Rect(0, 0, 200, 30)))) << "mode name";
    EXPECT_FALSE(unchanged(frame(cv::Rect(460, 0, 180, 30)), grey_frame()(cv::Rect(460, 0, 180, 30)))) << "help";
    EXPECT_FALSE(unchanged(frame(cv::Rect(590, 445, 50, 35)), grey_frame()(cv::Rect(590, 445, 50, 35)))) << "fps";

    // The single queued key was used up by the first cycle, and an empty queue yields -1.
    EXPECT_EQ(cycle(*view), -1) << "no key pressed";
    EXPECT_FALSE(view->was_closed_by_user());
}

TEST_F(ViewTest, TheLowLightWarningJudgesTheCameraPictureNotTheCalibrationPanel) {
    // A well-lit frame (grey 100, threshold 60) beside the calibration's black panel: no warning. A dark
    // one (grey 40) still warns with the panel there.
    struct Case {
        int level;
        bool warns;
    };
    for (const Case c : {Case{100, false}, Case{40, true}}) {
        // Index 0 holds the picture with the low-light check on and index 1 the one with it off.
        // Everything else is equal, so any difference between them is the warning.
        cv::Mat shown[2];
        for (const bool check : {true, false}) {
            settings.doc->at("general").at("view").at("low_light_indicator_on") = check;
            // Turned off to keep the frame-rate text out of the comparison.
            settings.doc->at("general").at("view").at("show_fps") = false;
            auto view = make_view();
            view->update_display_element(
                "eye_calibration_element",
                {{"visible", true}, {"lines", Json::array({{"Look at the dot", 10, 40, 1.0, {255, 255, 255}}})}});
            // update_display may replace the matrix it is given: joining the panel changes its
            // width, so the result is read from image and not from the 640 pixel original.
            cv::Mat image = grey_frame(640, 480, c.level);
            view->update_display(image);
            shown[check ? 0 : 1] = image.clone();
        }
        ASSERT_EQ(shown[0].size(), shown[1].size());
        // Guards the test itself. Without the joined panel the comparison below would say nothing
        // about the panel's effect on the warning.
        EXPECT_NE(shown[0].cols, 640) << "the panel was joined";
        EXPECT_EQ(!unchanged(shown[0], shown[1]), c.warns) << "grey level " << c.level;
    }
}

// What the user sees of the kept texts: over camera pictures (a photo, the same photo dark enough for the
// low-light warning, noise) with every status text on (mode name, a notice, frame rate, help hint,
// camera switch, a missing camera) and the frame rate changing, the picture the view shows is the one it
// shows drawing every text directly on every frame, but for anti-aliased text edges within
// kKeptTextLevels; nothing beyond three pixels from that picture's ink differs.
TEST_F(ViewTest, KeptTextsShowThePictureOfTextsDrawnDirectlyOnEveryFrame) {
    const cv::Mat photo = cv::imread((fixtures_dir() / "hand" / "opencv_open_palm_flat_on_table_640x480.jpg").string());
    ASSERT_EQ(photo.size(), cv::Size(640, 480));
    cv::Mat dark;
    // Scaling by 0.2 brings even a full 255 down to 51, below the brightness threshold of 60, so
    // this picture is dark whatever the photo contains.
    photo.convertTo(dark, -1, 0.2);
    cv::Mat noise(480, 640, CV_8UC3);
    // The fixed seed gives the same noise in every run, and the upper bound is exclusive, so
    // values go from 0 to 255.
    cv::RNG(4).fill(noise, cv::RNG::UNIFORM, 0, 256);
    auto kept = make_view();
    auto direct = make_view();
    // Both views get the same updates in the same order. Any state given to only one of them would
    // show up as a false difference between the two ways of drawing.
    for (View* view : {kept.get(), direct.get()}) {
        view->update_display_element("active_mode_name", {{"name", "hand_mouse"}});
        view->update_display_element("active_mode_name", {{"name", nullptr}, {"notice", "Mouse off: no hand in view"}});
        view->update_change_camera(true, 1);
        view->show_missing_camera(3);
    }
    int differing = 0;
    for (int i = 0; i < 30; ++i) {
        const cv::Mat& camera = i % 3 == 0 ? photo : i % 3 == 1 ? dark : noise;
        SCOPED_TRACE("frame " + std::to_string(i));
        cv::Mat got = camera.clone(), want = camera.clone();
        // The switch is static and so applies to both views. It has to be set right before each
        // one draws, and it is put back on afterwards so that later tests do not inherit the
        // direct mode.
        DisplayElement::set_text_layers(true);
        kept->update_display(got);
        DisplayElement::set_text_layers(false);
        direct->update_display(want);
        DisplayElement::set_text_layers(true);
        // Both views read this one clock, so it moves only after both have drawn. Moving it
        // between the two calls could give them different frame rates.
        clock.advance(0.09);  // the frame rate changes about once a second
        ASSERT_FALSE(unchanged(want, camera));
        // NORM_INF is the largest difference in any single channel, so one pixel beyond the limit
        // is enough to fail.
        EXPECT_LE(cv::norm(want, got, cv::NORM_INF), DisplayElement::kKeptTextLevels);
        cv::Mat diff, ink, near_ink;
        // The ink is whatever the direct drawing changed in the camera picture. A 7 by 7 dilation
        // grows it by three pixels on every side, which is the margin allowed for differences.
        cv::absdiff(want, camera, diff);
        cv::cvtColor(diff, ink, cv::COLOR_BGR2GRAY);
        cv::dilate(ink > 0, near_ink, cv::Mat::ones(7, 7, CV_8U));
        cv::absdiff(want, got, diff);
        cv::Mat differs;
        cv::cvtColor(diff, differs, cv::COLOR_BGR2GRAY);
        differs = differs > 0;
        differing += cv::countNonZero(differs);
        EXPECT_EQ(cv::countNonZero(differs & ~near_ink), 0) << "a pixel away from the texts changed";
    }
    // If the switch had no effect, both pictures would be identical and every check above would
    // pass without testing the kept texts.
    EXPECT_GT(differing, 0) << "the two views drew the same way: nothing was kept";
}

// Code 27 ends the cycle right after the poll, so neither the visible nor the topmost call
// follows. The key is still returned to the caller.
TEST_F(ViewTest, EscClosesByUserWithoutReadingTheWindowOrSettingTopmost) {
    auto view = make_view();
    script->keys = {27};
    EXPECT_EQ(cycle(*view), 27);
    EXPECT_TRUE(view->was_closed_by_user());
    EXPECT_EQ(take_calls(), (Strings{"show Gestrel", "wait_key 1"}));
    EXPECT_EQ(cycle(*view), -1) << "the view goes on working";
    EXPECT_TRUE(view->was_closed_by_user()) << "never reset";
}

TEST_F(ViewTest, WindowClosedWithTheMouseReturnsThePolledCode) {
    auto view = make_view();
    cycle(*view);
    // A visibility of 0 stands for a window that is gone. The key polled earlier in the same cycle
    // must still be returned and not be lost to the close.
    script->visible = 0.0;
    script->keys = {120};
    EXPECT_EQ(cycle(*view), 120);
    EXPECT_TRUE(view->was_closed_by_user());
    take_calls();
    script->visible = 0.0;
    EXPECT_EQ(cycle(*view), -1);
    // A window found closed is not put on top, so the list stops after the visibility query.
    EXPECT_EQ(take_calls(), (Strings{"show Gestrel", "wait_key 1", "visible Gestrel"}));
}

TEST_F(ViewTest, NotOnTopWhenNotAsked) {
    auto view = make_view(false);
    cycle(*view);
    cycle(*view);
    for (const auto& call : script->calls) EXPECT_EQ(call.find("topmost"), std::string::npos);
}

TEST_F(ViewTest, HiddenViewDoesNothingUntilShownThenDrawsInCreationOrder) {
    auto view = make_view(true, true);
    // Updates are accepted while hidden and the element is created at once. Only drawing and
    // window work wait for the view to be shown.
    view->update_display_element("transcribe_element", {{"transcribing", true}});
    EXPECT_EQ(cycle(*view), std::nullopt);
    EXPECT_EQ(cycle(*view), std::nullopt);
    EXPECT_TRUE(script->calls.empty()) << "no window, no poll";
    EXPECT_EQ(view->created_elements(), (Strings{"transcribe_element"}));
    EXPECT_TRUE(unchanged(frame, grey_frame())) << "nothing drawn while hidden";

    view->show();
    EXPECT_EQ(cycle(*view), -1);
    // The element made while hidden keeps the first place, and those the cycle adds come after it.
    EXPECT_EQ(view->created_elements().front(), "transcribe_element");
    EXPECT_FALSE(unchanged(frame(cv::Rect(0, 450, 200, 30)), grey_frame()(cv::Rect(0, 450, 200, 30))));
}

// hide() itself makes no window call. The next cycle destroys the window, on the thread that runs
// the cycles, and later hidden cycles do not repeat it, hence a single message and a single
// destroy.
TEST_F(ViewTest, HideDestroysOnlyThePreviewOnceAndShowReopens) {
    auto view = make_view();
    cycle(*view);
    take_calls();
    view->hide();
    testing::internal::CaptureStdout();
    EXPECT_EQ(cycle(*view), std::nullopt);
    EXPECT_EQ(cycle(*view), std::nullopt);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "close: window destroyed\n");
    EXPECT_EQ(take_calls(), (Strings{"destroy Gestrel"}));

    view->show();
    EXPECT_EQ(cycle(*view), -1);
    EXPECT_EQ(take_calls().front(), "show Gestrel");

    // The two calls cancel out because no cycle ran between them. A destroy would otherwise come
    // before the show in the recorded calls.
    view->hide();
    view->show();
    cycle(*view);
    EXPECT_EQ(take_calls().front(), "show Gestrel") << "hide then show before a cycle keeps the window";
}

// close() writes its line on every call, even when the window is already gone, and it does not
// retire the view.
TEST_F(ViewTest, CloseWritesEachTimeAndTheNextCycleOpensAgain) {
    auto view = make_view();
    cycle(*view);
    testing::internal::CaptureStdout();
    view->close();
    view->close();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "close: window destroyed\nclose: window destroyed\n");
    take_calls();
    cycle(*view);
    EXPECT_EQ(take_calls().front(), "show Gestrel");
}

TEST_F(ViewTest, FrameRateCountsFramesPerSecondWindow) {
    auto view = make_view();
    std::vector<std::string> shown;
    auto fps_text = [&] { return std::to_string(view->fps()); };
    cycle(*view);
    shown.push_back(fps_text());  // first counted frame opens the first window, publishes 0
    // Nine more frames bring the time to 0.9 s, still inside the first window, so the published
    // rate stays 0.
    for (int i = 0; i < 9; ++i) {
        clock.advance(0.1);
        cycle(*view);
    }
    shown.push_back(fps_text());
    // This frame ends the window and publishes 10, the opening frame plus the nine after it. The
    // frame itself is counted in the next window.
    clock.advance(0.15);  // 1.05 s after the window opened
    cycle(*view);
    shown.push_back(fps_text());
    EXPECT_EQ(shown, (Strings{"0", "0", "10"}));

    // A pause (hidden cycles, or a stall) publishes the count of the interrupted window.
    clock.advance(0.1);
    cycle(*view);
    view->hide();
    for (int i = 0; i < 5; ++i) {
        clock.advance(1.0);
        cycle(*view);
    }
    view->show();
    cycle(*view);
    EXPECT_EQ(view->fps(), 2);
}

TEST_F(ViewTest, NoFrameRateElementWhenSwitchedOff) {
    settings.at("/general/view/show_fps") = false;
    auto view = make_view();
    // Steps of 5 s are well past a one-second window, so a working counter would have published a
    // rate above 0 by the second cycle.
    clock.advance(5);
    cycle(*view);
    clock.advance(5);
    cycle(*view);
    EXPECT_EQ(view->fps(), 0);
    for (const auto& name : view->created_elements()) EXPECT_NE(name, "draw_fps_element");
}

TEST_F(ViewTest, CameraSwitchStateReachesTheElementInEveryCycle) {
    auto view = make_view();
    // The part of the frame where the camera switch text appears. It must be untouched before the
    // switch and again after it ends.
    const cv::Rect camera_area(25, 345, 400, 65);
    cycle(*view);
    EXPECT_TRUE(unchanged(frame(camera_area), grey_frame()(camera_area)));
    view->update_change_camera(true, 2);
    cycle(*view);
    EXPECT_FALSE(unchanged(frame(camera_area), grey_frame()(camera_area)));
    // No update comes before this cycle, so the view itself has to keep the switch state and pass
    // it on again.
    cycle(*view);
    EXPECT_FALSE(unchanged(frame(camera_area), grey_frame()(camera_area)));
    view->update_change_camera(false, 2);
    cycle(*view);
    EXPECT_TRUE(unchanged(frame(camera_area), grey_frame()(camera_area)));
}

TEST_F(ViewTest, AnElementFailureEndsTheCycleBeforeTheWindowIsShown) {
    auto view = make_view();
    view->update_display_element("extremity_circles_element", {{"extremity_circles_dict", Json::object()}});
    // Removed only after the view was made and the element updated, so the construction check has
    // passed and the missing key is first met while drawing.
    settings.doc->at("modules").at("body").erase("extremity_circle_radius");
    EXPECT_THROW(cycle(*view), KeyError);
    // Drawing comes before any window call, so a failed cycle shows no partly drawn picture.
    EXPECT_TRUE(script->calls.empty());
}

// The speaker-lock thread updates its element and a host hides and shows the view while the frame loop
// draws; every cycle must see whole states and the element table must stay intact.
TEST_F(ViewTest, UpdatesFromOtherThreadsAreSafeAgainstTheDrawingCycle) {
    // The recorded calls are not checked in this test, so the 300 cycles do not need to collect
    // them.
    script->record_calls = false;
    auto view = make_view();
    view->update_display_element(
        "speaker_identification_element",
        {{"speaker_identification", true}, {"speaker_locked", false}, {"spk_lock_id", ""}, {"spk_lock_name", ""}});
    std::atomic<bool> stop{false};
    std::atomic<int> errors{0};
    // An exception that leaves a thread function ends the whole process, so it is caught here and
    // counted for the check after the join.
    std::thread speaker([&] {
        try {
            for (int i = 0; !stop; ++i) {
                view->update_display_element("speaker_identification_element",
                                             {{"speaker_identification", false},
                                              {"speaker_locked", true},
                                              {"spk_lock_id", std::to_string(i)},
                                              {"spk_lock_name", std::string(static_cast<std::size_t>(i % 40), 'x')}});
            }
        } catch (...) {
            ++errors;
        }
    });
    // Even steps hide and odd steps show, and the loop can stop after either. That is why show()
    // is called again before the final cycle.
    std::thread host([&] {
        for (int i = 0; !stop; ++i) (i % 2 == 0) ? view->hide() : view->show();
    });
    // Each cycle that finds the view newly hidden writes a close message, and the capture keeps
    // these out of the test output.
    testing::internal::CaptureStdout();
    for (int i = 0; i < 300; ++i) {
        frame = grey_frame();
        view->update_display(frame);
    }
    // Both loops run until this is set, so it must come before the joins or they would never
    // return.
    stop = true;
    speaker.join();
    host.join();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(errors, 0);
    view->show();
    EXPECT_EQ(cycle(*view), -1);
    EXPECT_EQ(view->created_elements().front(), "speaker_identification_element");
}

// The factory is process-wide, so it is reset to null once the view has its window, before another
// test can pick up this script. There is no topmost call because the view was made with that
// option off.
TEST(ViewWindowFactory, AViewGivenNoWindowTakesItFromTheReplaceableFactory) {
    auto script = std::make_shared<HeadlessWindow::Script>();
    set_view_window_factory([script] { return std::make_unique<HeadlessWindow>(script); });
    FakeSettings settings;
    View::Services services;
    services.settings = settings.reader();
    View view(false, false, std::move(services));
    cv::Mat frame = grey_frame();
    view.update_display(frame);
    set_view_window_factory(nullptr);
    EXPECT_EQ(script->calls, (Strings{"show Gestrel", "wait_key 1", "visible Gestrel"}));
}

// No settings reader is given, so the view falls back to Config. Config is shared by the whole
// process and is therefore reset at the start, once the temporary data directory exists, and again
// at the end.
TEST(ViewWithSettingsFile, ReadsTheShippedSettingsThroughConfig) {
    TempDataDir data;
    Config::reset_for_tests();
    auto script = std::make_shared<HeadlessWindow::Script>();
    View::Services services;
    services.window = std::make_unique<HeadlessWindow>(script);
    View view(true, false, std::move(services));
    const auto size = view.get_frame_size();
    EXPECT_EQ(size.first, Config::get_data("general/camera/camera_h").get<int>());
    EXPECT_EQ(size.second, Config::get_data("general/camera/camera_w").get<int>());
    // The size is height then width while grey_frame takes width first, so the two are swapped
    // here.
    cv::Mat frame = grey_frame(size.second, size.first);
    // Each name gets the smallest arguments its update accepts, empty collections where some are
    // required, so a failure points to a setting the element could not read.
    for (const auto& name : {"in_air_keyboard_element", "extremity_circles_element", "low_light_indicator_element"}) {
        EXPECT_NO_THROW(view.update_display_element(
            name,
            std::string(name) == "in_air_keyboard_element"
                ? Json{{"buttons", Json::object()}, {"hovered_keys", Json::array()}, {"clicked_keys", Json::array()}}
            : std::string(name) == "extremity_circles_element" ? Json{{"extremity_circles_dict", Json::object()}}
                                                               : Json::object()))
            << name << " finds its settings";
    }
    EXPECT_EQ(view.update_display(frame), -1);
    EXPECT_EQ(script->calls.front(), "show " + Config::get_data("general/view/window_name").get<std::string>());
    Config::reset_for_tests();
}

}  // namespace
}  // namespace gestrel::test
