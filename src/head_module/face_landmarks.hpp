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
#include <opencv2/core.hpp>
#include <optional>
#include <vector>

#include "core/idle_search.hpp"
#include "head_module/equalise.hpp"

namespace gestrel::face {

constexpr int kShapePoints = 68;
// The contrast equalisation of prepare_grey.
constexpr double kClipLimit = 2.0;
inline const cv::Size kTiles{8, 8};
constexpr const char* kShapeModelFile = "shape_predictor_68_face_landmarks.dat";

// The 68 fitted points, pixel coordinates of the image they were fitted on (rounded to integers).
using FaceShape = std::array<cv::Point, kShapePoints>;

// <data folder>/ml_models/head/shape_predictor_68_face_landmarks.dat
std::filesystem::path shape_model_path();

// The image the detector works on: `bgr` (8-bit, 3 channels) resized to `width` keeping its aspect ratio
// (height = floor(rows * width / cols), pixel-area interpolation), converted to grey and contrast-limited
// equalised (clip limit 2, 8 x 8 tiles). ValueError for an empty or non-BGR image or a width below 1.
cv::Mat prepare_grey(const cv::Mat& bgr, int width);
// The same image before its equalisation (errors as prepare_grey's).
cv::Mat grey_at_width(const cv::Mat& bgr, int width);

// How faces are searched for in find_first.
struct SearchOptions {
    // Follow the face of the previous call: the detector confirms it in a window around the box predicted
    // from the last landmarks (the previous box moved as the landmarks moved), then in a window around
    // the previous face, and only then searches the whole image. Off: the whole image every call.
    bool track_previous_face = true;
    // Off: no window around the predicted box, the window around the previous face first.
    bool follow_landmarks = true;
    // The following window: the box predicted from the last landmarks grown by this fraction of its size
    // on every side, shrunk so that the face is about `follow_face_size` pixels wide. The detector's box
    // depends on the window it scans; a tighter window (a quarter of the face on each side) costs a third
    // less but moved enough boxes to change expression primitives on the fixture videos.
    double follow_margin = 0.5;
    double follow_face_size = 110.0;
    // The following window is scanned only at the scales whose boxes are within this factor of the
    // predicted box's size (a face does not grow or shrink by more between two frames; below 1: every
    // scale). A face it misses is searched for at every scale around the previous face.
    double follow_size_range = 1.3;
    // Between the detector's confirmations of a followed face its box is kept for up to `hold_box_frames`
    // frames, while each point of the frame before lies on average within `hold_box_motion` of where it
    // was fitted in that box (a fraction of the points' mean distance from their centre: the face neither
    // moved nor changed its expression), their spread is within `hold_box_scale` of theirs, and the
    // picture inside the box changed by at most `hold_box_change` grey levels on average (16 x 16 pixels
    // of it: a face that leaves or is covered keeps no box). The detector gives a still face much the same
    // box (it places its boxes in steps of about a tenth of the face). 0 frames: the detector on every frame.
    int hold_box_frames = 4;
    double hold_box_motion = 0.015;
    double hold_box_scale = 0.05;
    double hold_box_change = 12.0;
    // When the detector confirms a followed face at a box within this fraction of the followed box's size
    // of it (place and size), the followed box is kept: a still face keeps its points, which move by some
    // 4 pixels with a step of the detector's box. 0 (the default): the detector's box. The expression
    // clicks are set for the detector's own boxes: with 0.03 a talking face of the fixture videos clicked
    // and held open mouths were read as smiles.
    double keep_box_within = 0.0;
    // The window around the previous face: its box grown by this fraction of its size on every side, shrunk so
    // that the previous face is about `tracked_face_size` pixels wide, never enlarged.
    double window_margin = 0.5;
    double tracked_face_size = 110.0;
    // A face lost (not found where it was) is looked for first in the window around where it was, at the
    // scales around its size (`window_margin`, `tracked_face_size`, `follow_size_range`), on each of the
    // next `lost_face_calls` calls without a face: a face lost for a moment is found again at once.
    int lost_face_calls = 8;
    // The whole-image search of the calls without a face scans the image's pyramid in this many parts
    // (runs of its levels of about the same work), one part per call, so that no frame carries the whole
    // pyramid while no face is in view: the part of the largest faces (from some 140 pixels on a 640-wide
    // image) on every other call, the others in turn between (a face anywhere is found within twice as many
    // calls as the parts less one; a camera's face, within two). The call
    // after which the face was lost searched near it and scans no part; the first call without anything
    // to follow (after the start or reset_tracking) scans every level. 1 (the default): every level on
    // every call; in parts the turned head of the fixture video is no longer found on the frames its turn
    // is measured on.
    int whole_image_parts = 1;
    // A whole-image search of every level at once (the first, and those of a caller that paces its
    // searches, whole_image_at_once) runs on the image scaled by this factor (at most 1), and the face it
    // finds is searched again near its place at full resolution, so that the box is the one a
    // full-resolution search gives. Faces too small for the detector at that scale (its smallest boxes
    // are some 60 to 90 pixels wide) are found only by the full-resolution searches, which run on the
    // first `full_search_every` calls without a face and then on every `full_search_every`-th (0: only
    // the reduced search).
    double whole_image_scale = 0.6;
    int full_search_every = 8;
    // Threads the face detector's work is shared by, the caller included (the boxes do not depend on it);
    // small images, such as the windows around a followed face, are scanned on the caller alone.
    int search_threads = 3;
    // While no face is in view, the search of a frame given with its time (FaceFrameWork::process) is
    // paced: after a second without a face at most every third frame at 30 fps, and a picture unchanged
    // since the last search is not searched again for up to 2 s; a paced search scans the whole image at
    // once (whole_image_at_once), so that a face coming into view is found on the next paced frame.
    IdleSearchOptions idle_search{};
};

class FaceLandmarker {
public:
    // Loads the shape model. RuntimeError naming the file and how to install it when the file is
    // missing, unreadable or not a 68-point shape model.
    explicit FaceLandmarker(const std::filesystem::path& model_path = shape_model_path(), SearchOptions options = {});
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
    // The same, with the places of every face in this image found by another detector (boxes in pixels
    // of `grey`): where the whole image would be searched, only the windows around them are, in their
    // order; no face there means no face.
    std::optional<Face> find_first(const cv::Mat& grey, const std::vector<cv::Rect>& faces_elsewhere);
    // The same on an image equalised only where the search and the fit read it (a face followed is looked
    // for near where it was); the same faces and points as on the whole equalised image.
    std::optional<Face> find_first(Equaliser& equalised, const std::vector<cv::Rect>* faces_elsewhere = nullptr);
    // Forget the previous face (the next find_first searches the whole image).
    void reset_tracking();
    // Whether the whole-image searches scan every level at once instead of a part per call (for a
    // caller that paces its searches itself, so that what a paced search can find it finds at once).
    void whole_image_at_once(bool at_once) { _at_once = at_once; }
    // Whether the next find_first follows the previous face (it then searches no whole image).
    bool following() const { return _options.track_previous_face && _previous.has_value(); }

