#include "view/correction_mode_element.hpp"

#include <opencv2/imgproc.hpp>

#include "view/update_args.hpp"

namespace gestrel {

void CorrectionModeElement::update(const Json& args) {
    UpdateArgs a(args, {"correction_mode", "transcriber_required"});
    const bool correction_mode = a.boolean("correction_mode");
    const bool transcriber_required = a.boolean("transcriber_required");
    _correction_mode = correction_mode;
    _transcriber_required = transcriber_required;
}

void CorrectionModeElement::update_display(cv::Mat& image) {
    if (_correction_mode) draw_text(image, "CORRECTION", {5, 450}, 0.5, colour("blue"));
    if (_transcriber_required) {
        draw_text(image, "Correction mode requires Transcription. To activate say 'transcribe'", {5, 460}, 0.5,
                  colour("blue"));
    }
}

}  // namespace gestrel
