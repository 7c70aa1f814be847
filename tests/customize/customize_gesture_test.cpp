// Custom gestures: recording (scripted detector and a real hand video), the definition files it
// writes, and the live customized gesture event matching the recorded motion.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <sstream>

#include "config/errors.hpp"
#include "config/json_editors/event_editor.hpp"
#include "config/json_editors/gesture_editor.hpp"
#include "config/json_editors/mode_editor.hpp"
#include "config/paths.hpp"
#include "customize/customize_gesture_recorder.hpp"
#include "customize/look_alike.hpp"
#include "gesture_event_handlers/gesture_event_handlers.hpp"
#include "gesture_events/customized_gesture_event.hpp"
#include "gesture_events/hand_event_test_support.hpp"
#include "hand_module/hand_landmark_detector.hpp"

namespace gestrel::test {
namespace {

namespace fs = std::filesystem;

// Scripted hands: per frame, per hand, the landmarks or none (not detected).
class ScriptedDetector : public LandmarkDetector {
public:
    explicit ScriptedDetector(std::vector<std::map<std::string, std::optional<Points>>> frames)
        : _frames(std::move(frames)) {}
    void get_raw_data(RawData& raw, cv::Mat&) override {
        const auto& frame = _frames.at(_next++);
        for (const auto& [hand, points] : frame) {
            if (!points) continue;
            for (const auto& [name, c] : *points) raw.add_landmark(hand, name, c);
        }
    }

private:
    std::vector<std::map<std::string, std::optional<Points>>> _frames;
    std::size_t _next = 0;
};

// The open hand with the index fingertip moved right by dx.
Points index_at(double dx) {
    Points p = open_hand();
    const Coordinates tip = p.at("index_tip");
    p.insert_or_assign("index_tip", Coordinates(tip.x() + dx, tip.y(), tip.z()));
    return p;
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

Json read_json(const fs::path& path) { return Json::parse(read_text(path)); }

class CustomizeTest : public HandEventTest {
protected:
    void SetUp() override {
        HandEventTest::SetUp();
        CustomizedGestureEvent::reset_class_state();
        recorder = std::make_unique<CustomizeGestureRecorder>();
    }
    void TearDown() override {
        CustomizedGestureEvent::reset_class_state();
        HandEventTest::TearDown();
    }
    // Records with the scripted hands; frames of 640 x 480 (nothing is read from them).
    std::string record(std::vector<std::map<std::string, std::optional<Points>>> script, const std::string& tag,
                       const std::string& hand = "Right", const std::string& phrase = "wave",
                       const std::string& action = "Up", bool angle_change = false) {
        const std::size_t n = script.size();
        recorder->set_detector_factory(
            [script = std::move(script)](const std::string&) { return std::make_unique<ScriptedDetector>(script); });
        std::vector<cv::Mat> frames(n, cv::Mat(480, 640, CV_8UC3, cv::Scalar::all(0)));
        return recorder->record_gesture_from_frames(frames, 30, "hand", hand, tag, angle_change, phrase, "index_tip",
                                                    action, gestures, modes, events);
    }
    // A Right-hand script: the fingertip moves right by `step` per frame.
    static std::vector<std::map<std::string, std::optional<Points>>> moving(int frames, double step = 0.01) {
        std::vector<std::map<std::string, std::optional<Points>>> script;
        for (int i = 0; i < frames; ++i) script.push_back({{"Right", index_at(step * i)}});
        return script;
    }
    std::map<std::string, std::string> data_files() const {
        std::map<std::string, std::string> files;
        for (const auto& entry : fs::recursive_directory_iterator(data_dir.path())) {
            if (entry.is_regular_file()) files[entry.path().string()] = read_text(entry.path());
        }
        return files;
    }

    GestureEditor gestures{true};
    ModeEditor modes;
    EventEditor events;
    std::unique_ptr<CustomizeGestureRecorder> recorder;
};

TEST_F(CustomizeTest, RecordingFollowsTheHandThroughLossesAndTracesItsMotion) {
    auto script = moving(20);
    for (int i = 0; i < 4; ++i) script[i]["Right"].reset();  // first seen in frame 5
    script[10]["Right"].reset();                             // lost once after that: frame 9 stands in
    EXPECT_EQ(record(script, "swipe"), CustomizeGestureRecorder::kCreated);
    ASSERT_EQ(recorder->gesture_sequence.size(), 16u);
    EXPECT_EQ(recorder->hand_position_features["Right"].size(), 16u);
    EXPECT_EQ(recorder->fps, 30);
    EXPECT_DOUBLE_EQ(recorder->camera_w_h_ratio, 4.0 / 3.0);
    // Key frames are the 16 records (frames 4..19, with 9 in place of 10).
    const Json trace = read_json(data_dir / "customize_gestures" / "swipe.json");
    ASSERT_EQ(trace["Right"].size(), 15u);
    const double r = 4.0 / 3.0;
    auto angle = [r](double x, double y) { return std::atan(r * x / y) * 180.0 / 3.14159265358979323846; };
    const Coordinates tip = open_hand().at("index_tip");
    const double x0 = tip.x() + 0.04, y = tip.y();
    EXPECT_NEAR(trace["Right"][0][0].get<double>(), angle(x0 + 0.01, y) - angle(x0, y), 1e-9);
    EXPECT_NEAR(trace["Right"][4][0].get<double>(), angle(x0 + 0.05, y) - angle(x0, y), 1e-9);
    EXPECT_NEAR(trace["Right"][5][0].get<double>(), angle(x0 + 0.05, y) - angle(x0, y), 1e-9)
        << "frame 9 stands in for 10";
    EXPECT_NEAR(trace["Right"][6][0].get<double>(), angle(x0 + 0.07, y) - angle(x0, y), 1e-9);
    EXPECT_EQ(trace["Right"][0][2].get<double>(), 0.0) << "the hand keeps its size";
    EXPECT_EQ(read_text(data_dir / "customize_gestures" / "swipe.json").find('\n'), std::string::npos);
}

TEST_F(CustomizeTest, LossRateAboveHalfFailsAndWritesNothing) {
    // The ten frames kept must still move the fingertip clearly (0.18 of the width).
    auto half = moving(20, 0.02);
    for (int i = 0; i < 10; ++i) half[i]["Right"].reset();
    EXPECT_EQ(record(half, "half"), CustomizeGestureRecorder::kCreated) << "exactly 0.5 passes";
    const auto before = data_files();
    auto lost = moving(20);
    for (int i = 0; i < 11; ++i) lost[i]["Right"].reset();
    try {
        record(lost, "lost");
        FAIL();
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), CustomizeGestureRecorder::kHandLost);
    }
    // Both hands: each hand's losses count against the frames.
    std::vector<std::map<std::string, std::optional<Points>>> both;
    for (int i = 0; i < 30; ++i)
        both.push_back({{"Left", i < 8 ? std::nullopt : std::optional(index_at(0))},
                        {"Right", i >= 22 ? std::nullopt : std::optional(index_at(0))}});
    EXPECT_THROW(record(both, "both", "Both"), RuntimeError) << "16 losses in 30 frames";
    EXPECT_EQ(data_files(), before);
}

TEST_F(CustomizeTest, StaticGestureKeepsOnlyPrimitivesThatNeverChange) {
    auto script = moving(10);
    Points folded = index_at(0.09);
    folded.insert_or_assign("pinky_tip", folded.at("pinky_base"));  // the little finger bends in one frame
    script[9]["Right"] = folded;
    record(script, "still_shape");
    const Json shape = recorder->get_static_gesture(false)["Right"];
    EXPECT_TRUE(shape.contains("palm_facing_camera"));
    EXPECT_FALSE(shape.contains("pinky_stretched")) << "changed in one frame";
    EXPECT_EQ(shape["index_stretched"], true);
    EXPECT_EQ(shape["hand_closed"], false) << "false in every frame is kept as false";
    EXPECT_FALSE(recorder->get_static_gesture(true)["Right"].contains("palm_facing_camera"));
    const Json stored = read_json(data_dir / "gestures.json")["hand"]["still_shape"];
    EXPECT_EQ(stored.size(), shape.size());
    for (const auto& [primitive, state] : shape.items()) EXPECT_EQ(stored[primitive], state) << primitive;
}

TEST_F(CustomizeTest, DefinitionFilesOfOneHandAndOfBoth) {
    EXPECT_EQ(record(moving(16), "T", "Right", "wave", "Up"), CustomizeGestureRecorder::kCreated);
    Json g = read_json(data_dir / "gestures.json");
    EXPECT_TRUE(g["hand"].contains("T"));
    EXPECT_FALSE(g["hand"]["T"].contains("name"));
    EXPECT_EQ(g["speech"]["wave"], (Json{{"wave", true}}));
    Json e = read_json(data_dir / "events.json");
    EXPECT_EQ(e["T"]["type"], "CustomizedGestureEvent");
    EXPECT_EQ(e["T"]["bodypart_names_to_type"], (Json{{"Right", "hand"}}));
    EXPECT_EQ(e["T"]["triggers"], (Json{{"triggered", {"Keyboard", "up_arrow_press"}}}));
    EXPECT_EQ(e["T"]["name"], "T");
    EXPECT_EQ(e["T"]["args"]["fps"], 30);
    EXPECT_EQ(e["T"]["args"]["frame_count"], 16);
    EXPECT_EQ(e["T"]["args"]["test_mode"], 1);
    EXPECT_EQ(e["customize_speech_wave"]["triggers"],
              (Json{{"wave", {"CustomizeGestureNotification", "notify_audio_flag"}}}));
    EXPECT_FALSE(e["customize_speech_wave"].contains("name"));
    Json m = read_json(data_dir / "mode_controller.json");
    // The recorded modes start with the gesture and its phrase, and are left the way the mode recorded
    // from (the saved "current_mode") is left: its mode-switching events, none of its others (nor the
    // switch to the idle mode, which would take the user away while the hand is out of view), and
    // stepping on returns to it.
    auto holds = [](const Json& list, const std::string& name) {
        return std::find(list.begin(), list.end(), Json(name)) != list.end();
    };
    for (const char* mode : {"customize_gesture_calibration", "customize"}) {
        SCOPED_TRACE(mode);
        const Json& list = m["modes"][mode];
        ASSERT_GE(list.size(), 2u);
        EXPECT_EQ(list[0], "T");
        EXPECT_EQ(list[1], "customize_speech_wave");
        for (const char* way_out : {"hand_next_mode", "speech_hand_mouse", "speech_head_mouse"}) {
            EXPECT_TRUE(holds(list, way_out)) << way_out;
        }
        for (const char* other : {"hand_mouse_move", "hand_mouse_scroll", "speech_left_click", "hand_mouse_to_idle"}) {
            EXPECT_FALSE(holds(list, other)) << other;
        }
        EXPECT_EQ(m["iteration_order"][mode], "hand_mouse");
    }
    const Json way_out_list = m["modes"]["customize"];
    EXPECT_EQ(m["current_mode"], "hand_mouse");
    // The editors handed in see the new entries too.
    EXPECT_TRUE(events.get_all_data().contains("T"));
    EXPECT_TRUE(modes.get_all_data()["modes"].contains("customize"));

    // Both hands: gestures T2_Left / T2_Right, each hand's event, the modes grown by the gesture and its phrase.
    std::vector<std::map<std::string, std::optional<Points>>> both;
    for (int i = 0; i < 16; ++i) both.push_back({{"Left", index_at(0.01 * i)}, {"Right", index_at(-0.01 * i)}});
    const std::string result = record(both, "T2", "Both", "wave twice", "Down");
    EXPECT_EQ(result, CustomizeGestureRecorder::kCreated);
    g = read_json(data_dir / "gestures.json");
    EXPECT_TRUE(g["hand"].contains("T2_Left"));
    EXPECT_TRUE(g["hand"].contains("T2_Right"));
    e = read_json(data_dir / "events.json");
    EXPECT_EQ(e["T2"]["bodypart_names_to_type"], (Json{{"Left", "dom_hand"}, {"Right", "off_hand"}}));
    EXPECT_EQ(e["T2"]["args"]["bodypart_name"], "Both");
    m = read_json(data_dir / "mode_controller.json");
    Json calibration_list = way_out_list;
    calibration_list[0] = "T2";
    calibration_list[1] = "customize_speech_wave twice";
    EXPECT_EQ(m["modes"]["customize_gesture_calibration"], calibration_list);
    Json customize_list = way_out_list;
    customize_list.push_back("T2");
    customize_list.push_back("customize_speech_wave twice");
    EXPECT_EQ(m["modes"]["customize"], customize_list);
    const std::string trace = read_text(data_dir / "customize_gestures" / "T2.json");
    EXPECT_LT(trace.find("\"Left\""), trace.find("\"Right\""));
}

TEST_F(CustomizeTest, RefusalsChangeNoFile) {
    record(moving(16), "taken");
    // A gesture of that name exists; an event of that name exists; tags that would leave the folder.
    {
        Json e = read_json(data_dir / "events.json");
        e["only_an_event"] = e["customize_speech_wave"];
        std::ofstream(data_dir / "events.json") << e.dump(4);
    }
    const auto before = data_files();
    // Also a name another module uses ("fist"), and the phrase itself (its speech gesture has that name).
    for (const std::string& tag : std::vector<std::string>{
             "taken", "only_an_event", "", "..", "a/b", "a\\b", "/tmp/x", "customize_speech_wave", "fist", "wave",
             "two\nlines", "tab\there", "bell\a", "del\x7f", std::string("nul\0x", 5),
             // Not UTF-8: a stray byte, a cut sequence, an overlong "/", a surrogate, beyond U+10FFFF.
             "bad\xff", "cut\xc3", "over\xc0\xaf", "sur\xed\xa0\x80", "big\xf4\x90\x80\x80",
             // A C1 control (U+0085), a right-to-left override (U+202E), an isolate (U+2066), a line
             // separator (U+2028).
             "next\xc2\x85line", "abc\xe2\x80\xaegpj.exe", "iso\xe2\x81\xa6x", "sep\xe2\x80\xa8x"}) {
        SCOPED_TRACE(tag);
        try {
            record(moving(16), tag, "Right", "wave");
            FAIL() << "accepted";
        } catch (const RuntimeError& e) {
            EXPECT_EQ(std::string(e.what()).rfind(CustomizeGestureRecorder::kTagRefused, 0), 0u) << e.what();
        }
    }
    EXPECT_THROW(record(moving(16), "fresh", "Right", "wave", "Jump"), RuntimeError) << "unknown action";
    EXPECT_THROW(record(moving(16), "fresh", "Middle"), RuntimeError) << "unknown hand";
    struct PhraseCase {
        std::string phrase;
        const char* error;
    };
    const char* const kNotText = "RECORD ERROR: The phrase must be UTF-8 text without control characters";
    const std::vector<PhraseCase> phrases{
        {"", "RECORD ERROR: The phrase must not be empty"},
        {"   ", "RECORD ERROR: The phrase must not be empty"},
        {"wave\xff", kNotText},
        {"wave\xe2\x82", kNotText},
        {"wave\x1b[2J", kNotText},
        {"tab\there", kNotText},
        {"two\nlines", kNotText},
        {"wave\xc2\x85", kNotText},
        {"\xe2\x80\xaewave", kNotText},
    };
    for (const auto& c : phrases) {
        SCOPED_TRACE(c.phrase);
        try {
            record(moving(16), "fresh", "Right", c.phrase);
            FAIL() << "accepted";
        } catch (const RuntimeError& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
    }
    // A name too long for its file name (the trace file and its temporary): the name's problem is told.
    try {
        record(moving(16), std::string(255, 'g'));
        FAIL() << "accepted";
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "RECORD ERROR: The gesture name is 255 bytes long; at most 200 fit in its file name");
    }
    EXPECT_EQ(data_files(), before);
}

// A name or phrase with a character that shows nothing (so that two names could look the same) or with a
// non-character is refused, as the direction marks are; visible letters and signs of any script are kept.
TEST_F(CustomizeTest, InvisibleAndNonCharactersAreRefusedInNamesAndPhrases) {
    struct Case {
        const char* what;
        const char* utf8;
    };
    const Case refused[] = {
        {"zero width space U+200B", "\xe2\x80\x8b"},
        {"zero width non-joiner U+200C", "\xe2\x80\x8c"},
        {"zero width joiner U+200D", "\xe2\x80\x8d"},
        {"word joiner U+2060", "\xe2\x81\xa0"},
        {"invisible plus U+2064", "\xe2\x81\xa4"},
        {"byte order mark U+FEFF", "\xef\xbb\xbf"},
        {"soft hyphen U+00AD", "\xc2\xad"},
        {"combining grapheme joiner U+034F", "\xcd\x8f"},
        {"Mongolian vowel separator U+180E", "\xe1\xa0\x8e"},
        {"Hangul filler U+3164", "\xe3\x85\xa4"},
        {"variation selector U+FE0F", "\xef\xb8\x8f"},
        {"variation selector U+E0100", "\xf3\xa0\x84\x80"},
        {"tag letter A U+E0041", "\xf3\xa0\x81\x81"},
        {"cancel tag U+E007F", "\xf3\xa0\x81\xbf"},
        {"non-character U+FFFF", "\xef\xbf\xbf"},
        {"non-character U+FFFE", "\xef\xbf\xbe"},
        {"non-character U+FDD0", "\xef\xb7\x90"},
        {"non-character U+1FFFF", "\xf0\x9f\xbf\xbf"},
        {"non-character U+10FFFF", "\xf4\x8f\xbf\xbf"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.what);
        try {
            CustomizeGestureRecorder::check_tag(std::string("wa") + c.utf8 + "ve");
            ADD_FAILURE() << "name accepted";
        } catch (const RuntimeError& e) {
            EXPECT_EQ(e.what(), std::string(CustomizeGestureRecorder::kTagRefused) +
                                    " The gesture name must be UTF-8 text without control characters, line "
                                    "separators, direction marks, characters that show nothing or "
                                    "non-characters.");
        }
        try {
            CustomizeGestureRecorder::check_phrase(std::string("wave") + c.utf8);
            ADD_FAILURE() << "phrase accepted";
        } catch (const RuntimeError& e) {
            EXPECT_STREQ(e.what(), "RECORD ERROR: The phrase must be UTF-8 text without control characters");
        }
    }
    const Case kept[] = {
        {"hand wave U+1F44B", "\xf0\x9f\x91\x8b"},   {"replacement U+FFFD", "\xef\xbf\xbd"},
        {"Arabic ligature U+FDF2", "\xef\xb7\xb2"},  {"Hangul syllable U+D55C", "\xed\x95\x9c"},
        {"unassigned, U+DFFFD", "\xf3\x9f\xbf\xbd"},
    };
    for (const Case& c : kept) {
        SCOPED_TRACE(c.what);
        EXPECT_NO_THROW(CustomizeGestureRecorder::check_tag(std::string("wa") + c.utf8 + "ve"));
        EXPECT_NO_THROW(CustomizeGestureRecorder::check_phrase(std::string("wave") + c.utf8));
    }
    // Through a whole recording: refused before anything is written.
    const auto before = data_files();
    EXPECT_THROW(record(moving(16), "wa\xe2\x80\x8bve"), RuntimeError);
    EXPECT_EQ(data_files(), before);
}

// A name or phrase that would look like another is refused with what gives it away: a space at either
// end, a space other than the plain one, a braille blank or a private-use character. A phrase of
// nothing but spaces of any kind is empty, as one of plain spaces is.
TEST_F(CustomizeTest, NamesAndPhrasesThatLookLikeOthersAreRefused) {
    struct Case {
        std::string text;
        std::string why;  // after "The gesture name " / "The phrase "
    };
    const std::string plain = ", which looks like the plain space; use the plain space between words.";
    const std::vector<Case> cases{
        {" wave", "begins or ends with a space, so it would look like the same text without it."},
        {"wave ", "begins or ends with a space, so it would look like the same text without it."},
        {"two  words ", "begins or ends with a space, so it would look like the same text without it."},
        {"two  words", "holds two spaces in a row, so it would look like the same text with one."},
        {"swipe\xc2\xa0 now", "holds the space U+00A0" + plain},
        {"big\xc2\xa0wave", "holds the space U+00A0" + plain},
        {"big\xe2\x80\x83wave", "holds the space U+2003" + plain},
        {"big\xe2\x80\xafwave", "holds the space U+202F" + plain},
        {"big\xe3\x80\x80wave", "holds the space U+3000" + plain},
        {"wave\xe3\x80\x80", "holds the space U+3000" + plain},
        {"big\xe1\x9a\x80wave", "holds the space U+1680" + plain},
        {"big\xe2\xa0\x80wave",
         "holds the braille blank U+2800, which looks like a space; use the plain space "
         "between words."},
        {"wave\xee\x80\x80",
         "holds the private-use character U+E000, which each font draws as it likes; use "
         "characters that every machine shows the same."},
        {"wave\xf3\xb0\x80\x80",
         "holds the private-use character U+F0000, which each font draws as it likes; use "
         "characters that every machine shows the same."},
        {"wave\xf4\x8f\xbf\xbd",
         "holds the private-use character U+10FFFD, which each font draws as it likes; "
         "use characters that every machine shows the same."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            CustomizeGestureRecorder::check_tag(c.text);
            ADD_FAILURE() << "name accepted";
        } catch (const RuntimeError& e) {
            EXPECT_EQ(e.what(), std::string(CustomizeGestureRecorder::kTagRefused) + " The gesture name " + c.why);
        }
        try {
            CustomizeGestureRecorder::check_phrase(c.text);
            ADD_FAILURE() << "phrase accepted";
        } catch (const RuntimeError& e) {
            EXPECT_EQ(e.what(), "RECORD ERROR: The phrase " + c.why);
        }
    }
    for (const std::string blank : {"   ", "\xe3\x80\x80\xe3\x80\x80", "\xc2\xa0", "\xe2\xa0\x80 \xe2\x80\x83"}) {
        SCOPED_TRACE(blank);
        try {
            CustomizeGestureRecorder::check_phrase(blank);
            ADD_FAILURE() << "phrase accepted";
        } catch (const RuntimeError& e) {
            EXPECT_STREQ(e.what(), "RECORD ERROR: The phrase must not be empty");
        }
    }
    // Plain spaces between words stay; so do letters beside the ranges refused.
    for (const std::string kept : {"big wave", "two words here", "\xef\xa4\x80", "\xe2\xa0\x81"}) {
        SCOPED_TRACE(kept);
        EXPECT_NO_THROW(CustomizeGestureRecorder::check_tag(kept));
        EXPECT_NO_THROW(CustomizeGestureRecorder::check_phrase(kept));
    }
    // Through a whole recording: refused before anything is written.
    const auto before = data_files();
    EXPECT_THROW(record(moving(16), "wave\xe3\x80\x80"), RuntimeError);
    EXPECT_THROW(record(moving(16), "ok", "Right", "\xe3\x80\x80"), RuntimeError);
    EXPECT_EQ(data_files(), before);
}

// A refused tag says why after the fixed text: a name that is taken names the file and the key path that
// hold it.
TEST_F(CustomizeTest, ARefusedTagSaysWhy) {
    record(moving(16), "taken");
    {
        Json e = read_json(data_dir / "events.json");
        e["only_an_event"] = e["customize_speech_wave"];
        std::ofstream(data_dir / "events.json") << e.dump(4);
    }
    const std::string gestures_file = (data_dir / "gestures.json").string();
    const std::string events_file = (data_dir / "events.json").string();
    struct Case {
        std::string tag;
        std::string why;
    };
    const std::vector<Case> cases{
        {"", "The gesture name is empty."},
        {"..", "The gesture name \"..\" names a folder."},
        {"a/b", "The gesture name holds \"/\" or \"\\\", which would place its file in another folder."},
        {"bell\a",
         "The gesture name must be UTF-8 text without control characters, line separators, direction marks, "
         "characters that show nothing or non-characters."},
        {"fist", "The name \"fist\" is taken: \"hand/fist\" in " + gestures_file + " is a gesture already."},
        {"taken", "The name \"taken\" is taken: \"hand/taken\" in " + gestures_file + " is a gesture already."},
        {"wave", "The gesture \"wave\" would have the name of its phrase's own speech gesture."},
        {"only_an_event",
         "The name \"only_an_event\" is taken: \"only_an_event\" in " + events_file + " is an event already."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        try {
            record(moving(16), c.tag, "Right", "wave");
            ADD_FAILURE() << "accepted";
        } catch (const RuntimeError& e) {
            EXPECT_EQ(e.what(), std::string(CustomizeGestureRecorder::kTagRefused) + " " + c.why);
        }
    }
}
// Texts a reader would take for one another share a key: letters of another script drawn the same,
// fullwidth forms, ligatures, case, a precomposed letter against its combining form, doubled spaces.
// Texts that read differently keep theirs apart.
TEST(LookAlikeKey, ConfusableTextsShareAKeyAndOthersDoNot) {
    const std::vector<std::pair<std::string, std::string>> alike{
        {"swipe_a", "swipe_\xd0\xb0"},                                                  // Cyrillic a
        {"swipe_a", "\xef\xbd\x93\xef\xbd\x97\xef\xbd\x89\xef\xbd\x90\xef\xbd\x85_a"},  // fullwidth "swipe"
        {"swipe_a", "SWIPE_A"},
        {"swipe now", "Swipe Now"},
        {"swipe now", "swipe  now"},
        {"swipe now", "swip\xd0\xb5 now"},  // Cyrillic ie
        {"caf\xc3\xa9", "cafe\xcc\x81"},    // precomposed e acute / e and a combining acute
        {"fist", "\xef\xac\x81st"},         // the ligature fi
        {"pa1", "pal"},
        {"hello", "hell0"},
    };
    for (const auto& [a, b] : alike) {
        SCOPED_TRACE(a + " / " + b);
        EXPECT_EQ(look_alike_key(a), look_alike_key(b));
    }
    const std::vector<std::pair<std::string, std::string>> apart{
        {"swipe_a", "swipe_b"},   {"swipe now", "swipe no"}, {"swipe now", "swipenow"},
        {"caf\xc3\xa9", "cafe"},  {"wave", "wave twice"},    {"\xe6\x89\x8b\xe5\x8a\xbf", "\xe6\x8c\xa5\xe6\x89\x8b"},
        {"swipe_a", "swipe_a_2"},
    };
    for (const auto& [a, b] : apart) {
        SCOPED_TRACE(a + " / " + b);
        EXPECT_NE(look_alike_key(a), look_alike_key(b));
    }
}

// A name or a phrase that looks like one already given is refused, naming the file and key that hold the
// other, and changes no file; a phrase given a second time is refused too (it would arm two gestures).
TEST_F(CustomizeTest, NamesAndPhrasesLikeOnesTakenAreRefused) {
    ASSERT_EQ(record(moving(16), "swipe_a", "Right", "swipe now"), CustomizeGestureRecorder::kCreated);
    ASSERT_EQ(record(moving(16), "caf\xc3\xa9", "Right", "caf\xc3\xa9 au lait"), CustomizeGestureRecorder::kCreated);
    {
        Json e = read_json(data_dir / "events.json");
        e["only_an_event"] = e["customize_speech_swipe now"];
        // A speech event left behind by a gesture whose phrase is gone from the gestures file.
        e["customize_speech_left over"] = e["customize_speech_swipe now"];
        std::ofstream(data_dir / "events.json") << e.dump(4);
    }
    const auto before = data_files();
    const std::string gestures_file = (data_dir / "gestures.json").string();
    const std::string events_file = (data_dir / "events.json").string();
    auto gesture_at = [&](const std::string& key) { return "\"" + key + "\" in " + gestures_file; };
    struct Case {
        std::string tag;
        std::string phrase;
        std::string error;
    };
    const std::string refused = std::string(CustomizeGestureRecorder::kTagRefused) + " ";
    const std::string own = "; give each gesture a phrase of its own.";
    const std::vector<Case> cases{
        {"swipe_\xd0\xb0", "fresh",
         refused + "The name \"swipe_\xd0\xb0\" looks like \"swipe_a\": " + gesture_at("hand/swipe_a") +
             " is a gesture already."},
        {"\xef\xbd\x93\xef\xbd\x97\xef\xbd\x89\xef\xbd\x90\xef\xbd\x85_a", "fresh",
         refused +
             "The name \"\xef\xbd\x93\xef\xbd\x97\xef\xbd\x89\xef\xbd\x90\xef\xbd\x85_a\" looks like "
             "\"swipe_a\": " +
             gesture_at("hand/swipe_a") + " is a gesture already."},
        {"SWIPE_A", "fresh",
         refused + "The name \"SWIPE_A\" looks like \"swipe_a\": " + gesture_at("hand/swipe_a") +
             " is a gesture already."},
        {"cafe\xcc\x81", "fresh",
         refused + "The name \"cafe\xcc\x81\" looks like \"caf\xc3\xa9\": " + gesture_at("hand/caf\xc3\xa9") +
             " is a gesture already."},
        {"FIST", "fresh",
         refused + "The name \"FIST\" looks like \"fist\": " + gesture_at("hand/fist") + " is a gesture already."},
        {"ONLY_AN_EVENT", "fresh",
         refused + "The name \"ONLY_AN_EVENT\" looks like \"only_an_event\": \"only_an_event\" in " + events_file +
             " is an event already."},
        {"Wave", "wave",
         refused + "The gesture \"Wave\" looks like its phrase \"wave\", the name of the phrase's own speech "
                   "gesture."},
        {"fresh", "swipe now",
         "RECORD ERROR: The phrase \"swipe now\" is taken: " + gesture_at("speech/swipe now") + " is a phrase already" +
             own},
        {"fresh", "Swipe Now",
         "RECORD ERROR: The phrase \"Swipe Now\" looks like \"swipe now\": " + gesture_at("speech/swipe now") +
             " is a phrase already" + own},
        {"fresh", "swip\xd0\xb5 now",
         "RECORD ERROR: The phrase \"swip\xd0\xb5 now\" looks like \"swipe now\": " + gesture_at("speech/swipe now") +
             " is a phrase already" + own},
        {"fresh", "\xef\xbd\x93wipe now",
         "RECORD ERROR: The phrase \"\xef\xbd\x93wipe now\" looks like \"swipe now\": " +
             gesture_at("speech/swipe now") + " is a phrase already" + own},
        {"fresh", "swipe  now",
         "RECORD ERROR: The phrase holds two spaces in a row, so it would look like the same "
         "text with one."},
        {"fresh", "cafe\xcc\x81 au lait",
         "RECORD ERROR: The phrase \"cafe\xcc\x81 au lait\" looks like \"caf\xc3\xa9 au lait\": " +
             gesture_at("speech/caf\xc3\xa9 au lait") + " is a phrase already" + own},
        {"fresh", "Left Over",
         "RECORD ERROR: The phrase \"Left Over\" is taken: \"customize_speech_left over\" in " + events_file +
             " is its speech event already" + own},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag + " / " + c.phrase);
        try {
            record(moving(16), c.tag, "Right", c.phrase);
            ADD_FAILURE() << "accepted";
        } catch (const RuntimeError& e) {
            EXPECT_EQ(e.what(), c.error);
        }
    }
    EXPECT_EQ(data_files(), before);
    // Names and phrases that read differently are still free.
    EXPECT_EQ(record(moving(16), "swipe_b", "Right", "swipe back"), CustomizeGestureRecorder::kCreated);
}

TEST_F(CustomizeTest, PlainNamesAndPhrasesInAnyScriptAreKept) {
    // Letters beyond ASCII are text, not controls; the longest name still fits its files.
    for (const auto& [tag, phrase] : std::vector<std::pair<std::string, std::string>>{
             {"caf\xc3\xa9", "caf\xc3\xa9 au lait"},
             {"\xe6\x89\x8b\xe5\x8a\xbf", "\xe6\x8c\xa5\xe6\x89\x8b"},
             {std::string(CustomizeGestureRecorder::kMaxTagBytes, 'g'), "long name"}}) {
        SCOPED_TRACE(tag);
        EXPECT_EQ(record(moving(16), tag, "Right", phrase), CustomizeGestureRecorder::kCreated);
        EXPECT_TRUE(fs::exists(data_dir / "customize_gestures" / (tag + ".json")));
        EXPECT_TRUE(read_json(data_dir / "events.json").contains("customize_speech_" + phrase));
    }
}

TEST_F(CustomizeTest, RecordingWhoseFocusPointDoesNotMoveIsRefusedAndWritesNothing) {
    const auto before = data_files();
    struct Case {
        const char* what;
        std::vector<std::map<std::string, std::optional<Points>>> script;
    };
    std::vector<Case> cases{{"a hand held still", moving(30, 0.0)},
                            {"the fingertip creeping by a hundredth of the width", moving(30, 0.0003)}};
    // The whole hand still while only a finger the recording does not follow moves.
    Case other{"only the little finger moves", {}};
    for (int i = 0; i < 30; ++i) {
        Points p = open_hand();
        const Coordinates tip = p.at("pinky_tip");
        p.insert_or_assign("pinky_tip", Coordinates(tip.x() + 0.01 * i, tip.y(), tip.z()));
        other.script.push_back({{"Right", p}});
    }
    cases.push_back(std::move(other));
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            record(std::move(c.script), "still");
            FAIL() << "accepted";
        } catch (const RuntimeError& e) {
            EXPECT_STREQ(e.what(), CustomizeGestureRecorder::kFocusStill);
        }
    }
    EXPECT_EQ(data_files(), before);
    EXPECT_FALSE(fs::exists(data_dir / "customize_gestures" / "still.json"));
    // The fingertip moving a fifth of the width records.
    EXPECT_EQ(record(moving(30, 0.007), "still"), CustomizeGestureRecorder::kCreated);
}

