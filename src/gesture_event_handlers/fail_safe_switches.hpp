#pragma once
// The corner fail-safes of the two process-wide desktop key senders: the scan-code sender refuses
// an action while the pointer sits at (0, 0), the virtual-key sender while it sits on a corner
// pixel of the primary monitor. Both start armed; disarming lasts for the rest of the run and
// nothing arms them again. The touch handler disarms both, the pen the scan-code one and the pen
// handler the virtual-key one, because their absolute cursor moves may land on those pixels.
// Header only, so the key senders read the same flags without linking the pointer handlers.
#include <atomic>

namespace gestrel {

namespace fail_safe_detail {
inline std::atomic<bool> scan_code_armed{true};
inline std::atomic<bool> virtual_key_armed{true};
}  // namespace fail_safe_detail

inline bool scan_code_fail_safe_armed() { return fail_safe_detail::scan_code_armed.load(); }
inline bool virtual_key_fail_safe_armed() { return fail_safe_detail::virtual_key_armed.load(); }
inline void disarm_scan_code_fail_safe() { fail_safe_detail::scan_code_armed.store(false); }
inline void disarm_virtual_key_fail_safe() { fail_safe_detail::virtual_key_armed.store(false); }

// Tests only: arms both again.
inline void rearm_fail_safes_for_tests() {
    fail_safe_detail::scan_code_armed.store(true);
    fail_safe_detail::virtual_key_armed.store(true);
}

}  // namespace gestrel
