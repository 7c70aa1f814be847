/*
 * Gives the overlays their colours, their scaling from a 640 by 480 layout and two ways of drawing
 * text cheaply. draw_text() stamps masks for text without anti-aliasing, while draw_kept_texts()
 * lays a prepared colour layer over the frame. Each looks its text up in a small cache, builds an
 * entry on a miss and falls back to cv::putText when the entry's box is empty. The const drawing
 * methods change these caches without a lock, so drawing calls on one element must not overlap.
 */
#include "view/display_element.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <opencv2/imgproc.hpp>

#include "config/errors.hpp"

namespace gestrel {

const ColourTable& default_colour_table() {
    static const ColourTable table{
        {"red", cv::Scalar(0, 0, 255)},           {"blue", cv::Scalar(255, 0, 0)},
        {"green", cv::Scalar(0, 255, 0)},         {"orange", cv::Scalar(0, 165, 255)},
        {"orange2", cv::Scalar(56, 159, 249)},    {"black", cv::Scalar(0, 0, 0)},
        {"white", cv::Scalar(255, 255, 255)},     {"gray", cv::Scalar(86, 86, 86)},
        {"lightGray", cv::Scalar(114, 114, 114)},
    };
    return table;
}

// Each element holds its own copy of the table.
DisplayElement::DisplayElement() : _font(cv::FONT_HERSHEY_SIMPLEX), _colour_dict(default_colour_table()) {}

// The base versions throw, so an element has to override both to be usable.
void DisplayElement::update(const Json&) { throw NotImplementedError(""); }

void DisplayElement::update_display(cv::Mat&) { throw NotImplementedError(""); }

namespace {

// The smaller side ratio keeps text from outgrowing the tighter side: 1280 by 720 gives min(2,
// 1.5) = 1.5. At 160 by 120 the ratio 0.25 is raised to a third. An empty image counts as
// unscaled.
double frame_ratio(const cv::Mat& image) {
    if (image.cols <= 0 || image.rows <= 0) return 1.0;
    return std::max(1.0 / 3.0, std::min(image.cols / 640.0, image.rows / 480.0));
}

}  // namespace

// Each axis uses its own ratio, unlike the text scale: (30, 375) on 1280 by 720 becomes (60, 563),
// the 562.5 being rounded away from zero.
cv::Point DisplayElement::frame_point(const cv::Mat& image, cv::Point at) {
    if (image.cols <= 0 || image.rows <= 0) return at;
    return {static_cast<int>(std::lround(at.x * image.cols / 640.0)),
            static_cast<int>(std::lround(at.y * image.rows / 480.0))};
}

double DisplayElement::frame_scale(const cv::Mat& image, double scale) { return scale * frame_ratio(image); }

// At least 1, because rounding a small frame's 1 * 0.33 would give 0.
int DisplayElement::frame_thickness(const cv::Mat& image, int thickness) {
    return std::max(1, static_cast<int>(std::lround(thickness * frame_ratio(image))));
}

const cv::Scalar& DisplayElement::colour(const std::string& name) const {
    auto it = _colour_dict.find(name);
    if (it == _colour_dict.end()) throw KeyError("'" + name + "'");
    return it->second;
}

}  // namespace gestrel

