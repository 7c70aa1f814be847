// The routes between the shipped modes, built from the shipped data alone. Every event of a mode whose
// triggers switch modes ("ModeChange", "IterativeModeChange") is an edge from that mode, named by the
// means that fires it: the module under which the gestures file lists the event's gestures ("hand",
// "head", "eye", "body"), "voice" for a speech phrase. The start mode is the file's "current_mode".
//
// Users of a family have the family's means only: a hand user hands and voice, a head or eye user the
// head, the eyes and voice (never a hand), a body user the body and voice (never the keyboard). Every
// family must be usable without a microphone, too.
#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "config/config.hpp"
#include "gesture_events/gesture_events.hpp"
#include "gesture_events/gestures_active_event.hpp"
#include "support/temp_data_dir.hpp"

namespace gestrel {
void register_hand_events();
void register_head_events();
void register_body_events();
void register_speech_events();
void register_game_events();
void register_keyboard_events();
void register_body_game_events();
}  // namespace gestrel

namespace gestrel::test {
namespace {

namespace fs = std::filesystem;

Json read_json(const fs::path& file) {
    std::ifstream in(file);
    return Json::parse(in);
}

std::string read_text(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs of white space as one blank, so that a statement matches however the text is wrapped.
std::string flowed(const std::string& text) {
    std::string out;
    for (char c : text) {
        const bool blank = c == ' ' || c == '\n' || c == '\t' || c == '\r';
        if (blank && (out.empty() || out.back() == ' ')) continue;
        out += blank ? ' ' : c;
    }
    return out;
}

std::string family_of(const std::string& mode) {
    if (mode.rfind("hand_", 0) == 0 || mode == "joystick") return "hand";
    if (mode.rfind("head_", 0) == 0 || mode.rfind("eye_", 0) == 0) return "head";
    if (mode.rfind("body_", 0) == 0 || mode.rfind("fps_", 0) == 0) return "body";
    return "other";
}

// The means a user of the family has, voice included.
std::set<std::string> means_of_family(const std::string& family) {
    if (family == "hand") return {"hand", "voice"};
    if (family == "head") return {"head", "eye", "voice"};
    if (family == "body") return {"body", "voice"};
    return {};
}

struct Edge {
    std::string from;
    std::string to;
    std::string event;
    std::string means;                // "hand", "head", "eye", "body", "voice"; "mixed" or "none" otherwise
    std::set<std::string> gestures;   // the gestures (phrases for voice) of the event
    std::set<std::string> held;       // those whose holding fires it (not those it wants absent)
    std::set<std::string> bodyparts;  // the body-part names of the event
};

std::ostream& operator<<(std::ostream& out, const Edge& e) {
    out << e.from << " -> " << e.to << " by " << e.event << " (" << e.means << ":";
    for (const auto& g : e.gestures) out << " " << g;
    return out << ")";
}

class ShippedModes {
public:
    ShippedModes(const fs::path& data, bool joypad_enabled) {
        const Json modes_file = read_json(data / "mode_controller.json");
        events = read_json(data / "events.json");
        gestures = read_json(data / "gestures.json");
        start = modes_file.at("current_mode").get<std::string>();
        for (const auto& [mode, names] : modes_file.at("modes").items()) {
            for (const Json& name : names) modes[mode].insert(name.get<std::string>());
        }
        for (const auto& [mode, next] : modes_file.at("iteration_order").items()) order[mode] = next.get<std::string>();
        for (const auto& [mode, names] : modes) {
            for (const std::string& name : names) _add_edges(mode, name, joypad_enabled);
        }
    }

    // The modes reached from `from` over the edges `use` accepts.
    template <class Use>
    std::set<std::string> reached_from(const std::string& from, Use use) const {
        std::set<std::string> seen{from};
        std::deque<std::string> todo{from};
        while (!todo.empty()) {
            const std::string mode = todo.front();
            todo.pop_front();
            for (const Edge& e : edges) {
                if (e.from == mode && use(e) && seen.insert(e.to).second) todo.push_back(e.to);
            }
        }
        return seen;
    }

    std::set<std::string> modes_of_family(const std::string& family) const {
        std::set<std::string> out;
        for (const auto& [mode, names] : modes) {
            if (family_of(mode) == family) out.insert(mode);
        }
        return out;
    }

    // The module that lists the gesture; "voice" for the speech section.
    std::string module_of(const std::string& gesture) const {
        for (const auto& [module, listed] : gestures.items()) {
            if (listed.contains(gesture)) return module == "speech" ? "voice" : module;
        }
        return "none";
    }

    std::string start;
    std::map<std::string, std::set<std::string>> modes;
    std::map<std::string, std::string> order;
    std::vector<Edge> edges;
    std::vector<std::string> problems;  // switch events that could not be read
    Json events;
    Json gestures;

private:
    void _add_edges(const std::string& mode, const std::string& name, bool joypad_enabled) {
        const Json& entry = events.at(name);
        std::set<std::string> targets;
        for (const auto& [trigger, target] : entry.at("triggers").items()) {
            const std::string handler = target.at(0).get<std::string>();
            if (handler == "ModeChange") {
                targets.insert(target.at(1).get<std::string>());
            } else if (handler == "IterativeModeChange") {
                auto next = order.find(mode);
                if (next == order.end()) {
                    problems.push_back(name + " steps on from " + mode + ", which has no \"iteration_order\" entry");
                    continue;
                }
                std::string to = next->second;
                if (!joypad_enabled && to == "joystick" && order.count("joystick")) to = order.at("joystick");
                targets.insert(to);
            }
        }
        if (targets.empty()) return;
        Edge edge;
        edge.from = mode;
        edge.event = name;
        try {
            auto event = GestureEvents::get_event(entry.at("type").get<std::string>())(entry.at("args"));
            edge.gestures = event->get_all_used_gestures();
        } catch (const std::exception& error) {
            problems.push_back(name + " (" + mode + "): " + error.what());
            return;
        }
        edge.held = edge.gestures;
        const Json& args = entry.at("args");
        if (args.contains("desired_gesture_states")) {
            for (const auto& [type, wanted] : args["desired_gesture_states"].items()) {
                for (const auto& [gesture, state] : wanted.items()) {
                    if (!state.get<bool>()) edge.held.erase(gesture);
                }
            }
        }
        // Going idle fires when the hand stops showing the gesture, not while it is held.
        if (entry.at("type") == "IdleStateChangeEvent" && args.value("currently_idle", true) == false)
            edge.held.clear();
        std::set<std::string> means;
        for (const std::string& gesture : edge.gestures) means.insert(module_of(gesture));
        edge.means = means.size() == 1 ? *means.begin() : means.empty() ? "none" : "mixed";
        for (const auto& [bodypart, type] : entry.at("bodypart_names_to_type").items()) edge.bodyparts.insert(bodypart);
        for (const std::string& to : targets) {
            edge.to = to;
            edges.push_back(edge);
        }
    }
};

std::string listing(const std::vector<Edge>& edges) {
    std::ostringstream out;
    for (const Edge& e : edges) out << "  " << e << "\n";
    return out.str();
}

class ModeRoutesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        register_core_events();
        register_hand_events();
        register_head_events();
        register_body_events();
        register_speech_events();
        register_game_events();
        register_keyboard_events();
        register_body_game_events();
    }
    void SetUp() override { Config::reset_for_tests(); }
    void TearDown() override { Config::reset_for_tests(); }

