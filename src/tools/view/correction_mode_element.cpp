/*
 * Stores two flags from the latest update and draws a line of text for each one that is set,
 * independently of the other.
 */
#include "tools/view/correction_mode_element.hpp"

#include <opencv2/imgproc.hpp>

#include "tools/view/update_args.hpp"

namespace gestrel {

void CorrectionModeElement::update(const Json& args) {
    UpdateArgs a(args, {"correction_mode", "transcriber_required"});
    // Both values are read before either is stored, so an exception from a read leaves the old
    // pair intact.
    const bool correction_mode = a.boolean("correction_mode");
    const bool transcriber_required = a.boolean("transcriber_required");
    _correction_mode = correction_mode;
    _transcriber_required = transcriber_required;
}

void CorrectionModeElement::update_display(cv::Mat& image) {
    if (_correction_mode) cv::putText(image, "CORRECTION", {5, 450}, _font, 0.5, colour("blue"), 1, cv::LINE_AA);
    if (_transcriber_required) {
        cv::putText(image, "Correction mode requires Transcription. To activate say 'transcribe'", {5, 460}, _font,
                    0.5, colour("blue"), 1, cv::LINE_AA);
    }
}

}  // namespace gestrel
