/*
 * Each reader asks Config for its key path on every call and passes the permitted range along;
 * nothing is kept here.
 */
#include "hand_module/hand_settings.hpp"

#include "config/config.hpp"

namespace gestrel {

double pinch_sensitivity_setting() { return Config::number("modules/hand/position_pinch_sensitivity", 0, 1); }

double scissor_sensitivity_setting() { return Config::number("modules/hand/position_scissor_sensitivity", 0, 1); }

double hand_detection_confidence_setting() { return Config::number("modules/hand/min_detection_confidence", 0, 1); }

double hand_tracking_confidence_setting() { return Config::number("modules/hand/min_tracking_confidence", 0, 1); }

// The lower bound agrees with HandSolution, whose constructor throws ValueError below 1.
int max_num_hands_setting() { return Config::integer("modules/hand/max_num_hands", 1, 4); }

int min_frames_followed_setting() { return Config::integer("modules/hand/min_frames_followed", 1, 30); }

int hand_max_pos_queue_setting() { return Config::integer("modules/hand/gestures_max_pos_queue", 1, 1000); }

// The values are dropped, as only the throwing matters; the first bad setting ends the check. A
// new reader needs its call here too.
void check_hand_settings() {
    pinch_sensitivity_setting();
    scissor_sensitivity_setting();
    hand_detection_confidence_setting();
    hand_tracking_confidence_setting();
    max_num_hands_setting();
    min_frames_followed_setting();
    hand_max_pos_queue_setting();
}

}  // namespace gestrel
