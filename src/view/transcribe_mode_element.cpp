/*
 * Draws a fixed red label while the flag from the last update is true; update accepts a JSON
 * boolean and no other kind.
 */
#include "view/transcribe_mode_element.hpp"

#include <opencv2/imgproc.hpp>

#include "view/update_args.hpp"

namespace gestrel {

void TranscribeModeElement::update(const Json& args) {
    UpdateArgs a(args, {"transcribing"});
    _transcribing = a.boolean("transcribing");
}

void TranscribeModeElement::update_display(cv::Mat& image) {
    if (_transcribing) draw_kept_text(image, "TRANSCRIPTION", {5, 470}, 0.6, colour("red"));
}

}  // namespace gestrel
