#pragma once
// Registration of the game side: the handler "GamingJoystick" (slot "gaming_joystick") and the game
// hand events (joystick, two-hand driving, aiming, swipe, slash, web-shooter).
namespace gestrel {

void register_game_handlers();
void register_game_events();

}  // namespace gestrel
