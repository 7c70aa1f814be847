#pragma once
// Key presses and the models' presence for the replay tests of the body modes.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <utility>
#include <vector>

#include "config/json.hpp"
#include "e2e/hand_replay_support.hpp"
#include "support/temp_data_dir.hpp"

namespace gestrel::test {

inline bool body_models_present() {
    return std::filesystem::exists(source_data_dir() / "ml_models" / "body" / "pose_landmark_full.tflite");
}

constexpr unsigned kKeyUp = 0x0002;  // KEYEVENTF_KEYUP

// Scan-code key events (scan, up) in order over the calls given.
inline void collect_keys(const Json& calls, std::vector<std::pair<unsigned, bool>>& out) {
    for (const Json& call : calls) {
        if (call["call"] != "send_input") continue;
        for (const Json& input : call["args"]["inputs"]) {
            if (input["type"] != "keyboard") continue;
            out.emplace_back(input["wScan"].get<unsigned>(), (input["dwFlags"].get<unsigned>() & kKeyUp) != 0);
        }
    }
}

inline std::vector<std::pair<unsigned, bool>> keys(const Replay& replay) {
    std::vector<std::pair<unsigned, bool>> out;
    for (const Json& frame : replay.frames) collect_keys(frame["desktop"], out);
    collect_keys(replay.summary["shutdown_desktop"], out);
    return out;
}

// Presses per scan code; fails when a key is released while up or left down at the end.
inline std::map<unsigned, int> presses(const std::vector<std::pair<unsigned, bool>>& events) {
    std::map<unsigned, bool> down;
    std::map<unsigned, int> count;
    for (const auto& [scan, up] : events) {
        if (!up) {
            if (!down[scan]) ++count[scan];
            down[scan] = true;
        } else {
            EXPECT_TRUE(down[scan]) << "key up of " << scan << " while up";
            down[scan] = false;
        }
    }
    for (const auto& [scan, is_down] : down) EXPECT_FALSE(is_down) << "key " << scan << " left down";
    return count;
}

}  // namespace gestrel::test
