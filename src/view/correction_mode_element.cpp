/*
 * Stores two independent flags and writes one blue line for each that is set, through the kept
 * text layers, since these texts rarely change.
 */
#include "view/correction_mode_element.hpp"

#include <opencv2/imgproc.hpp>

#include "view/update_args.hpp"

namespace gestrel {

void CorrectionModeElement::update(const Json& args) {
    UpdateArgs a(args, {"correction_mode", "transcriber_required"});
    // Both are read before either is stored, so a wrong type cannot leave one new and one old.
    const bool correction_mode = a.boolean("correction_mode");
    const bool transcriber_required = a.boolean("transcriber_required");
    _correction_mode = correction_mode;
    _transcriber_required = transcriber_required;
}

void CorrectionModeElement::update_display(cv::Mat& image) {
    const double scale = frame_scale(image, 0.5);
    if (_correction_mode) draw_kept_text(image, "CORRECTION", frame_point(image, {5, 450}), scale, colour("blue"));
    // Not an alternative to the line above: with both flags set, both lines are drawn.
    if (_transcriber_required) {
        draw_kept_text(image, "Correction mode requires Transcription. To activate say 'transcribe'",
                       frame_point(image, {5, 460}), scale, colour("blue"));
    }
}

}  // namespace gestrel
