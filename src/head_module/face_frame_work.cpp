#include "head_module/face_frame_work.hpp"

#include <cmath>
#include <cstring>

#include "config/errors.hpp"

namespace gestrel::face {

namespace {

std::mutex g_published_mutex;
std::weak_ptr<FaceFrameWork> g_published;

bool same_content(const cv::Mat& a, const cv::Mat& b) {
    if (a.size() != b.size() || a.type() != b.type() || a.empty()) return false;
    const std::size_t row = a.cols * a.elemSize();
    for (int y = 0; y < a.rows; ++y) {
        if (std::memcmp(a.ptr(y), b.ptr(y), row) != 0) return false;
    }
    return true;
}

// Point i of the mirrored face is point kMirror[i] of the face, flipped.
constexpr std::array<int, kShapePoints> kMirror = {
    16, 15, 14, 13, 12, 11, 10, 9,  8,  7,  6,  5,  4, 3, 2, 1, 0,  // jaw
    26, 25, 24, 23, 22, 21, 20, 19, 18, 17,                         // eyebrows
    27, 28, 29, 30,                                                 // nose bridge
    35, 34, 33, 32, 31,                                             // nose base
    45, 44, 43, 42, 47, 46,                                         // the eye on the image's left
    39, 38, 37, 36, 41, 40,                                         // the eye on the image's right
    54, 53, 52, 51, 50, 49, 48, 59, 58, 57, 56, 55,                 // outer lips
    64, 63, 62, 61, 60, 67, 66, 65,                                 // inner lips
};

int checked_width(int width) {
    if (width < 1) throw ValueError("face work needs a width of at least 1, got " + std::to_string(width));
    return width;
}

}  // namespace

FaceFrameWork::FaceFrameWork(int width, const std::filesystem::path& model_path, SearchOptions options)
    : _width(checked_width(width)),
      _landmarker(model_path, options),
      _equaliser(kClipLimit, kTiles),
      _idle(options.idle_search) {}

FaceFrameWork::Result FaceFrameWork::_work(const cv::Mat& frame, std::optional<double> time) {
    if (same_content(frame, _last_frame)) return _result;
    const bool offered = same_content(frame, _offered_frame);
    // Nothing to look for: no face to follow, and none offered or the pace skips this frame's search. The
    // frame is then not even prepared.
    const bool nothing_offered = offered && _offered_faces.empty();
    if (!_landmarker.following() && (nothing_offered || (time && !offered && !_idle.due(frame, *time)))) {
        Result r;
        r.frame_size = frame.size();
        r.prepared_size = cv::Size(_width, static_cast<int>(static_cast<long long>(frame.rows) * _width / frame.cols));
        frame.copyTo(_last_frame);
        _result = r;
        ++_frames_worked;
        if (!nothing_offered) ++_searches_skipped;
        return r;
    }
    // Equalised only where the search and the fit read it.
    _equaliser.reset(grey_at_width(frame, _width));
    const cv::Mat& grey = _equaliser.image();
    Result r;
    r.frame_size = frame.size();
    r.prepared_size = grey.size();
    if (offered) {
        const double sx = static_cast<double>(grey.cols) / frame.cols;
        const double sy = static_cast<double>(grey.rows) / frame.rows;
        std::vector<cv::Rect> faces;
        for (const cv::Rect& f : _offered_faces) {
            faces.emplace_back(static_cast<int>(std::lround(f.x * sx)), static_cast<int>(std::lround(f.y * sy)),
                               static_cast<int>(std::lround(f.width * sx)),
                               static_cast<int>(std::lround(f.height * sy)));
        }
        r.face = _landmarker.find_first(_equaliser, &faces);
    } else {
        r.face = _landmarker.find_first(_equaliser);
    }
    if (time && r.face) _idle.seen(*time);
    frame.copyTo(_last_frame);
    _result = r;
    ++_frames_worked;
    return r;
}

FaceFrameWork::Result FaceFrameWork::process(const cv::Mat& frame, std::optional<double> time) {
    std::lock_guard lock(_mutex);
    ++_owner_calls;
    return _work(frame, time);
}

FaceFrameWork::Result FaceFrameWork::share(const cv::Mat& frame) {
    std::lock_guard lock(_mutex);
    return _work(frame, std::nullopt);
}

void FaceFrameWork::offer_faces(const cv::Mat& frame, const std::vector<cv::Rect>& faces) {
    std::lock_guard lock(_mutex);
    frame.copyTo(_offered_frame);
    _offered_faces = faces;
}

std::uint64_t FaceFrameWork::owner_calls() const {
    std::lock_guard lock(_mutex);
    return _owner_calls;
}

bool FaceFrameWork::last_had_face() const {
    std::lock_guard lock(_mutex);
    return _result.face.has_value();
}

std::uint64_t FaceFrameWork::frames_worked() const {
    std::lock_guard lock(_mutex);
    return _frames_worked;
}

std::uint64_t FaceFrameWork::searches_skipped() const {
    std::lock_guard lock(_mutex);
    return _searches_skipped;
}

void FaceFrameWork::publish(const std::shared_ptr<FaceFrameWork>& work) {
    std::lock_guard lock(g_published_mutex);
    g_published = work;
}

std::shared_ptr<FaceFrameWork> FaceFrameWork::published() {
    std::lock_guard lock(g_published_mutex);
    return g_published.lock();
}

std::array<cv::Point2f, kShapePoints> mirrored_shape(const FaceShape& shape, cv::Size prepared_size,
                                                     cv::Size frame_size) {
    const float sx = static_cast<float>(frame_size.width) / static_cast<float>(prepared_size.width);
    const float sy = static_cast<float>(frame_size.height) / static_cast<float>(prepared_size.height);
    std::array<cv::Point2f, kShapePoints> out;
    for (int i = 0; i < kShapePoints; ++i) {
        const cv::Point& p = shape[static_cast<std::size_t>(kMirror[static_cast<std::size_t>(i)])];
        out[static_cast<std::size_t>(i)] = cv::Point2f(
            static_cast<float>(frame_size.width - 1) - static_cast<float>(p.x) * sx, static_cast<float>(p.y) * sy);
    }
    return out;
}

}  // namespace gestrel::face
