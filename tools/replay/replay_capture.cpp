#include "replay/replay_capture.hpp"

#include <algorithm>
#include <cmath>
#include <opencv2/imgcodecs.hpp>

#include "config/errors.hpp"
#include "replay/still_size.hpp"
#include "stop_signals.hpp"

namespace gestrel::replay {
namespace fs = std::filesystem;

namespace {

class ReplayCapture final : public CaptureDevice {
public:
    ReplayCapture(std::shared_ptr<ReplaySource> source)
        : _source(std::move(source)), _opener(std::this_thread::get_id()) {}
    bool is_open() const override { return _open; }
    void set_frame_size(int, int) override {}
    bool read(cv::Mat& frame) override { return _open && _source->read(frame, _opener); }
    void release() override { _open = false; }
    void cancel_read() override { _source->cancel(); }

private:
    std::shared_ptr<ReplaySource> _source;
    std::thread::id _opener;
    bool _open = true;
};

bool is_image(const fs::path& p) {
    std::string ext = p.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return ext == ".png" || ext == ".jpg" || ext == ".jpeg" || ext == ".bmp" || ext == ".ppm";
}

}  // namespace

std::shared_ptr<ReplaySource> ReplaySource::open(const fs::path& path, Pace pace, double fps, bool override_rate,
                                                 int plays, double lead_in) {
    std::shared_ptr<ReplaySource> source(new ReplaySource(pace, fps));
    source->_path = path;
    source->_plays_left = std::max(plays, 1) - 1;
    source->_keeping = source->_plays_left > 0;
    if (fs::is_directory(path)) {
        for (const auto& entry : fs::directory_iterator(path)) {
            if (entry.is_regular_file() && is_image(entry.path())) source->_images.push_back(entry.path());
        }
        std::sort(source->_images.begin(), source->_images.end());
        // Every still's size from its header, before any is decoded.
        for (const fs::path& image : source->_images) check_still(image);
    } else {
        if (is_image(path)) check_still(path);
        source->_video.open(path.string(), cv::CAP_ANY);
        if (!source->_video.isOpened()) throw ValueError("Cannot open the video: " + path.string());
        check_video_frame_size(path, source->_video.get(cv::CAP_PROP_FRAME_WIDTH),
                               source->_video.get(cv::CAP_PROP_FRAME_HEIGHT));
        const double video_fps = source->_video.get(cv::CAP_PROP_FPS);
        if (video_fps > 0 && !override_rate) source->_fps = video_fps;
    }
    if (!source->_decode(source->_pending)) throw ValueError("No frame can be read from: " + path.string());
    if (source->_keeping) source->_keep_first_play();
    if (lead_in > 0.0) {
        source->_lead_in_frames = static_cast<int>(std::lround(lead_in * source->_fps));
        source->_lead_in_left = source->_lead_in_frames;
        // A few seconds' worth of noise, so that no two neighbouring frames are alike; made now, so that
        // making it costs the program's run nothing.
        constexpr int kNoiseFrames = 45;
        cv::RNG rng(20);
        for (int i = 0; i < std::min(kNoiseFrames, source->_lead_in_frames); ++i) {
            cv::Mat room(source->_pending.size(), CV_8UC3);
            rng.fill(room, cv::RNG::NORMAL, cv::Scalar::all(20), cv::Scalar::all(12));
            source->_dark_room.push_back(room);
        }
        if (source->_lead_in_frames > 0) {
            source->_held = source->_pending;
            source->_pending = cv::Mat();
            source->_decode(source->_pending);
        }
    }
    source->_first = source->_pending.clone();
    return source;
}

bool ReplaySource::_read_source(cv::Mat& frame) {
    if (_video.isOpened()) {
        _video.read(frame);
    } else {
        // Checked again right before it is decoded: a still changed since the start is skipped if too large.
        while (_next_image < _images.size() && frame.empty()) {
            const fs::path& image = _images[_next_image++];
            const std::optional<StillSize> size = still_size(image);
            if (size && size->width <= kMaxFrameSide && size->height <= kMaxFrameSide)
                frame = cv::imread(image.string());
        }
    }
    return !frame.empty();
}

bool ReplaySource::_keep(const cv::Mat& frame) {
    constexpr std::size_t kKeptBudget = std::size_t{512} << 20;
    _kept_bytes += frame.total() * frame.elemSize();
    if (_kept_bytes <= kKeptBudget) {
        _kept.push_back(frame);  // decoded into an image of its own
        return true;
    }
    _keeping = false;  // too long to keep: every play decodes it
    _kept.clear();
    return false;
}

void ReplaySource::_keep_first_play() {
    // Each kept frame lands in fresh memory: decoding the whole first play now keeps those page faults
    // out of the timed plays.
    for (;;) {
        cv::Mat frame;
        if (!_read_source(frame)) break;
        if (!_keep(frame)) {
            // Over the budget: the plays decode as they go, from the frame after the one already read.
            if (_video.isOpened()) {
                _video.release();
                _video.open(_path.string(), cv::CAP_ANY);
            } else {
                _next_image = 0;
            }
            cv::Mat first;
            _read_source(first);
            return;
        }
    }
    _keeping = false;
    _from_kept = true;
    _next_kept = 1;  // the first frame is already pending
    _video.release();
}

bool ReplaySource::_decode(cv::Mat& out) {
    if (_lead_in_left > 0) {
        const int k = _lead_in_frames - _lead_in_left--;
        out = _dark_room[static_cast<std::size_t>(k) % _dark_room.size()].clone();
        return true;
    }
    if (!_held.empty()) {
        out = _held;
        _held = cv::Mat();
        return true;
    }
    for (;;) {
        cv::Mat frame;
        if (_from_kept) {
            // Shared, not copied: the camera reads the device's image and writes only into its own.
            if (_next_kept < _kept.size()) frame = _kept[_next_kept++];
        } else {
            _read_source(frame);
        }
        if (!frame.empty()) {
            if (_keeping) _keep(frame);
            out = frame;
            return true;
        }
        if (_plays_left == 0 || _index == 0) return false;  // a recording with no frame is not played again
        --_plays_left;
        if (_keeping || _from_kept) {
            _keeping = false;
            _from_kept = !_kept.empty();
            _next_kept = 0;
            if (_from_kept) {
                _video.release();
                continue;
            }
        }
        if (_video.isOpened()) {
            _video.release();
            _video.open(_path.string(), cv::CAP_ANY);
            if (!_video.isOpened()) return false;
        } else {
            _next_image = 0;
        }
    }
}

CaptureFactory ReplaySource::factory() {
    auto self = shared_from_this();
    return [self](int) -> std::unique_ptr<CaptureDevice> { return std::make_unique<ReplayCapture>(self); };
}

void ReplaySource::grant() {
    {
        std::lock_guard lock(_mutex);
        ++_permits;
    }
    _cv.notify_all();
}

bool ReplaySource::exhausted() {
    std::lock_guard lock(_mutex);
    _ensure_next();
    return _pending.empty();
}

int ReplaySource::delivered() const {
    std::lock_guard lock(_mutex);
    return _delivered;
}

void ReplaySource::cancel() {
    {
        std::lock_guard lock(_mutex);
        _cancelled = true;
    }
    _cv.notify_all();
}

bool ReplaySource::read(cv::Mat& frame, std::thread::id opener) {
    std::unique_lock lock(_mutex);
    if (std::this_thread::get_id() == opener) {
        frame = _first.clone();  // the camera's start-up reads
        return true;
    }
    _ensure_next();
    if (_pace == Pace::lockstep) {
        _cv.wait(lock, [this] { return _permits > 0 || _cancelled || _pending.empty(); });
        if (_cancelled || _pending.empty()) return false;
        --_permits;
    } else {
        if (_cancelled || _pending.empty()) return false;
        using Clock = std::chrono::steady_clock;
        if (!_started) _started = Clock::now();
        // Like a webcam, frames whose time has passed are gone: skip to the one due now.
        const double elapsed = std::chrono::duration<double>(Clock::now() - *_started).count();
        while (_index + 1 < static_cast<int>(elapsed * _fps) && !_pending.empty()) {
            _advance();
            _ensure_next();
        }
        if (_pending.empty()) return false;
        const auto due =
            *_started + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(_index / _fps));
        // A stop signal ends the wait too (a frame of a low --fps may be due in minutes): it is looked
        // at every 50 ms, since a signal handler cannot wake the wait.
        while (!_cancelled && Clock::now() < due) {
            if (stop_signal_received() != 0) return false;
            _cv.wait_until(lock, std::min(due, Clock::now() + std::chrono::milliseconds(50)),
                           [this] { return _cancelled; });
        }
        if (_cancelled) return false;
    }
    frame = _pending;
    ++_delivered;
    _advance();
    return true;
}

void ReplaySource::_advance() {
    // The next frame is decoded later, outside the hand-over (see _ensure_next).
    _pending = cv::Mat();
    _need_decode = true;
    ++_index;
}

void ReplaySource::_ensure_next() {
    if (!_need_decode) return;
    _need_decode = false;
    cv::Mat next;
    if (_decode(next)) _pending = next;
}

int ReplaySource::last_index() const {
    std::lock_guard lock(_mutex);
    return _index - 1;
}

}  // namespace gestrel::replay
