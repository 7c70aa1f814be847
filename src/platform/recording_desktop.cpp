/*
 * Simulates a desktop in memory: calls are written to a list and answered from scripted state, and
 * no input, dialog, program or sound reaches the system. Setters prepare monitors, key states,
 * dialog answers and failures. A desktop method then typically records its call, uses up a failure
 * pending under the same name, and otherwise applies the effect to the simulated cursor, keys,
 * clipboard or controllers. Readers such as sent_inputs filter the list by name, so the strings on
 * both sides must agree. One mutex guards the shared state; public methods hold it while calling
 * the private helpers, not one another.
 */
#include "platform/recording_desktop.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "config/errors.hpp"
#include "platform/keyboard_layout.hpp"
#include "platform/process_launcher.hpp"
#include "platform/system_messages.hpp"

namespace gestrel::platform {

// One value per thread, as with GetLastError on Windows, so a failure on one thread does not show
// on another. Being static, it is shared by the instances used on the same thread.
thread_local std::uint32_t RecordingDesktop::_last_error = ERROR_SUCCESS;

namespace {

// The overloads for points and rectangles come first because the pointer conversions further down
// call them.
Json to_json(const Point& p) { return Json::array({p.x, p.y}); }
Json to_json(const Rect& r) { return Json::array({r.left, r.top, r.right, r.bottom}); }

// The type decides which member is read: `ki` for the keyboard, `mi` otherwise. Field names follow
// the Windows structures so a recorded call can be compared with the API's own terms.
Json to_json(const Input& in) {
    if (in.type == INPUT_KEYBOARD)
        return Json{{"type", "keyboard"},       {"wVk", in.ki.wVk},   {"wScan", in.ki.wScan},
                    {"dwFlags", in.ki.dwFlags}, {"time", in.ki.time}, {"dwExtraInfo", in.ki.dwExtraInfo}};
    return Json{{"type", in.type == INPUT_MOUSE ? "mouse" : "hardware"},
                {"dx", in.mi.dx},
                {"dy", in.mi.dy},
                {"mouseData", in.mi.mouseData},
                {"dwFlags", in.mi.dwFlags},
                {"time", in.mi.time},
                {"dwExtraInfo", in.mi.dwExtraInfo}};
}

// Shared by the touch and pen conversions, so both kinds of contact show their common fields in
// the same form.
Json to_json(const PointerInfo& p) {
    return Json{{"pointerType", p.pointerType},
                {"pointerId", p.pointerId},
                {"pointerFlags", p.pointerFlags},
                {"ptPixelLocation", to_json(p.ptPixelLocation)}};
}

Json to_json(const PointerTouchInfo& t) {
    return Json{{"pointerInfo", to_json(t.pointerInfo)}, {"touchFlags", t.touchFlags},   {"touchMask", t.touchMask},
                {"rcContact", to_json(t.rcContact)},     {"orientation", t.orientation}, {"pressure", t.pressure}};
}

// A type other than PT_TOUCH is written out as a pen, so `penInfo` must be the filled member in
// that case.
Json to_json(const PointerTypeInfo& p) {
    if (p.type == PT_TOUCH) return Json{{"type", p.type}, {"touchInfo", to_json(p.touchInfo)}};
    return Json{{"type", p.type},
                {"penInfo",
                 {{"pointerInfo", to_json(p.penInfo.pointerInfo)},
                  {"penFlags", p.penInfo.penFlags},
                  {"penMask", p.penInfo.penMask},
                  {"pressure", p.penInfo.pressure},
                  {"rotation", p.penInfo.rotation},
                  {"tiltX", p.penInfo.tiltX},
                  {"tiltY", p.penInfo.tiltY}}}};
}

Json to_json(const XusbReport& r) {
    return Json{{"wButtons", r.wButtons}, {"bLeftTrigger", r.bLeftTrigger}, {"bRightTrigger", r.bRightTrigger},
                {"sThumbLX", r.sThumbLX}, {"sThumbLY", r.sThumbLY},         {"sThumbRX", r.sThumbRX},
                {"sThumbRY", r.sThumbRY}};
}

// Starting from Json::array() keeps an empty list as [] in the record; a default Json value would
// be null.
Json to_json(const std::vector<std::string>& v) {
    Json j = Json::array();
    for (const auto& s : v) j.push_back(s);
    return j;
}

}  // namespace

// Starts with one primary monitor of 1920 by 1080, whose work area is 40 pixels shorter at the
// bottom, and the cursor at its centre. Code under test gets sensible metrics without any script.
RecordingDesktop::RecordingDesktop() {
    _monitors.push_back(MonitorInfo{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, MONITORINFOF_PRIMARY});
    _cursor = {960, 540};
}

// ---- script ----------------------------------------------------------------------------------

void RecordingDesktop::set_monitors(std::vector<MonitorInfo> monitors) {
    // The cursor is left where it was, even if no new monitor covers it; the next move brings it
    // back onto a monitor. Monitor handles are positions in this list, so handles obtained earlier
    // now refer to the new entries.
    std::lock_guard lock(_mutex);
    _monitors = std::move(monitors);
}

void RecordingDesktop::set_cursor(Point p) {
    std::lock_guard lock(_mutex);
    _cursor = p;
}

// Changes the down bit and leaves the toggle bit alone. Unlike a simulated key press, it touches
// just the given code: setting VK_LSHIFT does not set VK_SHIFT, so a script that needs both must
// set both.
void RecordingDesktop::set_key_down(int vk, bool down) {
    std::lock_guard lock(_mutex);
    auto& s = _key_states[vk];
    s = static_cast<std::int16_t>(down ? (s | KEY_STATE_DOWN) : (s & ~KEY_STATE_DOWN));
}

// Sets the lock state directly, without a press: the down bit stays as it is. A key not seen
// before starts from 0.
void RecordingDesktop::set_key_toggled(int vk, bool toggled) {
    std::lock_guard lock(_mutex);
    auto& s = _key_states[vk];
    s = static_cast<std::int16_t>(toggled ? (s | KEY_STATE_TOGGLED) : (s & ~KEY_STATE_TOGGLED));
}

// Answers queue up for confirm and prompt together and are handed out in the order pushed,
// whichever of the two asks first. Pushing none scripts a dialog that returns no answer.
void RecordingDesktop::push_dialog_answer(std::optional<std::string> answer) {
    std::lock_guard lock(_mutex);
    _dialog_answers.push_back(std::move(answer));
}

void RecordingDesktop::push_message_box_result(int id) {
    std::lock_guard lock(_mutex);
    _message_box_results.push_back(id);
}

// Replaces a failure already pending for the same call; counts are not added up. With times 2 the
// next two calls fail and the third works; zero or a negative count keeps failing until replaced.
// For the controller bus, target add and target update, `error_code` is read as a ControllerError
// value instead of a system error.
void RecordingDesktop::fail_next(const std::string& call, std::uint32_t error_code, int times) {
    std::lock_guard lock(_mutex);
    _failures[call] = Failure{error_code, times};
}

void RecordingDesktop::set_real_sleep(bool real) {
    std::lock_guard lock(_mutex);
    _real_sleep = real;
}

void RecordingDesktop::set_check_files(bool check) {
    std::lock_guard lock(_mutex);
    _check_files = check;
}

// ---- recorded --------------------------------------------------------------------------------

std::vector<RecordedCall> RecordingDesktop::calls() const {
    std::lock_guard lock(_mutex);
    return _calls;
}

// Returns copies, so the result stays valid while other threads go on recording or clear the list.
std::vector<RecordedCall> RecordingDesktop::calls_named(const std::string& name) const {
    std::lock_guard lock(_mutex);
    std::vector<RecordedCall> out;
    std::copy_if(_calls.begin(), _calls.end(), std::back_inserter(out),
                 [&](const RecordedCall& c) { return c.name == name; });
    return out;
}

std::vector<std::string> RecordingDesktop::call_names() const {
    std::lock_guard lock(_mutex);
    std::vector<std::string> out;
    for (const auto& c : _calls) out.push_back(c.name);
    return out;
}

// Joins the inputs of successive send_input calls into one sequence, losing the borders between
// calls. Calls that were scripted to fail are included, since send_input records before it checks
// for a failure; keybd_event calls are not.
std::vector<Input> RecordingDesktop::sent_inputs() const {
    std::lock_guard lock(_mutex);
    std::vector<Input> out;
    for (const auto& c : _calls)
        if (c.name == "send_input") out.insert(out.end(), c.inputs.begin(), c.inputs.end());
    return out;
}

// Keeps one entry per injection call, so an empty frame still shows as an empty vector. Frames
// that were refused are included as well.
std::vector<std::vector<PointerTouchInfo>> RecordingDesktop::touch_frames() const {
    std::lock_guard lock(_mutex);
    std::vector<std::vector<PointerTouchInfo>> out;
    for (const auto& c : _calls)
        if (c.name == "inject_touch_input") out.push_back(c.touches);
    return out;
}

// Follows the same rule as touch_frames: one entry for each call, whether or not the injection
// succeeded.
std::vector<std::vector<PointerTypeInfo>> RecordingDesktop::pen_frames() const {
    std::lock_guard lock(_mutex);
    std::vector<std::vector<PointerTypeInfo>> out;
    for (const auto& c : _calls)
        if (c.name == "inject_synthetic_pointer_input") out.push_back(c.pointers);
    return out;
}

// Selects by the presence of a report instead of by name. controller_target_update attaches one
// just on success, so refused updates do not appear here, though they remain in calls().
std::vector<XusbReport> RecordingDesktop::controller_reports() const {
    std::lock_guard lock(_mutex);
    std::vector<XusbReport> out;
    for (const auto& c : _calls)
        if (c.report) out.push_back(*c.report);
    return out;
}

std::optional<std::string> RecordingDesktop::clipboard() const {
    std::lock_guard lock(_mutex);
    return _clipboard;
}

// Empties the record alone. Cursor, key states, clipboard, queued answers and pending failures
// stay, so a test can clear the setup calls and go on from the state they produced.
void RecordingDesktop::clear_calls() {
    std::lock_guard lock(_mutex);
    _calls.clear();
}

// ---- helpers (called with the mutex held) ----------------------------------------------------

RecordedCall& RecordingDesktop::_record(std::string name, Json args) {
    // The returned reference points into the vector and lasts until the next call is recorded or
    // the list is cleared. Callers finish filling it in while they still hold the mutex.
    _calls.push_back(RecordedCall{std::move(name), std::move(args), {}, {}, {}, std::nullopt});
    return _calls.back();
}

std::optional<std::uint32_t> RecordingDesktop::_take_failure(const std::string& call) {
    auto it = _failures.find(call);
    if (it == _failures.end()) return std::nullopt;
    const auto code = it->second.code;
    // Counts down positive values and drops the entry as it reaches zero. The first test keeps
    // zero and negative counts from being decremented, which is what makes such a failure
    // permanent. The code is copied beforehand because erasing ends the entry.
    if (it->second.times > 0 && --it->second.times == 0) _failures.erase(it);
    return code;
}

Rect RecordingDesktop::_virtual_screen() const {
    // Without monitors the result is a default Rect; front() on an empty list would be undefined.
    if (_monitors.empty()) return {};
    Rect r = _monitors.front().rcMonitor;
    for (const auto& m : _monitors) r = r.united(m.rcMonitor);
    return r;
}

const MonitorInfo& RecordingDesktop::_primary() const {
    // The function returns a reference, so the value for an empty monitor list must outlive the
    // call; hence the static. Where no monitor carries the primary flag, the first one takes the
    // role.
    static const MonitorInfo none{};
    for (const auto& m : _monitors)
        if (m.dwFlags & MONITORINFOF_PRIMARY) return m;
    return _monitors.empty() ? none : _monitors.front();
}

// The cursor stays on a monitor: a point off every monitor goes to the nearest monitor's edge.
void RecordingDesktop::_move_cursor(std::int64_t x, std::int64_t y) {
    std::optional<Point> best;
    std::int64_t best_distance = 0;
    for (const auto& m : _monitors) {
        const Rect& r = m.rcMonitor;
        // An empty rectangle has no pixel to hold the cursor, and std::clamp requires a low bound
        // no greater than the high one.
        if (r.width() <= 0 || r.height() <= 0) continue;
        // Right and bottom edges lie outside the monitor, hence the - 1. On a single 1920 by 1080
        // monitor the point (2000, 500) clamps to (1919, 500), at a squared distance of 81 * 81 =
        // 6561; a point already inside has distance 0.
        const auto cx = std::clamp<std::int64_t>(x, r.left, r.right - 1);
        const auto cy = std::clamp<std::int64_t>(y, r.top, r.bottom - 1);
        const auto distance = (cx - x) * (cx - x) + (cy - y) * (cy - y);
        // The strict comparison lets the earlier monitor win when two are equally near.
        if (!best || distance < best_distance) {
            best = Point{static_cast<std::int32_t>(cx), static_cast<std::int32_t>(cy)};
            best_distance = distance;
        }
    }
    // With no usable monitor the point is taken as given, without limits.
    _cursor = best ? *best : Point{static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)};
}

