/*
 * Checks how numbered face points become head primitives, using a synthetic face so that no video
 * or detector is needed. The points go into a landmark map, HeadBiometrics turns the map into
 * ratios and slopes, and HeadPosition compares these and the nose point with thresholds and a nose
 * box, answering true, false or no value. The first tests hand in thresholds and box directly.
 * Those on HeadSettingsTest take them from Config, which is shared by the whole process and
 * therefore reset around each test.
 */
#include "head_module/head_position.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <string>

#include "config/config.hpp"
#include "config/errors.hpp"
#include "config/json_editors/json_editor.hpp"
#include "core/gesture_factory.hpp"
#include "head_module/head_biometrics.hpp"
#include "head_module/head_gesture.hpp"
#include "head_module/head_module.hpp"
#include "support/temp_data_dir.hpp"

namespace gestrel {
namespace {

// A rough frontal face of about 150 pixels (68-point layout), nose tip at (320, 250).
std::map<int, Coordinates> frontal_face() {
    std::map<int, Coordinates> p;
    for (int i = 0; i <= 16; ++i) {  // jaw, left to right through the chin
        // The angle runs from pi down to 0, so x goes left to right while the sine bulges y
        // downwards: i = 0 gives (245, 230), i = 8 the chin at (320, 320), i = 16 gives (395,
        // 230). Points 3 and 13 mirror each other about x = 320, which keeps the head turn ratio
        // at 1.
        const double a = M_PI * (1.0 - i / 16.0);
        p.emplace(i, Coordinates(320 + 75 * std::cos(a), 230 + 90 * std::sin(M_PI * i / 16.0)));
    }
    for (int i = 17; i <= 26; ++i) p.emplace(i, Coordinates(265 + (i - 17) * 12.5, 195));  // brows
    for (int i = 27; i <= 30; ++i) p.emplace(i, Coordinates(320, 215 + (i - 27) * 10));    // bridge
    for (int i = 31; i <= 35; ++i) p.emplace(i, Coordinates(305 + (i - 31) * 7.5, 255));   // nostrils
    // The nostril loop has already put 33 at (320, 255) and emplace leaves an existing key alone,
    // so moving the nose tip up to 250 needs insert_or_assign.
    p.insert_or_assign(33, Coordinates(320, 250));
    // Offsets from an eye's first corner: 0 and 3 are the corners, 1 and 2 the upper lid, 5 and 4
    // the lower lid beneath them. Each eye is 24 wide and 10 high, an aspect ratio of (10 + 10) /
    // (2 * 24), about 0.42.
    const double eye[6][2] = {{0, 0}, {8, -5}, {16, -5}, {24, 0}, {16, 5}, {8, 5}};
    for (int k = 0; k < 6; ++k) {
        p.emplace(36 + k, Coordinates(276 + eye[k][0], 215 + eye[k][1]));
        p.emplace(42 + k, Coordinates(340 + eye[k][0], 215 + eye[k][1]));
    }
    for (int i = 48; i <= 59; ++i) {  // outer lip
        const double a = 2 * M_PI * (i - 48) / 12.0;
        p.emplace(i, Coordinates(320 - 30 * std::cos(a), 285 - 10 * std::sin(a)));
    }
    for (int i = 60; i <= 67; ++i) {  // inner lip
        const double a = 2 * M_PI * (i - 60) / 8.0;
        // Upper and lower points share their x: 61-67 and 63-65 are about 5.66 apart, 62-66 are 8
        // apart and the corners 60-64 are 40 apart. The mouth aspect ratio of this face is thus
        // about 19.3 / 80 = 0.24.
        p.emplace(i, Coordinates(320 - 20 * std::cos(a), 285 - 4 * std::sin(a)));
    }
    return p;
}

// Keys are the point numbers as decimal strings, in pixels, while "nose_point" is a fraction of
// the picture. It is not derived from point 33: unless given, it sits at (0.5, 0.5), the centre of
// the box most tests use. No rest entries are set, so tilts are judged from the frame's own eye
// slopes.
LandmarkMapPtr to_map(const std::map<int, Coordinates>& points, std::optional<Coordinates> nose_point = {}) {
    auto map = std::make_shared<LandmarkMap>();
    for (const auto& [i, c] : points) map->set(std::to_string(i), c);
    map->set("nose_point", nose_point ? *nose_point : Coordinates(0.5, 0.5));
    return map;
}

TEST(HeadBiometricsTest, FormulasOnTheirOwnNumbers) {
    // Two lid gaps of 2 over twice the corner distance of 3: (2 + 2) / (2 * 3).
    EXPECT_NEAR(HeadBiometrics::eye_aspect_ratio({Coordinates(10, 10), Coordinates(11, 9), Coordinates(12, 9),
                                                  Coordinates(13, 10), Coordinates(12, 11), Coordinates(11, 11)}),
                4.0 / 6.0, 1e-12);
    auto face = frontal_face();
    // Eye lines sloping down to the right by 1 in 10: opposite signs by the two conventions.
    face.insert_or_assign(36, Coordinates(100, 200));
    face.insert_or_assign(39, Coordinates(130, 203));
    face.insert_or_assign(42, Coordinates(170, 207));
    face.insert_or_assign(45, Coordinates(200, 210));
    // The nose lies 70 across and 10 up from point 3, and 80 across and 10 up from point 13, so
    // the turn ratio below is sqrt(5000) / sqrt(6500).
    face.insert_or_assign(33, Coordinates(150, 250));
    face.insert_or_assign(3, Coordinates(80, 260));
    face.insert_or_assign(13, Coordinates(230, 260));
    // Ten pixels lower than point 3, yet jaw_width must still be exactly 150, because it measures
    // only the horizontal distance.
    face.insert_or_assign(15, Coordinates(230, 270));
    face.insert_or_assign(49, Coordinates(120, 300));
    face.insert_or_assign(55, Coordinates(180, 300));
    const auto map = to_map(face);
    const HeadBiometrics b(map.get());
    EXPECT_NEAR(b.slope_of_left_eye, 0.1, 1e-12);
    EXPECT_NEAR(b.slope_of_right_eye, -0.1, 1e-12);
    EXPECT_NEAR(b.head_turn_ratio, 70.71067811865476 / 80.62257748298549, 1e-12);
    EXPECT_DOUBLE_EQ(b.jaw_width, 150.0);
    EXPECT_DOUBLE_EQ(b.mouth_width_ratio, 60.0 / 150.0);
    const auto d = [&](int a, int c) {
        return std::hypot(face.at(a).x() - face.at(c).x(), face.at(a).y() - face.at(c).y());
    };
    // Two brow-to-eye distances are averaged on each side and divided by the jaw width of 150,
    // then the two sides are averaged. The expected value is recomputed from the raw points, so it
    // does not lean on the class under test.
    EXPECT_NEAR(b.distance_bw_eye_and_eyebrows,
                ((d(20, 38) + d(21, 39)) / 2 / 150 + (d(25, 45) + d(24, 44)) / 2 / 150) / 2, 1e-12);
    EXPECT_NEAR(b.mar, (d(61, 67) + d(62, 66) + d(63, 65)) / (2 * d(60, 64)), 1e-12);
    // Every biometric once, in order, readable by name.
    const auto items = b.items();
    for (std::size_t i = 0; i < items.size(); ++i) {
        EXPECT_EQ(items[i].first, HeadBiometrics::kNames[i]);
        EXPECT_EQ(b.get(items[i].first), items[i].second);
    }
}

TEST(HeadBiometricsTest, LevelEyesVerticalEyeCornersZeroJawAndNoLandmarks) {
    const auto level = to_map(frontal_face());
    const HeadBiometrics b(level.get());
    EXPECT_EQ(b.slope_of_left_eye, 0.0);
    EXPECT_EQ(b.slope_of_right_eye, 0.0);
    EXPECT_NEAR(b.head_turn_ratio, 1.0, 1e-9);
    auto face = frontal_face();
    face.insert_or_assign(39, Coordinates(face.at(36).x(), 230));  // corners of one eye straight above each other
    face.insert_or_assign(15, Coordinates(face.at(3).x(), 260));   // no jaw width
    const auto odd = to_map(face);
    const HeadBiometrics z(odd.get());
    // A vertical eye line has no finite slope and is reported as 0. A zero jaw width is not
    // replaced in this way: the ratios divided by it become infinite, without an exception.
    EXPECT_EQ(z.slope_of_left_eye, 0.0);
    EXPECT_EQ(z.jaw_width, 0.0);
    EXPECT_TRUE(std::isinf(z.mouth_width_ratio));
    EXPECT_TRUE(std::isinf(z.distance_bw_eye_and_eyebrows));
    // A null map is accepted and leaves the biometrics empty, so the error comes only when a name
    // is read. A map that lacks needed points already throws in the constructor.
    const HeadBiometrics none(nullptr);
    EXPECT_TRUE(none.empty());
    EXPECT_THROW(none.get("mar"), KeyError);
    auto missing = std::make_shared<LandmarkMap>();
    missing->set("0", Coordinates(1, 1));
    EXPECT_THROW(HeadBiometrics(missing.get()), KeyError);
}

// Puts each threshold exactly on the value measured for this face, so a test can step over one
// edge at a time. Some primitives share a measurement: smiling and fish_face both use the mouth
// width, both turns use the head turn ratio.
HeadThresholds thresholds_at(const HeadBiometrics& b) {
    HeadThresholds t;
    t.smiling = b.mouth_width_ratio;
    t.open_mouth = b.mar;
    t.fish_face = b.mouth_width_ratio;
    t.raise_eyebrow = b.distance_bw_eye_and_eyebrows;
    t.eyes_close = b.ear;
    t.turn_left = b.head_turn_ratio;
    t.turn_right = b.head_turn_ratio;
    t.rotate_right = b.slope_of_right_eye;
    t.rotate_left = b.slope_of_left_eye;
    return t;
}

TEST(HeadPositionTest, ThresholdsHoldAtTheirEdgeAndFailJustPast) {
    const auto map = to_map(frontal_face());
    const HeadBiometrics b(map.get());
    const NoseBoxSettings box{0.04, 0.5, 0.5};
    const double e = 1e-9;
    struct Case {
        const char* primitive;
        double HeadThresholds::*threshold;
        double nudge;  // moves the threshold just past the measured value
    };
    // The sign of the nudge gives the direction of the comparison: +e for a primitive that holds
    // at or above its threshold, -e for one that holds at or below it. With turn_left at 1.0 -
    // 1e-9, for example, a ratio of 1.0 is too large and the primitive is false.
    const Case cases[] = {
        {"smiling", &HeadThresholds::smiling, +e},         {"open_mouth", &HeadThresholds::open_mouth, +e},
        {"fish_face", &HeadThresholds::fish_face, -e},     {"raise_eye_brow", &HeadThresholds::raise_eyebrow, +e},
        {"eyes_close", &HeadThresholds::eyes_close, -e},   {"turn_left", &HeadThresholds::turn_left, -e},
        {"turn_right", &HeadThresholds::turn_right, +e},   {"rotate_right", &HeadThresholds::rotate_right, -e},
        {"rotate_left", &HeadThresholds::rotate_left, -e},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.primitive);
        HeadThresholds t = thresholds_at(b);
        EXPECT_EQ(HeadPosition(map, nullptr, t, box).get_primitive(c.primitive), true);
        // The member pointer selects the one field to move; the other thresholds stay on their
        // edges, so a change in the answer can come only from this one.
        t.*c.threshold += c.nudge;
        EXPECT_EQ(HeadPosition(map, nullptr, t, box).get_primitive(c.primitive), false);
    }
    // Smiling needs the mouth closed as well: at the open-mouth edge both hold, past it only open_mouth.
    HeadThresholds t = thresholds_at(b);
    const HeadPosition edge(map, nullptr, t, box);
    EXPECT_EQ(edge.get_primitive("smiling"), true);
    EXPECT_EQ(edge.get_primitive("open_mouth"), true);
    t.open_mouth = b.mar - e;
    const HeadPosition open(map, nullptr, t, box);
    EXPECT_EQ(open.get_primitive("smiling"), false);
    EXPECT_EQ(open.get_primitive("open_mouth"), true);
    EXPECT_EQ(open.get_primitive("nose_point"), true);
    // An unknown name gives no value, which differs from false: false means the primitive was
    // judged and does not hold.
    EXPECT_EQ(open.get_primitive("no_such_primitive"), std::nullopt);
}

TEST(HeadPositionTest, NosePrimitivesAgainstTheBox) {
    // The size is the distance from the centre to each side, not the full width: the neutral zone
    // runs from 0.46 to 0.54 and its edge still counts as neutral. So x = 0.54 sets nothing, 0.55
    // sets nose_left, and 0.45 sets nose_right. Both axes are judged separately, so left and up
    // can hold together.
    const NoseBoxSettings box{0.04, 0.5, 0.5};
    struct Case {
        double x, y;
        bool right, left, up, down;
    };
    const Case cases[] = {
        {0.45, 0.5, true, false, false, false}, {0.54, 0.5, false, false, false, false},
        {0.5, 0.6, false, false, false, true},  {0.55, 0.4, false, true, true, false},
        {0.5, 0.5, false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
        const HeadPosition p(to_map(frontal_face(), Coordinates(c.x, c.y)), nullptr, HeadThresholds{}, box);
        EXPECT_EQ(p.get_primitive("nose_right"), c.right);
        EXPECT_EQ(p.get_primitive("nose_left"), c.left);
        EXPECT_EQ(p.get_primitive("nose_up"), c.up);
        EXPECT_EQ(p.get_primitive("nose_down"), c.down);
    }
    // A moved box moves the neutral zone.
    const HeadPosition moved(to_map(frontal_face(), Coordinates(0.5, 0.5)), nullptr, HeadThresholds{},
                             NoseBoxSettings{0.04, 0.6, 0.5});
    EXPECT_EQ(moved.get_primitive("nose_right"), true);
}

TEST(HeadPositionTest, WithoutAFaceNothingIsCalculated) {
    // With a set of names the position reports just those; with a null pointer it reports all
    // primitive names, as the last line of the test checks.
    const NameSet used{"smiling", "nose_point"};
    const HeadPosition p(nullptr, &used, HeadThresholds{}, NoseBoxSettings{});
    for (const std::string& name : HeadPosition::primitive_table()) EXPECT_EQ(p.get_primitive(name), std::nullopt);
    EXPECT_EQ(p.get_landmark("nose_point"), std::nullopt);
    EXPECT_EQ(p.get_primitives_names(), used);
    const auto map = to_map(frontal_face(), Coordinates(0.25, 0.75));
    const HeadPosition with(map, nullptr, HeadThresholds{}, NoseBoxSettings{});
    EXPECT_EQ(with.get_landmark("nose_point"), Coordinates(0.25, 0.75));
    EXPECT_EQ(with.get_landmark("33"), Coordinates(320, 250));
    EXPECT_EQ(with.get_primitives_names(), HeadPosition::all_primitive_names());
}

// The fixture's members are built before SetUp and destroyed after TearDown, so both resets run
// while the temporary data directory exists.
class HeadSettingsTest : public ::testing::Test {
protected:
    void SetUp() override { Config::reset_for_tests(); }
    void TearDown() override { Config::reset_for_tests(); }
    test::TempDataDir _data;
};

TEST_F(HeadSettingsTest, PositionsReadThresholdsAndBoxFromTheSettingsEveryTime) {
    const auto map = to_map(frontal_face(), Coordinates(0.45, 0.5));
    Config::get_editor().update("events/nose_tracking/nose_box_percentage_size", 0.04);
    Config::get_editor().update("events/nose_tracking/nose_box_centre_X", 0.5);
    EXPECT_EQ(HeadPosition(map, nullptr).get_primitive("nose_right"), true);
    // The box now centres on the nose itself, so the same face becomes neutral. The new position
    // picks this up because the settings are read when it is built.
    Config::get_editor().update("events/nose_tracking/nose_box_centre_X", 0.45);
    EXPECT_EQ(HeadPosition(map, nullptr).get_primitive("nose_right"), false);
    const HeadBiometrics b(map.get());
    Config::get_editor().update("modules/head/turn_left", b.head_turn_ratio);
    EXPECT_EQ(HeadPosition(map, nullptr).get_primitive("turn_left"), true);
    Config::get_editor().update("modules/head/turn_left", b.head_turn_ratio - 0.01);
    EXPECT_EQ(HeadPosition(map, nullptr).get_primitive("turn_left"), false);
}

TEST_F(HeadSettingsTest, MissingOrBadSettingsAreRefusedWhenTheModuleIsCreated) {
    struct Case {
        const char* section;
        const char* key;
        Json value;  // null with remove: the key is taken out
        bool remove;
    };
    const Case cases[] = {
        {"modules/head", "smiling", nullptr, true},
        {"modules/head", "rotate_left", nullptr, true},
        {"modules/head", "eyes_close", "0.2", false},
        {"modules/head", "gestures_max_pos_queue", 0, false},
        {"modules/head", "gestures_max_pos_queue", 2.5, false},
        {"events/nose_tracking", "nose_box_centre_X", 3.0, false},
        {"events/nose_tracking", "nose_box_percentage_size", nullptr, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.section) + "/" + c.key);
        // Each case starts from fresh settings; otherwise the key damaged by the case before could
        // cause the refusal and hide a missing check.
        Config::reset_for_tests();
        Config::get_editor().with_data([&](Json& d) {
            Json* node = &d;
            std::string s = c.section;
            for (std::size_t pos = 0; pos != std::string::npos;) {
                const std::size_t slash = s.find('/', pos);
                node = &(*node)[s.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos)];
                // Stops at npos instead of adding 1 to it, which would wrap round to 0 and walk
                // the path again without end. For "modules/head", pos goes 0, 8, npos, visiting
                // "modules" and then "head".
                pos = slash == std::string::npos ? slash : slash + 1;
            }
            if (c.remove) {
                node->erase(c.key);
            } else {
                (*node)[c.key] = c.value;
            }
        });
        try {
            HeadModule module;
            // Records a failure without throwing, so the handler below does not swallow it. The
            // handler also wants the key in the message, so that the refusal names the setting at
            // fault.
            ADD_FAILURE() << "created";
        } catch (const Error& e) {
            EXPECT_NE(std::string(e.what()).find(c.key), std::string::npos) << e.what();
        }
    }
}

