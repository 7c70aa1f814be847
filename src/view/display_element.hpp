#pragma once
// Base of every overlay of the preview window: keeps the state its sender last gave and draws it into
// each frame. `update` only stores (checking the names it takes), `update_display` only draws.
#include <functional>
#include <initializer_list>
#include <map>
#include <opencv2/core.hpp>
#include <span>
#include <string>
#include <string_view>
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

    // One putText call.
    struct TextPart {
        std::string_view text;
        cv::Point origin;
        double scale = 1.0;
        cv::Scalar colour;
        int thickness = 1;
        int line_type = 16;  // cv::LINE_AA
    };
    // The parts drawn in order as putText draws them, for a text that stays the same over many frames: it
    // is drawn once into a layer, kept while the parts and the image size stay (the last few layers are
    // kept), and laid over each frame after. Pixels putText leaves alone stay as they are, pixels it
    // covers take its colour, and anti-aliased edges come within kKeptTextLevels of putText's own
    // blending (a layer keeps one blend per pixel where putText rounds each of its overlapping strokes).
    // Parts whose strokes reach beyond the box kept for them are drawn directly.
    void draw_kept_texts(cv::Mat& image, std::span<const TextPart> parts) const;
    void draw_kept_texts(cv::Mat& image, std::initializer_list<TextPart> parts) const {
        draw_kept_texts(image, std::span(parts.begin(), parts.size()));
    }
    // draw_text's outline and text, from a kept layer.
    void draw_kept_text(cv::Mat& image, std::string_view text, cv::Point origin, double scale, const cv::Scalar& colour,
                        int thickness = 1, int line_type = 16 /* cv::LINE_AA */) const;
    static constexpr int kKeptTextLevels = 10;
    // Off: every kept text is drawn directly on each frame (the picture layers are compared with). On by
    // default; for tests and comparisons.
    static void set_text_layers(bool on);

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

    // What the parts leave in each channel of the box: `base` on a black image, `span` more on a white
    // one; a pixel of level v becomes base + v * span / 255.
    struct TextLayer {
        struct Part {
            std::string text;
            cv::Point origin;
            double scale = 0;
            cv::Scalar colour;
            int thickness = 0;
            int line_type = 0;
        };
        std::vector<Part> parts;
        cv::Size image_size;
        cv::Rect box;  // in the image; empty when the parts must be drawn directly
        cv::Mat base, span;
    };
    const TextLayer& _layer(std::span<const TextPart> parts, cv::Size image_size) const;
    void _put_parts(cv::Mat& image, std::span<const TextPart> parts, cv::Point offset) const;
    mutable std::vector<TextLayer> _layers;
    mutable std::size_t _next_layer = 0;
};

}  // namespace gestrel
