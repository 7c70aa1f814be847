#pragma once
// The hand module's landmark detector: runs the hand solution on each (already mirrored) BGR frame and
// stores, per detected hand under its handedness label "Left" or "Right", 18 named landmarks plus the
// derived "palm_center" and "palm_normal".
//
// The palm model alone cannot be trusted: it finds hands in faces that talk (for 24 frames in a row on
// one clip), and a blurred hand on one frame. A hand is stored only while it has been followed, from
// frame to frame, for the last "modules/hand/min_frames_followed" frames outside every face in view
// (FacesInView): a hand whose box lies inside such a face is not stored, and is followed that many
// frames again once it has left it.
#include <cstdint>
#include <memory>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/faces_in_view.hpp"
#include "core/module.hpp"
#include "core/raw_data.hpp"
#include "hand_module/hand_solution.hpp"

namespace gestrel {

class HandLandmarkDetector : public LandmarkDetector {
public:
    // Reads "modules/hand/min_detection_confidence", "modules/hand/min_tracking_confidence" and
    // "modules/hand/max_num_hands", then loads the models from the data folder's "ml_models/hand". The
    // program's clock paces the palm search while no hand is in view.
    HandLandmarkDetector();
    // With a solution made elsewhere (tests, tools). Without a clock the palm detector runs on every
    // frame with fewer hands than the maximum, however long nobody is in view.
    explicit HandLandmarkDetector(std::unique_ptr<hand::HandSolution> solution, ClockSource clock = {},
                                  int min_frames_followed = 1);

    // image: 8-bit BGR, left unchanged.
    void get_raw_data(RawData& raw_data, cv::Mat& image) override;
    bool runs_beside_others() const override { return true; }
    // Another module's models beside it: the solution's search with no hand tracked keeps to fewer threads.
    void set_readers_beside(bool beside) override;
    bool leaves_image_as_it_is() const override { return true; }

    // The hands of the latest frame, in the solution's order.
    const std::vector<hand::HandResult>& last_hands() const { return _solution->process_results(); }
    hand::HandSolution& solution() { return *_solution; }

    static hand::HandSolutionOptions options_from_settings();

    // A hand whose box has at least this share inside a face in view is not counted as followed; faces
    // posted longer ago than kFaceMaxAge seconds (program's clock) are out of view.
    static constexpr double kInsideFace = 0.9;
    static constexpr double kFaceMaxAge = 0.5;

    // The steps of get_raw_data for one hand; the derived points are computed from the values read
    // back from the record.
    static void _add_base_landmarks(RawData& raw_data, const std::string& bodypart_name,
                                    const hand::Landmarks& landmarks);
    // aspect: the frame's width over its height. "palm_normal" is "palm_center" plus the unit normal of
    // the palm (the wrist, the thumb's root and the four knuckles, ordered by the label so that it points
    // out of the palm's inside), taken with x and the depth scaled to the frame's height: its depth is
    // below 0 as far as the palm faces the camera, near 0 seen edge-on, above 0 for the back of the hand.
    static void _add_derived_landmarks(RawData& raw_data, const std::string& bodypart_name,
                                       const hand::Landmarks& landmarks, double aspect);
    static void _add_palm_center(RawData& raw_data, const std::string& bodypart_name);
    static void _add_palm_normal(RawData& raw_data, const std::string& bodypart_name, const hand::Landmarks& landmarks,
                                 double aspect);

private:
    // Whether the hand is to be stored this frame; counts its frames for the next one.
    bool _confirmed(const hand::HandResult& hand, const std::vector<FaceBox>& faces);

    std::unique_ptr<hand::HandSolution> _solution;
    ClockSource _clock;
    int _min_frames_followed;
    struct Following {
        std::uint64_t track = 0;
        int frames_outside_faces = 0;  // in a row, up to the minimum
    };
    std::vector<Following> _following, _following_next;
};

}  // namespace gestrel
