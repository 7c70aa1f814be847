/*
 * Draws the mode name and, for a limited time, a wrapped notice further down. An update stores the
 * texts and the notice's start time; each drawing then asks notice() whether that time has run
 * out, so no timer is needed. Positions and text sizes are adapted to the image through
 * frame_point and frame_scale.
 */
#include "view/active_mode_name_element.hpp"

#include <chrono>
#include <cmath>
#include <opencv2/imgproc.hpp>

#include "view/update_args.hpp"

namespace gestrel {
namespace {

constexpr double kNoticeScale = 0.5;
constexpr int kNoticeLeft = 8;
// Below what the camera draws on its dark image when it finds no device (its texts end at y = 110) and
// the low-light warning (to y = 255 of 480): three fifths down the frame, above the frame rate.
constexpr int kNoticeTopFifths = 3;
constexpr int kNoticeLineHeight = 20;
constexpr int kNoticeMaxLines = 6;

// The words of `text` in lines no wider than `width` pixels (a longer word gets a line of its own).
std::vector<std::string> wrap(const std::string& text, int font, double scale, int width) {
    std::vector<std::string> lines;
    std::string line;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find(' ', start);
        if (end == std::string::npos) end = text.size();
        const std::string word = text.substr(start, end - start);
        start = end + 1;
        // Repeated spaces yield empty words, which are dropped.
        if (word.empty()) continue;
        const std::string longer = line.empty() ? word : line + " " + word;
        int baseline = 0;
        // The width is checked only once the line holds a word, so an overlong first word is
        // accepted and no empty line is pushed.
        if (!line.empty() && cv::getTextSize(longer, font, scale, 1, &baseline).width > width) {
            lines.push_back(line);
            line = word;
        } else {
            line = longer;
        }
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

}  // namespace

ActiveModeNameElement::ActiveModeNameElement(SecondsClock clock) : _clock(std::move(clock)) {
    if (!_clock) {
        _clock = [] {
            return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
        };
    }
}

void ActiveModeNameElement::update(const Json& args) {
    UpdateArgs a(args, {"name"}, {"notice"});
    // Both texts are read before anything is stored, so an exception from a read changes neither.
    std::optional<std::string> name;
    if (!a.is_none("name")) name = a.text("name");
    std::optional<std::string> notice;
    const bool notice_given = a.has("notice");
    if (notice_given && !a.is_none("notice")) notice = a.text("notice");
    if (name) _active_mode_text = name;
    // A notice left out keeps the current one and its start time; one given without a value clears
    // it. Sending the same text again restarts its time.
    if (notice_given) {
        _notice = notice && !notice->empty() ? notice : std::nullopt;
        _notice_since = _clock();
    }
}

std::optional<std::string> ActiveModeNameElement::notice() const {
    // The limit is inclusive: a notice set at 100.0 s still shows at 110.0 s. An expired text
    // stays stored but is no longer returned.
    if (_notice && _clock() - _notice_since <= kNoticeSeconds) return _notice;
    return std::nullopt;
}

void ActiveModeNameElement::update_display(cv::Mat& image) {
    if (_active_mode_text)
        draw_kept_text(image, *_active_mode_text, frame_point(image, {8, 22}), frame_scale(image, 0.6),
                       colour("black"));
    const std::optional<std::string> shown = notice();
    if (!shown) return;
    const int left = frame_point(image, {kNoticeLeft, 0}).x;
    const double scale = frame_scale(image, kNoticeScale);
    // Line spacing grows with the text: at twice the base scale, 1.0, it is 20 * 1.0 / 0.5 = 40
    // pixels.
    const int line_height = static_cast<int>(std::lround(kNoticeLineHeight * scale / kNoticeScale));
    // The margin is kept on both sides, but the wrapping width never falls below 100 pixels, even
    // on a very narrow image.
    const int width = std::max(100, image.cols - 2 * left);
    const std::vector<std::string> lines = wrap(*shown, _font, scale, width);
    // Lines past the sixth are dropped without a mark. With 480 rows the first sits at 480 * 3 / 5
    // = 288, and at a spacing of 20 the sixth is at 388.
    for (std::size_t i = 0; i < lines.size() && i < static_cast<std::size_t>(kNoticeMaxLines); ++i) {
        const int top = image.rows * kNoticeTopFifths / 5;
        draw_kept_text(image, lines[i], {left, top + static_cast<int>(i) * line_height}, scale, colour("red"));
    }
}

}  // namespace gestrel