// The phrase's handler entry has one function; any other name is refused with the event class's suffix.
TEST_F(CustomizeTest, NotificationHandlerRefusesOtherFunctionsNamingTheEventClass) {
    struct QuietDisplay : Display {
        void update_display_element(const std::string&, const Json&) override {}
    } view;
    register_customize_handlers();
    GestureEventHandlers registry([](std::optional<std::string>) {}, view);
    EXPECT_NO_THROW(registry.get_handler_func("CustomizeGestureNotification", "notify_audio_flag"));
    try {
        registry.get_handler_func("CustomizeGestureNotification", "click");
        ADD_FAILURE() << "accepted an unknown function";
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "Attempt to get an undefined event handler function:click from CustomizedGestureEvent");
    }
}

TEST_F(CustomizeTest, WritesKeepChangesOtherProgramsMadeMeanwhile) {
    // The program switched modes after these editors were read.
    Json m = read_json(data_dir / "mode_controller.json");
    m["current_mode"] = "hand_touch";
    std::ofstream(data_dir / "mode_controller.json") << m.dump(4);
    record(moving(16), "kept");
    m = read_json(data_dir / "mode_controller.json");
    EXPECT_EQ(m["current_mode"], "hand_touch");
    EXPECT_TRUE(m["modes"].contains("customize"));
}

