#pragma once
// Registration of the game hand events (joystick, two-hand driving, aiming, swipe, slash, web-shooter).
namespace gestrel {

void register_game_events();

}  // namespace gestrel
