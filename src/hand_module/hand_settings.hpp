#pragma once
// The hand positions' sensitivities: one reader of each, used by every hand position (each frame) and by the
// hand module when it is created, so that a bad value stops the start instead of failing in every frame.
// Each is a number from 0 to 1; ValueError naming the settings file and the key path otherwise.
namespace gestrel {

// "modules/hand/position_pinch_sensitivity"
double pinch_sensitivity_setting();
// "modules/hand/position_scissor_sensitivity"
double scissor_sensitivity_setting();

}  // namespace gestrel