TEST_F(HeadSettingsTest, GestureQueueBoundAndUnknownPrimitives) {
    Config::get_editor().update("modules/head/gestures_max_pos_queue", 3);
    auto tracker = std::make_shared<PositionTracker>("head", position_class<HeadPosition>());
    HeadGesture gesture(
        "g", [](const PositionPtr& p) { return p != nullptr; }, tracker);
    RawData raw;
    const auto face = to_map(frontal_face());
    for (const auto& [name, c] : *face) raw.add_landmark("head", name, c);
    for (int i = 0; i < 5; ++i) {
        // The tracker must be updated first, since the gesture takes its position from it. After
        // five rounds only three positions may be stored.
        tracker->update(raw);
        EXPECT_TRUE(gesture.update());
    }
    EXPECT_EQ(gesture.get_frames_stored(), 3);
    // Null is a valid setting that means no bound, unlike the 0 and 2.5 refused above.
    Config::get_editor().with_data([](Json& d) { d["modules"]["head"]["gestures_max_pos_queue"] = nullptr; });
    EXPECT_EQ(HeadGesture::max_pos_queue_from_settings(), std::nullopt);
    try {
        // One valid gesture stands beside the bad one, and the error has to name the unknown
        // primitive.
        HeadModule::check_head_gestures(Json::parse(R"({"ok": {"smiling": true}, "bad": {"rotate_up": true}})"));
        ADD_FAILURE() << "accepted";
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("rotate_up"), std::string::npos);
    }
}

}  // namespace
}  // namespace gestrel
