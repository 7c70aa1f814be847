// Developer tool for test media: cuts a short, smaller copy of a video for tests/fixtures, or draws a
// numbered contact sheet of its frames for labelling and counting by eye, or mirrors a still, or puts a
// still at its own size in the middle of a camera-sized frame.
//   clip_tool trim VIDEO OUT [--from N] [--to M] [--every K] [--crop X,Y,W,H] [--height H] [--fourcc CODE]
//                  [--quality Q] [--mirror]
//   clip_tool mirror IMAGE OUT
//   clip_tool frame IMAGE OUT WxH      (the still's edges drawn out to the frame's; cut where larger)
//   clip_tool hold VIDEO OUT_PATTERN --neutral N --expression M [--seconds S] [--fps F] [--noise SIGMA]
//                  (frame N held S seconds, then frame M as long, each picture with its own sensor noise:
//                  an expression held still after a neutral face, as lossless pictures for --images)
//   clip_tool sheet VIDEO OUT.png [--from N] [--to M] [--every K] [--crop X,Y,W,H] [--height H] [--columns C]
// Frames are counted from 0 and --to is included. "--every K" keeps every K-th frame (the copy's rate is
// divided by K, so it lasts as long as the original). "--crop" keeps that rectangle of the original
// frame (pixels, clipped to the frame). "--height H" scales to H pixels high, keeping the shape. "--mirror"
// flips each frame left to right. An OUT with a "%05d" pattern (e.g. "dir/frame_%05d.png") writes one
// lossless picture per frame, for a replay with --images.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <string>
#include <vector>

#include "tool_output.hpp"