// Updates the simulated state for one press or release. Code 0 means that no key was found, for
// instance by vk_from_scan, and changes nothing. Mouse buttons pass through here too, since
// Windows gives them virtual keys.
void RecordingDesktop::_apply_key(std::uint16_t vk, bool up) {
    if (vk == 0) return;
    auto apply = [&](int key) {
        auto& s = _key_states[key];
        const bool was_down = (s & KEY_STATE_DOWN) != 0;
        if (up) {
            s = static_cast<std::int16_t>(s & ~KEY_STATE_DOWN);
        } else {
            // A lock key flips its toggle on the way from up to down. Repeated presses without a
            // release, as auto-repeat sends them, find the key already down and leave the toggle
            // alone.
            if (!was_down && (key == VK_CAPITAL || key == VK_NUMLOCK || key == VK_SCROLL))
                s = static_cast<std::int16_t>(s ^ KEY_STATE_TOGGLED);
            s = static_cast<std::int16_t>(s | KEY_STATE_DOWN);
        }
    };
    apply(vk);
    // The side-specific and the neutral code of a modifier move together.
    const auto neutral =
        KeyboardLayout::map_virtual_key(KeyboardLayout::map_virtual_key(vk, MAPVK_VK_TO_VSC), MAPVK_VSC_TO_VK);
    // The neutral code comes from a round trip through the scan code: VK_RMENU gives 0x38, which
    // maps back to VK_MENU. The list of sided keys is needed because other keys may also come back
    // changed, such as VK_NUMPAD0 + 7 returning as VK_HOME.
    if ((vk == VK_LSHIFT || vk == VK_RSHIFT || vk == VK_LCONTROL || vk == VK_RCONTROL || vk == VK_LMENU ||
         vk == VK_RMENU) &&
        neutral != vk)
        apply(static_cast<int>(neutral));
    // A neutral modifier counts as the left key, so a query for VK_LSHIFT sees a press sent as
    // VK_SHIFT. The right key stays untouched.
    if (vk == VK_SHIFT) apply(VK_LSHIFT);
    if (vk == VK_CONTROL) apply(VK_LCONTROL);
    if (vk == VK_MENU) apply(VK_LMENU);
}

