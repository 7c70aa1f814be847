/*
 * Shows the state of speaker identification as outlined text in the frame's top lines. update
 * replaces flags, id and name together, and update_display measures the lock text first because
 * its size places both that text and the hint below it.
 */
#include "view/speaker_id_element.hpp"

#include <opencv2/imgproc.hpp>

#include "view/update_args.hpp"

namespace gestrel {

void SpeakerIdElement::update(const Json& args) {
    UpdateArgs a(args, {"speaker_identification", "speaker_locked", "spk_lock_id", "spk_lock_name"});
    const bool identifying = a.boolean("speaker_identification");
    const bool locked = a.boolean("speaker_locked");
    std::string id = a.text("spk_lock_id");
    std::string name = a.text("spk_lock_name");
    _speaker_id = identifying;
    _speaker_locked = locked;
    _speaker_lock_id = std::move(id);
    _speaker_lock_name = std::move(name);
}

cv::Size SpeakerIdElement::get_text_size(const std::string& text) const {
    int baseline = 0;
    // Scale and thickness match the thicker pass of _draw_outlined, so the measured width fits
    // what is drawn.
    return cv::getTextSize(text, _font, 0.5, 3, &baseline);
}

void SpeakerIdElement::_draw_outlined(cv::Mat& image, const std::string& text, cv::Point origin) const {
    // The gray strokes are wider than the orange ones at the same origin, which leaves a gray rim.
    draw_kept_texts(image, {{text, origin, 0.5, colour("gray"), 3, cv::LINE_AA},
                            {text, origin, 0.5, colour("orange2"), 1, cv::LINE_AA}});
}

void SpeakerIdElement::update_display(cv::Mat& image) {
    if (_speaker_id) _draw_outlined(image, "SPEAKER IDENTIFICATION", {440, 22});
    if (_speaker_locked) {
        _draw_outlined(image, "SPEAKER LOCKED", {490, 22});
        const std::string text = lock_text();
        // A size of 100 by 11 puts the text at (533, 39) and the hint at (389, 57).
        const cv::Size size = get_text_size(text);
        _draw_outlined(image, text, lock_text_origin(size));
        draw_kept_text(image, "[to unlock say 'stop speaker identify']", hint_origin(size), 0.4, colour("gray"));
    }
}

}  // namespace gestrel
