#pragma once
// The tracking module "eye": one tracker "eye" of EyePositions, eye gestures, and the eye landmark
// detector, which mirrors the frame back to the camera's orientation and adds the eye record of the
// first face: "headBox_tl", "headBox_br" (pixels), "headPos" (yaw, pitch, roll), the five facial points
// (fractions of the face box), "eye_gaze" and "nose3D" (cm; listed without values when none was found).
// A frame without a usable face (none found, or an eye crop outside the image) adds nothing. While the
// head module runs on the same frames, the 68 points of the face come from its face work
// (face::FaceFrameWork) instead of a fit of the eye chain's own, and while the head module follows the
// face, the face region comes from those points (placed as the face network placed it relative to them
// when it last ran) and the face network runs only when the head module has no face and on every
// kFaceNetworkEvery-th frame, then on a thread of its own, started when that frame's other networks are
// done (that frame keeps the region from the points; the next frame relates the region to the points
// afresh). While no face is in view the face network's search is paced by the program's clock
// (IdleSearch), and the head module then searches only where it found a face.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/clock.hpp"
#include "core/idle_search.hpp"
#include "core/module.hpp"
#include "eye_module/eye_chain.hpp"
#include "eye_module/face_regions.hpp"
#include "head_module/face_frame_work.hpp"
#include "pose3d/nose3d_estimator.hpp"

namespace gestrel {

// What the detector found in its last frame (for the replay harness and tests).
struct EyeFrameRecord {
    int image_width = 0;
    int image_height = 0;
    std::array<float, 4> face_box{};  // x0, y0, x1, y1, pixels of the detector's image (the frame mirrored)
    std::array<float, 3> head_angles{};
    std::optional<std::array<float, 3>> gaze;
    std::vector<float> nose3d;
    LandMarkResult::Point points[5]{};
};

class EyeLandmarkDetector : public LandmarkDetector {
public:
    static constexpr int kFaceNetworkEvery = 10;

    // The chain over the networks of the data folder; the nose point from the 3D pose network when its
    // files are present, else from the face. The program's clock paces the search while nobody is in view.
    EyeLandmarkDetector();
    // Without a clock the face network searches every frame without a followed face.
    EyeLandmarkDetector(std::unique_ptr<ProcessOnFrame> chain, std::unique_ptr<pose3d::Pose3dEstimator> pose3d,
                        ClockSource clock = {});

    ~EyeLandmarkDetector() override;

    // Also posts the face it found (none when it found no usable face) to FacesInView.
    void get_raw_data(RawData& raw_data, cv::Mat& image) override;
    bool leaves_image_as_it_is() const override { return true; }

    // The record of the last frame with a usable face, none when the last frame had none.
    const std::optional<EyeFrameRecord>& last_record() const { return _last; }
    ProcessOnFrame& chain() { return *_process; }
    const IdleSearch& idle_search() const { return _idle_search; }

private:
    void _find_face(RawData& raw_data, cv::Mat& image);

    std::unique_ptr<ProcessOnFrame> _process;
    // The head module's face work, when the head module runs on the same frames.
    std::shared_ptr<face::FaceFrameWork> _head_work();
    // The head module's face points of this frame (pixels of the mirrored frame), none without a face.
    static std::optional<FaceShape68> _head_points(face::FaceFrameWork& work, const cv::Mat& image);
    // Whether the centre of the points lies in the face region (the same face).
    static bool _inside(const FaceShape68& points, const FaceResult& face);
    // The face region relative to the 68 points when the face network last ran: centre offset and size
    // in units of the points' spread, and the detection's own fields.
    struct RegionFromPoints {
        cv::Point2f offset;
        cv::Size2f size;
        FaceResult detection;
    };
    static RegionFromPoints _relate(const FaceShape68& points, const FaceResult& face);
    std::optional<FaceResult> _region_of(const FaceShape68& points, const cv::Mat& frame) const;

    std::unique_ptr<pose3d::Pose3dEstimator> _pose3d;
    MirroredFrame _mirrored;
    const face::FaceFrameWork* _head_work_seen = nullptr;  // identity only, never dereferenced
    std::optional<std::uint64_t> _head_calls_seen[2];      // its calls at this detector's last two frames
    std::optional<RegionFromPoints> _region_from_points;
    std::optional<FaceShape68> _detection_points;  // the points of the frame the face network runs on
    int _frames_since_face_network = 0;
    bool _face_network_due = false;  // the face network starts on this frame, after its other networks
    // The frame before had a face region; the first frame searches itself, as a frame after a face does.
    bool _face_last_frame = true;
    cv::Mat _search_frame;              // the frame of those searches, mirrored
    bool _idle_search_started = false;  // the face network started is a search with no face followed
    std::optional<EyeFrameRecord> _last;
    ClockSource _clock;
    IdleSearch _idle_search;
};

class EyeModule : public Module {
public:
    EyeModule();
    static ModuleClass& module_class();
};

// Enters "eye" in the gesture loader's module table.
void register_eye_module();

}  // namespace gestrel