void RecordingDesktop::_apply_mouse(const MouseInput& mi) {
    // Movement is applied ahead of the buttons, so one input carrying both leaves the cursor at
    // the new place with the button changed. Flags not handled here, such as the wheel, show in
    // the record without changing state.
    if (mi.dwFlags & MOUSEEVENTF_MOVE) {
        if (mi.dwFlags & MOUSEEVENTF_ABSOLUTE) {
            const Rect area = (mi.dwFlags & MOUSEEVENTF_VIRTUALDESK) ? _virtual_screen() : _primary().rcMonitor;
            // Absolute coordinates divide the area into 65536 steps: on a width of 1920, dx 32768
            // gives 960 and 65535 gives 1919. The 64-bit product avoids overflow, and adding the
            // left edge handles areas that do not start at 0.
            _move_cursor(area.left + static_cast<std::int64_t>(mi.dx) * area.width() / 65536,
                         area.top + static_cast<std::int64_t>(mi.dy) * area.height() / 65536);
        } else {
            // Widening both terms first keeps a large relative step from overflowing before
            // _move_cursor clamps it.
            _move_cursor(static_cast<std::int64_t>(_cursor.x) + mi.dx, static_cast<std::int64_t>(_cursor.y) + mi.dy);
        }
    }
    if (mi.dwFlags & MOUSEEVENTF_LEFTDOWN) _apply_key(VK_LBUTTON, false);
    if (mi.dwFlags & MOUSEEVENTF_LEFTUP) _apply_key(VK_LBUTTON, true);
    if (mi.dwFlags & MOUSEEVENTF_RIGHTDOWN) _apply_key(VK_RBUTTON, false);
    if (mi.dwFlags & MOUSEEVENTF_RIGHTUP) _apply_key(VK_RBUTTON, true);
    if (mi.dwFlags & MOUSEEVENTF_MIDDLEDOWN) _apply_key(VK_MBUTTON, false);
    if (mi.dwFlags & MOUSEEVENTF_MIDDLEUP) _apply_key(VK_MBUTTON, true);
}

