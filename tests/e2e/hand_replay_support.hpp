#pragma once
// Runs the replay harness (the whole program on a recording) on a private copy of the shipped data
// folder and collects its per-frame lines and summary.
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/json.hpp"
#include "support/temp_data_dir.hpp"

namespace gestrel::test {

namespace fs = std::filesystem;

// The face landmark model is linked into the data folder by tools/setup.sh.
inline bool head_model_present() {
    return fs::exists(source_data_dir() / "ml_models" / "head" / "shape_predictor_68_face_landmarks.dat");
}

#define REQUIRE_HEAD_MODEL() \
    if (!::gestrel::test::head_model_present()) GTEST_SKIP() << "face landmark model missing (run tools/setup.sh)"

struct Replay {
    std::vector<Json> frames;
    Json summary;
    int exit_status = -1;
};

// A copy of the shipped data folder with the hand models, and settings changed where a test says.
class ReplayData {
public:
    ReplayData() {
        const fs::path models = dir.path() / "ml_models";
        fs::remove_all(models);
        fs::create_directory_symlink(fs::canonical(source_data_dir() / "ml_models"), models);
    }
    void set(const std::string& key_path, const Json& value) {
        Json config;
        {
            std::ifstream in(dir / "config.json");
            config = Json::parse(in);
        }
        config[Json::json_pointer("/" + key_path)] = value;
        std::ofstream(dir / "config.json") << config.dump(4);
    }
    TempDataDir dir;
};

// The program's console (stderr) goes to `console_file` when one is given.
inline Replay run_replay(const std::string& source_option, const fs::path& source, const std::string& mode,
                         const ReplayData& data, const std::string& extra_options = "",
                         const fs::path& console_file = "/dev/null") {
    const std::string command = std::string(GESTREL_REPLAY_BIN) + " " + source_option + " " + source.string() +
                                " --data " + data.dir.path().string() + " --mode " + mode + " " + extra_options +
                                " 2>" + console_file.string();
    Replay replay;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return replay;
    std::string line;
    char buffer[1 << 16];
    while (fgets(buffer, sizeof buffer, pipe)) {
        line += buffer;
        if (line.empty() || line.back() != '\n') continue;
        Json doc = Json::parse(line);
        line.clear();
        if (doc.contains("summary")) {
            replay.summary = doc["summary"];
        } else {
            replay.frames.push_back(std::move(doc));
        }
    }
    const int status = pclose(pipe);
    replay.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return replay;
}

// The text a frame's desktop calls typed: one character per key pressed down (letters in lower case,
// shift left out, '?' for keys that are no character), and how many keyboard inputs were sent.
struct Typed {
    std::string text;
    int keys = 0;
};
inline void add_key(Typed& out, int vk, int flags, int scan) {
    ++out.keys;
    if (flags & 0x2) return;  // key up
    if (flags & 0x4) {        // a character of its own
        out.text += static_cast<char>(scan);
    } else if (vk >= 'A' && vk <= 'Z') {
        out.text += static_cast<char>(vk - 'A' + 'a');
    } else if ((vk >= '0' && vk <= '9') || vk == ' ') {
        out.text += static_cast<char>(vk);
    } else if (vk == 0x0D) {
        out.text += '\n';
    } else if (vk == 0xDE) {
        out.text += '\'';
    } else if (vk != 0x10 && vk != 0xA0 && vk != 0xA1) {
        out.text += '?';
    }
}
inline Typed keys_typed(const Json& desktop_calls) {
    Typed out;
    for (const auto& call : desktop_calls) {
        const std::string name = call["call"].get<std::string>();
        const Json& a = call["args"];
        if (name == "keybd_event") add_key(out, a["vk"].get<int>(), a["flags"].get<int>(), a["scan"].get<int>());
        if (name != "send_input") continue;
        for (const auto& in : a["inputs"]) {
            if (in["type"] == "keyboard")
                add_key(out, in["wVk"].get<int>(), in["dwFlags"].get<int>(), in["wScan"].get<int>());
        }
    }
    return out;
}

}  // namespace gestrel::test
