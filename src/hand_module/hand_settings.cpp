#include "hand_module/hand_settings.hpp"

#include "config/config.hpp"

namespace gestrel {

double pinch_sensitivity_setting() { return Config::number("modules/hand/position_pinch_sensitivity", 0, 1); }

double scissor_sensitivity_setting() { return Config::number("modules/hand/position_scissor_sensitivity", 0, 1); }

}  // namespace gestrel
