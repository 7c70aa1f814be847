// Developer tool: on which frames MediaPipe's own landmarks of real hands read as pinches with the
// shipped settings and gestures. Each hand's position is built on the same hand's position of the frame
// before, as the hand module builds it (a still is a hand held still). Prints one JSON line per clip and
// hand label: the frames the hand was found on and those on which "index_pinched", "index_pinch" and
// "middle_pinch" hold.
//
//   hand_pinch_frames [REFERENCE_CSV]   (default: tests/fixtures/hand/reference/reference_hand_landmarks.csv)
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "config/json.hpp"
#include "config/paths.hpp"
#include "core/raw_data.hpp"
#include "hand_module/hand_landmark_detector.hpp"
#include "hand_module/hand_position.hpp"
#include "support/fixture_clip.hpp"

namespace {

using namespace gestrel;

struct Hand {
    std::string clip, label;
    int frame = 0;
    LandmarkMapPtr map;
};

std::vector<Hand> read_hands(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::vector<Hand> hands;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        std::stringstream s(line);
        Hand h;
        std::string frame, score, v;
        std::getline(s, h.clip, ',');
        std::getline(s, frame, ',');
        std::getline(s, h.label, ',');
        std::getline(s, score, ',');
        h.frame = std::stoi(frame);
        hand::Landmarks lms{};
        for (auto& p : lms) {
            for (float* c : {&p.x, &p.y, &p.z}) {
                std::getline(s, v, ',');
                *c = static_cast<float>(std::stoi(v) * 1e-4);
            }
        }
        RawData raw;
        HandLandmarkDetector::_add_base_landmarks(raw, h.label, lms);
        HandLandmarkDetector::_add_derived_landmarks(raw, h.label, lms, gestrel::test::clip_aspect(h.clip));
        h.map = raw.get_data(h.label);
        hands.push_back(std::move(h));
    }
    return hands;
}

bool is_still(const std::string& clip) { return !clip.ends_with(".mkv") && !clip.ends_with(".mp4"); }

}  // namespace

int main(int argc, char** argv) {
    set_data_dir(GESTREL_SOURCE_DATA_DIR);
    const std::string csv = argc > 1 ? argv[1] : GESTREL_HAND_REFERENCE;
    std::ifstream gestures_file(std::string(GESTREL_SOURCE_DATA_DIR) + "/gestures.json");
    const Json gestures = Json::parse(gestures_file).at("hand");
    const std::vector<std::string> watched{"index_pinched", "index_pinch", "middle_pinch"};

    struct Track {
        int last_frame = -2;
        std::shared_ptr<const HandPosition> last;
        Json out;
    };
    std::map<std::pair<std::string, std::string>, Track> tracks;
    std::map<std::string, int> first_frame;
    std::vector<std::pair<std::string, std::string>> order;
    for (const Hand& h : read_hands(csv)) {
        first_frame.try_emplace(h.clip, h.frame);
        auto [it, added] = tracks.try_emplace({h.clip, h.label});
        Track& t = it->second;
        if (added) {
            order.push_back(it->first);
            t.out = Json{{"clip", h.clip}, {"label", h.label}, {"frames", Json::array()}};
            for (const auto& g : watched) t.out[g] = Json::array();
        }
        std::shared_ptr<const HandPosition> before;
        if (is_still(h.clip)) {
            before = std::make_shared<const HandPosition>(h.map);
        } else if (t.last_frame == h.frame - 1) {
            before = t.last;
        } else if (h.frame > first_frame[h.clip]) {
            before = std::make_shared<const HandPosition>(nullptr);
        }
        auto pos = std::make_shared<const HandPosition>(h.map, nullptr, before.get());
        t.out["frames"].push_back(h.frame);
        for (const auto& g : watched) {
            bool holds = true;
            for (const auto& [primitive, state] : gestures.at(g).items()) {
                holds = holds && pos->get_primitive(primitive) == state.get<bool>();
            }
            if (holds) t.out[g].push_back(h.frame);
        }
        t.last_frame = h.frame;
        t.last = std::move(pos);
    }
    for (const auto& key : order) std::cout << tracks[key].out.dump() << "\n";
    return 0;
}
