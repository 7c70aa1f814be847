#pragma once
// Registration of the in-air keyboard events "KeyboardActiveEvent" and "KeyboardClickEvent".
namespace gestrel {

void register_keyboard_events();

}  // namespace gestrel
