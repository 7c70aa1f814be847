/*
 * Keyboard overlay drawing is tested from key objects through to pixels. in_air_keyboard_update()
 * turns lists of key pointers into a Json object in which a key's id is its place in the first
 * list, and update() parses that object. update_display() then paints the keys in order and blends
 * them into the frame. Transparency is read when the element is constructed, so a test must set it
 * beforehand, whereas keys and their hovered or clicked state can change with any update.
 */
#include "view/in_air_keyboard_element.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "config/errors.hpp"
#include "view/key_button.hpp"
#include "view_test_support.hpp"

namespace gestrel::test {
namespace {

// A key as the keyboard handler's buttons present themselves to the overlay.
class TestKey : public KeyButton {
public:
    TestKey(std::string text, int x, int y, int w, int h, std::array<std::uint8_t, 3> bg, double font_size = 0.8)
        : _text(std::move(text)), _x(x), _y(y), _w(w), _h(h), _bg(bg), _font_size(font_size) {}
    std::pair<int, int> get_position() const override { return {_x, _y}; }
    std::pair<int, int> get_size() const override { return {_w, _h}; }
    std::string get_text() const override { return _text; }
    double get_font_size() const override { return _font_size; }
    std::array<std::uint8_t, 3> get_bg_colour() const override { return _bg; }

private:
    std::string _text;
    int _x, _y, _w, _h;
    std::array<std::uint8_t, 3> _bg;
    double _font_size;
};

// The constructor reads the transparency, so the setting goes in first. The local settings object
// is gone once this returns, and later calls work with the value already read.
InAirKeyboardElement make_keyboard(double alpha) {
    FakeSettings settings;
    settings.at("/events/keyboard/default_transparency") = alpha;
    return InAirKeyboardElement(settings.reader());
}

// Every call starts from a fresh grey frame, so nothing painted by an earlier draw can affect the
// result.
cv::Mat draw(InAirKeyboardElement& element, int level = 128) {
    cv::Mat frame = grey_frame(640, 480, level);
    element.update_display(frame);
    return frame;
}

TEST(InAirKeyboardElement, PlainKeyIsAFilledBoxWithItsLabelAtATenthAndSixTenths) {
    auto element = make_keyboard(1.0);
    // The label origin is 10 + 50 / 10 = 15 across and 20 + 0.6 * 40 = 44 down.
    const TestKey key("Q", 10, 20, 50, 40, {200, 0, 0});
    element.update(in_air_keyboard_update({&key}, {}, {}));
    const cv::Mat frame = draw(element);
    const cv::Mat before = grey_frame();
    // Columns 10 to 60 inclusive make 51, one more than the key's width, and rows 20 to 60 make
    // 41.
    EXPECT_EQ(ink_box(frame, before), cv::Rect(10, 20, 51, 41)) << "both corners belong to the box";
    EXPECT_EQ(px(frame, 10, 20), bgr(200, 0, 0));
    EXPECT_EQ(px(frame, 60, 60), bgr(200, 0, 0));

    // The label's ink starts at (15, 44): a white "Q" whose baseline sits at y 44.
    cv::Mat box_only = grey_frame();
    // Repainting the bare box on a second frame leaves the label as the sole difference between
    // the two, so its ink can be measured alone.
    cv::rectangle(box_only, cv::Point(10, 20), cv::Point(60, 60), cv::Scalar(200, 0, 0), cv::FILLED);
    const TextBox label = text_box(frame, box_only, "Q", {15, 44}, 0.8, 2);
    EXPECT_NEAR(label.actual.x, 15, 3);
    EXPECT_NEAR(label.actual.y, label.expected.y, 3);
    EXPECT_GT(count_colour(frame, label.actual, {255, 255, 255}), 10);
}

TEST(InAirKeyboardElement, LabelOffsetsAreTruncated) {
    auto element = make_keyboard(1.0);
    // A side of 45 makes the tenth fractional, which the sides of 50 and 40 in the previous test
    // do not.
    const TestKey key("W", 100, 100, 45, 45, {0, 0, 0});
    element.update(in_air_keyboard_update({&key}, {}, {}));
    const cv::Mat frame = draw(element);
    cv::Mat box_only = grey_frame();
    cv::rectangle(box_only, cv::Point(100, 100), cv::Point(145, 145), cv::Scalar(0, 0, 0), cv::FILLED);
    // Offsets 4 (4.5) and 27 (27.0): origin (104, 127).
    EXPECT_TEXT_AT(text_box(frame, box_only, "W", {104, 127}, 0.8, 2), 3);
}

TEST(InAirKeyboardElement, HoverAndClickColours) {
    struct Case {
        std::string label;
        bool hovered, clicked;
        cv::Vec3b box;
        cv::Scalar text;
    };
    // A click changes the look only while the key is also hovered, so "clicked only" keeps the
    // key's own colour. The hovered box is white and therefore needs black text.
    const std::vector<Case> cases{
        {"plain", false, false, bgr(40, 80, 120), {255, 255, 255}},
        {"hovered", true, false, bgr(255, 255, 255), {0, 0, 0}},
        {"hovered and clicked", true, true, bgr(0, 255, 0), {255, 255, 255}},
        {"clicked only", false, true, bgr(40, 80, 120), {255, 255, 255}},
    };
    for (const auto& c : cases) {
        auto element = make_keyboard(1.0);
        const TestKey key("A", 200, 200, 60, 60, {40, 80, 120});
        std::set<const KeyButton*> hovered, clicked;
        if (c.hovered) hovered.insert(&key);
        if (c.clicked) clicked.insert(&key);
        element.update(in_air_keyboard_update({&key}, hovered, clicked));
        const cv::Mat frame = draw(element);
        // One pixel inside the corner is clear of the label, whose origin is (206, 236).
        EXPECT_EQ(px(frame, 201, 201), c.box) << c.label;
        EXPECT_GT(count_colour(frame, cv::Rect(200, 200, 61, 61), c.text), 10) << c.label;
    }
}

TEST(InAirKeyboardElement, AlphaBlendsTheKeyLayerIntoTheFrame) {
    // An empty label leaves the fill alone at the sampled pixel.
    const TestKey key("", 10, 10, 20, 20, {0, 0, 200});
    // Alpha is the weight of the key layer. At 0.5 the blue channel is 0.5 * 0 + 0.5 * 128 = 64
    // and the red one 0.5 * 200 + 0.5 * 128 = 164.
    const std::vector<std::pair<double, cv::Vec3b>> cases{
        {1.0, bgr(0, 0, 200)}, {0.0, bgr(128, 128, 128)}, {0.5, bgr(64, 64, 164)}};
    for (const auto& [alpha, expected] : cases) {
        auto element = make_keyboard(alpha);
        element.update(in_air_keyboard_update({&key}, {}, {}));
        const cv::Mat frame = draw(element);
        EXPECT_EQ(px(frame, 15, 15), expected) << alpha;
        EXPECT_EQ(px(frame, 100, 100), bgr(128, 128, 128)) << "outside the keys the frame keeps its pixels";
    }
}

TEST(InAirKeyboardElement, EmptyKeyboardAndStrayHoveredKeysDrawNothing) {
    auto element = make_keyboard(0.6);
    element.update(in_air_keyboard_update({}, {}, {}));
    cv::Mat frame = grey_frame();
    // Random pixels cover many values, so a rounding change from blending would show up where a
    // single grey level might hide it.
    cv::randu(frame, 0, 255);
    const cv::Mat before = frame.clone();
    element.update_display(frame);
    EXPECT_TRUE(unchanged(frame, before));

    const TestKey stray("S", 0, 0, 50, 50, {1, 2, 3});
    // Being listed as hovered or clicked does not make a key appear; it must also be among the
    // buttons.
    element.update(in_air_keyboard_update({}, {&stray}, {&stray}));
    EXPECT_TRUE(unchanged(draw(element), grey_frame()));
    // An id in the hovered list that names no key is ignored the same way.
    element.update({{"buttons", Json::object()}, {"hovered_keys", {"7"}}, {"clicked_keys", Json::array()}});
    EXPECT_TRUE(unchanged(draw(element), grey_frame()));
}

TEST(InAirKeyboardElement, LaterKeysPaintOverEarlierOnes) {
    auto element = make_keyboard(1.0);
    const TestKey first("", 100, 100, 50, 50, {255, 0, 0});
    const TestKey second("", 120, 120, 50, 50, {0, 0, 255});
    // The keys overlap from 120 to 150 on both axes, and (130, 130) lies in that square. Swapping
    // the list order swaps the colour, which shows that paint order follows the list.
    element.update(in_air_keyboard_update({&first, &second}, {}, {}));
    cv::Mat frame = draw(element);
    EXPECT_EQ(px(frame, 130, 130), bgr(0, 0, 255));
    element.update(in_air_keyboard_update({&second, &first}, {}, {}));
    frame = draw(element);
    EXPECT_EQ(px(frame, 130, 130), bgr(255, 0, 0));
}

TEST(InAirKeyboardElement, KeysAreIdentifiedByObjectNotByValue) {
    const TestKey first("X", 100, 100, 40, 40, {10, 20, 30});
    const TestKey twin("X", 100, 100, 40, 40, {10, 20, 30});
    // The twins are equal in every value, so a lookup by value could not tell them apart. By
    // address, the hovered twin gets id "1" and the clicked first key id "0".
    const Json update = in_air_keyboard_update({&first, &twin}, {&twin}, {&first});
    EXPECT_EQ(update["buttons"].size(), 2u);
    EXPECT_EQ(update["hovered_keys"], Json({"1"}));
    EXPECT_EQ(update["clicked_keys"], Json({"0"}));
    // Only the twin is hovered; as it is drawn last the hovered look is what shows.
    auto element = make_keyboard(1.0);
    element.update(update);
    // The first key is clicked but not hovered, so it is painted in its plain colour before the
    // twin's white box covers it.
    EXPECT_EQ(px(draw(element), 101, 101), bgr(255, 255, 255));
}

TEST(InAirKeyboardElement, MalformedKeysAreRejectedAndTheKeysKept) {
    auto element = make_keyboard(1.0);
    const TestKey key("K", 10, 10, 30, 30, {9, 9, 9});
    element.update(in_air_keyboard_update({&key}, {}, {}));
    Json bad = in_air_keyboard_update({&key}, {}, {});
    bad["buttons"]["0"].erase("bg_colour");
    EXPECT_THROW(element.update(bad), TypeError);
    // The update is rebuilt, or the colour removed above would cause the next exception by itself.
    bad = in_air_keyboard_update({&key}, {}, {});
    // Ids are strings, so the number 0 is rejected even though a key "0" exists.
    bad["hovered_keys"] = {0};
    EXPECT_THROW(element.update(bad), TypeError);
    // A failed update leaves the former keys in place, so parsing must finish before the stored
    // list is replaced.
    ASSERT_EQ(element.buttons().size(), 1u);
    EXPECT_EQ(px(draw(element), 12, 12), bgr(9, 9, 9));
}

TEST(InAirKeyboardElement, MissingTransparencySettingFailsConstruction) {
    FakeSettings settings;
    // The key is erased before construction, because that is when the setting is read. A missing
    // value therefore fails at once and not on the first frame.
    settings.doc->at("events").at("keyboard").erase("default_transparency");
    EXPECT_THROW(InAirKeyboardElement{settings.reader()}, KeyError);
}

}  // namespace
}  // namespace gestrel::test