namespace {

int usage() {
    std::cerr << "usage: clip_tool trim VIDEO OUT [--from N] [--to M] [--every K] [--crop X,Y,W,H] [--height H] "
                 "[--fourcc CODE] [--quality Q] [--mirror]\n"
                 "       clip_tool sheet VIDEO OUT.png [--from N] [--to M] [--every K] [--crop X,Y,W,H] [--height H] "
                 "[--columns C]\n"
                 "       clip_tool mirror IMAGE OUT\n"
                 "       clip_tool frame IMAGE OUT WxH\n"
                 "       clip_tool hold VIDEO OUT_PATTERN --neutral N --expression M [--seconds S] [--fps F] "
                 "[--noise SIGMA]\n";
    return 2;
}

cv::Mat scaled(const cv::Mat& frame, int height) {
    if (height <= 0 || height == frame.rows) return frame;
    const int width = static_cast<int>(std::lround(frame.cols * static_cast<double>(height) / frame.rows)) & ~1;
    cv::Mat out;
    cv::resize(frame, out, cv::Size(width, height), 0, 0, cv::INTER_AREA);
    return out;
}

// The frames of a video at the given indices, in that order (empty where the video has none).
std::vector<cv::Mat> frames_at(const std::string& video, const std::vector<int>& indices) {
    std::vector<cv::Mat> out(indices.size());
    cv::VideoCapture in(video);
    cv::Mat frame;
    for (int n = 0; in.isOpened() && in.read(frame); ++n) {
        for (std::size_t i = 0; i < indices.size(); ++i)
            if (indices[i] == n) out[i] = frame.clone();
    }
    return out;
}

int hold(int argc, char** argv) {
    int neutral = -1, expression = -1;
    double seconds = 2.0, fps = 30.0, noise = 4.0;
    for (int i = 4; i + 1 < argc; i += 2) {
        const std::string a = argv[i], v = argv[i + 1];
        if (a == "--neutral")
            neutral = std::atoi(v.c_str());
        else if (a == "--expression")
            expression = std::atoi(v.c_str());
        else if (a == "--seconds")
            seconds = std::atof(v.c_str());
        else if (a == "--fps")
            fps = std::atof(v.c_str());
        else if (a == "--noise")
            noise = std::atof(v.c_str());
        else
            return usage();
    }
    if (neutral < 0 || expression < 0 || !(seconds > 0) || !(fps > 0)) return usage();
    const std::vector<cv::Mat> stills = frames_at(argv[2], {neutral, expression});
    if (stills[0].empty() || stills[1].empty()) {
        std::cerr << "cannot read frames " << neutral << " and " << expression << " of " << argv[2] << "\n";
        return 1;
    }
    const int each = static_cast<int>(std::lround(seconds * fps));
    cv::RNG rng(7);
    int written = 0;
    for (const cv::Mat& still : stills) {
        for (int i = 0; i < each; ++i) {
            cv::Mat grain(still.size(), CV_16SC3), frame;
            rng.fill(grain, cv::RNG::NORMAL, 0, noise);
            still.convertTo(frame, CV_16SC3);
            frame += grain;
            frame.convertTo(frame, CV_8UC3);
            std::string name = argv[3];
            char number[16];
            std::snprintf(number, sizeof number, "%05d", written++);
            const std::size_t at = name.find("%05d");
            if (at == std::string::npos) return usage();
            name.replace(at, 4, number);
            if (!cv::imwrite(name, frame)) {
                std::cerr << "clip_tool: cannot write " << name << "\n";
                return 1;
            }
        }
    }
    std::cout << written << " frames at " << fps << " fps\n";
    return gestrel::tool::output_complete("clip_tool") ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) return usage();
    const std::string command = argv[1], input = argv[2], output = argv[3];
    if (command == "hold") return hold(argc, argv);
    if (command == "mirror") {
        cv::Mat still = cv::imread(input);
        if (still.empty()) {
            std::cerr << "cannot read " << input << "\n";
            return 1;
        }
        cv::flip(still, still, 1);
        if (!cv::imwrite(output, still)) {
            std::cerr << "clip_tool: cannot write " << output << "\n";
            return 1;
        }
        return 0;
    }
    if (command == "frame") {
        cv::Mat still = cv::imread(input);
        int w = 0, h = 0;
        if (still.empty() || argc < 5 || std::sscanf(argv[4], "%dx%d", &w, &h) != 2 || w <= 0 || h <= 0) {
            std::cerr << "cannot read " << input << " or the size\n";
            return 1;
        }
        const int cut_w = std::min(w, still.cols), cut_h = std::min(h, still.rows);
        still = still(cv::Rect((still.cols - cut_w) / 2, (still.rows - cut_h) / 2, cut_w, cut_h)).clone();
        cv::Mat framed;
        cv::copyMakeBorder(still, framed, (h - cut_h) / 2, h - cut_h - (h - cut_h) / 2, (w - cut_w) / 2,
                           w - cut_w - (w - cut_w) / 2, cv::BORDER_REPLICATE);
        return cv::imwrite(output, framed) ? 0 : 1;
    }
    int from = 0, to = -1, every = 1, height = 0, columns = 8, quality = 80;
    bool mirror = false;
    std::string fourcc = "MJPG";
    cv::Rect crop;
    for (int i = 4; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--mirror") {
            mirror = true;
            continue;
        }
        if (i + 1 >= argc) return usage();
        const std::string v = argv[++i];
        if (a == "--from")
            from = std::atoi(v.c_str());
        else if (a == "--to")
            to = std::atoi(v.c_str());
        else if (a == "--every")
            every = std::max(1, std::atoi(v.c_str()));
        else if (a == "--height")
            height = std::atoi(v.c_str());
        else if (a == "--columns")
            columns = std::max(1, std::atoi(v.c_str()));
        else if (a == "--fourcc" && v.size() == 4)
            fourcc = v;
        else if (a == "--quality")
            quality = std::atoi(v.c_str());
        else if (a == "--crop" &&
                 std::sscanf(v.c_str(), "%d,%d,%d,%d", &crop.x, &crop.y, &crop.width, &crop.height) == 4) {
        } else
            return usage();
    }
    cv::VideoCapture in(input);
    if (!in.isOpened()) {
        std::cerr << "cannot open " << input << "\n";
        return 1;
    }
    const double fps = in.get(cv::CAP_PROP_FPS) > 0 ? in.get(cv::CAP_PROP_FPS) : 30.0;
    std::vector<cv::Mat> tiles;
    cv::VideoWriter writer;
    int written = 0;
    cv::Mat frame;
    for (int n = 0; in.read(frame); ++n) {
        if (n < from || (to >= 0 && n > to) || (n - from) % every != 0) continue;
        const cv::Rect kept = crop.area() > 0 ? (crop & cv::Rect(0, 0, frame.cols, frame.rows)) : cv::Rect();
        cv::Mat small = scaled(kept.area() > 0 ? frame(kept).clone() : frame, height);
        if (mirror) cv::flip(small, small, 1);
        if (command == "trim") {
            if (!writer.isOpened()) {
                const int code = cv::VideoWriter::fourcc(fourcc[0], fourcc[1], fourcc[2], fourcc[3]);
                if (output.find('%') != std::string::npos)
                    writer.open(output, cv::CAP_IMAGES, 0, fps / every, small.size());
                else
                    writer.open(output, code, fps / every, small.size());
                if (!writer.isOpened()) {
                    std::cerr << "cannot write " << output << " with " << fourcc << "\n";
                    return 1;
                }
                writer.set(cv::VIDEOWRITER_PROP_QUALITY, quality);
            }
            writer.write(small);
        } else if (command == "sheet") {
            cv::Mat tile = small.clone();
            cv::putText(tile, std::to_string(n), {4, 22}, cv::FONT_HERSHEY_SIMPLEX, 0.7, {0, 0, 255}, 2);
            tiles.push_back(tile);
        } else {
            return usage();
        }
        ++written;
    }
    if (command == "sheet") {
        if (tiles.empty()) return 1;
        const int rows = (static_cast<int>(tiles.size()) + columns - 1) / columns;
        cv::Mat sheet(rows * tiles[0].rows, columns * tiles[0].cols, CV_8UC3, cv::Scalar(0, 0, 0));
        for (std::size_t i = 0; i < tiles.size(); ++i) {
            const int r = static_cast<int>(i) / columns, c = static_cast<int>(i) % columns;
            tiles[i].copyTo(sheet(cv::Rect(c * tiles[0].cols, r * tiles[0].rows, tiles[i].cols, tiles[i].rows)));
        }
        if (!cv::imwrite(output, sheet)) {
            std::cerr << "clip_tool: cannot write " << output << "\n";
            return 1;
        }
    }
    std::cout << written << " frames at " << fps / every << " fps\n";
    if (!gestrel::tool::output_complete("clip_tool")) return 1;
    return written > 0 ? 0 : 1;
}
