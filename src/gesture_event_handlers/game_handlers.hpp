#pragma once
// Registration of the handler "GamingJoystick" (slot "gaming_joystick"), the virtual game controller.
namespace gestrel {

void register_game_handlers();

}  // namespace gestrel
