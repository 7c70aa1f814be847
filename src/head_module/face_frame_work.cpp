/*
 * Finds the first face of a camera frame and its points, and measures how dark the mouth is,
 * keeping one result for callers that pass the same frame content. process and share both take the
 * object's lock and enter _work, which returns the stored result, skips the search, hands it to
 * another thread or does the work in the call. A search handed off leaves its face in the
 * landmarker, and the next new frame collects it before touching the landmarker, the equaliser or
 * the pace. The functions at the end are pure geometry and pixel counting on a fitted shape.
 */
#include "head_module/face_frame_work.hpp"

#include <algorithm>
#include <cmath>

#include "config/errors.hpp"

namespace gestrel::face {

namespace {

// Guards the pointer below, not the object it leads to, which has a lock of its own.
std::mutex g_published_mutex;
std::weak_ptr<FaceFrameWork> g_published;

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

// Called from the initialiser of _width, the first member, so a bad width throws before the shape
// model is loaded.
int checked_width(int width) {
    if (width < 1) throw ValueError("face work needs a width of at least 1, got " + std::to_string(width));
    return width;
}

// Dark pixels are counted in band; the median they are compared with comes from around, twice as
// wide. Both may reach outside the image.
struct MouthBand {
    cv::Rect band, around;
    double eyes = 0;
};

// With eye centres 60 apart, mouth corners centred on x 320, the nose base at y 200 and the chin
// at 260, band is x 305, y 212, 30 by 36, and around starts at x 290 and is 60 wide. Eyes less
// than 2 pixels apart, or a chin less than 2 below the nose base, give nothing.
std::optional<MouthBand> mouth_band(const FaceShape& shape) {
    cv::Point2d right(0, 0), left(0, 0);
    for (int i = 36; i < 42; ++i) right += cv::Point2d(shape[static_cast<std::size_t>(i)]) / 6.0;
    for (int i = 42; i < 48; ++i) left += cv::Point2d(shape[static_cast<std::size_t>(i)]) / 6.0;
    const double eyes = std::hypot(left.x - right.x, left.y - right.y);
    const double nose = shape[33].y, down = shape[8].y - nose;
    if (!(eyes >= 2) || !(down >= 2)) return std::nullopt;
    const double middle = (shape[48].x + shape[54].x) / 2.0;
    MouthBand m;
    m.eyes = eyes;
    m.band = cv::Rect(static_cast<int>(std::lround(middle - eyes / 4)),
                      static_cast<int>(std::lround(nose + kMouthBandTop * down)),
                      std::max(1, static_cast<int>(std::lround(eyes / 2))),
                      std::max(1, static_cast<int>(std::lround((kMouthBandBottom - kMouthBandTop) * down))));
    m.around = cv::Rect(m.band.x - m.band.width / 2, m.band.y, 2 * m.band.width, m.band.height);
    return m;
}

}  // namespace

FaceFrameWork::FaceFrameWork(int width, const std::filesystem::path& model_path, SearchOptions options)
    : _width(checked_width(width)),
      _landmarker(model_path, options),
      _equaliser(kClipLimit, kTiles),
      _idle(options.idle_search) {}

// Needs _equaliser already reset on the frame's grey image. Runs under the caller's lock or on the
// search thread; without a time the pace hears nothing of a face found.
std::optional<FaceLandmarker::Face> FaceFrameWork::_search(std::optional<double> time) {
    std::optional<FaceLandmarker::Face> face = _landmarker.find_first(_equaliser);
    if (time && face) _idle.seen(*time);
    return face;
}

// Blocks until the search has ended. get() empties the future, so a second call returns at once,
// and it rethrows what the search threw. The box itself is dropped here, as the landmarker
// remembers it for following.
void FaceFrameWork::_collect_search() {
    if (!_beside.valid()) return;
    const std::optional<FaceLandmarker::Face> found = _beside.get();
    _face_before = found.has_value();
    _face_ever = _face_ever || _face_before;
}

// The caller holds _mutex. The digest is compared before the running search is collected, so a
// repeated frame neither waits for that search nor changes any state.
FaceFrameWork::Result FaceFrameWork::_work(const cv::Mat& frame, std::optional<double> time) {
    const FrameDigest digest = digest_of(frame);
    if (digest.same(_last_frame)) return _result;
    _collect_search();
    const bool offered = digest.same(_offered_frame);
    // Nothing to look for: no face to follow, and none offered or the pace skips this frame's search. The
    // frame is then not even prepared.
    const bool nothing_offered = offered && _offered_faces.empty();
    Result r;
    r.frame_size = frame.size();
    // Same formula as grey_at_width, for the returns that prepare no image; long long keeps rows
    // times width from overflowing.
    r.prepared_size = cv::Size(_width, static_cast<int>(static_cast<long long>(frame.rows) * _width / frame.cols));
    const bool searching = !_landmarker.following();
    // Without a time the pace cannot skip a frame, and an offer for this very frame overrides it.
    // Frames dropped because the offer was empty are not counted as skipped by the pace.
    if (searching && (nothing_offered || (time && !offered && !_idle.due(frame, *time)))) {
        _last_frame = digest;
        _result = r;
        ++_frames_worked;
        if (!nothing_offered) ++_searches_skipped;
        _face_before = false;
        return r;
    }
    // A paced search scans the whole image at once: it runs on a few frames only.
    _landmarker.whole_image_at_once(time && _idle.idle());
    // _face_before starts true, so the first frame does not take this branch; a face lost on the
    // frame just before does not either, unlike one missing for longer.
    if (searching && time && !offered && !_face_before && (_idle.idle() || !_face_ever)) {
        // Nobody in view for a while, or since the start: the search reads a copy of the frame beside the
        // wait for the next frame, which follows the face it finds.
        frame.copyTo(_search_frame);
        _last_frame = digest;
        _result = r;
        ++_frames_worked;
        ++_searches_beside;
        // The thread uses _equaliser, _landmarker, _idle and _search_frame without the lock. That
        // holds because _work collects the search before it touches them, and the fields written
        // above are set before the thread starts.
        _beside = std::async(std::launch::async, [this, time] {
            _equaliser.reset(grey_at_width(_search_frame, _width));
            return _search(time);
        });
        return r;
    }
    // Equalised only where the search and the fit read it.
    _equaliser.reset(grey_at_width(frame, _width));
    const cv::Mat& grey = _equaliser.image();
    r.prepared_size = grey.size();
    if (offered) {
        // Offered boxes are in frame pixels, the search works in prepared ones: for a frame 1280
        // wide prepared at 640, x 300 becomes 150.
        const double sx = static_cast<double>(grey.cols) / frame.cols;
        const double sy = static_cast<double>(grey.rows) / frame.rows;
        std::vector<cv::Rect> faces;
        for (const cv::Rect& f : _offered_faces) {
            faces.emplace_back(static_cast<int>(std::lround(f.x * sx)), static_cast<int>(std::lround(f.y * sy)),
                               static_cast<int>(std::lround(f.width * sx)),
                               static_cast<int>(std::lround(f.height * sy)));
        }
        // The list can be empty here when a face is being followed. Passing it still matters: if
        // following fails, the landmarker tries the listed boxes and does not scan the whole
        // image.
        r.face = _landmarker.find_first(_equaliser, &faces);
        if (time && r.face) _idle.seen(*time);
    } else {
        r.face = _search(time);
    }
    if (r.face) r.mouth_dark = mouth_darkness(_equaliser.at_least(mouth_darkness_box(r.face->shape)), r.face->shape);
    _face_before = r.face.has_value();
    _face_ever = _face_ever || _face_before;
    // Set after the work, so a frame whose search or fit threw is not taken for done and is tried
    // again when it returns.
    _last_frame = digest;
    _result = r;
    ++_frames_worked;
    return r;
}

// Waits with the lock held, which cannot deadlock because the search thread never takes it. The
// result stays in the future for the next _work.
void FaceFrameWork::wait_search() const {
    std::lock_guard lock(_mutex);
    if (_beside.valid()) _beside.wait();
}

std::uint64_t FaceFrameWork::searches_beside() const {
    std::lock_guard lock(_mutex);
    return _searches_beside;
}

FaceFrameWork::Result FaceFrameWork::process(const cv::Mat& frame, std::optional<double> time) {
    std::lock_guard lock(_mutex);
    ++_owner_calls;
    return _work(frame, time);
}

// Passing no time means a search needed here runs within the call, neither paced nor handed to
// another thread.
FaceFrameWork::Result FaceFrameWork::share(const cv::Mat& frame) {
    std::lock_guard lock(_mutex);
    return _work(frame, std::nullopt);
}

// Replaces the offer before it. It must come before the frame is worked on: afterwards _work
// returns the stored result without looking at the offer.
void FaceFrameWork::offer_faces(const cv::Mat& frame, const std::vector<cv::Rect>& faces) {
    std::lock_guard lock(_mutex);
    _offered_frame = digest_of(frame);
    _offered_faces = faces;
}

std::uint64_t FaceFrameWork::owner_calls() const {
    std::lock_guard lock(_mutex);
    return _owner_calls;
}

// False for a frame whose search was handed off, even once that search has found a face, until
// another frame is worked on.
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

// The returned pointer shares ownership, so the object outlives its owner's release for as long as
// the caller keeps it. Null when nothing is published or the object is gone.
std::shared_ptr<FaceFrameWork> FaceFrameWork::published() {
    std::lock_guard lock(g_published_mutex);
    return g_published.lock();
}

cv::Rect mouth_darkness_box(const FaceShape& shape) {
    const std::optional<MouthBand> m = mouth_band(shape);
    return m ? m->around : cv::Rect();
}

double mouth_darkness(const cv::Mat& grey, const FaceShape& shape) {
    const std::optional<MouthBand> m = mouth_band(shape);
    if (!m || grey.empty()) return 0;
    const cv::Rect image(0, 0, grey.cols, grey.rows);
    // band lies within around, so a band that is not empty after clipping also leaves pixels for
    // the median.
    const cv::Rect around = m->around & image, band = m->band & image;
    if (band.empty()) return 0;
    int histogram[256] = {};
    for (int y = around.y; y < around.br().y; ++y) {
        const std::uint8_t* row = grey.ptr<std::uint8_t>(y);
        for (int x = around.x; x < around.br().x; ++x) ++histogram[row[x]];
    }
    int median = 0;
    // Stops at the first grey level that brings the running count to half the pixels: for 60 by 36
    // that is 1080 of 2160. If no level up to 254 does, the median is 255.
    for (int seen = 0; median < 255; ++median) {
        seen += histogram[median];
        if (2 * seen >= around.area()) break;
    }
    // Truncated, and compared strictly below: a median of 101 gives 50, so a pixel of 50 does not
    // count. A median of 0 or 1 counts nothing.
    const int dark = static_cast<int>(kMouthDarkShare * median);
    int count = 0;
    for (int y = band.y; y < band.br().y; ++y) {
        const std::uint8_t* row = grey.ptr<std::uint8_t>(y);
        for (int x = band.x; x < band.br().x; ++x) count += row[x] < dark;
    }
    // Dividing by the squared eye distance makes near and far faces comparable: 540 dark pixels at
    // 60 apart give 0.15.
    return count / (m->eyes * m->eyes);
}

// Scales to frame pixels, then flips x about the last column: with a frame 1280 wide prepared at
// 640 and the heights in the same ratio, point (100, 50) lands on (1079, 100). prepared_size must
// be the size the shape was fitted at, with no zero side, as it divides.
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
