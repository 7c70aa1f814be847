// End to end: no button, key, touch contact or pen is let go that is not down. Every shipped mode is
// entered with nothing held (a dark, empty room) and stopped; and a mode that presses and releases on a
// real hand clip releases each press once.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <set>
#include <sstream>

#include "hand_replay_support.hpp"

namespace gestrel::test {
namespace {

// Downs and ups of one replay, in order, checked as they come; `unpaired` lists the ups of what was not
// down ("frame N: name", "stop: name").
struct InputPairs {
    int downs = 0;
    int ups = 0;
    std::vector<std::string> unpaired;
    std::set<std::string> down;

    void event(const std::string& what, bool up, const std::string& where) {
        if (!up) {
            ++downs;
            down.insert(what);
            return;
        }
        ++ups;
        if (down.erase(what) == 0) unpaired.push_back(where + ": " + what);
    }
    void calls(const Json& calls, const std::string& where) {
        for (const Json& call : calls) {
            const std::string name = call["call"].get<std::string>();
            const Json& a = call["args"];
            if (name == "send_input") {
                for (const Json& in : a["inputs"]) {
                    const auto flags = in["dwFlags"].get<std::uint32_t>();
                    if (in["type"] == "mouse") {
                        const std::pair<std::uint32_t, const char*> buttons[] = {
                            {0x2, "left"}, {0x8, "right"}, {0x20, "middle"}};
                        for (const auto& [down_flag, button] : buttons) {
                            if (flags & down_flag) event(std::string("mouse ") + button, false, where);
                            if (flags & (down_flag << 1)) event(std::string("mouse ") + button, true, where);
                        }
                    } else if (in["type"] == "keyboard" && !(flags & 0x4)) {  // a typed character is no key
                        std::ostringstream key;
                        if (flags & 0x8) {
                            key << "scan " << in["wScan"].get<int>() << ((flags & 0x1) ? " e0" : "");
                        } else {
                            key << "vk " << in["wVk"].get<int>();
                        }
                        event(key.str(), (flags & 0x2) != 0, where);
                    }
                }
            } else if (name == "keybd_event") {
                event("vk " + std::to_string(a["vk"].get<int>()), (a["flags"].get<int>() & 0x2) != 0, where);
            } else if (name == "inject_touch_input" || name == "inject_synthetic_pointer_input") {
                const bool touch = name == "inject_touch_input";
                for (const Json& c : a[touch ? "contacts" : "pointers"]) {
                    const Json& info = touch ? c["pointerInfo"] : c["penInfo"]["pointerInfo"];
                    const auto flags = info["pointerFlags"].get<std::uint32_t>();
                    const std::string what = (touch ? "touch " : "pen ") + std::to_string(info["pointerId"].get<int>());
                    if (flags & 0x10000) event(what, false, where);
                    if (flags & 0x40000) event(what, true, where);
                }
            }
        }
    }
};

InputPairs input_pairs(const Replay& r) {
    InputPairs pairs;
    for (const Json& f : r.frames) pairs.calls(f["desktop"], "frame " + std::to_string(f["frame"].get<int>()));
    pairs.calls(r.summary["shutdown_desktop"], "stop");
    return pairs;
}

std::vector<std::string> shipped_modes() {
    std::ifstream in(source_data_dir() / "mode_controller.json");
    const Json doc = Json::parse(in);
    std::vector<std::string> modes;
    for (const auto& [mode, events] : doc["modes"].items()) modes.push_back(mode);
    return modes;
}

TEST(HeldInputReplay, EveryModeEnteredWithNothingHeldReleasesNothing) {
    const fs::path clip = fixtures_dir() / "hand" / "asl_bird_index_thumb_pinch_at_mouth_640x480.mkv";
    const std::vector<std::string> modes = shipped_modes();
    ASSERT_GE(modes.size(), 20u);
    // Three frames of the dark room before the clip, so nobody is in view; four replays at a time.
    std::map<std::string, Replay> replays;
    for (std::size_t at = 0; at < modes.size(); at += 4) {
        std::vector<std::pair<std::string, std::future<Replay>>> running;
        for (std::size_t i = at; i < std::min(at + 4, modes.size()); ++i) {
            running.emplace_back(modes[i], std::async(std::launch::async, [&clip, mode = modes[i]] {
                                     ReplayData data;
                                     return run_replay("--video", clip, mode, data, "--lead-in 1 --max-frames 3");
                                 }));
        }
        for (auto& [mode, replay] : running) replays.emplace(mode, replay.get());
    }
    for (const auto& [mode, r] : replays) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(r.exit_status, 0);
        ASSERT_EQ(r.frames.size(), 3u);
        const InputPairs pairs = input_pairs(r);
        EXPECT_EQ(pairs.ups, 0) << testing::PrintToString(pairs.unpaired);
        EXPECT_EQ(pairs.downs, 0);
    }
}

// hand_slash presses while the thumb and index fingers spread and releases when they close, and used to
// release again whenever the slashing hand was not in view.
TEST(HeldInputReplay, SlashingOnAHandClipReleasesEachPressOnce) {
    ReplayData data;
    const Replay r = run_replay("--video", fixtures_dir() / "hand" / "asl_no_index_middle_tap_thumb_640x480.mkv",
                                "hand_slash", data);
    ASSERT_EQ(r.exit_status, 0);
    const InputPairs pairs = input_pairs(r);
    EXPECT_GT(pairs.downs, 0) << "the clip presses the button";
    EXPECT_EQ(pairs.ups, pairs.downs);
    EXPECT_TRUE(pairs.unpaired.empty()) << testing::PrintToString(pairs.unpaired);
    EXPECT_TRUE(pairs.down.empty()) << "nothing stays held after the stop";
}

}  // namespace
}  // namespace gestrel::test