    const SearchOptions& options() const { return _options; }

    // How the face of the last find_first was found (for benches and tests).
    // held: the box of the detector's last confirmation, kept (SearchOptions::hold_box_frames).
    enum class Found { none, followed, near_previous, whole_image, near_found_elsewhere, held };
    Found last_found() const { return _last_found; }
    // The pyramid levels the detector scanned in the last find_first, over all its searches (for benches).
    int last_levels_scanned() const { return _levels_scanned; }

private:
    std::optional<cv::Rect> search_near(const cv::Mat& grey, const cv::Rect& previous, double margin, double face_size,
                                        double size_range = 0.0);
    std::vector<cv::Rect> _detect(const cv::Mat& grey, unsigned long first_level, unsigned long last_level);
    std::optional<cv::Rect> search_whole(const cv::Mat& grey);
    std::vector<cv::Rect> search_part(const cv::Mat& grey, int part);
    std::optional<Face> _find_first(const cv::Mat& grey, const std::vector<cv::Rect>* faces_elsewhere);
    std::optional<cv::Rect> predicted_box() const;
    FaceShape _fit(const cv::Mat& grey, const cv::Rect& face, Equaliser* equaliser) const;
    // Makes the pixels of `rect` ready to be read (on an image equalised on demand).
    void _ready(const cv::Rect& rect);
    Equaliser* _equaliser = nullptr;  // during find_first on an image equalised on demand

    struct Models;
    std::unique_ptr<Models> _models;
    SearchOptions _options;
    std::optional<cv::Rect> _previous;
    // Centre of the last two shapes' points (latest first), for the predicted box.
    std::optional<cv::Point2d> _centre[2];
    // The points and their spread when the detector last confirmed the face, and the frames its box was
    // kept since.
    struct Confirmed {
        FaceShape shape;
        double spread = 0;
        int held = 0;
        cv::Mat picture;  // the box's pixels, 16 x 16
    };
    cv::Mat _box_picture(const cv::Mat& grey, const cv::Rect& box);
    std::optional<Confirmed> _confirmed;
    std::optional<FaceShape> _last_shape;
    double _spread = 0;  // of the last shape's points
    bool _hold_box(const cv::Mat& grey);
    int _calls_without_face = 0;
    // Where the face was when it was lost, and the calls without a face since.
    std::optional<cv::Rect> _lost;
    int _lost_calls = 0;
    bool _searched_whole = false;  // a whole-image search ran since the start or the last reset
    int _next_part = 0;            // of the whole-image search
    bool _at_once = false;
    Found _last_found = Found::none;
    int _levels_scanned = 0;
};

}  // namespace gestrel::face
