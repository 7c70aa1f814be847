#pragma once
// Virtual-key codes as X keysyms, and Unicode characters as keysyms.
#include <cstdint>

namespace gestrel::platform {

// 0 when the key has no keysym.
unsigned long keysym_for_vk(std::uint16_t vk);
unsigned long keysym_for_char(char32_t ch);

}  // namespace gestrel::platform
