#pragma once
// The hand module's settings: one reader of each, used where the value is used (the positions in each frame,
// the detector and the gestures when they are made) and by check_hand_settings at the start, so that a bad
// value stops the start instead of failing in a frame or at a switch. ValueError or TypeError naming the
// settings file and the key path otherwise.
namespace gestrel {

// "modules/hand/position_pinch_sensitivity", 0 to 1
double pinch_sensitivity_setting();
// "modules/hand/position_scissor_sensitivity", 0 to 1
double scissor_sensitivity_setting();
// "modules/hand/min_detection_confidence", 0 to 1
double hand_detection_confidence_setting();
// "modules/hand/min_tracking_confidence", 0 to 1
double hand_tracking_confidence_setting();
// "modules/hand/max_num_hands", a whole number from 1 to 4
int max_num_hands_setting();
// "modules/hand/min_frames_followed", a whole number from 1 to 30
int min_frames_followed_setting();
// "modules/hand/gestures_max_pos_queue", a whole number from 1 to 1000
int hand_max_pos_queue_setting();

// Reads every setting above; loads no model.
void check_hand_settings();

}  // namespace gestrel
