#pragma once
// The head module's landmark detector: finds the first face of each (mirrored, BGR) camera frame and adds
// its 68 face landmarks "0".."67" (integer pixels of the prepared image) and "nose_point" (point 33 as
// fractions of the prepared image's width and height) under the body part "head", with the face's
// expressions against its learnt neutral face (FaceExpressions; thresholds of "modules/head" and the hold
// "modules/head/expression_hold_seconds", both read for every frame) as "open_mouth_expression",
// "smiling_expression" and "raise_eye_brow_expression" (change from neutral in threshold units, 1 when on
// else 0) and "talking" (1, 1 while the mouth moves as in talk or its lips stand apart), and the head's roll
// against its own learnt rest (HeadRest) as "rest_roll" (degrees from the rest's roll, 1 once a rest is
// known else 0) and its nose height as "rest_height" (the nose point's y less the rest's, 1 once a rest is
// known else 0), and the dark inside of the mouth (face::mouth_darkness) as "mouth_dark" (its value, 1); no new rest
// settles while the smile is on. The face work is published for the other modules of the same frames
// (face::FaceFrameWork).
#include <filesystem>
#include <memory>
#include <opencv2/core.hpp>
#include <optional>

#include "core/clock.hpp"
#include "core/module.hpp"
#include "core/raw_data.hpp"
#include "head_module/face_expressions.hpp"
#include "head_module/face_frame_work.hpp"
#include "head_module/face_landmarks.hpp"
#include "head_module/head_rest.hpp"

namespace gestrel {

class HeadLandmarkDetector : public LandmarkDetector {
public:
    // Reads "general/camera/camera_w", "general/camera/camera_h" and
    // "modules/head/track_face_between_frames", then loads the shape model from the data folder
    // (RuntimeError naming the file and how to install it when it is missing or damaged). The program's
    // clock paces the face search while no face is in view.
    HeadLandmarkDetector();
    // Without a clock the whole image is searched on every frame without a followed face.
    HeadLandmarkDetector(int cam_w, int cam_h, face::SearchOptions options,
                         const std::filesystem::path& model_path = face::shape_model_path(), ClockSource clock = {});

    // image: 8-bit BGR, left unchanged.
    void get_raw_data(RawData& raw_data, cv::Mat& image) override;
    bool leaves_image_as_it_is() const override { return true; }

    // Resized to the camera width (aspect kept), grey, contrast-equalised.
    cv::Mat _process_frame(const cv::Mat& frame_image) const;
    // Adds "0".."67" and "nose_point" (nose tip over the prepared image's own size).
    static void _add_landmarks(RawData& raw_data, const face::FaceShape& shape, cv::Size prepared_size);
    // Adds the three expression entries for a frame with a face (landmarks already added), judged with the
    // head's pitch against `rest`; follows the face's absence otherwise.
    static void _add_expressions(RawData& raw_data, FaceExpressions& expressions, const HeadRest& rest, double now);
    // Adds "rest_roll" and "rest_height" for a frame with a face (expressions already added); follows the
    // face's absence otherwise.
    static void _add_rest(RawData& raw_data, HeadRest& rest, double now);

    static constexpr const char* kOpenMouthExpression = "open_mouth_expression";
    static constexpr const char* kSmilingExpression = "smiling_expression";
    static constexpr const char* kRaiseEyeBrowExpression = "raise_eye_brow_expression";
    static constexpr const char* kTalking = "talking";
    static constexpr const char* kRestRoll = "rest_roll";
    static constexpr const char* kRestHeight = "rest_height";
    static constexpr const char* kMouthDark = "mouth_dark";
    // Seconds an expression must be held before it turns on.
    static constexpr const char* kHoldSetting = "modules/head/expression_hold_seconds";
    static constexpr const char* kRiseSetting = "modules/head/expression_rise";
    static constexpr const char* kBandSetting = "modules/head/expression_band";
    static constexpr const char* kSmileRiseSetting = "modules/head/expression_smile_rise";
    static constexpr const char* kSeenOpenRiseSetting = "modules/head/expression_seen_open_rise";
    // kHoldSetting, 0 to 10 seconds; kRiseSetting, 0.5 to 5 thresholds; kSmileRiseSetting and
    // kSeenOpenRiseSetting, 0.3 to 5 thresholds; kBandSetting, 0.05 to 5 thresholds.
    static double hold_setting();
    static double rise_setting();
    static double smile_rise_setting();
    static double seen_open_rise_setting();
    static double band_setting();
    // "modules/head/track_face_between_frames", true or false.
    static bool track_face_setting();

    int cam_w() const { return _cam_w; }
    int cam_h() const { return _cam_h; }
    face::FaceFrameWork& work() { return *_work; }

private:
    int _cam_w;
    int _cam_h;
    std::shared_ptr<face::FaceFrameWork> _work;
    ClockSource _clock;
    FaceExpressions _expressions;
    HeadRest _rest;
};

}  // namespace gestrel
