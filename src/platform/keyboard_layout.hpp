#pragma once
// The US English keyboard layout as Windows describes it: virtual keys, set-1 scan codes and the
// characters they type. Backs MapVirtualKey and VkKeyScan in every back end.
#include <cstdint>

namespace gestrel::platform {

class KeyboardLayout {
public:
    // MapVirtualKey(code, map_type) for the MAPVK_* kinds; 0 when there is no translation.
    static std::uint32_t map_virtual_key(std::uint32_t code, std::uint32_t map_type);
    // VkKeyScan: low byte virtual key, high byte 1 Shift / 2 Ctrl / 4 Alt; -1 when unmapped.
    static std::int16_t vk_key_scan(char16_t ch);
    // The key a scan-code record names: `scan` is a set-1 make code; `extended` (or bit 0x80 of
    // the code, as some tables store it) selects the 0xE0 key. 0 when no key has that code.
    static std::uint16_t vk_from_scan(std::uint16_t scan, bool extended);
    // Whether the virtual key is sent with KEYEVENTF_EXTENDEDKEY on a standard keyboard.
    static bool is_extended(std::uint16_t vk);
};

}  // namespace gestrel::platform
