/*
 * Caches the centre and half-size of the nose box and sends them to the view as display element
 * updates. Changes go to the config editor first and come back through the setting readers, so the
 * cache is filled from the same source as at construction. Registration binds four named triggers
 * to one shared box, so a centre moved by one trigger is what the next drawing uses.
 */
#include "gesture_event_handlers/nose_box.hpp"

#include <cmath>
#include <iostream>
#include <memory>
#include <string>

#include "config/config.hpp"
#include "config/errors.hpp"
#include "config/logger.hpp"
#include "gesture_event_handlers/gesture_event_handlers.hpp"
#include "gesture_event_handlers/nose_box_settings.hpp"

namespace gestrel {

namespace {

// Must run before a pair is indexed or clamped: a short list has no second element, and
// comparisons with NaN are false, so clamping could not be relied on to bring it into range.
void check_pair(const std::vector<double>& pair, const char* what) {
    if (pair.size() != 2 || !std::isfinite(pair[0]) || !std::isfinite(pair[1])) {
        throw ValueError(std::string(what) + " must be two finite numbers [x, y]");
    }
}

}  // namespace

NoseBox::NoseBox(Display& view) : _view(view) {
    _nose_box_size = nose_box_size_setting();
    _read_centre();
    update_nose_box();
}

void NoseBox::_read_centre() {
    nose_box_centre_X = nose_box_centre_x_setting();
    nose_box_centre_Y = nose_box_centre_y_setting();
}

void NoseBox::update_nose_box(const std::optional<std::vector<double>>& nose_point) {
    // Stays null when no nose point is given; the key is still sent, next to the real size and
    // centre.
    Json point = nullptr;
    if (nose_point) {
        check_pair(*nose_point, "nose point");
        point = Json::array({(*nose_point)[0], (*nose_point)[1]});
    }
    _view.update_display_element("nose_box_display_element",
                                 Json{{"nose_box_size", _nose_box_size},
                                      {"nose_point", point},
                                      {"nose_box_centre", Json::array({nose_box_centre_X, nose_box_centre_Y})}});
}

void NoseBox::remove_nose_box() {
    // Only the view is told. The cached size and centre survive, so a later update_nose_box draws
    // the same box again.
    _view.update_display_element(
        "nose_box_display_element",
        Json{{"nose_box_size", nullptr}, {"nose_point", nullptr}, {"nose_box_centre", nullptr}});
}

void NoseBox::update_boundaries_text(const char* direction) {
    _view.update_display_element("nose_bound_element", Json{{"direction", direction}});
}

void NoseBox::update_nose_box_centre(const std::vector<double>& nose_box_centre) {
    check_pair(nose_box_centre, "nose box centre");
    ConfigEditor& editor = Config::get_editor();
    // A centre of (1.2, -0.1) is stored as (1.0, 0.0), which keeps both values inside the range
    // that _read_centre accepts.
    editor.update(kNoseBoxCentreXKey, clamp_to_image(nose_box_centre[0]));
    editor.update(kNoseBoxCentreYKey, clamp_to_image(nose_box_centre[1]));
    _read_centre();
}

void NoseBox::update_nose_box_boundaries(bool change, const std::vector<double>& nose_box_centre,
                                         double nose_box_adjustment) {
    // Both bounds are read before anything is written, so a malformed bound throws while the
    // settings and the cache are still unchanged.
    const bool up_left_set = nose_box_bound_setting(kNoseBoxUpLeftKey).set();
    const bool bot_right_set = nose_box_bound_setting(kNoseBoxBotRightKey).set();
    if (change) {
        check_pair(nose_box_centre, "nose box centre");
        // Written as a negated range test so that NaN is refused too. A refusal returns early and
        // therefore also skips the bounds text and the redraw.
        if (!(nose_box_adjustment >= kMinAdjustment && nose_box_adjustment <= 1.0)) {
            const std::string message =
                "Nose box calibration refused: the adjustment must lie between " + std::to_string(kMinAdjustment) +
                " and 1, got " + std::to_string(nose_box_adjustment) + " (were the bounds taken too close together?)";
            get_logger("nose_box").warning(message);
            std::cerr << message << std::endl;
            return;
        }
        ConfigEditor& editor = Config::get_editor();
        editor.update(kNoseBoxCentreXKey, clamp_to_image(nose_box_centre[0]));
        editor.update(kNoseBoxCentreYKey, clamp_to_image(nose_box_centre[1]));
        // An adjustment of 0.5 stores a half-size of 0.02 and a speed factor of 200, whatever
        // values were there before.
        editor.update(kNoseBoxSizeKey, kResetSize * nose_box_adjustment);
        editor.update(kNoseBoxFactorKey, kResetFactor * nose_box_adjustment);
        _read_centre();
        // The size cache is otherwise filled only in the constructor; without this line the redraw
        // below would still show the old size.
        _nose_box_size = nose_box_size_setting();
    }
    // With one bound set, the text names that bound: "left" for the upper-left one, "right" for
    // the bottom-right one.
    if (!up_left_set && !bot_right_set) {
        update_boundaries_text("none");
    } else if (up_left_set && bot_right_set) {
        update_boundaries_text("both");
    } else if (!up_left_set) {
        update_boundaries_text("right");
    } else {
        update_boundaries_text("left");
    }
    update_nose_box();
}

void register_nose_box_handler() {
    GestureEventHandlers::register_handler(
        "NoseBox", " from NoseBox", {"show_nose_box", "remove_nose_box", "update_nose_box_centre", "bound_nose_box"},
        [](HandlerContext& ctx) {
            auto box = ctx.slot<NoseBox>("nose_box", [&] { return std::make_shared<NoseBox>(ctx.view()); });
            // Only nose_point has a default, null, which becomes a drawing without a nose point;
            // the other arguments are declared without one.
            return HandlerFunctions{
                trigger_method("show_nose_box", box, &NoseBox::update_nose_box, {arg("nose_point", nullptr)}),
                trigger_method("remove_nose_box", box, &NoseBox::remove_nose_box),
                trigger_method("update_nose_box_centre", box, &NoseBox::update_nose_box_centre,
                               {arg("nose_box_centre")}),
                trigger_method("bound_nose_box", box, &NoseBox::update_nose_box_boundaries,
                               {arg("change"), arg("nose_box_centre"), arg("nose_box_adjustment")}),
            };
        });
}

}  // namespace gestrel
