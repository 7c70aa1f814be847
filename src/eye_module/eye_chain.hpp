#pragma once
// The eye network chain of one frame: face detection, head pose, the facial points, the two eye
// crops and the gaze network. The facial points come from the 35-point landmark network when its files
// are present, otherwise from dlib's 68-point shape predictor fitted in the detected face box; the 68
// points are kept for the nose point when the 3D pose network is absent.
#include <array>
#include <filesystem>
#include <future>
#include <memory>
#include <opencv2/core/mat.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "eye_module/eye_networks.hpp"
#include "eye_module/face_shape.hpp"
#include "eye_module/result_records.hpp"
#include "head_module/face_landmarks.hpp"

namespace gestrel {

struct GazeArgs {
    std::filesystem::path mode_face_detection;
    std::string d_fd = "CPU";
    double t_fd = 0.4;
    double exp_r_fd = 1.15;
    std::filesystem::path model_head_position;
    std::string d_hp = "CPU";
    std::filesystem::path model_landmark_regressor;
    std::string d_lm = "CPU";
    std::filesystem::path model_gaze;
    std::string d_gm = "CPU";
    std::filesystem::path face_shape_model;  // dlib's 68-point model, used when the landmark network is absent

    // The published models under <data>/ml_models/eye/<name>.xml (weights beside them).
    static GazeArgs defaults();
};

class ProcessOnFrame {
public:
    static constexpr std::size_t QUEUE_SIZE = 1;

    // Loads and deploys the networks (errors of the runtime pass).
    explicit ProcessOnFrame(const GazeArgs& args);
    // From loaded networks; landmarks or shape may be absent but not both.
    ProcessOnFrame(std::unique_ptr<FaceDetector> face, std::unique_ptr<HeadPosEstimator> head,
                   std::unique_ptr<LandmarksDetector> landmarks, std::unique_ptr<face::FaceLandmarker> shape,
                   std::unique_ptr<GazeEstimator> gaze);

    // The frames are camera images (height x width x 3, BGR). More than QUEUE_SIZE faces: only the first
    // are kept, with a warning on the first frame of each run of such frames.
    std::vector<FaceResult> face_detector_process(const cv::Mat& frame);
    // The face network on a copy of `frame` on a thread of its own, while the caller goes on with regions
    // found elsewhere; its regions (kept as face_detector_process keeps them) are collected with
    // collect_face_detection. A detection still running is collected (and dropped) first.
    void start_face_detection(const cv::Mat& frame);
    // The same on `frame` itself, handed over by the caller (no copy).
    void start_face_detection_on(cv::Mat frame);
    // The regions of the detection start_face_detection started, waiting for it; none when none was
    // started since the last collection. Errors of the network pass.
    std::optional<std::vector<FaceResult>> collect_face_detection();
    // Waits until the detection start_face_detection started has run, leaving it to be collected.
    void wait_face_detection() const;
    // The face stage without the face network: the regions of this frame found elsewhere (at most
    // QUEUE_SIZE, in frame pixels), kept for the later stages as face_detector_process keeps its own.
    void use_face_regions(std::vector<FaceResult> faces);
    HeadResult head_position_estimator_process(const cv::Mat& frame);
    std::vector<LandMarkResult> face_landmark_detector_process(const cv::Mat& frame);
    std::vector<NamedArrays> gaze_estimation_process(const std::array<float, 3>& head_angles, const cv::Mat& right_eye,
                                                     const cv::Mat& left_eye);

    const std::vector<FaceResult>& rois() const { return _rois; }
    // The 68 points of the first face of the last landmark stage, when the shape predictor ran.
    const std::optional<FaceShape68>& face_shape() const { return _shape68; }
    // The 68 points of the first face, fitted now if the landmark stage did not.
    const FaceShape68* fit_face_shape(const cv::Mat& frame);
    // The 68 points of the first face of this frame found elsewhere (pixels of the frame the chain
    // works on): the landmark stage and the nose point then take them instead of fitting their own.
    // Forgotten at the next face stage.
    void use_face_shape(const FaceShape68& shape) { _shape68 = shape; }
    bool uses_landmark_network() const { return _landmarks_detector != nullptr; }
    // How many times the face network has run or been started.
    std::size_t face_network_runs() const { return _face_network_runs; }

private:
    std::vector<FaceResult> _detect_faces(const cv::Mat& frame);

    std::unique_ptr<FaceDetector> _face_detector;
    std::unique_ptr<HeadPosEstimator> _head_estimator;
    std::unique_ptr<LandmarksDetector> _landmarks_detector;
    std::unique_ptr<face::FaceLandmarker> _shape_predictor;
    cv::Mat _grey;
    std::unique_ptr<GazeEstimator> _gaze_estimator;
    std::vector<FaceResult> _rois;
    std::optional<FaceShape68> _shape68;
    bool _too_many_faces = false;  // the previous frame held more faces than are processed
    std::size_t _face_network_runs = 0;
    std::future<std::vector<FaceResult>> _detection;  // last: waited for before the networks go
};

// Eye boxes [x, y, side, side] around pairs of facial points, and the eye crops cut with them.
class MouseController {
public:
    static std::array<int, 4> createEyeBoundingBox(const std::array<double, 2>& point1,
                                                   const std::array<double, 2>& point2, double scale = 1.8);
    // (crop around points 2 and 3, crop around points 0 and 1) of the first face; each box is clipped to
    // the frame. None when either crop has no pixels.
    static std::optional<std::pair<cv::Mat, cv::Mat>> landmarkPostProcessing(const LandMarkResult& landmarks,
                                                                             const std::vector<FaceResult>& roi,
                                                                             const cv::Mat& org_frame);
    // The boxes of those crops (in that order) in a frame of `size`, clipped to it; none without a region.
    static std::optional<std::pair<cv::Rect, cv::Rect>> eye_rects(const LandMarkResult& landmarks,
                                                                  const std::vector<FaceResult>& roi, cv::Size size);
};

}  // namespace gestrel
