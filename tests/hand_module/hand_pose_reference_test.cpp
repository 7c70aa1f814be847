// The hand primitives and the shipped hand gestures on real hands: MediaPipe Hands' own landmarks for
// every frame of the fixture hand videos and stills (tests/fixtures/hand/reference), judged against what
// each clip's hands show. Poses that are not pointing, two fingers up or a pinch must never give those
// gestures; the real ones must. Each hand's position is built as the hand module builds it, on the
// same hand's position of the frame before; a still is a hand held still.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "config/json.hpp"
#include "core/raw_data.hpp"
#include "hand_module/hand_landmark_detector.hpp"
#include "hand_module/hand_position.hpp"
#include "support/fixture_clip.hpp"
#include "support/temp_data_dir.hpp"

namespace gestrel {
namespace {

struct ReferenceHand {
    std::string clip;
    int frame = 0;
    std::string label;
    hand::Landmarks landmarks{};
};

std::vector<ReferenceHand> reference_hands() {
    const auto path = test::fixtures_dir() / "hand" / "reference" / "reference_hand_landmarks.csv";
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::vector<ReferenceHand> hands;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        std::stringstream s(line);
        ReferenceHand h;
        std::string field;
        std::getline(s, h.clip, ',');
        std::getline(s, field, ',');
        h.frame = std::stoi(field);
        std::getline(s, h.label, ',');
        std::getline(s, field, ',');  // score
        for (auto& p : h.landmarks) {
            float* values[3] = {&p.x, &p.y, &p.z};
            for (float* v : values) {
                if (!std::getline(s, field, ',')) throw std::runtime_error("short line in " + path.string());
                *v = static_cast<float>(std::stoi(field) * 1e-4);
            }
        }
        hands.push_back(h);
    }
    return hands;
}

// The landmark map as the hand module's detector stores it.
LandmarkMapPtr landmark_map(const ReferenceHand& h) {
    RawData raw;
    HandLandmarkDetector::_add_base_landmarks(raw, h.label, h.landmarks);
    HandLandmarkDetector::_add_derived_landmarks(raw, h.label, h.landmarks, test::clip_aspect(h.clip));
    return raw.get_data(h.label);
}

bool is_still(const std::string& clip) { return !clip.ends_with(".mkv") && !clip.ends_with(".mp4"); }

// The hands' positions in the order of `hands`, each built on the position its tracker would hold from
// the frame before: the same clip and label one frame earlier, a position without landmarks when the
// hand was missing then, none at a clip's first frame. A still is seen on two frames running.
std::vector<std::shared_ptr<const HandPosition>> positions_of(const std::vector<ReferenceHand>& hands) {
    std::vector<std::shared_ptr<const HandPosition>> out;
    std::map<std::pair<std::string, std::string>, std::pair<int, std::shared_ptr<const HandPosition>>> last;
    std::map<std::string, int> first_frame;
    for (const auto& h : hands) {
        first_frame.try_emplace(h.clip, h.frame);
        std::shared_ptr<const HandPosition> before;
        if (is_still(h.clip)) {
            before = std::make_shared<const HandPosition>(landmark_map(h));
        } else if (const auto it = last.find({h.clip, h.label}); it != last.end() && it->second.first == h.frame - 1) {
            before = it->second.second;
        } else if (h.frame > first_frame[h.clip]) {
            before = std::make_shared<const HandPosition>(nullptr);
        }
        out.push_back(std::make_shared<const HandPosition>(landmark_map(h), nullptr, before.get()));
        last[{h.clip, h.label}] = {h.frame, out.back()};
    }
    return out;
}

using Gestures = std::map<std::string, std::map<std::string, bool>>;

Gestures shipped_hand_gestures() {
    std::ifstream in(test::source_data_dir() / "gestures.json");
    const Json all = Json::parse(in);
    Gestures out;
    for (const auto& [name, primitives] : all.at("hand").items()) {
        for (const auto& [primitive, state] : primitives.items()) out[name][primitive] = state.get<bool>();
    }
    return out;
}

std::set<std::string> gestures_of(const HandPosition& pos, const Gestures& gestures) {
    std::set<std::string> held;
    for (const auto& [name, primitives] : gestures) {
        bool all = true;
        for (const auto& [primitive, state] : primitives) all = all && pos.get_primitive(primitive) == state;
        if (all) held.insert(name);
    }
    return held;
}

// The gestures that mean pointing, two fingers up or a pinch.
const std::set<std::string> kDeliberate{"pointing",      "gun_move",    "spiderman_thwip", "scroll",
                                        "samurai_swipe", "index_pinch", "middle_pinch",    "index_pinched"};

// What the hands of each clip show where it is one of those poses (frames inclusive); every other hand
// of every clip and still is a pose that is none of them. Elsewhere the clips show:
// - asl_bird: the right hand rises to the mouth, makes the beak, comes down and hangs at rest; the left
//   hand hangs at rest at the bottom edge.
// - asl_no: the right hand rises, makes the sign, comes down; the left hand hangs at the bottom edge.
// - asl_yes: the right fist rises to the shoulder and nods (frames 12-52); the left hand hangs.
//   (At frames 6 and 11 the reference labels the rising fist "Left" too.)
// - asl_book: two flat palms pressed together, then opened like a book.
// - asl_want: both hands on the hips, then open palms up, then clawing towards the body.
// - mediapipe_fist_then_thumbs_up: a fist rising, then a thumbs-up pushed towards the camera.
// - mediapipe_open_hand_palm_up_reaching: a hand hanging at the side rises and opens, palm up.
// - stills: a thumbs-up from the side, two thumbs-up, an open palm flat on a table (MediaPipe finds no
//   hand in the V sign); the pinch stills' other hands (a hand resting on a table).
struct Shows {
    const char* clip_prefix;
    const char* label;
    int first, last;
    const char* what;
    std::set<std::string> gestures;
};
const std::vector<Shows> kShows{
    {"asl_bird",
     "Right",
     17,
     41,
     "index and thumb as a beak at the mouth, the other three fingers folded",
     {"pointing", "gun_move", "index_pinch", "index_pinched"}},
    {"asl_no",
     "Right",
     24,
     45,
     "index and middle finger up together, snapping onto the thumb",
     {"scroll", "samurai_swipe", "index_pinch", "middle_pinch", "index_pinched"}},
    {"asl_no",
     "Right",
     46,
     52,
     "the middle finger down on the thumb while the index is still up",
     {"pointing", "gun_move", "scroll", "samurai_swipe", "index_pinch", "middle_pinch", "index_pinched"}},
};

// The pinch stills: thumb and index tips touching (OK signs close up and at arm's length, and a grip
// with the middle finger on the thumb too), as MediaPipe labels the pinching hand.
struct PinchStill {
    const char* clip;
    const char* label;
};
const std::vector<PinchStill> kPinchStills{{"hagrid_crop_ok_pinch_circle.png", "Right"},
                                           {"hagrid_crop_grip_pinch.png", "Right"},
                                           {"hagrid_ok_pinch_circle_2_200x200.jpg", "Left"},
                                           {"hagrid_ok_pinch_circle_3_326x437.jpg", "Right"}};
const Shows kPinchShown{"", "", 0, 0, "thumb and index tips touching", {"index_pinch", "index_pinched"}};

const Shows* shown(const ReferenceHand& h) {
    for (const auto& p : kPinchStills) {
        if (h.clip == p.clip && h.label == p.label) return &kPinchShown;
    }
    for (const auto& s : kShows) {
        if (h.clip.starts_with(s.clip_prefix) && h.label == s.label && h.frame >= s.first && h.frame <= s.last)
            return &s;
    }
    return nullptr;
}

// Where a hand of a clip is closed: the long fingers folded into the palm, the index tip below the thumb
// tip. Every other hand is open, flat, hanging or bent, and must never read as closed.
struct Closed {
    const char* clip_prefix;
    const char* label;
    int first, last;
    const char* what;
};
const std::vector<Closed> kClosed{
    {"asl_yes", "Right", 12, 52, "the fist nodding at the shoulder"},
    {"asl_yes", "Left", 6, 11, "the rising fist, labelled Left by the reference"},
    {"mediapipe_fist", "Right", 24, 56, "the raised fist"},
    {"asl_bird", "Right", 11, 45, "the beak: three fingers folded, the index curled down onto the thumb"},
    {"asl_no", "Right", 51, 52, "both fingers snapped down onto the thumb"},
    {"asl_book", "Right", 97, 97, "a hand blurred as it drops, found on this frame alone, its fingers curled"},
    {"mediapipe_thumb_up", "Left", 0, 0, "a thumbs-up, the fingers curled into the palm"},
    {"mediapipe_two_hands", "Right", 0, 0, "a thumbs-up, the fingers curled into the palm"},
};

bool closed_shown(const ReferenceHand& h) {
    for (const auto& c : kClosed) {
        if (h.clip.starts_with(c.clip_prefix) && h.label == c.label && h.frame >= c.first && h.frame <= c.last)
            return true;
    }
    return false;
}

class HandPoseReferenceTest : public ::testing::Test {
protected:
    void SetUp() override { Config::reset_for_tests(); }
    void TearDown() override { Config::reset_for_tests(); }
    test::TempDataDir _data;  // the shipped settings: pinch and scissor sensitivities
};

TEST_F(HandPoseReferenceTest, PosesThatAreNoneOfThemGiveNoPointingTwoFingersOrPinch) {
    const auto hands = reference_hands();
    ASSERT_GE(hands.size(), 800u);
    const Gestures gestures = shipped_hand_gestures();
    std::set<std::string> clips;
    const auto positions = positions_of(hands);
    for (std::size_t i = 0; i < hands.size(); ++i) {
        const ReferenceHand& h = hands[i];
        clips.insert(h.clip);
        const Shows* s = shown(h);
        for (const auto& g : gestures_of(*positions[i], gestures)) {
            if (!kDeliberate.contains(g)) continue;
            EXPECT_TRUE(s && s->gestures.contains(g))
                << h.clip << " frame " << h.frame << " " << h.label << " reads as " << g
                << (s ? std::string(" while it shows ") + s->what : std::string());
        }
    }
    EXPECT_EQ(clips.size(), 14u) << "every fixture hand video, the three stills with a hand and the pinch stills";
}

TEST_F(HandPoseReferenceTest, PinchStillsReadAsIndexPinches) {
    const auto hands = reference_hands();
    const auto positions = positions_of(hands);
    const Gestures gestures = shipped_hand_gestures();
    for (const auto& still : kPinchStills) {
        int found = 0;
        for (std::size_t i = 0; i < hands.size(); ++i) {
            if (hands[i].clip != still.clip || hands[i].label != still.label) continue;
            ++found;
            const auto held = gestures_of(*positions[i], gestures);
            EXPECT_TRUE(held.contains("index_pinched") && held.contains("index_pinch")) << still.clip;
            // Alone, without a frame before it, the still decides by itself.
            EXPECT_EQ(HandPosition(landmark_map(hands[i])).get_primitive("index_pinched"), true) << still.clip;
        }
        EXPECT_EQ(found, 1) << still.clip;
    }
}

TEST_F(HandPoseReferenceTest, RealPointingTwoFingersAndPinchesStillRead) {
    const auto hands = reference_hands();
    const Gestures gestures = shipped_hand_gestures();
    struct Expect {
        const char* clip_prefix;
        const char* gesture;
        double pinch_sensitivity;
        int min_frames;
    };
    // The beak is seen on 25 frames, the two fingers on 29 (the reference's right hand); the beak closes
    // twice, the two fingers snap onto the thumb three times. Shipped pinch sensitivity: 0.1.
    const std::vector<Expect> expects{
        {"asl_bird", "pointing", 0.1, 15},
        {"asl_no", "scroll", 0.1, 20},
        {"asl_bird", "index_pinched", 0.1, 5},
        {"asl_no", "middle_pinch", 0.1, 2},
    };
    for (const auto& e : expects) {
        Config::get_editor().update("modules/hand/position_pinch_sensitivity", e.pinch_sensitivity);
        const auto positions = positions_of(hands);
        int frames = 0;
        for (std::size_t i = 0; i < hands.size(); ++i) {
            const Shows* s = shown(hands[i]);
            if (!s || !hands[i].clip.starts_with(e.clip_prefix) || !s->gestures.contains(e.gesture)) continue;
            if (gestures_of(*positions[i], gestures).contains(e.gesture)) ++frames;
        }
        EXPECT_GE(frames, e.min_frames) << e.clip_prefix << ": " << e.gesture;
    }
}

TEST_F(HandPoseReferenceTest, OnlyFistsAndFingersCurledOntoTheThumbAreClosed) {
    const auto hands = reference_hands();
    int flat_below_thumb = 0;  // open or flat hands that the index-below-thumb test alone calls closed
    for (const auto& h : hands) {
        const HandPosition pos(landmark_map(h));
        const bool index_below_thumb = h.landmarks[8].y > h.landmarks[4].y;
        if (!closed_shown(h)) {
            EXPECT_EQ(pos.get_primitive("hand_closed"), false) << h.clip << " frame " << h.frame << " " << h.label;
            flat_below_thumb += index_below_thumb ? 1 : 0;
        }
    }
    EXPECT_GE(flat_below_thumb, 400) << "the open and flat hands of the clips that the old test alone called closed";

    // The real fists still read as closed on (almost) every frame where they did.
    struct Expect {
        const char* clip_prefix;
        int first, last, min_frames;
    };
    for (const Expect& e : {Expect{"asl_yes", 12, 52, 30}, Expect{"mediapipe_fist", 24, 56, 30}}) {
        int frames = 0;
        for (const auto& h : hands) {
            if (!h.clip.starts_with(e.clip_prefix) || h.label != "Right" || h.frame < e.first || h.frame > e.last)
                continue;
            frames += HandPosition(landmark_map(h)).get_primitive("hand_closed") == true ? 1 : 0;
        }
        EXPECT_GE(frames, e.min_frames) << e.clip_prefix;
    }
}

// Flat hands palm down, fingers forward and down, at the waist (the sign for "walk"): no fixture shows
// them, so they are made from every reference hand whose four long fingers are stretched (flat and open
// hands of all clips), turned rigidly in the clip's pixel space until the palm faces the floor and the
// fingers point towards the camera and 20, 40 or 60 degrees down, then set at waist height. Their index
// tip then mostly lies below the thumb tip, which alone once made them closed.
TEST_F(HandPoseReferenceTest, FlatHandsPalmDownAtTheWaistAreNotClosed) {
    using V = std::array<double, 3>;
    auto sub = [](const V& a, const V& b) { return V{a[0] - b[0], a[1] - b[1], a[2] - b[2]}; };
    auto dot = [](const V& a, const V& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; };
    auto cross = [](const V& a, const V& b) {
        return V{a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
    };
    auto unit = [&](const V& a) {
        const double n = std::sqrt(dot(a, a));
        return V{a[0] / n, a[1] / n, a[2] / n};
    };
    auto frame_size = [](const std::string& clip) {
        if (clip.starts_with("mediapipe_open")) return std::pair{640.0, 360.0};
        if (clip.starts_with("mediapipe_fist")) return std::pair{1280.0, 720.0};
        if (clip.starts_with("mediapipe_thumb_up")) return std::pair{640.0, 521.0};
        if (clip.starts_with("mediapipe_two_hands")) return std::pair{640.0, 427.0};
        return std::pair{640.0, 480.0};
    };
    int made = 0, index_below_thumb = 0;
    for (const auto& h : reference_hands()) {
        const HandPosition as_seen(landmark_map(h));
        bool flat = true;
        for (const char* f : {"index", "middle", "ring", "pinky"})
            flat = flat && as_seen.get_primitive(std::string(f) + "_stretched") == true;
        if (!flat) continue;
        const auto [w, ht] = frame_size(h.clip);
        std::array<V, 21> px;
        for (std::size_t i = 0; i < px.size(); ++i)
            px[i] = {h.landmarks[i].x * w, h.landmarks[i].y * ht, h.landmarks[i].z * w};
        // The hand's own axes: along the palm (wrist to middle base), out of the palm, and across.
        const V along = unit(sub(px[9], px[0]));
        const V centre{(px[9][0] + px[0][0]) / 2, (px[9][1] + px[0][1]) / 2, (px[9][2] + px[0][2]) / 2};
        const V to_index = sub(px[5], centre), to_pinky = sub(px[17], centre);
        V out = unit(h.label == "Left" ? cross(to_index, to_pinky) : cross(to_pinky, to_index));
        const double o = dot(out, along);
        out = unit(V{out[0] - o * along[0], out[1] - o * along[1], out[2] - o * along[2]});
        const V across = cross(out, along);
        for (const double degrees : {20.0, 40.0, 60.0}) {
            const double a = degrees * M_PI / 180.0;
            const V along2{0, std::sin(a), -std::cos(a)};  // down and towards the camera (smaller z)
            const V out2{0, std::cos(a), std::sin(a)};     // the palm towards the floor
            const V across2 = cross(out2, along2);
            ReferenceHand walk = h;
            for (std::size_t i = 0; i < px.size(); ++i) {
                const V r = sub(px[i], px[0]);
                const double u = dot(r, along), v = dot(r, across), n = dot(r, out);
                walk.landmarks[i].x = static_cast<float>((u * along2[0] + v * across2[0] + n * out2[0]) / w + 0.5);
                walk.landmarks[i].y = static_cast<float>((u * along2[1] + v * across2[1] + n * out2[1]) / ht + 0.7);
                walk.landmarks[i].z = static_cast<float>((u * along2[2] + v * across2[2] + n * out2[2]) / w);
            }
            const HandPosition pos(landmark_map(walk));
            ++made;
            index_below_thumb += walk.landmarks[8].y > walk.landmarks[4].y ? 1 : 0;
            EXPECT_EQ(pos.get_primitive("palm_facing_camera"), false) << h.clip << " frame " << h.frame;
            EXPECT_EQ(pos.get_primitive("hand_closed"), false)
                << h.clip << " frame " << h.frame << " " << h.label << " turned palm down, " << degrees << " degrees";
        }
    }
    EXPECT_GE(made, 1500);
    EXPECT_GE(index_below_thumb, made * 9 / 10);
}

}  // namespace
}  // namespace gestrel
