#pragma once
// The face work of one camera frame, done once for every module that needs it: the grey image prepared
// at the camera width, the first face (followed from the previous frame) and its 68 points. The head
// module's detector owns one and publishes it; the eye module, while the head module runs on the same
// frames (the eye modes have a head event), takes its 68 points from it instead of fitting its own:
//
//   auto work = std::make_shared<face::FaceFrameWork>(640, face::shape_model_path(), {});
//   face::FaceFrameWork::publish(work);                    // the head detector, once
//   face::FaceFrameWork::Result r = work->process(frame);  // the head detector, every frame
//   if (auto w = face::FaceFrameWork::published()) r = w->share(frame);  // another module, same frame: no new work
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <optional>
#include <vector>

#include "head_module/equalise.hpp"
#include "head_module/face_landmarks.hpp"
#include "head_module/frame_digest.hpp"

namespace gestrel::face {

class FaceFrameWork {
public:
    // `width`: the width the frame is prepared at (prepare_grey). Loads the shape model (errors as
    // FaceLandmarker's); ValueError for a width below 1.
    FaceFrameWork(int width, const std::filesystem::path& model_path, SearchOptions options);

    struct Result {
        cv::Size frame_size;     // the frame the face was found in
        cv::Size prepared_size;  // the grey image the box and points are pixels of
        std::optional<FaceLandmarker::Face> face;
        double mouth_dark = 0;  // mouth_darkness of the face, 0 without one
    };

    // The owner's call, once per frame: the face of `frame` (8-bit BGR, as the core hands it to the
    // modules). The work is done unless `share` already did it for a frame of the same content. With the
    // frame's `time` (seconds, the frames' clock) the search for a face that is not followed is paced
    // (SearchOptions::idle_search); a frame it skips has no face. A paced search, and a search before the
    // first face since the start (the first frame excepted), runs on a copy of the frame beside the wait for
    // the next frame: that frame has no face, and the next one follows what it found. A face lost for a
    // moment is searched for at once. Faces offered for the frame are always looked for.
    Result process(const cv::Mat& frame, std::optional<double> time = std::nullopt);
    // Waits until a search started beside the wait for the next frame has run (for tests).
    void wait_search() const;
    // Searches that ran beside the wait for the next frame.
    std::uint64_t searches_beside() const;
    // Another module's call: the same result for the same frame content, the work done now when the
    // owner has not yet processed this frame.
    Result share(const cv::Mat& frame);
    // The faces another module found in `frame` by other means (pixels of `frame`, each box about as wide
    // as the face and centred on it; none: no face in the frame). When the work on that frame is still to
    // be done and the face is not followed from the previous frame, only the windows around these faces
    // are searched instead of the whole image.
    void offer_faces(const cv::Mat& frame, const std::vector<cv::Rect>& faces);
    // How many times the owner has called `process`: a module that sees it grow between two of its own
    // frames knows that the owner runs on the same frames.
    std::uint64_t owner_calls() const;
    // Whether the last frame worked on had a face (so that the next one is likely followed).
    bool last_had_face() const;
    // How many frames were worked on (a frame met again is not counted again).
    std::uint64_t frames_worked() const;
    // Frames whose search the pace skipped (counted in frames_worked too).
    std::uint64_t searches_skipped() const;

    // The published work object (a weak reference: none once its owner is gone).
    static void publish(const std::shared_ptr<FaceFrameWork>& work);
    static std::shared_ptr<FaceFrameWork> published();

private:
    Result _work(const cv::Mat& frame, std::optional<double> time);
    // The face of the search on `grey` (the equaliser reset on it), the pace told of it.
    std::optional<FaceLandmarker::Face> _search(std::optional<double> time);
    // Ends the search started beside the wait, if any (its errors pass); the lock held.
    void _collect_search();

    int _width;
    mutable std::mutex _mutex;  // the modules run on threads of their own, one after another
    FaceLandmarker _landmarker;
    Equaliser _equaliser;
    FrameDigest _last_frame;     // of the last frame worked on, to recognise it
    FrameDigest _offered_frame;  // of the frame of the offered faces
    std::vector<cv::Rect> _offered_faces;
    Result _result;
    std::uint64_t _owner_calls = 0;
    std::uint64_t _frames_worked = 0;
    IdleSearch _idle;
    std::uint64_t _searches_skipped = 0;
    std::uint64_t _searches_beside = 0;
    bool _face_before = true;  // the frame before had a face (the first frame searches itself)
    bool _face_ever = false;   // a face was found since the start
    cv::Mat _search_frame;     // the copy the search beside the wait reads, reused
    // The search beside the wait; last, so that it ends before the members it uses go.
    std::future<std::optional<FaceLandmarker::Face>> _beside;
};

// The dark inside of an open mouth, seen in `grey` (the prepared, equalised image the shape was fitted on):
// the pixels of a band across the mouth darker than kMouthDarkShare of the median brightness about it, over
// the square of the eye-centre distance. The band is set by points the lips' fit leaves alone: half an eye
// distance wide about the mouth corners' middle, from kMouthBandTop to kMouthBandBottom of the way from the
// nose base (33) to the chin (8), so a moustache or a lip line laid a little higher or lower from frame to
// frame changes it little; lips parted over teeth stay about as bright as the face around them. Its
// brightness is taken over the band widened by half its width on each side. Reads only that box; 0 for a
// degenerate face.
constexpr double kMouthDarkShare = 0.5;
constexpr double kMouthBandTop = 0.2, kMouthBandBottom = 0.8;
double mouth_darkness(const cv::Mat& grey, const FaceShape& shape);
// The box mouth_darkness reads (not clipped to the image).
cv::Rect mouth_darkness_box(const FaceShape& shape);

// The 68 points of a shape found on the prepared image, in pixels of the frame mirrored left to right,
// numbered as the 68-point layout numbers the mirrored face (the eye on the image's left is 36 to 41).
std::array<cv::Point2f, kShapePoints> mirrored_shape(const FaceShape& shape, cv::Size prepared_size,
                                                     cv::Size frame_size);

}  // namespace gestrel::face
