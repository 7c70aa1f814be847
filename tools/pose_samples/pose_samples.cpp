// Turns a labelled video into pose sample rows: for every frame inside a labelled range the pose
// solution's 33 landmarks (pixels of the mirrored frame as the program sees it, z as given) are
// appended to <out_dir>/<class>.csv as "<video stem>_<frame>,x0,y0,z0,...,x32,y32,z32".
//
//   pose_samples [--no-mirror] [--models DIR] VIDEO OUT_DIR CLASS:FIRST-LAST [CLASS:FIRST-LAST ...]
//
// Frames are counted from 0; a range includes both ends. Frames where nobody is found or no ankle is
// visible enough are skipped and counted. The whole video runs through the tracker, so labelled frames
// see the same tracking and smoothing as the live program.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <optional>
#include <string>
#include <vector>

#include "body_module/body_landmark_detector.hpp"
#include "body_module/pose_solution.hpp"

namespace {

struct Range {
    std::string cls;
    long first = 0;
    long last = 0;
};

std::optional<Range> parse_range(const std::string& arg) {
    const auto colon = arg.rfind(':');
    const auto dash = arg.find('-', colon == std::string::npos ? 0 : colon);
    if (colon == std::string::npos || colon == 0 || dash == std::string::npos) return std::nullopt;
    Range r;
    r.cls = arg.substr(0, colon);
    try {
        std::size_t used = 0;
        r.first = std::stol(arg.substr(colon + 1, dash - colon - 1), &used);
        if (used != dash - colon - 1) return std::nullopt;
        r.last = std::stol(arg.substr(dash + 1), &used);
        if (used != arg.size() - dash - 1) return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (r.first < 0 || r.last < r.first) return std::nullopt;
    if (r.cls.find_first_of("/\\,") != std::string::npos || r.cls == "." || r.cls == "..") return std::nullopt;
    return r;
}

int usage() {
    std::cerr << "usage: pose_samples [--no-mirror] [--models DIR] VIDEO OUT_DIR CLASS:FIRST-LAST ...\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    bool mirror = true;
    std::filesystem::path models = std::filesystem::path(GESTREL_SOURCE_DATA_DIR) / "ml_models" / "body";
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--no-mirror") {
            mirror = false;
        } else if (a == "--models" && i + 1 < argc) {
            models = argv[++i];
        } else {
            args.push_back(a);
        }
    }
    if (args.size() < 3) return usage();
    const std::filesystem::path video = args[0];
    const std::filesystem::path out_dir = args[1];
    std::vector<Range> ranges;
    for (std::size_t i = 2; i < args.size(); ++i) {
        const auto r = parse_range(args[i]);
        if (!r) {
            std::cerr << "not a labelled range (CLASS:FIRST-LAST): " << args[i] << "\n";
            return 2;
        }
        ranges.push_back(*r);
    }
    cv::VideoCapture cap(video.string());
    if (!cap.isOpened()) {
        std::cerr << "cannot open video " << video << "\n";
        return 1;
    }
    double fps = cap.get(cv::CAP_PROP_FPS);
    if (!(fps > 0.0)) fps = 30.0;
    std::filesystem::create_directories(out_dir);
    try {
        gestrel::body::PoseSolutionOptions options = gestrel::BodyLandmarkDetector::default_options();
        options.idle_after_seconds = 0.0;  // every frame of the recording is searched
        gestrel::body::PoseSolution solution(options, models);
        std::map<std::string, std::ofstream> files;
        std::map<std::string, int> written, skipped;
        cv::Mat frame, rgb;
        long last = 0;
        for (const auto& r : ranges) last = std::max(last, r.last);
        for (long index = 0; index <= last && cap.read(frame); ++index) {
            if (mirror) cv::flip(frame, frame, 1);
            cv::cvtColor(frame, rgb, cv::COLOR_BGR2RGB);
            const auto& pose = solution.process(rgb, static_cast<double>(index) / fps);
            for (const auto& r : ranges) {
                if (index < r.first || index > r.last) continue;
                const bool ankle =
                    pose && (pose->landmarks[27].visibility > 0.5f || pose->landmarks[28].visibility > 0.5f);
                if (!ankle) {
                    ++skipped[r.cls];
                    continue;
                }
                auto& out = files[r.cls];
                if (!out.is_open()) {
                    out.open(out_dir / (r.cls + ".csv"), std::ios::app);
                    if (!out) throw std::runtime_error("cannot write " + (out_dir / (r.cls + ".csv")).string());
                }
                out << video.stem().string() << '_' << index;
                for (const auto& lm : pose->landmarks) {
                    char buf[96];
                    std::snprintf(buf, sizeof buf, ",%.3f,%.3f,%.5f", static_cast<double>(lm.x) * frame.cols,
                                  static_cast<double>(lm.y) * frame.rows, static_cast<double>(lm.z));
                    out << buf;
                }
                out << '\n';
                ++written[r.cls];
            }
        }
        std::map<std::string, bool> reported;
        for (const auto& r : ranges) {
            if (reported[r.cls]) continue;
            reported[r.cls] = true;
            std::cout << r.cls << ": " << written[r.cls] << " samples, " << skipped[r.cls] << " frames skipped\n";
        }
        for (auto& [cls, out] : files) {
            out.close();
            if (!out) throw std::runtime_error("writing " + cls + ".csv failed");
        }
    } catch (const std::exception& e) {
        std::cerr << "pose_samples: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
