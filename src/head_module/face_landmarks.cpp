#include "head_module/face_landmarks.hpp"

#include <dlib/image_processing/frontal_face_detector.h>
#include <dlib/image_processing/shape_predictor.h>
#include <dlib/opencv/cv_image.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <fstream>
#include <opencv2/imgproc.hpp>

#include "config/errors.hpp"
#include "config/model_files.hpp"
#include "config/paths.hpp"

namespace gestrel::face {

namespace fs = std::filesystem;

namespace {

std::string install_hint(const std::filesystem::path& path) {
    return "Face landmark model " + path.string() +
           " is missing or damaged: install the Debian package libdlib-data and run tools/setup.sh, which links "
           "/usr/share/dlib/" +
           kShapeModelFile + " there";
}

cv::Rect to_rect(const dlib::rectangle& r) {
    return {static_cast<int>(r.left()), static_cast<int>(r.top()), static_cast<int>(r.width()),
            static_cast<int>(r.height())};
}

void check_grey(const cv::Mat& grey) {
    if (grey.empty() || grey.type() != CV_8UC1) throw ValueError("face detection expects an 8-bit grey image");
}

}  // namespace

struct FaceLandmarker::Models {
    dlib::frontal_face_detector detector = dlib::get_frontal_face_detector();
    dlib::shape_predictor predictor;
};

std::filesystem::path shape_model_path() { return data_dir() / "ml_models" / "head" / kShapeModelFile; }

cv::Mat prepare_grey(const cv::Mat& bgr, int width) {
    if (bgr.empty() || bgr.type() != CV_8UC3) throw ValueError("face preparation expects an 8-bit BGR image");
    if (width < 1) throw ValueError("face preparation needs a width of at least 1, got " + std::to_string(width));
    const int height = static_cast<int>(static_cast<long long>(bgr.rows) * width / bgr.cols);
    if (height < 1) throw ValueError("face preparation: the image is too flat for the width " + std::to_string(width));
    cv::Mat resized;
    cv::Mat grey;
    cv::resize(bgr, resized, cv::Size(width, height), 0, 0, cv::INTER_AREA);
    cv::cvtColor(resized, grey, cv::COLOR_BGR2GRAY);
    thread_local cv::Ptr<cv::CLAHE> clahe = cv::createCLAHE(2.0, cv::Size(8, 8));
    cv::Mat equalised;
    clahe->apply(grey, equalised);
    return equalised;
}

FaceLandmarker::FaceLandmarker(const std::filesystem::path& model_path, SearchOptions options)
    : _models(std::make_unique<Models>()), _options(options) {
    std::ifstream in(model_path, std::ios::binary);
    if (!in) throw RuntimeError(install_hint(model_path));
    // A model in a models folder with a checksum table (the data folder's) must match its pinned value.
    if (fs::exists(model_path.parent_path().parent_path() / "SHA256SUMS")) {
        try {
            checked_model_file(model_path);
        } catch (const Error& e) {
            throw RuntimeError(install_hint(model_path) + " (" + e.what() + ")");
        }
    }
    try {
        dlib::deserialize(_models->predictor, in);
    } catch (const std::exception&) {
        throw RuntimeError(install_hint(model_path));
    }
    if (_models->predictor.num_parts() != static_cast<unsigned long>(kShapePoints)) {
        throw RuntimeError(install_hint(model_path));
    }
}

FaceLandmarker::~FaceLandmarker() = default;

std::vector<cv::Rect> FaceLandmarker::detect(const cv::Mat& grey) {
    check_grey(grey);
    dlib::cv_image<unsigned char> image(grey);
    const std::vector<dlib::rectangle> found = _models->detector(image, 0);
    std::vector<cv::Rect> boxes;
    boxes.reserve(found.size());
    for (const auto& r : found) boxes.push_back(to_rect(r));
    return boxes;
}

FaceShape FaceLandmarker::fit(const cv::Mat& grey, const cv::Rect& face) const {
    check_grey(grey);
    dlib::cv_image<unsigned char> image(grey);
    const dlib::rectangle box(face.x, face.y, face.x + face.width - 1, face.y + face.height - 1);
    const dlib::full_object_detection shape = _models->predictor(image, box);
    FaceShape points;
    for (int i = 0; i < kShapePoints; ++i) {
        const dlib::point& p = shape.part(static_cast<unsigned long>(i));
        points[static_cast<std::size_t>(i)] = cv::Point(static_cast<int>(p.x()), static_cast<int>(p.y()));
    }
    return points;
}

std::optional<cv::Rect> FaceLandmarker::search_near(const cv::Mat& grey, const cv::Rect& previous,
                                                    double margin_fraction, double face_size) {
    // A window around the face, shrunk so that the face is about `face_size` pixels wide: the detector
    // then scans a small image instead of the whole frame.
    const int size = std::max(previous.width, previous.height);
    if (size < 1) return std::nullopt;
    const int margin = static_cast<int>(std::lround(size * margin_fraction));
    cv::Rect window(previous.x - margin, previous.y - margin, previous.width + 2 * margin,
                    previous.height + 2 * margin);
    // Snap the scale to a level of the detector's own image pyramid (steps of 5/6), so that the box
    // found comes out in the sizes the whole-image search gives.
    double scale = 1.0;
    while (size * scale * 5.0 / 6.0 >= face_size) scale *= 5.0 / 6.0;
    // Align the window on the scaled cell grid (8 pixels) of the whole image.
    const int cell = std::max(1, static_cast<int>(std::lround(8.0 / scale)));
    window.x = std::max(0, window.x - ((window.x % cell) + cell) % cell);
    window.y = std::max(0, window.y - ((window.y % cell) + cell) % cell);
    window &= cv::Rect(0, 0, grey.cols, grey.rows);
    const cv::Size scaled(static_cast<int>(window.width * scale), static_cast<int>(window.height * scale));
    if (scaled.width < 80 || scaled.height < 80) return std::nullopt;  // below the detector's window
    cv::Mat small;
    if (scale < 1.0) {
        cv::resize(grey(window), small, scaled, 0, 0, cv::INTER_AREA);
    } else {
        small = grey(window);
    }
    const std::vector<cv::Rect> near = detect(small);
    if (near.empty()) return std::nullopt;
    const cv::Rect& r = near.front();
    return cv::Rect(window.x + static_cast<int>(std::lround(r.x / scale)),
                    window.y + static_cast<int>(std::lround(r.y / scale)),
                    static_cast<int>(std::lround(r.width / scale)), static_cast<int>(std::lround(r.height / scale)));
}

std::optional<cv::Rect> FaceLandmarker::search_whole(const cv::Mat& grey) {
    const int every = _options.full_search_every;
    const bool full = every > 0 && (_calls_without_face < every || _calls_without_face % every == 0);
    const bool reduced = _options.whole_image_scale < 1.0 && !full;
    if (!reduced) {
        const std::vector<cv::Rect> all = detect(grey);
        if (all.empty()) return std::nullopt;
        return all.front();
    }
    const double scale = _options.whole_image_scale;
    const cv::Size scaled(static_cast<int>(grey.cols * scale), static_cast<int>(grey.rows * scale));
    if (scaled.width < 80 || scaled.height < 80) return std::nullopt;
    cv::Mat small;
    cv::resize(grey, small, scaled, 0, 0, cv::INTER_AREA);
    const std::vector<cv::Rect> found = detect(small);
    if (found.empty()) return std::nullopt;
    const cv::Rect& r = found.front();
    const cv::Rect coarse(static_cast<int>(std::lround(r.x / scale)), static_cast<int>(std::lround(r.y / scale)),
                          static_cast<int>(std::lround(r.width / scale)),
                          static_cast<int>(std::lround(r.height / scale)));
    // The full-resolution box of that face, as the whole-image search would give it.
    if (auto fine = search_near(grey, coarse, _options.window_margin, _options.tracked_face_size)) return fine;
    return coarse;
}

std::optional<cv::Rect> FaceLandmarker::predicted_box() const {
    if (!_previous) return std::nullopt;
    cv::Rect box = *_previous;
    // The face keeps moving as its landmarks moved between the last two calls.
    if (_centre[0] && _centre[1]) {
        const cv::Point2d step = *_centre[0] - *_centre[1];
        box.x += static_cast<int>(std::lround(step.x));
        box.y += static_cast<int>(std::lround(step.y));
    }
    return box;
}

void FaceLandmarker::reset_tracking() {
    _previous.reset();
    _centre[0].reset();
    _centre[1].reset();
    _calls_without_face = 0;
}

std::optional<FaceLandmarker::Face> FaceLandmarker::find_first(const cv::Mat& grey) {
    return _find_first(grey, nullptr);
}

std::optional<FaceLandmarker::Face> FaceLandmarker::find_first(const cv::Mat& grey,
                                                               const std::vector<cv::Rect>& faces_elsewhere) {
    return _find_first(grey, &faces_elsewhere);
}

std::optional<FaceLandmarker::Face> FaceLandmarker::_find_first(const cv::Mat& grey,
                                                                const std::vector<cv::Rect>* faces_elsewhere) {
    check_grey(grey);
    std::optional<cv::Rect> box;
    _last_found = Found::none;
    if (_options.track_previous_face && _previous) {
        if (const auto predicted = _options.follow_landmarks ? predicted_box() : std::nullopt) {
            box = search_near(grey, *predicted, _options.follow_margin, _options.follow_face_size);
        }
        if (box) {
            _last_found = Found::followed;
        } else {
            box = search_near(grey, *_previous, _options.window_margin, _options.tracked_face_size);
            if (box) _last_found = Found::near_previous;
        }
    }
    if (!box && faces_elsewhere) {
        for (const cv::Rect& other : *faces_elsewhere) {
            box = search_near(grey, other, _options.window_margin, _options.tracked_face_size);
            if (box) break;
        }
        if (box) _last_found = Found::near_found_elsewhere;
    } else if (!box) {
        box = _options.track_previous_face ? search_whole(grey) : [&]() -> std::optional<cv::Rect> {
            const std::vector<cv::Rect> all = detect(grey);
            if (all.empty()) return std::nullopt;
            return all.front();
        }();
        if (box) _last_found = Found::whole_image;
    }
    if (!box) {
        _previous.reset();
        _centre[0].reset();
        _centre[1].reset();
        ++_calls_without_face;
        return std::nullopt;
    }
    _calls_without_face = 0;
    _previous = box;
    Face face{*box, fit(grey, *box)};
    cv::Point2d centre(0, 0);
    for (const cv::Point& p : face.shape) centre += cv::Point2d(p);
    centre *= 1.0 / kShapePoints;
    _centre[1] = _centre[0];
    _centre[0] = centre;
    return face;
}

}  // namespace gestrel::face