std::optional<std::string> RecordingDesktop::_next_answer() {
    // An empty queue and a queued none look alike to the caller: both mean no answer.
    if (_dialog_answers.empty()) return std::nullopt;
    auto answer = std::move(_dialog_answers.front());
    _dialog_answers.pop_front();
    return answer;
}

// ---- keyboard and mouse ----------------------------------------------------------------------

std::uint32_t RecordingDesktop::send_input(std::span<const Input> inputs) {
    std::lock_guard lock(_mutex);
    Json list = Json::array();
    for (const auto& in : inputs) list.push_back(to_json(in));
    // Recording comes before the failure check so that a refused call can still be inspected.
    // `call` stays valid because nothing else is recorded until the method returns.
    auto& call = _record("send_input", Json{{"inputs", std::move(list)}});
    call.inputs.assign(inputs.begin(), inputs.end());
    if (auto code = _take_failure("send_input")) {
        _last_error = *code;
        // A failure rejects the whole batch, and no input of it changes the state. An empty batch
        // also returns 0 but leaves the last error alone.
        return 0;
    }
    for (const auto& in : inputs) {
        if (in.type == INPUT_MOUSE) {
            // Inputs take effect in order, so relative moves build on one another and a press
            // followed by its release ends with the key up.
            _apply_mouse(in.mi);
        } else if (in.type == INPUT_KEYBOARD && !(in.ki.dwFlags & KEYEVENTF_UNICODE)) {
            // Unicode input carries a character in place of a key, so it is kept out of the key
            // states. For the rest the virtual key is used when present; the scan code is looked
            // up just when wVk is 0 and the scan-code flag is set.
            std::uint16_t vk = in.ki.wVk;
            if (vk == 0 && (in.ki.dwFlags & KEYEVENTF_SCANCODE))
                vk = KeyboardLayout::vk_from_scan(in.ki.wScan, (in.ki.dwFlags & KEYEVENTF_EXTENDEDKEY) != 0);
            _apply_key(vk, (in.ki.dwFlags & KEYEVENTF_KEYUP) != 0);
        }
    }
    return static_cast<std::uint32_t>(inputs.size());
}

void RecordingDesktop::keybd_event(std::uint8_t vk, std::uint8_t scan, std::uint32_t flags, std::uintptr_t extra_info) {
    std::lock_guard lock(_mutex);
    // Kept under its own name, so sent_inputs does not return it. The scan code is recorded but
    // not used: a call with vk 0 changes no key state.
    _record("keybd_event", Json{{"vk", vk}, {"scan", scan}, {"flags", flags}, {"extra_info", extra_info}});
    _apply_key(vk, (flags & KEYEVENTF_KEYUP) != 0);
}

