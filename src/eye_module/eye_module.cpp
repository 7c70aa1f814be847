#include "eye_module/eye_module.hpp"

#include <algorithm>
#include <opencv2/core.hpp>
#include <utility>

#include "camera/frame_fit.hpp"
#include "core/faces_in_view.hpp"
#include "core/gesture_factory.hpp"
#include "core/module_registry.hpp"
#include "core/stage_times.hpp"
#include "eye_module/eye_position.hpp"
#include "eye_module/face_regions.hpp"
#include "head_module/face_frame_work.hpp"
#include "pose3d/ir_network_reader.hpp"

namespace gestrel {

EyeLandmarkDetector::EyeLandmarkDetector()
    : EyeLandmarkDetector(std::make_unique<ProcessOnFrame>(GazeArgs::defaults()), pose3d::only_nose(), clock_seconds) {}

EyeLandmarkDetector::EyeLandmarkDetector(std::unique_ptr<ProcessOnFrame> chain,
                                         std::unique_ptr<pose3d::Pose3dEstimator> pose3d, ClockSource clock)
    : _process(std::move(chain)), _pose3d(std::move(pose3d)), _clock(std::move(clock)) {}

std::shared_ptr<face::FaceFrameWork> EyeLandmarkDetector::_head_work() {
    std::shared_ptr<face::FaceFrameWork> work = face::FaceFrameWork::published();
    if (!work) {
        _head_calls_seen[0].reset();
        _head_calls_seen[1].reset();
        return nullptr;
    }
    if (work.get() != _head_work_seen) {  // another head module: learn afresh whether it runs
        _head_work_seen = work.get();
        _head_calls_seen[0].reset();
        _head_calls_seen[1].reset();
    }
    // The head module runs on these frames when it worked on a frame since this detector's frame before
    // last (two frames, so that either module may run first).
    const std::uint64_t calls = work->owner_calls();
    const bool head_runs = _head_calls_seen[1] && calls != *_head_calls_seen[1];
    _head_calls_seen[1] = _head_calls_seen[0];
    _head_calls_seen[0] = calls;
    return head_runs ? work : nullptr;
}

std::optional<FaceShape68> EyeLandmarkDetector::_head_points(face::FaceFrameWork& work, const cv::Mat& image) {
    const face::FaceFrameWork::Result found = work.share(image);
    if (!found.face || found.frame_size != image.size()) return std::nullopt;
    const std::array<cv::Point2f, face::kShapePoints> points =
        face::mirrored_shape(found.face->shape, found.prepared_size, found.frame_size);
    FaceShape68 shape;
    std::copy(points.begin(), points.end(), shape.begin());
    return shape;
}

namespace {

// Centre and spread (root mean square distance from the centre) of the points.
std::pair<cv::Point2f, float> centre_and_spread(const FaceShape68& points) {
    cv::Point2f centre(0.f, 0.f);
    for (const cv::Point2f& p : points) centre += p;
    centre *= 1.f / static_cast<float>(points.size());
    float sum = 0.f;
    for (const cv::Point2f& p : points) sum += (p - centre).dot(p - centre);
    return {centre, std::sqrt(sum / static_cast<float>(points.size()))};
}

}  // namespace

bool EyeLandmarkDetector::_inside(const FaceShape68& points, const FaceResult& face) {
    const cv::Rect2f box(face.position[0], face.position[1], face.size[0], face.size[1]);
    return box.contains(centre_and_spread(points).first);
}

EyeLandmarkDetector::RegionFromPoints EyeLandmarkDetector::_relate(const FaceShape68& points, const FaceResult& face) {
    const auto [centre, spread] = centre_and_spread(points);
    const float s = std::max(spread, 1e-3f);
    const cv::Point2f box_centre(face.position[0] + face.size[0] / 2.f, face.position[1] + face.size[1] / 2.f);
    return {(box_centre - centre) / s, cv::Size2f(face.size[0] / s, face.size[1] / s), face};
}

std::optional<FaceResult> EyeLandmarkDetector::_region_of(const FaceShape68& points, const cv::Mat& frame) const {
    const auto [centre, spread] = centre_and_spread(points);
    const RegionFromPoints& r = *_region_from_points;
    FaceResult face = r.detection;
    face.size = {r.size.width * spread, r.size.height * spread};
    face.position = {centre.x + r.offset.x * spread - face.size[0] / 2.f,
                     centre.y + r.offset.y * spread - face.size[1] / 2.f};
    // Bounded as the face network bounds its regions; one with no pixels in the image is left to it.
    face.clip(frame.cols, frame.rows);
    if (cut_roi(frame, face).empty()) return std::nullopt;
    return face;
}

EyeLandmarkDetector::~EyeLandmarkDetector() { FacesInView::withdraw(owner_key()); }

void EyeLandmarkDetector::get_raw_data(RawData& raw_data, cv::Mat& image) {
    _face_network_due = false;
    _find_face(raw_data, image);
    if (_face_network_due) {
        const stage_times::Scope stage("crop and warp");
        if (_idle_search_started) {
            // Nothing of this frame was mirrored: the search's own copy, mirrored in one pass into the
            // pixels of the search before (collected at this frame's start), already paged in.
            _search_frame.create(image.size(), image.type());
            mirror_into(image, _search_frame);
            _process->start_face_detection_on(_search_frame);
        } else {
            _process->start_face_detection(_mirrored.whole());
        }
    }
    std::vector<FaceBox> faces;
    if (_last && _last->image_width > 0 && _last->image_height > 0) {
        // The box is in pixels of the frame mirrored back; the other modules see the frame itself.
        const double w = _last->image_width, h = _last->image_height;
        faces.push_back({(w - _last->face_box[2]) / w, _last->face_box[1] / h, (w - _last->face_box[0]) / w,
                         _last->face_box[3] / h});
    }
    FacesInView::post(owner_key(), std::move(faces));
}

void EyeLandmarkDetector::_find_face(RawData& raw_data, cv::Mat& image) {
    _last.reset();
    std::optional<double> time;
    if (_clock) time = _clock();
    // The networks read the frame mirrored back: the face network all of it, the others the face region and
    // the eye boxes; a frame with nobody in view and no search due needs none of it.
    _mirrored.reset(image);
    const auto mirrored = [&]() -> const cv::Mat& {
        const stage_times::Scope stage("crop and warp");
        return _mirrored.whole();
    };
    const auto mirrored_in = [&](const cv::Rect& r) -> const cv::Mat& {
        const stage_times::Scope stage("crop and warp");
        return _mirrored.with(r);
    };
    const std::shared_ptr<face::FaceFrameWork> head_work = _process->uses_landmark_network() ? nullptr : _head_work();
    // The head module's points of this frame, found now if the head module follows a face (it then
    // searches no image), or after the face network otherwise (it then searches where that face is).
    std::optional<FaceShape68> head_points;
    bool head_done = false;
    if (head_work && head_work->last_had_face()) {
        head_points = _head_points(*head_work, image);
        head_done = true;
    }
    // The face network started on an earlier frame relates the region to that frame's points afresh; a
    // paced search started on the frame before gives the faces of this one.
    std::optional<std::vector<FaceResult>> searched_before;
    if (std::optional<std::vector<FaceResult>> found = _process->collect_face_detection()) {
        _region_from_points.reset();
        if (!found->empty() && _detection_points && _inside(*_detection_points, found->front())) {
            _region_from_points = _relate(*_detection_points, found->front());
        }
        _detection_points.reset();
        if (std::exchange(_idle_search_started, false)) searched_before = std::move(found);
    }
    std::vector<FaceResult> detections;
    std::optional<FaceResult> followed;
    if (head_points && _region_from_points) followed = _region_of(*head_points, _mirrored.image());
    if (followed) {
        detections.push_back(*followed);
        _process->use_face_regions(detections);
        if (_frames_since_face_network + 1 >= kFaceNetworkEvery) {
            // Its turn: started once this frame's other networks are done (get_raw_data), so that it
            // runs beside the rest of the frame and the wait for the next one; the next frame collects it.
            _face_network_due = true;
            _detection_points = head_points;
            _frames_since_face_network = 0;
        } else {
            ++_frames_since_face_network;
        }
    } else {
        if (searched_before && !searched_before->empty()) {
            // Found by the search of the frame before: its faces for this frame, which follows at once.
            detections = std::move(*searched_before);
            _process->use_face_regions(detections);
        } else if (head_points || !time || _face_last_frame) {
            detections = _process->face_detector_process(mirrored());
        } else if (_idle_search.due(image, *time)) {
            // With a clock and no face on the frame before (nor the first frame), here or by the head
            // module, the search (on every frame for a while after the start or a face lost, then paced)
            // runs beside the wait for the next frame, which takes what it finds: the frames of nobody in
            // view cost no more than those between searches.
            _face_network_due = true;
            _idle_search_started = true;
            _process->use_face_regions({});
        } else {
            _process->use_face_regions({});  // nobody in view, and not this frame's turn to look
        }
        _frames_since_face_network = 0;
        if (head_work && !head_done) {
            // A box as wide as the face region, centred on it (the region is taller than the face), in
            // the frame as the head module sees it.
            std::vector<cv::Rect> faces;
            for (const FaceResult& f : detections) {
                const float side = f.size[0];
                const float cx = static_cast<float>(image.cols - 1) - (f.position[0] + f.size[0] / 2.f);
                const float cy = f.position[1] + f.size[1] / 2.f;
                faces.emplace_back(cvRound(cx - side / 2.f), cvRound(cy - side / 2.f), cvRound(side), cvRound(side));
            }
            head_work->offer_faces(image, faces);
            if (!detections.empty()) head_points = _head_points(*head_work, image);
        }
        _region_from_points.reset();
        if (!detections.empty() && head_points && _inside(*head_points, detections.front())) {
            _region_from_points = _relate(*head_points, detections.front());
        }
    }
    _face_last_frame = !detections.empty();
    if (detections.empty()) return;
    if (time) _idle_search.seen(*time);
    const FaceResult& face = detections.front();
    const cv::Rect face_rect = roi_rect(image.size(), face);
    if (face_rect.empty()) return;  // no pixels of the face inside the image: no usable face
    const cv::Mat& frame = mirrored_in(face_rect);

    EyeFrameRecord record;
    record.image_width = frame.cols;
    record.image_height = frame.rows;
    record.face_box = {face.position[0], face.position[1], face.position[0] + face.size[0],
                       face.position[1] + face.size[1]};
    if (head_points && _inside(*head_points, face)) _process->use_face_shape(*head_points);
    const HeadResult head = _process->head_position_estimator_process(frame);
    record.head_angles = {head.head_position_x, head.head_position_y, head.head_position_z};
    // Points fitted here (none came from the head module) are fitted on the whole grey frame.
    const bool fits_points = !_process->face_shape() && !_process->uses_landmark_network();
    const std::vector<LandMarkResult> landmarks =
        _process->face_landmark_detector_process(fits_points ? mirrored() : frame);
    if (!landmarks.empty()) {
        if (const auto eyes = MouseController::eye_rects(landmarks.front(), detections, frame.size())) {
            mirrored_in(eyes->first);
            mirrored_in(eyes->second);
        }
        const auto crops = MouseController::landmarkPostProcessing(landmarks.front(), detections, frame);
        if (!crops) return;  // an eye outside the image: no usable face in this frame
        const std::vector<NamedArrays> gaze =
            _process->gaze_estimation_process(record.head_angles, crops->second, crops->first);
        if (!gaze.empty()) {
            const auto it = gaze.front().find("gaze_vector");
            if (it != gaze.front().end() && it->second.data.size() >= 3) {
                record.gaze = std::array<float, 3>{it->second.data[0], it->second.data[1], it->second.data[2]};
            }
        }
        const LandMarkResult& l = landmarks.front();
        record.points[0] = l.left_eye;
        record.points[1] = l.right_eye;
        record.points[2] = l.nose_tip;
        record.points[3] = l.left_lip_corner;
        record.points[4] = l.right_lip_corner;
    }
    if (_pose3d) {
        record.nose3d = _pose3d->nose3d(&mirrored());
    } else if (const FaceShape68* shape = _process->fit_face_shape(_process->face_shape() ? frame : mirrored())) {
        record.nose3d = face_nose3d(*shape, frame.size());
    }

    const char* const body = "eye";
    raw_data.add_landmark(body, eye_landmarks::kHeadBoxTopLeft, Coordinates(record.face_box[0], record.face_box[1]));
    raw_data.add_landmark(body, eye_landmarks::kHeadBoxBottomRight,
                          Coordinates(record.face_box[2], record.face_box[3]));
    raw_data.add_landmark(body, eye_landmarks::kHeadPos,
                          Coordinates(record.head_angles[0], record.head_angles[1], record.head_angles[2]));
    if (!landmarks.empty()) {
        const char* names[5] = {"left_eye_OpenVino", "right_eye_OpenVino", "nose_tip_OpenVino",
                                "left_lip_corner_OpenVino", "right_lip_corner_OpenVino"};
        for (int i = 0; i < 5; ++i)
            raw_data.add_landmark(body, names[i], Coordinates(record.points[i][0], record.points[i][1]));
    }
    if (record.gaze) {
        raw_data.add_landmark(body, eye_landmarks::kGaze,
                              Coordinates((*record.gaze)[0], (*record.gaze)[1], (*record.gaze)[2]));
    }
    raw_data.add_landmark(body, eye_landmarks::kNose3d,
                          record.nose3d.size() == 3 ? std::optional<Coordinates>(Coordinates(
                                                          record.nose3d[0], record.nose3d[1], record.nose3d[2]))
                                                    : std::nullopt);
    _last = record;
}

EyeModule::EyeModule() : Module((EyeGesture::max_pos_queue_from_settings(), module_class())) {}

ModuleClass& EyeModule::module_class() {
    static ModuleClass cls(ModuleClass::Attributes{
        .name = "EyeModule",
        .position_class = position_class<EyePosition>(),
        .gesture_class = gesture_class<EyeGesture>(),
        .landmark_detector_class = [] { return std::make_unique<EyeLandmarkDetector>(); },
        .tracker_names = {"eye"},
        .do_pre_initialization = {},
        .calibrate = {},
    });
    return cls;
}

void register_eye_module() {
    if (!has_network_reader()) install_ir_network_reader();
    ModuleRegistry::register_module<EyeModule>("eye");
}

}  // namespace gestrel