    bool joypad_setting() const { return Config::get_data("general/joypad-enabled") == Json(true); }

    TempDataDir data;
};

TEST_F(ModeRoutesTest, EverySwitchIsFiredByTheMeansOfTheModeItLeaves) {
    const ShippedModes shipped(data.path(), true);
    EXPECT_TRUE(shipped.problems.empty()) << ::testing::PrintToString(shipped.problems);
    ASSERT_FALSE(shipped.edges.empty());
    for (const Edge& e : shipped.edges) {
        SCOPED_TRACE(::testing::PrintToString(e));
        EXPECT_TRUE(shipped.modes.count(e.to)) << "a switch to a mode the modes file lacks";
        EXPECT_TRUE(means_of_family(family_of(e.from)).count(e.means))
            << "the users of " << family_of(e.from) << " modes cannot fire it";
    }
    std::cout << "Mode switches of the shipped data:\n" << listing(shipped.edges);
}

// Every mode is reached from the start mode and leads back to it, with the game pad on (the joystick
// mode included) and off (stepping passes over it), with and without a microphone.
TEST_F(ModeRoutesTest, EveryModeIsReachedFromTheStartModeAndLeadsBackToIt) {
    for (const bool joypad : {true, false}) {
        const ShippedModes shipped(data.path(), joypad);
        for (const bool microphone : {true, false}) {
            SCOPED_TRACE(std::string(joypad ? "game pad on" : "game pad off") +
                         (microphone ? ", with a microphone" : ", without a microphone"));
            auto usable = [&](const Edge& e) { return microphone || e.means != "voice"; };
            const std::set<std::string> reached = shipped.reached_from(shipped.start, usable);
            for (const auto& [mode, events] : shipped.modes) {
                if (mode == "joystick" && !joypad) continue;
                EXPECT_TRUE(reached.count(mode)) << mode << " cannot be reached from " << shipped.start;
                EXPECT_TRUE(shipped.reached_from(mode, usable).count(shipped.start))
                    << mode << " does not lead back to " << shipped.start;
            }
        }
    }
}

// A family's users move between all its modes and leave it for the start mode with the family's own
// means, without a microphone; with one, a phrase leads from the hand modes into each other family and
// back.
TEST_F(ModeRoutesTest, EachFamilyIsUsedAndLeftWithItsOwnMeans) {
    const ShippedModes shipped(data.path(), joypad_setting());
    for (const std::string family : {"hand", "head", "body"}) {
        const std::set<std::string> members = shipped.modes_of_family(family);
        ASSERT_FALSE(members.empty()) << family;
        const std::set<std::string> means = means_of_family(family);
        // Inside the family only its own means; once out of it, the user is someone else.
        auto own = [&](const Edge& e) {
            return e.means != "voice" && (family_of(e.from) != family || means.count(e.means));
        };
        for (const std::string& mode : members) {
            if (mode == "joystick" && !joypad_setting()) continue;
            SCOPED_TRACE(family + " user in " + mode);
            const std::set<std::string> reached =
                shipped.reached_from(mode, [&](const Edge& e) { return own(e) && family_of(e.from) == family; });
            for (const std::string& other : members) {
                if (other == "joystick" && !joypad_setting()) continue;
                EXPECT_TRUE(reached.count(other)) << "does not reach " << other;
            }
            EXPECT_TRUE(shipped.reached_from(mode, own).count(shipped.start)) << "cannot leave for " << shipped.start;
        }
    }
    // Voice: from the start mode into each other family, and from each family back to the hand modes.
    auto voice_edge = [&](const std::string& from_family, const std::string& to_family) {
        for (const Edge& e : shipped.edges) {
            if (e.means == "voice" && family_of(e.from) == from_family && family_of(e.to) == to_family) return true;
        }
        return false;
    };
    for (const std::string family : {"head", "body"}) {
        EXPECT_TRUE(voice_edge("hand", family)) << "no phrase leads from the hand modes to the " << family << " modes";
        EXPECT_TRUE(voice_edge(family, "hand")) << "no phrase leads from the " << family << " modes to the hand modes";
    }
}

// A switch gesture is no gesture that another event of the same mode acts on for the same body part:
// leaving a mode must not also click, press or count an exercise there.
TEST_F(ModeRoutesTest, SwitchGesturesAreNotUsedByTheModesOtherEvents) {
    const ShippedModes shipped(data.path(), true);
    for (const Edge& e : shipped.edges) {
        for (const std::string& name : shipped.modes.at(e.from)) {
            if (name == e.event) continue;
            const Json& entry = shipped.events.at(name);
            bool switches = false;
            for (const auto& [trigger, target] : entry.at("triggers").items()) {
                switches |= target.at(0) == "ModeChange" || target.at(0) == "IterativeModeChange";
            }
            if (switches) continue;
            const std::string type = entry.at("type").get<std::string>();
            // The eye events open the camera when they are made; they act on no switch gesture.
            if (!GestureEvents::is_registered(type)) continue;
            NameSet used;
            ASSERT_NO_THROW(used = GestureEvents::get_event(type)(entry.at("args"))->get_all_used_gestures()) << name;
            std::set<std::string> bodyparts;
            for (const auto& [bodypart, kind] : entry.at("bodypart_names_to_type").items()) bodyparts.insert(bodypart);
            for (const std::string& gesture : e.held) {
                bool shared_bodypart = false;
                for (const std::string& b : e.bodyparts) shared_bodypart |= bodyparts.count(b) != 0;
                EXPECT_FALSE(used.count(gesture) && shared_bodypart)
                    << e << ": " << name << " acts on " << gesture << " too";
            }
        }
    }
}

// What the help texts say about changing modes, statement by statement: the statement is in the text,
// and the data has a switch from the mode to the mode, fired by that gesture or phrase.
TEST_F(ModeRoutesTest, HelpTextsNameTheSwitchesTheDataHas) {
    struct Statement {
        std::string help;  // folder under data/help
        std::string text;  // as it stands in the help text
        std::string from;
        std::string gesture;  // gesture or phrase
        std::string to;
    };
    const std::vector<Statement> statements{
        {"hand", "Point with your left hand", "hand_mouse", "pointing", "hand_touch"},
        {"hand", "\"hand_mouse\" -> \"hand_touch\" -> \"hand_pen\" -> \"hand_aim\"", "hand_pen", "pointing",
         "hand_aim"},
        {"hand", "-> \"hand_slash\" -> \"hand_swipe\" -> \"hand_thwip\" -> \"hand_drive\"", "hand_thwip", "pointing",
         "hand_drive"},
        {"hand", "the right hand out of view for a moment", "hand_keyboard", "facing_camera", "hand_idle"},
        {"hand", "Nothing happens until your right palm faces the camera again", "hand_idle", "facing_camera",
         "hand_mouse"},
        {"hand", "point with the left index finger and hold it for a moment: Head mouse", "hand_idle", "pointing",
         "head_mouse"},
        {"hand", "raise the left index and middle finger together and hold them: Exercise counter", "hand_idle",
         "scroll", "body_exercise"},
        {"hand", "\"nose mouse\"             switch to Head mouse", "hand_mouse", "nose mouse", "head_mouse"},
        {"hand", "\"body exercise\"          switch to the Exercise counter", "hand_touch", "body exercise",
         "body_exercise"},
        {"hand", "\"go to sleep\"            switch to Hand idle", "hand_pen", "go to sleep", "hand_idle"},
        {"hand", "\"hand keyboard\"", "hand_mouse", "hand keyboard", "hand_keyboard"},
        {"head", "Tilt your head to the right (ear towards the right shoulder) and hold it", "head_mouse",
         "right_rotation_gesture", "head_drag"},
        {"head", "Head scroll and zoom, Nose pointer, Eye gaze, Eye grid, then Head mouse again", "eye_grid",
         "right_rotation_gesture", "head_mouse"},
        {"head", "Tilt your head to the left and hold it: Head idle", "head_scroll", "left_rotation_gesture",
         "head_idle"},
        {"head", "a tilt to the right (held) brings you back to Head mouse", "head_idle", "right_rotation_gesture",
         "head_mouse"},
        {"head", "a second tilt to the left (held) leaves the head modes for Hand mouse", "head_idle",
         "left_rotation_gesture", "hand_mouse"},
        {"head", "say \"hand mouse\"", "head_mouse", "hand mouse", "hand_mouse"},
        {"general", "rest the right hand (Hand idle), then hold up the left index finger; or say \"nose mouse\"",
         "hand_idle", "pointing", "head_mouse"},
        {"general", "rest the right hand (Hand idle), then hold up the left index finger; or say \"nose mouse\"",
         "hand_pen", "nose mouse", "head_mouse"},
        {"general", "then hold up the left index and middle finger; or say \"body exercise\"", "hand_keyboard",
         "body exercise", "body_exercise"},
        {"general", "tilt the head to the left and hold it (Head idle), then once more", "head_idle",
         "left_rotation_gesture", "hand_mouse"},
        {"general", "or say \"hand mouse\" in Head mouse, Head drag or Head idle", "head_drag", "hand mouse",
         "hand_mouse"},
        {"general", "body modes -> hand modes: hold the T pose five seconds (Hand idle)", "fps_gamepad",
         "<body switch pose>", "hand_idle"},
        {"general", "Eye gaze and Eye grid: tilt the head to the right", "eye_gaze", "right_rotation_gesture",
         "eye_grid"},
        {"general", "\"body_exercise\" -> \"body_extremity\" -> \"body_walking\" -> \"fps_walk\"", "body_walking",
         "next mode", "fps_walk"},
        {"general", "\"fps_gamepad\" -> \"body_equipment\" -> \"body_exercise\" again", "body_equipment", "next mode",
         "body_exercise"},
        {"general", "Keep holding the T for five seconds to leave the body modes for \"hand_idle\" instead",
         "body_walking", "<body switch pose>", "hand_idle"},
        {"general", "say \"hand mouse\" in any body mode", "fps_walk", "hand mouse", "hand_mouse"},
        {"general", "the left index and middle finger held up lead back to \"body_exercise\"", "hand_idle", "scroll",
         "body_exercise"},
        {"general", "the right palm brings back \"hand_mouse\"", "hand_idle", "facing_camera", "hand_mouse"},
        {"pseudovr", "say \"next mode\"", "fps_gamepad", "next mode", "body_equipment"},
        {"pseudovr", "Keep holding the T for five seconds to leave the body modes for Hand idle instead", "fps_walk",
         "<body switch pose>", "hand_idle"},
    };
    const ShippedModes shipped(data.path(), true);
    // The body modes' switch pose, as the data names it: the gesture held for "body_next_mode".
    std::set<std::string> body_pose;
    for (const Edge& e : shipped.edges) {
        if (e.event == "body_next_mode") body_pose = e.held;
    }
    ASSERT_EQ(body_pose.size(), 1u);
    for (const Edge& e : shipped.edges) {
        if (e.event == "body_to_hand_idle") {
            EXPECT_EQ(e.held, body_pose) << "the body modes are left with their switch pose";
        }
    }
    // One T is one switch: the short hold steps on when released before the long hold leaves.
    const Json& step_args = shipped.events.at("body_next_mode").at("args");
    const Json& leave_args = shipped.events.at("body_to_hand_idle").at("args");
    EXPECT_EQ(step_args.value("released_before_frames_nr", 0), leave_args.at("frames_nr").get<int>());
    EXPECT_LT(step_args.at("frames_nr").get<int>(), leave_args.at("frames_nr").get<int>());
    for (Statement s : statements) {
        if (s.gesture == "<body switch pose>") s.gesture = *body_pose.begin();
        SCOPED_TRACE(s.help + ": " + s.text);
        const std::string text = flowed(read_text(data / "help" / s.help / "help.txt"));
        EXPECT_NE(text.find(flowed(s.text)), std::string::npos) << "the help text does not say this";
        bool found = false;
        for (const Edge& e : shipped.edges) found |= e.from == s.from && e.to == s.to && e.gestures.count(s.gesture);
        EXPECT_TRUE(found) << "no switch " << s.from << " -> " << s.to << " by " << s.gesture << " in the data";
    }
}

}  // namespace
}  // namespace gestrel::test