std::uint32_t RecordingDesktop::map_virtual_key(std::uint32_t code, std::uint32_t map_type) {
    // The layout tables are constant, so the lookup can run before the mutex is taken.
    const auto result = KeyboardLayout::map_virtual_key(code, map_type);
    std::lock_guard lock(_mutex);
    _record("map_virtual_key", Json{{"code", code}, {"map_type", map_type}, {"result", result}});
    return result;
}

std::int16_t RecordingDesktop::vk_key_scan(char16_t ch) {
    const auto result = KeyboardLayout::vk_key_scan(ch);
    std::lock_guard lock(_mutex);
    _record("vk_key_scan", Json{{"ch", static_cast<int>(ch)}, {"result", result}});
    return result;
}

std::int16_t RecordingDesktop::vk_key_scan_a(char ch) {
    // Plain char may be signed: the byte 0xE9 could arrive as -23 and would pass the `< 128` test.
    // As unsigned char it is 233.
    const auto byte = static_cast<unsigned char>(ch);
    // Bytes above 127 are not characters of the US code page's key map.
    const std::int16_t result = byte < 128 ? KeyboardLayout::vk_key_scan(static_cast<char16_t>(byte)) : -1;
    std::lock_guard lock(_mutex);
    _record("vk_key_scan_a", Json{{"ch", static_cast<int>(byte)}, {"result", result}});
    return result;
}

std::int16_t RecordingDesktop::get_key_state(int vk) {
    std::lock_guard lock(_mutex);
    // Uses find, because indexing would add an entry for each key that is merely asked about.
    const auto it = _key_states.find(vk);
    const std::int16_t result = it == _key_states.end() ? 0 : it->second;
    _record("get_key_state", Json{{"vk", vk}, {"result", result}});
    return result;
}

// ---- cursor and display ----------------------------------------------------------------------

bool RecordingDesktop::set_cursor_pos(int x, int y) {
    std::lock_guard lock(_mutex);
    _record("set_cursor_pos", Json{{"x", x}, {"y", y}});
    if (auto code = _take_failure("set_cursor_pos")) {
        _last_error = *code;
        return false;
    }
    // A position off the monitors still counts as success; the cursor lands at the nearest edge,
    // so get_cursor_pos may report another point than the one asked for.
    _move_cursor(x, y);
    return true;
}

Point RecordingDesktop::get_cursor_pos() {
    std::lock_guard lock(_mutex);
    _record("get_cursor_pos", Json{{"result", to_json(_cursor)}});
    return _cursor;
}

int RecordingDesktop::get_system_metrics(int index) {
    std::lock_guard lock(_mutex);
    const Rect v = _virtual_screen();
    int result = 0;
    switch (index) {
        case SM_CXSCREEN: result = _primary().rcMonitor.width(); break;
        case SM_CYSCREEN: result = _primary().rcMonitor.height(); break;
        case SM_XVIRTUALSCREEN: result = v.left; break;
        case SM_YVIRTUALSCREEN: result = v.top; break;
        case SM_CXVIRTUALSCREEN: result = v.width(); break;
        case SM_CYVIRTUALSCREEN: result = v.height(); break;
        case SM_CMONITORS: result = static_cast<int>(_monitors.size()); break;
        // An index that is not simulated gives 0 and is recorded with it, without setting the last
        // error.
        default: break;
    }
    _record("get_system_metrics", Json{{"index", index}, {"result", result}});
    return result;
}

std::vector<MonitorHandle> RecordingDesktop::enum_display_monitors() {
    std::lock_guard lock(_mutex);
    std::vector<MonitorHandle> handles;
    // Handles are list positions plus one, which leaves 0 free to mean no monitor.
    // get_monitor_info subtracts the one again.
    for (std::size_t i = 0; i < _monitors.size(); ++i) handles.push_back(static_cast<MonitorHandle>(i + 1));
    _record("enum_display_monitors", Json{{"count", handles.size()}});
    return handles;
}

std::optional<MonitorInfo> RecordingDesktop::get_monitor_info(MonitorHandle monitor) {
    std::lock_guard lock(_mutex);
    _record("get_monitor_info", Json{{"monitor", monitor}});
    // The test for less than 1 comes first: a negative handle cast to size_t would turn into a
    // huge number, and 0 would index before the list.
    if (monitor < 1 || static_cast<std::size_t>(monitor) > _monitors.size()) {
        _last_error = ERROR_INVALID_HANDLE;
        return std::nullopt;
    }
    return _monitors[static_cast<std::size_t>(monitor - 1)];
}

// ---- touch and pen ---------------------------------------------------------------------------