// ---- the live event ----

void write_trace(const fs::path& dir, const std::string& name, const trace::Trace& t) {
    fs::create_directories(dir / "customize_gestures");
    std::ofstream(dir / "customize_gestures" / (name + ".json")) << trace::to_file_text(t);
}

TEST_F(CustomizeTest, EventWindowFollowsTheRecordedLength) {
    write_trace(data_dir.path(), "w", {{"Right", std::vector<trace::Vec3>(15, {1, 0, 0})}});
    for (auto [frames, fps, window] :
         std::vector<std::tuple<int, int, int>>{{45, 30, 60}, {20, 30, 60}, {61, 30, 90}, {90, 25, 100}}) {
        CustomizedGestureEvent e("w", "hand", "Right", fps, "Up", frames, 4.0 / 3.0, "p", "index_tip", 0);
        EXPECT_EQ(e.window_size(), window) << frames << "/" << fps;
    }
    EXPECT_THROW(CustomizedGestureEvent("w", "hand", "Right", 0, "Up", 30, 1.0, "p", "index_tip", 0), ValueError);
    EXPECT_ANY_THROW(CustomizedGestureEvent("missing", "hand", "Right", 30, "Up", 30, 1.0, "p", "index_tip", 0));
}

// Plays the motion: `frames` frames of the fingertip moving by `step` per frame, with the gesture held.
int play(EventDriver& driver, const std::string& gesture, int frames, double step, double start = 0) {
    for (int i = 0; i < frames; ++i) driver.frame({{"Right", gesture, index_at(start + step * i)}});
    return static_cast<int>(driver.calls.size());
}

