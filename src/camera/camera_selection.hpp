#pragma once
// The camera's side of choosing a device with the preview window's keys: which key codes name a
// device, which switches are allowed, and the probe's report drawn on the black image.
#include <opencv2/core.hpp>
#include <optional>
#include <set>
#include <string>

namespace gestrel {

inline constexpr int kNoKey = -1;
inline constexpr int kFullStopKey = 46;

// The device index a key code asks for: the codes of '0' to '9'; nothing for any other code.
std::optional<int> digit_key(int key);

// Whether a switch to `index` is allowed: never to the current device; after a failed start-up only
// to a device the probe found.
bool camera_switch_allowed(int index, int current, bool error_at_startup, const std::set<int>& sources);

// "Suggested camera numbers: 0, 2".
std::string suggested_sources_line(const std::set<int>& sources);

// The probe's one console line: "Cameras found: 0, 2", "Camera found: 7", or that none was found.
std::string cameras_found_line(const std::set<int>& sources);

// What the preview will show when the device could not be opened at start-up, for a first-time user
// told to raise a hand at the camera: empty when the device works.
std::string no_camera_note(bool camera_works, int camera_nr, const std::set<int>& sources);

// Writes the probe's report onto the black image: the usable numbers with instructions, or
// "No cameras detected".
void draw_camera_sources(cv::Mat& image, const std::set<int>& sources);

}  // namespace gestrel
