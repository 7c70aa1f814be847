#pragma once
// Speaker identification at the top right: "SPEAKER IDENTIFICATION" while it runs, or the locked
// speaker "[id]name" right-aligned with a hint on how to unlock. Updated from the speaker-lock thread
// too; the view serialises its updates with the drawing.
#include <string>

#include "view/display_element.hpp"

namespace gestrel {

class SpeakerIdElement : public DisplayElement {
public:
    // update(speaker_identification, speaker_locked, spk_lock_id, spk_lock_name): two booleans and two
    // texts, all required.
    void update(const Json& args) override;
    void update_display(cv::Mat& image) override;

    // (width, height) of `text` at scale 0.5, thickness 3, baseline dropped.
    cv::Size get_text_size(const std::string& text) const;
    // "[id]name"
    std::string lock_text() const { return "[" + _speaker_lock_id + "]" + _speaker_lock_name; }
    // Origin of the lock text for a measured size: right end 7 pixels from a 640-wide frame's edge.
    static cv::Point lock_text_origin(cv::Size size) { return {640 - size.width - 7, 2 * size.height + 17}; }
    static cv::Point hint_origin(cv::Size size) { return {389, 2 * size.height + 17 + size.height + 7}; }

private:
    void _draw_outlined(cv::Mat& image, const std::string& text, cv::Point origin) const;

    bool _speaker_id = false;
    bool _speaker_locked = false;
    std::string _speaker_lock_id;
    std::string _speaker_lock_name;
};

}  // namespace gestrel