bool RecordingDesktop::initialize_touch_injection(std::uint32_t max_count, std::uint32_t feedback_mode) {
    std::lock_guard lock(_mutex);
    _record("initialize_touch_injection", Json{{"max_count", max_count}, {"feedback_mode", feedback_mode}});
    if (auto code = _take_failure("initialize_touch_injection")) {
        _last_error = *code;
        return false;
    }
    // Accepts 1 to 256 contacts. A refused call does not mark touch as ready, so
    // inject_touch_input goes on failing with ERROR_NOT_READY unless an earlier call had
    // succeeded.
    if (max_count < 1 || max_count > 256) {
        _last_error = ERROR_INVALID_PARAMETER;
        return false;
    }
    _touch_initialised = true;
    return true;
}

bool RecordingDesktop::inject_touch_input(std::span<const PointerTouchInfo> contacts) {
    std::lock_guard lock(_mutex);
    Json list = Json::array();
    for (const auto& c : contacts) list.push_back(to_json(c));
    auto& call = _record("inject_touch_input", Json{{"count", contacts.size()}, {"contacts", std::move(list)}});
    call.touches.assign(contacts.begin(), contacts.end());
    // A scripted failure outranks the readiness check, so its code is the one reported even when
    // touch was not initialised.
    if (auto code = _take_failure("inject_touch_input")) {
        _last_error = *code;
        return false;
    }
    if (!_touch_initialised) {
        _last_error = ERROR_NOT_READY;
        return false;
    }
    return true;
}

PointerDeviceHandle RecordingDesktop::create_synthetic_pointer_device(std::uint32_t pointer_type,
                                                                      std::uint32_t max_count,
                                                                      std::uint32_t feedback_mode) {
    std::lock_guard lock(_mutex);
    // The result is known later than the record is made, so it is added through the reference on
    // both paths. _take_failure does not touch the call list, which keeps the reference valid.
    auto& call =
        _record("create_synthetic_pointer_device",
                Json{{"pointer_type", pointer_type}, {"max_count", max_count}, {"feedback_mode", feedback_mode}});
    if (auto code = _take_failure("create_synthetic_pointer_device")) {
        _last_error = *code;
        call.args["result"] = 0;
        return 0;
    }
    // The counter also numbers controller targets, so a pointer device and a target do not get the
    // same handle.
    const auto handle = _next_device++;
    call.args["result"] = handle;
    return handle;
}

bool RecordingDesktop::inject_synthetic_pointer_input(PointerDeviceHandle device,
                                                      std::span<const PointerTypeInfo> pointers) {
    std::lock_guard lock(_mutex);
    Json list = Json::array();
    for (const auto& p : pointers) list.push_back(to_json(p));
    auto& call = _record("inject_synthetic_pointer_input",
                         Json{{"device", device}, {"count", pointers.size()}, {"pointers", std::move(list)}});
    call.pointers.assign(pointers.begin(), pointers.end());
    if (auto code = _take_failure("inject_synthetic_pointer_input")) {
        _last_error = *code;
        return false;
    }
    // Handles count upwards, so a value at or past _next_device has not been handed out yet.
    if (device <= 0 || device >= _next_device) {
        _last_error = ERROR_INVALID_HANDLE;
        return false;
    }
    return true;
}

std::uint32_t RecordingDesktop::get_last_error() {
    std::lock_guard lock(_mutex);
    // Reading does not reset the value, and successful calls do not either. It is therefore
    // meaningful right after a failed call on the same thread.
    _record("get_last_error", Json{{"result", _last_error}});
    return _last_error;
}

std::string RecordingDesktop::format_message(std::uint32_t error_code) {
    std::lock_guard lock(_mutex);
    _record("format_message", Json{{"error_code", error_code}});
    return system_message_text(error_code);
}

// ---- clipboard -------------------------------------------------------------------------------

bool RecordingDesktop::open_clipboard() {
    std::lock_guard lock(_mutex);
    _record("open_clipboard", Json::object());
    if (auto code = _take_failure("open_clipboard")) {
        _last_error = *code;
        return false;
    }
    // The clipboard is a single resource: a second open is refused until close_clipboard succeeds,
    // even from the same thread. The expected order is open, empty or set, then close.
    if (_clipboard_open) {
        _last_error = ERROR_ACCESS_DENIED;
        return false;
    }
    _clipboard_open = true;
    return true;
}

bool RecordingDesktop::empty_clipboard() {
    std::lock_guard lock(_mutex);
    _record("empty_clipboard", Json::object());
    if (auto code = _take_failure("empty_clipboard")) {
        _last_error = *code;
        return false;
    }
    if (!_clipboard_open) {
        _last_error = ERROR_ACCESS_DENIED;
        return false;
    }
    // Leaves no text at all, which differs from an empty string set through set_clipboard_text.
    _clipboard.reset();
    return true;
}

bool RecordingDesktop::set_clipboard_text(const std::string& text) {
    std::lock_guard lock(_mutex);
    _record("set_clipboard_text", Json{{"text", text}});
    if (auto code = _take_failure("set_clipboard_text")) {
        _last_error = *code;
        return false;
    }
    if (!_clipboard_open) {
        _last_error = ERROR_ACCESS_DENIED;
        return false;
    }
    _clipboard = text;
    return true;
}

