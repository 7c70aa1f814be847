// Developer tool: how closely a hand search rule follows the graph's every-frame, same-frame search on
// recorded videos. For each video (mirrored as the camera hands frames out, one every 1/fps s) it runs
//   every  - the palm detector on every frame with fewer hands than the maximum, its hands used at once
//            (the hand solution without a clock);
//   paced  - the hand solution as the program runs it, its search paced by the frames' time while no
//            hand is in view;
//   third  - the rule this program had before: with a hand tracked, a search on every third frame only,
//            run after the frame and its hands joining a frame later;
// and prints, per video and rule, the share of frames with the same number of hands as `every` and the
// share with the same handedness labels, and the palm detector runs per frame.
//
//   hand_search_agreement [--fps N] VIDEO...
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <string>
#include <vector>

#include "hand_module/hand_solution.hpp"

namespace {

namespace fs = std::filesystem;
using namespace gestrel::hand;

const fs::path kModels = fs::path(GESTREL_SOURCE_DATA_DIR) / "ml_models" / "hand";

std::unique_ptr<HandSolution> make_solution() {
    HandSolutionOptions o;
    o.num_threads = 1;
    return std::make_unique<HandSolution>(o, kModels);
}

// The former rule, from the solution's stages.
class EveryThirdFrame {
public:
    std::vector<std::string> process(const cv::Mat& rgb) {
        const std::size_t max = 2;
        std::vector<NormalizedRect> detected;
        const auto add = [&](std::vector<PalmDetection> palms) {
            if (palms.size() > max) palms.resize(max);
            for (const auto& p : palms) detected.push_back(palm_detection_to_roi(p, rgb.cols, rgb.rows));
        };
        if (_pending) add(std::move(_background));
        _pending = false;
        ++_since;
        const bool search = _previous.size() < max && (_now || _since >= 3);
        if (search) _since = 0;
        if (search && _previous.empty()) add(_stages->detect_palms(rgb));
        const auto regions = associate_rects(detected, _previous, max);
        const std::size_t tracked_before = _previous.size();
        _previous.clear();
        std::vector<std::string> labels;
        for (const auto& roi : regions) {
            HandResult r;
            if (!_stages->landmarks_for(rgb, roi, r)) continue;
            labels.push_back(r.label);
            _previous.push_back(landmarks_to_roi(r.landmarks, rgb.cols, rgb.rows));
        }
        if (search && tracked_before > 0) {
            _background = _stages->detect_palms(rgb);
            _pending = true;
        }
        _now = _previous.size() < tracked_before;
        return labels;
    }
    std::size_t palm_runs() const { return _stages->palm_detector_runs(); }

private:
    std::unique_ptr<HandSolution> _stages = make_solution();
    std::vector<NormalizedRect> _previous;
    std::vector<PalmDetection> _background;
    bool _pending = false;
    bool _now = true;
    int _since = 0;
};

std::vector<std::string> labels_of(const std::vector<HandResult>& hands) {
    std::vector<std::string> labels;
    for (const auto& h : hands) labels.push_back(h.label);
    std::sort(labels.begin(), labels.end());
    return labels;
}

}  // namespace

int main(int argc, char** argv) {
    double fps = 30.0;
    std::vector<std::string> videos;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--fps" && i + 1 < argc) {
            fps = std::atof(argv[++i]);
        } else {
            videos.push_back(a);
        }
    }
    if (videos.empty() || !(fps > 0)) {
        std::fprintf(stderr, "usage: hand_search_agreement [--fps N] VIDEO...\n");
        return 2;
    }
    cv::setNumThreads(0);
    std::printf(
        "| video | frames | rule | same hand count | same labels | palm runs per frame |\n|---|---|---|---|---|---|\n");
    for (const auto& video : videos) {
        cv::VideoCapture cap(video);
        std::vector<cv::Mat> frames;
        cv::Mat frame;
        while (cap.read(frame)) {
            cv::Mat rgb;
            cv::flip(frame, frame, 1);
            cv::cvtColor(frame, rgb, cv::COLOR_BGR2RGB);
            frames.push_back(rgb);
        }
        if (frames.empty()) {
            std::fprintf(stderr, "cannot read %s\n", video.c_str());
            return 1;
        }
        auto every = make_solution();
        auto paced = make_solution();
        EveryThirdFrame third;
        std::size_t paced_count = 0, paced_labels = 0, third_count = 0, third_labels = 0;
        for (std::size_t i = 0; i < frames.size(); ++i) {
            const auto want = labels_of(every->process(frames[i]));
            const auto got = labels_of(paced->process(frames[i], ChannelOrder::rgb, static_cast<double>(i) / fps));
            auto old = third.process(frames[i]);
            std::sort(old.begin(), old.end());
            paced_count += got.size() == want.size();
            paced_labels += got == want;
            third_count += old.size() == want.size();
            third_labels += old == want;
        }
        const double n = static_cast<double>(frames.size());
        const std::string name = fs::path(video).filename().string();
        std::printf("| %s | %zu | every frame | 1 | 1 | %.2f |\n", name.c_str(), frames.size(),
                    static_cast<double>(every->palm_detector_runs()) / n);
        std::printf("| %s | %zu | paced (program) | %.3f | %.3f | %.2f |\n", name.c_str(), frames.size(),
                    static_cast<double>(paced_count) / n, static_cast<double>(paced_labels) / n,
                    static_cast<double>(paced->palm_detector_runs()) / n);
        std::printf("| %s | %zu | every third, a frame late (before) | %.3f | %.3f | %.2f |\n", name.c_str(),
                    frames.size(), static_cast<double>(third_count) / n, static_cast<double>(third_labels) / n,
                    static_cast<double>(third.palm_runs()) / n);
        std::fflush(stdout);
    }
    return 0;
}
