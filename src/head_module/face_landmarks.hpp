#pragma once
// Face finding and the 68-point face shape on a grey image, with dlib's HOG frontal face detector and
// its 68-point shape predictor. Shared by the head module and anyone else who needs face landmarks:
//
//   face::FaceLandmarker landmarker;                      // loads data/ml_models/head/<model>
//   cv::Mat grey = face::prepare_grey(bgr_frame, 640);    // resize to width, grey, CLAHE
//   if (auto shape = landmarker.find_first(grey)) { ... (*shape)[33] is the nose tip ... }
//   // or, with a face box of your own:  face::FaceShape s = landmarker.fit(grey, box);
//
// Point indices follow the published 68-point layout: jaw 0-16, eyebrows 17-26, nose 27-35, eyes 36-47,
// mouth 48-67. One object per thread: detection keeps scratch buffers.
#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include <opencv2/core.hpp>

namespace gestrel::face {

constexpr int kShapePoints = 68;
constexpr const char* kShapeModelFile = "shape_predictor_68_face_landmarks.dat";

// The 68 fitted points, pixel coordinates of the image they were fitted on (rounded to integers).
using FaceShape = std::array<cv::Point, kShapePoints>;

// <data folder>/ml_models/head/shape_predictor_68_face_landmarks.dat
std::filesystem::path shape_model_path();

// The image the detector works on: `bgr` (8-bit, 3 channels) resized to `width` keeping its aspect ratio
// (height = floor(rows * width / cols), pixel-area interpolation), converted to grey and contrast-limited
// equalised (clip limit 2, 8 x 8 tiles). ValueError for an empty or non-BGR image or a width below 1.
cv::Mat prepare_grey(const cv::Mat& bgr, int width);

// How faces are searched for in find_first.
struct SearchOptions {
    // Search first near the face of the previous call (a window around it, at the same scale), and fall
    // back to the whole image only when no face is found there. Off: the whole image every call.
    bool track_previous_face = true;
    // The window: the previous face box grown by this fraction of its size on every side.
    double window_margin = 0.5;
    // The window is shrunk so that the previous face is about this wide (pixels; the detector's own
    // window is 80), never enlarged.
    double tracked_face_size = 110.0;
};

class FaceLandmarker {
public:
    // Loads the shape model. RuntimeError naming the file and how to install it when the file is
    // missing, unreadable or not a 68-point shape model.
    explicit FaceLandmarker(const std::filesystem::path& model_path = shape_model_path(),
                            SearchOptions options = {});
    ~FaceLandmarker();
    FaceLandmarker(const FaceLandmarker&) = delete;
    FaceLandmarker& operator=(const FaceLandmarker&) = delete;

    // Every face box the HOG detector finds on the whole 8-bit grey image (no upsampling), in the
    // detector's order (strongest first).
    std::vector<cv::Rect> detect(const cv::Mat& grey);
    // The 68 points fitted inside `face` on the 8-bit grey image.
    FaceShape fit(const cv::Mat& grey, const cv::Rect& face) const;
    // The first face's box and shape, or no value when no face is found.
    struct Face {
        cv::Rect box;
        FaceShape shape;
    };
    std::optional<Face> find_first(const cv::Mat& grey);
    // Forget the previous face (the next find_first searches the whole image).
    void reset_tracking() { _previous.reset(); }

    const SearchOptions& options() const { return _options; }

private:
    std::optional<cv::Rect> search_near(const cv::Mat& grey, const cv::Rect& previous);

    struct Models;
    std::unique_ptr<Models> _models;
    SearchOptions _options;
    std::optional<cv::Rect> _previous;
};

}  // namespace gestrel::face