TEST_F(CustomizeTest, PhraseArmsOnlyItsOwnGestureAndMatchesTheMotion) {
    ASSERT_EQ(record(moving(60, 0.004), "slide", "Right", "open"), CustomizeGestureRecorder::kCreated);
    set("customize_gestures/time_setting", 10);
    EventArgs args("CustomizedGestureEvent", read_json(data_dir / "events.json")["slide"]["args"]);
    CustomizedGestureEvent slide(args);
    EXPECT_EQ(slide.window_size(), 60);
    EventDriver driver(slide);
    driver.bind({"triggered"}, {{"Right", "hand"}});
    driver.switch_in();

    // Without the phrase, or with another phrase, the motion does nothing.
    CustomizedGestureEvent::notify_audio_flag("open file");
    CustomizedGestureEvent::notify_audio_flag("Open");
    EXPECT_EQ(play(driver, "slide", 70, 0.004), 0);
    driver.frame({});

    CustomizedGestureEvent::notify_audio_flag("open");
    EXPECT_EQ(play(driver, "slide", 59, 0.004), 0) << "the window is not full yet";
    EXPECT_EQ(play(driver, "slide", 1, 0.004, 0.236), 1) << "the 60th frame completes the window and matches";
    // Paused for a window after the match.
    EXPECT_EQ(play(driver, "slide", 60, 0.004), 1);
    driver.frame({});
    // The opposite motion does not match.
    const int before = static_cast<int>(driver.calls.size());
    EXPECT_EQ(play(driver, "slide", 150, -0.004, 0.3), before);
}