namespace gestrel {

void DisplayElement::draw_text(cv::Mat& image, const std::string& text, cv::Point origin, double scale,
                               const cv::Scalar& colour, int thickness, int line_type) const {
    // The channels are in blue, green, red order. Pure blue gives 0.114 * 255 = 29 and gets a
    // white outline, pure green gives 150 and gets a black one.
    const double luminance = 0.114 * colour[0] + 0.587 * colour[1] + 0.299 * colour[2];
    const cv::Scalar outline = luminance < 128 ? cv::Scalar(255, 255, 255) : cv::Scalar(0, 0, 0);
    // Masks say only set or not set, so they cannot hold the partly covered edges of anti-aliased
    // text.
    if (line_type != cv::LINE_AA) {
        const TextStamp& stamp = _stamp(text, origin, scale, thickness, line_type, image.size());
        if (!stamp.box.empty()) {
            cv::Mat region = image(stamp.box);
            // The outline mask covers the strokes too, so the text colour has to be laid down
            // second.
            region.setTo(outline, stamp.outline);
            region.setTo(colour, stamp.strokes);
            return;
        }
    }
    cv::putText(image, text, origin, _font, scale, outline, thickness + 2, line_type);
    cv::putText(image, text, origin, _font, scale, colour, thickness, line_type);
}

// The colour is not part of the key, since the masks hold none: a text that changes colour reuses
// its entry. The reference holds only until the next call, which may overwrite the entry or move
// the vector.
const DisplayElement::TextStamp& DisplayElement::_stamp(const std::string& text, cv::Point origin, double scale,
                                                        int thickness, int line_type, cv::Size image_size) const {
    for (const TextStamp& s : _stamps) {
        // An entry with an empty box matches as well, so a text that must be drawn directly is not
        // measured and tried again in every frame.
        if (s.text == text && s.origin == origin && s.scale == scale && s.thickness == thickness &&
            s.line_type == line_type && (s.box.empty() || (s.box & cv::Rect({0, 0}, image_size)) == s.box)) {
            return s;
        }
    }
    constexpr std::size_t kStamps = 8;
    if (_stamps.size() < kStamps) _stamps.emplace_back();
    // Filled in turn: the first eight texts take slots 0 to 7, the ninth replaces slot 0, the
    // oldest.
    TextStamp& s = _stamps[_next_stamp++ % _stamps.size()];
    s = TextStamp{text, origin, scale, thickness, line_type, {}, {}, {}};
    // A box with room to spare around the text, cut to the image (whose edges cut the text as they
    // would the frame's); the masks are kept only when no stroke reaches one of the box's other edges
    // (nothing was cut off there).
    int baseline = 0;
    const cv::Size size = cv::getTextSize(text, _font, scale, thickness + 2, &baseline);
    const int margin = thickness + 8 + static_cast<int>(scale * 10);
    const cv::Rect image_box({0, 0}, image_size);
    const cv::Rect box = image_box & cv::Rect(origin.x - margin, origin.y - size.height - margin,
                                              size.width + 2 * margin, size.height + baseline + 2 * margin);
    // The entry stays with its empty box, which tells the caller to draw directly.
    if (box.width < 2 || box.height < 2) return s;
    cv::Mat outline = cv::Mat::zeros(box.size(), CV_8UC1);
    cv::Mat strokes = cv::Mat::zeros(box.size(), CV_8UC1);
    cv::putText(outline, text, origin - box.tl(), _font, scale, cv::Scalar(255), thickness + 2, line_type);
    cv::putText(strokes, text, origin - box.tl(), _font, scale, cv::Scalar(255), thickness, line_type);
    // An edge shared with the image is not tested, because putText on the frame would be cut there
    // too.
    const auto touches_edge = [&](const cv::Mat& m) {
        return (box.y > 0 && cv::countNonZero(m.row(0)) > 0) ||
               (box.br().y < image_size.height && cv::countNonZero(m.row(m.rows - 1)) > 0) ||
               (box.x > 0 && cv::countNonZero(m.col(0)) > 0) ||
               (box.br().x < image_size.width && cv::countNonZero(m.col(m.cols - 1)) > 0);
    };
    if (touches_edge(outline) || touches_edge(strokes)) return s;
    s.box = box;
    s.outline = outline;
    s.strokes = strokes;
    return s;
}

}  // namespace gestrel

