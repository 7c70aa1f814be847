#pragma once
// Helpers of the view tests: settings from an in-memory document, a hand-driven clock, and measures of
// what an element drew (where the ink is, which colours it has).
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <string>

#include "config/errors.hpp"
#include "config/json.hpp"
#include "view/display_element.hpp"

namespace gestrel::test {

// The settings the view reads, as data/config.json ships them for a 640 by 480 camera.
inline Json view_settings() {
    return Json::parse(R"({
      "general": {"camera": {"camera_h": 480, "camera_w": 640},
                  "view": {"window_name": "Gestrel", "show_fps": true, "low_light_indicator_on": true,
                           "brightness_threshold": 60}},
      "events": {"keyboard": {"default_transparency": 0.6},
                 "fps_mode_keys": {"aoi_coordinates": {"x": 10, "y": -20}}},
      "modules": {"body": {"extremity_circle_radius": 30}}
    })");
}

// Reads key paths from a shared document, so a test can change a value after handing out the reader.
struct FakeSettings {
    std::shared_ptr<Json> doc = std::make_shared<Json>(view_settings());
    std::shared_ptr<int> reads = std::make_shared<int>(0);

    SettingsReader reader() const {
        return [doc = doc, reads = reads](const std::string& path) {
            ++*reads;
            const Json* node = doc.get();
            std::size_t start = 0;
            while (start <= path.size()) {
                const std::size_t end = path.find('/', start);
                const std::string part = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
                if (!node->is_object() || !node->contains(part)) throw KeyError("JSON path does not exist");
                node = &(*node)[part];
                if (end == std::string::npos) break;
                start = end + 1;
            }
            return *node;
        };
    }
    Json& at(const std::string& pointer) { return (*doc)[Json::json_pointer(pointer)]; }
};

struct FakeClock {
    std::shared_ptr<double> now = std::make_shared<double>(1000.0);
    SecondsClock clock() const {
        return [now = now] { return *now; };
    }
    void advance(double s) { *now += s; }
};

inline cv::Mat grey_frame(int width = 640, int height = 480, int level = 128) {
    return cv::Mat(height, width, CV_8UC3, cv::Scalar(level, level, level));
}

// Bounding box of the pixels that differ between two frames; empty when none do.
inline cv::Rect ink_box(const cv::Mat& after, const cv::Mat& before) {
    cv::Mat diff;
    cv::absdiff(after, before, diff);
    cv::Mat grey;
    cv::cvtColor(diff, grey, cv::COLOR_BGR2GRAY);
    cv::Mat mask = grey > 0;
    if (cv::countNonZero(mask) == 0) return {};
    return cv::boundingRect(mask);
}

inline bool unchanged(const cv::Mat& after, const cv::Mat& before) { return ink_box(after, before).empty(); }

// How many pixels of `rect` have colour `bgr`, each channel within `tol` (anti-aliased strokes rarely
// reach the exact colour).
inline int count_colour(const cv::Mat& img, cv::Rect rect, const cv::Scalar& bgr, int tol = 0) {
    rect &= cv::Rect(0, 0, img.cols, img.rows);
    if (rect.empty()) return 0;
    cv::Mat mask;
    cv::inRange(img(rect), bgr - cv::Scalar::all(tol), bgr + cv::Scalar::all(tol), mask);
    return cv::countNonZero(mask);
}

inline cv::Vec3b px(const cv::Mat& img, int x, int y) { return img.at<cv::Vec3b>(y, x); }
inline cv::Vec3b bgr(int b, int g, int r) {
    return cv::Vec3b(static_cast<uchar>(b), static_cast<uchar>(g), static_cast<uchar>(r));
}

// Where a Hershey simplex text drawn with its baseline starting at `origin` should put its ink: from
// origin.x to origin.x + width, from origin.y - height to the baseline (or below it by the descent for
// texts with descenders). Texts given to it start with a capital or digit, which reach the full height.
struct TextBox {
    cv::Rect expected;
    cv::Rect actual;
};
inline TextBox text_box(const cv::Mat& after, const cv::Mat& before, const std::string& text, cv::Point origin,
                        double scale, int thickness) {
    int baseline = 0;
    const cv::Size size = cv::getTextSize(text, cv::FONT_HERSHEY_SIMPLEX, scale, thickness, &baseline);
    const bool descends = text.find_first_of("gjpqy[](),;") != std::string::npos;
    const int bottom = origin.y + (descends ? baseline : 0);
    return {cv::Rect(origin.x, origin.y - size.height, size.width, bottom - origin.y + size.height),
            ink_box(after, before)};
}

// The ink of a text starts at its origin and sits on its baseline, within a few pixels of stroke width.
#define EXPECT_TEXT_AT(box, tol)                                                   \
    do {                                                                           \
        const auto& b_ = (box);                                                    \
        EXPECT_FALSE(b_.actual.empty());                                           \
        EXPECT_NEAR(b_.actual.x, b_.expected.x, (tol)) << "left edge";             \
        EXPECT_NEAR(b_.actual.y, b_.expected.y, (tol)) << "top edge";              \
        EXPECT_NEAR(b_.actual.br().x, b_.expected.br().x, (tol)) << "right edge";  \
        EXPECT_NEAR(b_.actual.br().y, b_.expected.br().y, (tol)) << "bottom edge"; \
    } while (0)

}  // namespace gestrel::test
