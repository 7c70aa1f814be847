#pragma once
// A recorded video or a folder of images played as the camera device. Lockstep mode hands the camera's
// reader one frame per grant, so every frame is processed exactly once; real-time mode paces frames at
// the recording's own rate and lets a slow loop drop frames like a webcam.
//
// Reads made on the thread that opened the device (the camera's start-up check and first frame) look
// at the first frame without using it up.
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "camera/camera.hpp"

namespace gestrel::replay {

class ReplaySource : public std::enable_shared_from_this<ReplaySource> {
public:
    enum class Pace { lockstep, realtime };

    // A video file or a folder of images (sorted by name); fps applies to folders and to videos
    // that report none, or to every video with `override_rate`; `plays` times over (frame indices go on
    // counting across plays). ValueError when nothing can be read. `lead_in` seconds of a dark, empty
    // room come first, once: grey level 20 with sensor noise of 12 levels, new on every frame, at the size
    // of the recording's first frame (the recording's frame k then has the index k + lead-in frames).
    static std::shared_ptr<ReplaySource> open(const std::filesystem::path& path, Pace pace, double fps = 30.0,
                                              bool override_rate = false, int plays = 1, double lead_in = 0.0);
    // Frames of the lead-in.
    int lead_in_frames() const { return _lead_in_frames; }

    // The camera's capture factory: every index opens this source.
    CaptureFactory factory();

    // Lockstep: lets the reader take one more frame.
    void grant();
    // No frame is left to hand out.
    bool exhausted();
    // Frames handed to the camera's reader so far.
    int delivered() const;
    // Index in the recording of the frame handed out last (-1 before the first).
    int last_index() const;
    double fps() const { return _fps; }

    // Device side (ReplayCapture).
    bool read(cv::Mat& frame, std::thread::id opener);
    void cancel();

private:
    ReplaySource(Pace pace, double fps) : _pace(pace), _fps(fps) {}
    bool _decode(cv::Mat& out);         // the next frame of the recording, in order
    bool _read_source(cv::Mat& frame);  // the next frame of the video or the stills, none at the end
    bool _keep(const cv::Mat& frame);   // false (and nothing kept) once over the budget
    void _keep_first_play();            // the rest of the first play decoded and kept at the start
    void _advance();                    // drops the pending frame
    void _ensure_next();                // decodes the next frame when it is due (under the lock)

    Pace _pace;
    double _fps;
    std::filesystem::path _path;
    int _plays_left = 0;  // plays after the current one
    cv::VideoCapture _video;
    std::vector<std::filesystem::path> _images;
    std::vector<cv::Mat> _dark_room;  // the lead-in's frames, made before the replay starts, handed out in turn
    int _lead_in_frames = 0;
    int _lead_in_left = 0;
    cv::Mat _held;  // the recording's first frame, read before the lead-in
    size_t _next_image = 0;
    // A recording played more than once keeps its frames from the first play (up to a budget), so
    // the later plays are not decoded again: reopening the video (its decoder threads, probing)
    // costs the program's cores a burst a real camera never asks for.
    std::vector<cv::Mat> _kept;
    std::size_t _kept_bytes = 0;
    bool _keeping = false;    // still keeping the first play's frames
    bool _from_kept = false;  // the later plays come from _kept
    std::size_t _next_kept = 0;

    mutable std::mutex _mutex;
    std::condition_variable _cv;
    cv::Mat _first;
    cv::Mat _pending;  // decoded ahead, so the end is known before the reader asks
    int _delivered = 0;
    int _index = 0;  // index of _pending in the recording
    bool _need_decode = false;
    int _permits = 0;
    bool _cancelled = false;
    std::optional<std::chrono::steady_clock::time_point> _started;
};

}  // namespace gestrel::replay