std::optional<std::string> RecordingDesktop::get_clipboard_text() {
    std::lock_guard lock(_mutex);
    _record("get_clipboard_text", Json::object());
    // Reading works whether or not the clipboard is open, unlike emptying and setting.
    return _clipboard;
}

bool RecordingDesktop::close_clipboard() {
    std::lock_guard lock(_mutex);
    _record("close_clipboard", Json::object());
    // A scripted failure returns before the flag is cleared, so the clipboard stays open and the
    // next open_clipboard is denied. This lets a test exercise a retry of the close.
    if (auto code = _take_failure("close_clipboard")) {
        _last_error = *code;
        return false;
    }
    const bool was_open = _clipboard_open;
    _clipboard_open = false;
    if (!was_open) _last_error = ERROR_ACCESS_DENIED;
    return was_open;
}

// ---- dialogs ---------------------------------------------------------------------------------

int RecordingDesktop::message_box(const std::string& text, const std::string& title, std::uint32_t flags) {
    std::lock_guard lock(_mutex);
    // The low four bits choose the set of buttons; icon and other flags lie above them. MB_YESNO |
    // MB_ICONWARNING is 0x34, which masks to 4 and gives IDNO. The defaults refuse wherever the
    // box offers a choice.
    int result = (flags & 0xF) == MB_OK ? IDOK : ((flags & 0xF) == MB_YESNO ? IDNO : IDCANCEL);
    if (!_message_box_results.empty()) {
        // A queued result replaces the default and is not compared with the buttons on offer, so
        // the script must push an id that fits.
        result = _message_box_results.front();
        _message_box_results.pop_front();
    }
    _record("message_box", Json{{"text", text}, {"title", title}, {"flags", flags}, {"result", result}});
    return result;
}

void RecordingDesktop::alert(const std::string& text, const std::string& title, const std::string& button) {
    std::lock_guard lock(_mutex);
    // Returns at once and takes nothing from the answer queue, so alerts between prompts do not
    // shift the scripted answers.
    _record("alert", Json{{"text", text}, {"title", title}, {"button", button}});
}

std::optional<std::string> RecordingDesktop::confirm(const std::string& text, const std::string& title,
                                                     const std::vector<std::string>& buttons) {
    std::lock_guard lock(_mutex);
    auto answer = _next_answer();
    Json args{{"text", text}, {"title", title}, {"buttons", to_json(buttons)}};
    // A missing answer is recorded as null, which keeps it distinct from an empty string. The
    // answer is not checked against `buttons`.
    args["result"] = answer ? Json(*answer) : Json(nullptr);
    _record("confirm", std::move(args));
    return answer;
}

void RecordingDesktop::timed_alert(const std::string& text, const std::string& title, const std::string& button,
                                   int timeout_ms) {
    std::lock_guard lock(_mutex);
    // The timeout is recorded but not waited for, which keeps tests fast.
    _record("timed_alert", Json{{"text", text}, {"title", title}, {"button", button}, {"timeout_ms", timeout_ms}});
}

std::optional<std::string> RecordingDesktop::prompt(const std::string& text, const std::string& title,
                                                    const std::string& default_text) {
    std::lock_guard lock(_mutex);
    auto answer = _next_answer();
    Json args{{"text", text}, {"title", title}, {"default_text", default_text}};
    args["result"] = answer ? Json(*answer) : Json(nullptr);
    _record("prompt", std::move(args));
    return answer;
}

// ---- shell, sound, time ----------------------------------------------------------------------

void RecordingDesktop::show_text_file(const std::string& path, const std::string& title) {
    std::unique_lock lock(_mutex);
    _record("show_text_file", Json{{"path", path}, {"title", title}});
    if (auto code = _take_failure("show_text_file")) {
        _last_error = *code;
        // Failures reach the caller as exceptions here, since there is no return value. A missing
        // file has its own type so callers can tell it from other failures; the lock is released
        // as the exception leaves.
        if (*code == ERROR_FILE_NOT_FOUND) throw FileNotFoundError(system_message_text(*code) + ": '" + path + "'");
        throw RuntimeError(system_message_text(*code) + ": '" + path + "'");
    }
    std::error_code ec;
    // The error_code overload turns an unreadable path into false instead of throwing a filesystem
    // exception, so the caller sees the same FileNotFoundError as for a missing file.
    if (_check_files && !std::filesystem::is_regular_file(path, ec)) {
        _last_error = ERROR_FILE_NOT_FOUND;
        throw FileNotFoundError(system_message_text(ERROR_FILE_NOT_FOUND) + ": '" + path + "'");
    }
}

void RecordingDesktop::shell_open(const std::string& target) {
    std::unique_lock lock(_mutex);
    _record("shell_open", Json{{"target", target}});
    if (auto code = _take_failure("shell_open")) {
        _last_error = *code;
        if (*code == ERROR_FILE_NOT_FOUND) throw FileNotFoundError(system_message_text(*code) + ": '" + target + "'");
        throw RuntimeError(system_message_text(*code) + ": '" + target + "'");
    }
    // Addresses name no file and skip the check. Unlike show_text_file this accepts directories,
    // because it tests for existence and not for a regular file.
    if (_check_files && !ProcessLauncher::is_address(target)) {
        std::error_code ec;
        if (!std::filesystem::exists(target, ec)) {
            _last_error = ERROR_FILE_NOT_FOUND;
            throw FileNotFoundError(system_message_text(ERROR_FILE_NOT_FOUND) + ": '" + target + "'");
        }
    }
}