TEST_F(CustomizeTest, StillHandNeverMatchesAndThePhraseTimesOut) {
    ASSERT_EQ(record(moving(30, 0.004), "nudge", "Right", "go"), CustomizeGestureRecorder::kCreated);
    set("customize_gestures/time_setting", 3);
    EventArgs args("CustomizedGestureEvent", read_json(data_dir / "events.json")["nudge"]["args"]);
    CustomizedGestureEvent e(args);
    EventDriver driver(e);
    driver.bind({"triggered"}, {{"Right", "hand"}});
    driver.switch_in();
    CustomizedGestureEvent::notify_audio_flag("go");
    EXPECT_EQ(play(driver, "nudge", 90, 0.0), 0) << "a still hand is never compared";
    EXPECT_TRUE(e.armed());
    driver.frame({{"Right", "nudge", index_at(0)}});  // the 91st matching frame: time out
    EXPECT_FALSE(e.armed());
    EXPECT_FALSE(driver.active());
    EXPECT_EQ(play(driver, "nudge", 80, 0.004), 0) << "the phrase must be said again";
}

}  // namespace
}  // namespace gestrel::test

namespace gestrel::test {
namespace {

// An open palm (a real photo) moved across a plain background: dx pixels per frame from x0.
std::vector<cv::Mat> moving_palm(int frames, int x0, int dx, int dy = 0) {
    const cv::Mat still = cv::imread((fixtures_dir() / "hand" / "opencv_open_palm_flat_on_table_640x480.jpg").string());
    cv::Mat right_hand, hand;
    cv::flip(still, right_hand, 1);
    cv::resize(right_hand, hand, cv::Size(), 0.5, 0.5, cv::INTER_AREA);
    const cv::Scalar background = cv::mean(still.row(0));
    std::vector<cv::Mat> out;
    for (int i = 0; i < frames; ++i) {
        cv::Mat frame(480, 640, CV_8UC3, background);
        hand.copyTo(frame(cv::Rect(x0 + dx * i, 100 + dy * i, hand.cols, hand.rows)));
        out.push_back(frame);
    }
    return out;
}

// The hand module's detector on one model thread (tests run side by side; a pool per test would fight).
std::unique_ptr<HandLandmarkDetector> one_thread_detector() {
    hand::HandSolutionOptions options = HandLandmarkDetector::options_from_settings();
    options.num_threads = 1;
    return std::make_unique<HandLandmarkDetector>(
        std::make_unique<hand::HandSolution>(options, gestrel::data_dir() / "ml_models" / "hand"));
}

class CustomizeRealMediaTest : public CustomizeTest {
protected:
    void SetUp() override {
        CustomizeTest::SetUp();
        fs::remove_all(data_dir / "ml_models");
        fs::create_directory_symlink(fs::canonical(source_data_dir() / "ml_models"), data_dir / "ml_models");
        recorder->set_detector_factory(
            [](const std::string&) -> std::unique_ptr<LandmarkDetector> { return one_thread_detector(); });
    }
    // The hand the live detector finds in each mirrored frame, as the camera would hand it out.
    static std::vector<std::map<std::string, Points>> live_hands(const std::vector<cv::Mat>& frames) {
        auto detector = one_thread_detector();
        std::vector<std::map<std::string, Points>> out;
        cv::Mat mirrored;
        for (const cv::Mat& f : frames) {
            cv::flip(f, mirrored, 1);
            RawData raw;
            detector->get_raw_data(raw, mirrored);
            std::map<std::string, Points> hands;
            for (const std::string& name : raw.get_bodyparts()) {
                Points p;
                for (const auto& [landmark, c] : *raw.get_data(name)) {
                    if (c) p.insert_or_assign(landmark, *c);
                }
                hands[name] = p;
            }
            out.push_back(hands);
        }
        return out;
    }
};

TEST_F(CustomizeRealMediaTest, GestureRecordedFromVideoFiresOnTheSameMotionOnly) {
    const auto recording = moving_palm(16, 20, 19);  // two seconds at 8 frames a second, left to right
    const auto hands = live_hands(recording);
    ASSERT_EQ(hands.front().size(), 1u) << "the palm is found";
    const std::string label = hands.front().begin()->first;
    recorder->camera_w_h_ratio = 0;
    ASSERT_EQ(recorder->record_gesture_from_frames(recording, 8, "hand", label, "sweep", false, "sweep now",
                                                   "index_tip", "Right", gestures, modes, events),
              CustomizeGestureRecorder::kCreated);
    const Json shape = read_json(data_dir / "gestures.json")["hand"]["sweep"];
    ASSERT_FALSE(shape.empty());

    // Plays frames to the event with the phrase said; the shape gesture is held only while every recorded
    // primitive has its recorded state.
    auto fires = [&](const std::vector<std::map<std::string, Points>>& live) {
        EventArgs args("CustomizedGestureEvent", read_json(data_dir / "events.json")["sweep"]["args"]);
        CustomizedGestureEvent event(args);
        EventDriver driver(event);
        driver.bind({"triggered"}, {{label, "hand"}});
        driver.switch_in();
        CustomizedGestureEvent::notify_audio_flag("sweep now");
        for (const auto& frame : live) {
            std::vector<Held> held;
            auto it = frame.find(label);
            if (it != frame.end()) {
                const HandPosition position(landmark_map(it->second));
                bool holds = true;
                for (const auto& [primitive, state] : shape.items()) {
                    holds = holds && position.get_primitive(primitive) == std::optional<bool>(state.get<bool>());
                }
                if (holds) held.push_back({label, "sweep", it->second});
            }
            driver.frame(held);
        }
        CustomizedGestureEvent::reset_class_state();
        return driver.calls.size();
    };
    EXPECT_EQ(fires(hands), 1u) << "the recorded video itself";
    EXPECT_EQ(fires(live_hands(moving_palm(16, 305, -19))), 0u) << "the same palm moving the other way";
    EXPECT_EQ(fires(live_hands(moving_palm(16, 160, 0, 4))), 0u) << "the same palm moving down";
}

}  // namespace
}  // namespace gestrel::test
