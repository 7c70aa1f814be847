/*
 * Runs the eye networks on one frame as stages that share state. A face stage fills _rois, the
 * head pose and facial point stages read those regions, and the gaze network takes the head angles
 * with two eye crops cut by the static helpers at the end. The face network can also run on a
 * thread of its own; its result leaves _rois alone until the caller collects it and hands it to
 * use_face_regions. Every face stage forgets the 68 points in _shape68, so points found elsewhere
 * must be set after it and before the landmark stage.
 */
#include "eye_module/eye_chain.hpp"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <opencv2/imgproc.hpp>

#include "config/errors.hpp"
#include "config/paths.hpp"
#include "core/stage_times.hpp"

namespace gestrel {
namespace {

// The published models as the data folder carries them: ml_models/eye/<name>.xml and .bin.
std::filesystem::path intel_model(const std::string& name) {
    return data_dir() / "ml_models" / "eye" / (name + ".xml");
}

bool files_present(const std::filesystem::path& model) {
    // With an error code, exists() answers false on a file system error instead of throwing, so an
    // unreadable folder counts as an absent model.
    std::error_code ec;
    return std::filesystem::exists(model, ec) && std::filesystem::exists(weights_path_of(model), ec);
}

}  // namespace

// Sets only the paths; the devices and the face detection numbers keep their initialisers from the
// struct.
GazeArgs GazeArgs::defaults() {
    GazeArgs a;
    a.mode_face_detection = intel_model("face-detection-retail-0004");
    a.model_head_position = intel_model("head-pose-estimation-adas-0001");
    a.model_landmark_regressor = intel_model("facial-landmarks-35-adas-0002");
    a.model_gaze = intel_model("gaze-estimation-adas-0002");
    a.face_shape_model = face::shape_model_path();
    return a;
}

// Only the landmark network is optional: if its .xml or its weights are missing, a null pointer is
// passed on and the facial points come from the shape predictor, which is built in either case.
ProcessOnFrame::ProcessOnFrame(const GazeArgs& args)
    : ProcessOnFrame(std::make_unique<FaceDetector>(
                         // It runs beside the frame's other networks (start_face_detection): on workers of
                         // its own, so that its operators do not take turns with theirs.
                         ie_module::load_iecore(args.d_fd, args.mode_face_detection, FaceDetector::interface(),
                                                NetworkPlacement{.own_workers = true}),
                         args.t_fd, args.exp_r_fd),
                     std::make_unique<HeadPosEstimator>(
                         ie_module::load_iecore(args.d_hp, args.model_head_position, HeadPosEstimator::interface())),
                     files_present(args.model_landmark_regressor)
                         ? std::make_unique<LandmarksDetector>(ie_module::load_iecore(
                               args.d_lm, args.model_landmark_regressor, LandmarksDetector::interface()))
                         : nullptr,
                     std::make_unique<face::FaceLandmarker>(args.face_shape_model),
                     std::make_unique<GazeEstimator>(
                         ie_module::load_iecore(args.d_gm, args.model_gaze, GazeEstimator::interface()))) {}

ProcessOnFrame::ProcessOnFrame(std::unique_ptr<FaceDetector> face, std::unique_ptr<HeadPosEstimator> head,
                               std::unique_ptr<LandmarksDetector> landmarks,
                               std::unique_ptr<face::FaceLandmarker> shape, std::unique_ptr<GazeEstimator> gaze)
    : _face_detector(std::move(face)),
      _head_estimator(std::move(head)),
      _landmarks_detector(std::move(landmarks)),
      _shape_predictor(std::move(shape)),
      _gaze_estimator(std::move(gaze)) {
    // Checked before any network is deployed. The face, head and gaze networks are used below
    // without a check, so they must not be null.
    if (!_landmarks_detector && !_shape_predictor) throw RuntimeError("The eye chain needs a source of facial points");
    _face_detector->deploy();
    _head_estimator->deploy();
    if (_landmarks_detector) _landmarks_detector->deploy();
    _gaze_estimator->deploy();
}

// Runs on the caller's thread or on the one start_face_detection_on creates. It changes only the
// face detector and _too_many_faces and takes no lock, so two runs must never overlap; each path
// that starts a run waits for the earlier one first.
std::vector<FaceResult> ProcessOnFrame::_detect_faces(const cv::Mat& frame) {
    const stage_times::Scope stage("face network");
    _face_detector->clear();
    _face_detector->start_async(frame);
    std::vector<FaceResult> faces = _face_detector->get_roi_proposals(frame);
    const bool too_many = QUEUE_SIZE < faces.size();
    if (too_many) {
        // Said once per run of such frames, not in every frame of it.
        if (!_too_many_faces) {
            std::clog << "Too many faces for processing. Will be processed only " << QUEUE_SIZE << " of "
                      << faces.size() << "." << std::endl;
        }
        faces.erase(faces.begin() + QUEUE_SIZE, faces.end());
    }
    // Stored on every run, so a frame with few enough faces ends the series and the next surplus
    // is logged again.
    _too_many_faces = too_many;
    return faces;
}

std::vector<FaceResult> ProcessOnFrame::face_detector_process(const cv::Mat& frame) {
    if (_detection.valid()) _detection.wait();  // the face network is not shared between two runs
    // Drops the finished result unread, along with any exception it holds; collect_face_detection
    // then returns none until another start.
    _detection = {};
    _shape68.reset();
    ++_face_network_runs;
    _rois = _detect_faces(frame);
    return _rois;
}

// The thread reads the pixels after this call has returned, and copying a cv::Mat only shares
// them, hence the clone.
void ProcessOnFrame::start_face_detection(const cv::Mat& frame) { start_face_detection_on(frame.clone()); }

// The caller must leave the pixels of this frame unchanged until the detection has been waited for
// or collected.
void ProcessOnFrame::start_face_detection_on(cv::Mat frame) {
    if (_detection.valid()) _detection.wait();
    ++_face_network_runs;
    _detection = std::async(std::launch::async, [this, copy = std::move(frame)] { return _detect_faces(copy); });
}

void ProcessOnFrame::wait_face_detection() const {
    if (_detection.valid()) _detection.wait();
}

std::optional<std::vector<FaceResult>> ProcessOnFrame::collect_face_detection() {
    if (!_detection.valid()) return std::nullopt;
    // get() rethrows what the network threw on its thread and leaves the future invalid, so a
    // second call returns none.
    return _detection.get();
}

// Does not touch _detection, so it may be called while a search is still running on its thread.
void ProcessOnFrame::use_face_regions(std::vector<FaceResult> faces) {
    _shape68.reset();
    if (faces.size() > QUEUE_SIZE) faces.erase(faces.begin() + QUEUE_SIZE, faces.end());
    _rois = std::move(faces);
}

HeadResult ProcessOnFrame::head_position_estimator_process(const cv::Mat& frame) {
    const stage_times::Scope stage("head pose network");
    _head_estimator->clear();
    _head_estimator->start_async(frame, _rois);
    return _head_estimator->get_head_position();
}

const FaceShape68* ProcessOnFrame::fit_face_shape(const cv::Mat& frame) {
    // Points already present, fitted earlier or handed in by use_face_shape, are kept, so a frame
    // is fitted at most once. Without points, a predictor or a region the result is null.
    if (!_shape68 && _shape_predictor && !_rois.empty()) {
        const FaceResult& box = _rois.front();
        {
            const stage_times::Scope stage("crop and warp");
            cv::cvtColor(frame, _grey, cv::COLOR_BGR2GRAY);
        }
        const cv::Rect rect(cvRound(box.position[0]), cvRound(box.position[1]), cvRound(box.size[0]),
                            cvRound(box.size[1]));
        const face::FaceShape shape = _shape_predictor->fit(_grey, rect);
        FaceShape68 points;
        for (std::size_t i = 0; i < points.size(); ++i) points[i] = cv::Point2f(shape[i]);
        _shape68 = points;
    }
    // Points into _shape68, so the pointer must not be used after the next face stage resets it.
    return _shape68 ? &*_shape68 : nullptr;
}

std::vector<LandMarkResult> ProcessOnFrame::face_landmark_detector_process(const cv::Mat& frame) {
    if (_landmarks_detector) {
        _landmarks_detector->clear();
        _landmarks_detector->start_async(frame, _rois);
        return _landmarks_detector->get_landmarks();
    }
    std::vector<LandMarkResult> results;
    if (const FaceShape68* shape = fit_face_shape(frame)) results.push_back(five_points(*shape, _rois.front()));
    return results;
}

std::vector<NamedArrays> ProcessOnFrame::gaze_estimation_process(const std::array<float, 3>& head_angles,
                                                                 const cv::Mat& right_eye, const cv::Mat& left_eye) {
    const stage_times::Scope stage("gaze network");
    _gaze_estimator->clear();
    _gaze_estimator->start_async(head_angles, right_eye, left_eye);
    return _gaze_estimator->get_gaze_vector();
}

// The box is a square centred between the two points, its side being scale times their distance,
// cut to a whole number. Points (100, 50) and (140, 50) with scale 1.8 give distance 40, side 72
// and centre (120, 50), so {84, 14, 72, 72}. Equal points give side 0, and the corner may be
// negative, since clipping is left to eye_rects.
std::array<int, 4> MouseController::createEyeBoundingBox(const std::array<double, 2>& point1,
                                                         const std::array<double, 2>& point2, double scale) {
    // Points a damaged landmark model gives (NaN, 1e30) make an empty box, never an integer out of range.
    constexpr double kFar = 1e6;  // pixels
    for (const double v : {point1[0], point1[1], point2[0], point2[1], scale}) {
        // Comparisons with NaN are false, so the negated form catches it; testing for abs(v) >
        // kFar would let it through.
        if (!(std::abs(v) <= kFar)) return {0, 0, 0, 0};
    }
    const double distance = std::hypot(point1[0] - point2[0], point1[1] - point2[1]);
    const int side = static_cast<int>(std::trunc(scale * distance));
    const double mx = (point1[0] + point2[0]) / 2.0;
    const double my = (point1[1] + point2[1]) / 2.0;
    const double x = mx - side / 2.0;
    const double y = my - side / 2.0;
    return {static_cast<int>(std::trunc(x)), static_cast<int>(std::trunc(y)), side, side};
}

std::optional<std::pair<cv::Rect, cv::Rect>> MouseController::eye_rects(const LandMarkResult& landmarks,
                                                                        const std::vector<FaceResult>& roi,
                                                                        cv::Size size) {
    if (roi.empty()) return std::nullopt;
    const FaceResult& face = roi.front();
    const double fw = face.size[0], fh = face.size[1], px = face.position[0], py = face.position[1];
    std::array<std::array<double, 2>, 4> pixels;
    const LandMarkResult::Point* points[4] = {&landmarks.left_eye, &landmarks.right_eye, &landmarks.nose_tip,
                                              &landmarks.left_lip_corner};
    // The points are fractions of the face region: 0.3 across a region 200 wide that starts at 50
    // becomes pixel 110.
    for (int i = 0; i < 4; ++i) pixels[i] = {(*points[i])[0] * fw + px, (*points[i])[1] * fh + py};
    const auto first_box = createEyeBoundingBox(pixels[0], pixels[1], 1.8);
    const auto second_box = createEyeBoundingBox(pixels[2], pixels[3], 1.8);
    const cv::Rect frame(0, 0, size.width, size.height);
    // Intersecting with the frame can leave a box that is no longer square: {-10, 20, 72, 72} in a
    // 640 x 480 frame becomes {0, 20, 62, 72}. A box wholly outside becomes empty. The box of
    // points 0 and 1 comes second, and EyeLandmarkDetector passes that crop as the right eye, so
    // swapping the pair would swap the eyes given to the gaze network.
    return std::make_pair(cv::Rect(second_box[0], second_box[1], second_box[2], second_box[3]) & frame,
                          cv::Rect(first_box[0], first_box[1], first_box[2], first_box[3]) & frame);
}

std::optional<std::pair<cv::Mat, cv::Mat>> MouseController::landmarkPostProcessing(const LandMarkResult& landmarks,
                                                                                   const std::vector<FaceResult>& roi,
                                                                                   const cv::Mat& org_frame) {
    const auto rects = eye_rects(landmarks, roi, org_frame.size());
    if (!rects || rects->first.empty() || rects->second.empty()) return std::nullopt;
    // Both crops are views that share the pixels of org_frame, so changing the frame while they
    // are in use changes them too.
    return std::make_pair(org_frame(rects->first), org_frame(rects->second));
}

}  // namespace gestrel
