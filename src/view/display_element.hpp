#pragma once
// Base of every overlay of the preview window: keeps the state its sender last gave and draws it into
// each frame. `update` only stores (checking the names it takes), `update_display` only draws.
#include <functional>
#include <map>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "config/json.hpp"

namespace gestrel {

// Blue-green-red colours by name.
using ColourTable = std::map<std::string, cv::Scalar, std::less<>>;
const ColourTable& default_colour_table();

// What elements may read besides their update arguments; the view fills these in.
using SettingsReader = std::function<Json(const std::string& path)>;  // a settings value by key path
using SecondsClock = std::function<double()>;                         // monotonic seconds
using ModeSource = std::function<std::string()>;                      // name of the current mode

class DisplayElement {
public:
    DisplayElement();
    virtual ~DisplayElement() = default;
    DisplayElement(const DisplayElement&) = delete;
    DisplayElement& operator=(const DisplayElement&) = delete;

    // Stores the state given by name; rejects missing or unknown names with a TypeError.
    virtual void update(const Json& args);
    // Draws the stored state into `image` (8-bit BGR, already mirrored) in place.
    virtual void update_display(cv::Mat& image);

    // The fixed overlays are laid out on a 640 by 480 frame: the same place, and the text scale and stroke
    // width, on `image` of any size (scales by the smaller of the two side ratios, never below a third).
    static cv::Point frame_point(const cv::Mat& image, cv::Point at_640x480);
    static double frame_scale(const cv::Mat& image, double scale_at_640x480);
    static int frame_thickness(const cv::Mat& image, int thickness_at_640x480);

    // Colour of the table by name; a name outside it is a KeyError.
    const cv::Scalar& colour(const std::string& name) const;

    // Text in `colour` over a thin outline of the contrasting one (white under dark text, black under
    // light text), so it can be read on any frame.
    void draw_text(cv::Mat& image, const std::string& text, cv::Point origin, double scale, const cv::Scalar& colour,
                   int thickness = 1, int line_type = 16 /* cv::LINE_AA */) const;

protected:
    int _font;
    ColourTable _colour_dict;

private:
    // Text drawn without anti-aliasing sets the same pixels on every frame: its outline and its strokes
    // are drawn once into masks (kept for the last few texts) and stamped into each frame after.
    struct TextStamp {
        std::string text;
        cv::Point origin;
        double scale = 0;
        int thickness = 0;
        int line_type = 0;
        cv::Rect box;  // in the image; empty when the text must be drawn directly
        cv::Mat outline, strokes;
    };
    const TextStamp& _stamp(const std::string& text, cv::Point origin, double scale, int thickness, int line_type,
                            cv::Size image_size) const;
    mutable std::vector<TextStamp> _stamps;
    mutable std::size_t _next_stamp = 0;
};

}  // namespace gestrel
