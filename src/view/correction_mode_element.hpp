#pragma once
// "CORRECTION" while correction mode is on, and a hint when it was asked for without transcription.
#include "view/display_element.hpp"

namespace gestrel {

class CorrectionModeElement : public DisplayElement {
public:
    // update(correction_mode, transcriber_required): booleans, both required.
    void update(const Json& args) override;
    void update_display(cv::Mat& image) override;

private:
    bool _correction_mode = false;
    bool _transcriber_required = false;
};

}  // namespace gestrel