namespace gestrel {

namespace {

// One switch for all elements, atomic so that it can be flipped while another thread draws.
std::atomic<bool>& text_layers_on() {
    static std::atomic<bool> on{true};
    return on;
}

bool same_part(const DisplayElement::TextPart& a, const std::string& text, cv::Point origin, double scale,
               const cv::Scalar& colour, int thickness, int line_type) {
    return a.text == text && a.origin == origin && a.scale == scale && a.colour == colour && a.thickness == thickness &&
           a.line_type == line_type;
}

// base + v * span / 255, rounded, for every byte of the region (v its level): exact where span is 0 (the
// layer's colour) or 255 with base 0 (untouched). x / 255 for x below 65535 is (x + 1 + (x >> 8)) >> 8.
void lay_over(cv::Mat& region, const cv::Mat& base, const cv::Mat& span) {
    const int n = region.cols * region.channels();
    for (int y = 0; y < region.rows; ++y) {
        std::uint8_t* p = region.ptr<std::uint8_t>(y);
        const std::uint8_t* b = base.ptr<std::uint8_t>(y);
        const std::uint8_t* s = span.ptr<std::uint8_t>(y);
        for (int i = 0; i < n; ++i) {
            // The largest value, 255 * 255 + 127 = 65152, fits 16 bits. For a level of 50, base
            // 100 and span 128, x is 6527, the shift gives 25 and the byte becomes 125.
            const auto x = static_cast<std::uint16_t>(p[i] * s[i] + 127);
            p[i] = static_cast<std::uint8_t>(b[i] + ((x + 1 + (x >> 8)) >> 8));
        }
    }
}

}  // namespace

void DisplayElement::set_text_layers(bool on) { text_layers_on() = on; }

void DisplayElement::draw_kept_text(cv::Mat& image, std::string_view text, cv::Point origin, double scale,
                                    const cv::Scalar& colour, int thickness, int line_type) const {
    const double luminance = 0.114 * colour[0] + 0.587 * colour[1] + 0.299 * colour[2];
    const cv::Scalar outline = luminance < 128 ? cv::Scalar(255, 255, 255) : cv::Scalar(0, 0, 0);
    draw_kept_texts(image, {{text, origin, scale, outline, thickness + 2, line_type},
                            {text, origin, scale, colour, thickness, line_type}});
}

// The offset turns image positions into positions inside a layer's box; direct drawing passes
// zero.
void DisplayElement::_put_parts(cv::Mat& image, std::span<const TextPart> parts, cv::Point offset) const {
    for (const TextPart& part : parts) {
        cv::putText(image, std::string(part.text), part.origin - offset, _font, part.scale, part.colour, part.thickness,
                    part.line_type);
    }
}

void DisplayElement::draw_kept_texts(cv::Mat& image, std::span<const TextPart> parts) const {
    if (parts.empty()) return;
    // Layers are made of three-channel bytes, so an image of another type takes the direct way.
    if (!text_layers_on().load() || image.type() != CV_8UC3) {
        _put_parts(image, parts, {0, 0});
        return;
    }
    const TextLayer& layer = _layer(parts, image.size());
    if (layer.box.empty()) {
        _put_parts(image, parts, {0, 0});
        return;
    }
    cv::Mat region = image(layer.box);
    lay_over(region, layer.base, layer.span);
}

const DisplayElement::TextLayer& DisplayElement::_layer(std::span<const TextPart> parts, cv::Size image_size) const {
    for (const TextLayer& l : _layers) {
        // The image size belongs to the key because the box is cut at the image's edges. Equal
        // part counts keep the iterator below in range.
        if (l.image_size != image_size || l.parts.size() != parts.size()) continue;
        bool same = true;
        auto it = parts.begin();
        for (const TextLayer::Part& p : l.parts) {
            same = same && same_part(*it++, p.text, p.origin, p.scale, p.colour, p.thickness, p.line_type);
        }
        if (same) return l;
    }
    constexpr std::size_t kLayers = 8;
    if (_layers.size() < kLayers) _layers.emplace_back();
    TextLayer& l = _layers[_next_layer++ % _layers.size()];
    l = TextLayer{};
    l.image_size = image_size;
    for (const TextPart& p : parts) {
        // The text is copied, as the caller's part only views it and may be gone by the next
        // frame.
        l.parts.push_back({std::string(p.text), p.origin, p.scale, p.colour, p.thickness, p.line_type});
    }
    // A box with room to spare around every part, cut to the image (whose edges cut the text as they
    // would the frame's); the layer is kept only when no stroke reaches one of the box's other edges.
    const cv::Rect image_box({0, 0}, image_size);
    cv::Rect box;
    for (const TextPart& p : parts) {
        int baseline = 0;
        const cv::Size size = cv::getTextSize(std::string(p.text), _font, p.scale, p.thickness, &baseline);
        const int margin = p.thickness + 8 + static_cast<int>(p.scale * 10);
        // The union with the still empty box is the first part's rectangle; later parts widen it.
        box |= cv::Rect(p.origin.x - margin, p.origin.y - size.height - margin, size.width + 2 * margin,
                        size.height + baseline + 2 * margin);
    }
    box &= image_box;
    if (box.width < 2 || box.height < 2) return l;
    // Two backgrounds are enough to recover the blend: an opaque pixel comes out equal on both, so
    // its span is 0, and a half covered one keeps about half of the distance.
    cv::Mat on_black(box.size(), CV_8UC3, cv::Scalar::all(0));
    cv::Mat on_white(box.size(), CV_8UC3, cv::Scalar::all(255));
    _put_parts(on_black, parts, box.tl());
    _put_parts(on_white, parts, box.tl());
    cv::Mat span;
    cv::subtract(on_white, on_black, span);  // putText's blending never lowers a brighter pixel below a darker
    cv::Mat touched;
    {
        cv::Mat untouched_black, untouched_white;
        cv::inRange(on_black, cv::Scalar::all(0), cv::Scalar::all(0), untouched_black);
        cv::inRange(on_white, cv::Scalar::all(255), cv::Scalar::all(255), untouched_white);
        // Both tests are needed: black text leaves no trace on the black image and white text none
        // on the white one.
        touched = ~(untouched_black & untouched_white);
    }
    const auto touches_edge = [&](const cv::Mat& m) {
        return (box.y > 0 && cv::countNonZero(m.row(0)) > 0) ||
               (box.br().y < image_size.height && cv::countNonZero(m.row(m.rows - 1)) > 0) ||
               (box.x > 0 && cv::countNonZero(m.col(0)) > 0) ||
               (box.br().x < image_size.width && cv::countNonZero(m.col(m.cols - 1)) > 0);
    };
    if (touches_edge(touched)) return l;
    // Set only after the edge test, since a box that is not empty marks the layer as usable.
    l.box = box;
    l.base = on_black;
    l.span = span;
    return l;
}

}  // namespace gestrel
