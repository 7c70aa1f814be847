#pragma once
// "TRANSCRIPTION" in red at the bottom left while spoken text is being transcribed.
#include "view/display_element.hpp"

namespace gestrel {

class TranscribeModeElement : public DisplayElement {
public:
    // update(transcribing): boolean, required.
    void update(const Json& args) override;
    void update_display(cv::Mat& image) override;

private:
    bool _transcribing = false;
};

}  // namespace gestrel