bool RecordingDesktop::start_program(const std::vector<std::string>& argv, const std::string& working_dir) {
    std::lock_guard lock(_mutex);
    _record("start_program", Json{{"argv", to_json(argv)}, {"working_dir", working_dir}});
    if (auto code = _take_failure("start_program")) {
        _last_error = *code;
        return false;
    }
    // No process is started and the program is not looked up: a name that does not exist still
    // succeeds, and just an empty argv is refused.
    return !argv.empty();
}

bool RecordingDesktop::beep(std::uint32_t frequency_hz, std::uint32_t duration_ms) {
    std::lock_guard lock(_mutex);
    _record("beep", Json{{"frequency_hz", frequency_hz}, {"duration_ms", duration_ms}});
    if (auto code = _take_failure("beep")) {
        _last_error = *code;
        return false;
    }
    return true;
}

void RecordingDesktop::sleep_for(double seconds) {
    bool real = false;
    {
        std::lock_guard lock(_mutex);
        _record("sleep_for", Json{{"seconds", seconds}});
        // The setting is copied under the mutex and the wait happens after it is released, so
        // other threads can go on recording during a real sleep.
        real = _real_sleep;
    }
    if (real && seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// ---- controller ------------------------------------------------------------------------------

ControllerError RecordingDesktop::controller_bus_connect() {
    std::lock_guard lock(_mutex);
    auto error = ControllerError::none;
    // Here the outcome is settled first and recorded with its name. A scripted failure leaves
    // _bus_connected as it was, so a retry can succeed; connecting twice reports an error but
    // keeps the connection.
    if (auto code = _take_failure("controller_bus_connect"))
        error = static_cast<ControllerError>(*code);
    else if (_bus_connected)
        error = ControllerError::bus_already_connected;
    else
        _bus_connected = true;
    _record("controller_bus_connect", Json{{"result", controller_error_name(error)}});
    return error;
}

ControllerTargetHandle RecordingDesktop::controller_target_add(ControllerError& error) {
    // `error` is set on each path, so the caller need not initialise it. Handle 0 goes with a
    // failure, and a target can be added just while the bus is connected.
    std::lock_guard lock(_mutex);
    ControllerTargetHandle handle = 0;
    if (auto code = _take_failure("controller_target_add")) {
        error = static_cast<ControllerError>(*code);
    } else if (!_bus_connected) {
        error = ControllerError::bus_not_found;
    } else {
        error = ControllerError::none;
        handle = _next_device++;
        _targets[handle] = true;
    }
    _record("controller_target_add", Json{{"result", handle}, {"error", controller_error_name(error)}});
    return handle;
}

bool RecordingDesktop::controller_target_is_attached(ControllerTargetHandle target) {
    std::lock_guard lock(_mutex);
    // The count test comes first because indexing an unknown handle would insert it into _targets,
    // and controller_target_update would then accept it.
    bool attached = _targets.count(target) > 0 && _targets[target];
    // The scripted code is ignored; its presence makes this one query answer false without
    // detaching the target.
    if (_take_failure("controller_target_is_attached")) attached = false;
    _record("controller_target_is_attached", Json{{"target", target}, {"result", attached}});
    return attached;
}

ControllerError RecordingDesktop::controller_target_update(ControllerTargetHandle target, const XusbReport& report) {
    std::lock_guard lock(_mutex);
    auto error = ControllerError::none;
    if (auto code = _take_failure("controller_target_update"))
        error = static_cast<ControllerError>(*code);
    else if (_targets.count(target) == 0)
        error = ControllerError::invalid_target;
    auto& call =
        _record("controller_target_update",
                Json{{"target", target}, {"report", to_json(report)}, {"result", controller_error_name(error)}});
    // Attaching the report on success alone is what keeps refused updates out of
    // controller_reports. The JSON arguments hold the report in both cases.
    if (error == ControllerError::none) call.report = report;
    return error;
}

void RecordingDesktop::controller_target_remove(ControllerTargetHandle target) {
    std::lock_guard lock(_mutex);
    // Removing an unknown handle does nothing beyond being recorded. Later updates to a removed
    // target give invalid_target.
    _targets.erase(target);
    _record("controller_target_remove", Json{{"target", target}});
}

void RecordingDesktop::controller_bus_disconnect() {
    std::lock_guard lock(_mutex);
    _bus_connected = false;
    // Targets do not survive the bus: after a reconnect they must be added again and receive new
    // handles, as _next_device keeps counting.
    _targets.clear();
    _record("controller_bus_disconnect", Json::object());
}

}  // namespace gestrel::platform
