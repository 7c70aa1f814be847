#include "customize/customize_gesture_recorder.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>
#include <optional>

#include "config/checked_value.hpp"
#include "config/errors.hpp"
#include "config/json_editors/event_editor.hpp"
#include "config/json_editors/gesture_editor.hpp"
#include "config/json_editors/json_editor.hpp"
#include "config/json_editors/mode_editor.hpp"
#include "config/paths.hpp"
#include "customize/look_alike.hpp"
#include "hand_module/hand_landmark_detector.hpp"
#include "hand_module/hand_landmark_names.hpp"

namespace gestrel {

namespace fs = std::filesystem;

namespace {

RuntimeError record_error(const std::string& what) { return RuntimeError("RECORD ERROR: " + what); }

// The refusal of a tag, with the reason after the fixed text.
RuntimeError tag_refused(const std::string& why) {
    return RuntimeError(std::string(CustomizeGestureRecorder::kTagRefused) + " " + why);
}

bool is_hand_landmark(const std::string& name) {
    if (name == "palm_center" || name == "palm_normal") return true;
    for (const auto& [index, landmark] : hand::kLandmarkNames) {
        if (landmark == name) return true;
    }
    return false;
}

// A copy of the map that no later frame can change.
LandmarkMapPtr copy_of(const LandmarkMapPtr& map) { return std::make_shared<const LandmarkMap>(*map); }

Coordinates required_landmark(const LandmarkMap& map, const std::string& name) {
    const auto point = map.get(name);
    if (!point) throw record_error("The recorded hand has no landmark \"" + name + "\"");
    return *point;
}

}  // namespace

const Json& CustomizeGestureRecorder::events_to_triggers_dict() {
    static const Json table = {
        {"Double Click", {{"triggered", {"AOIMouse", "double_click"}}}},
        {"Zoom", {{"triggered", {"AOIMouse", "zoom"}}}},
        {"Scroll", {{"triggered", {"AOIMouse", "scroll"}}}},
        {"Point", {{"triggered", {"AOIMouse", "move_cursor"}}}},
        {"Up", {{"triggered", {"Keyboard", "up_arrow_press"}}}},
        {"Down", {{"triggered", {"Keyboard", "down_arrow_press"}}}},
        {"Right", {{"triggered", {"Keyboard", "right_arrow_press"}}}},
        {"Left", {{"triggered", {"Keyboard", "left_arrow_press"}}}},
        {"Delete", {{"triggered", {"Keyboard", "delete_press"}}}},
    };
    return table;
}

CustomizeGestureRecorder::CustomizeGestureRecorder()
    : config_path((get_data_path() / "").string()),
      customize_gesture_dir((get_data_path() / "customize_gestures").string()) {
    fs::create_directories(customize_gesture_dir);
    _detector_factory = [](const std::string& type) -> std::unique_ptr<LandmarkDetector> {
        // A recording is read as fast as it decodes: the hand search is not paced by the clock, so every
        // frame with fewer hands than the maximum is searched and the outcome does not depend on speed.
        if (type == "hand") {
            return std::make_unique<HandLandmarkDetector>(std::make_unique<hand::HandSolution>(
                HandLandmarkDetector::options_from_settings(), data_dir() / "ml_models" / "hand"));
        }
        throw record_error("Only hand gestures can be recorded, not \"" + type + "\"");
    };
}

namespace {

// Decodes UTF-8; no value for text that is not well-formed UTF-8 (overlong forms, surrogates, values
// beyond U+10FFFF and cut sequences included).
std::optional<std::vector<char32_t>> decode_utf8(const std::string& text) {
    std::vector<char32_t> out;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        int more = 0;
        char32_t c = 0, min = 0;
        if (b < 0x80) {
            c = b;
        } else if ((b & 0xE0) == 0xC0) {
            more = 1, c = b & 0x1F, min = 0x80;
        } else if ((b & 0xF0) == 0xE0) {
            more = 2, c = b & 0x0F, min = 0x800;
        } else if ((b & 0xF8) == 0xF0) {
            more = 3, c = b & 0x07, min = 0x10000;
        } else {
            return std::nullopt;
        }
        if (i + static_cast<std::size_t>(more) >= text.size()) return std::nullopt;  // cut short
        for (int k = 1; k <= more; ++k) {
            const auto n = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
            if ((n & 0xC0) != 0x80) return std::nullopt;
            c = (c << 6) | (n & 0x3F);
        }
        if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
        out.push_back(c);
        i += static_cast<std::size_t>(more) + 1;
    }
    return out;
}

// Characters that are not text to show or to name a file with: C0 and C1 controls, DEL, the line and
// paragraph separators and the bidirectional marks, embeddings, overrides and isolates (which make a
// name read differently from what it is); the characters that show nothing (Unicode's default ignorable
// ones: zero-width spaces and joiners, the byte order mark, soft hyphen, fillers, variation selectors,
// tags), which would let two names that look the same differ; and the non-characters.
bool is_control(char32_t c) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029) return true;
    if ((c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE) return true;  // U+FDD0-FDEF, U+xxFFFE-xxFFFF
    static constexpr std::pair<char32_t, char32_t> kShowNothing[] = {
        {0x00AD, 0x00AD},   {0x034F, 0x034F},   {0x061C, 0x061C}, {0x115F, 0x1160}, {0x17B4, 0x17B5},
        {0x180B, 0x180F},   {0x200B, 0x200F},   {0x202A, 0x202E}, {0x2060, 0x206F}, {0x3164, 0x3164},
        {0xFE00, 0xFE0F},   {0xFEFF, 0xFEFF},   {0xFFA0, 0xFFA0}, {0xFFF0, 0xFFF8}, {0x1BCA0, 0x1BCA3},
        {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
    };
    return std::any_of(std::begin(kShowNothing), std::end(kShowNothing),
                       [c](const auto& range) { return c >= range.first && c <= range.second; });
}

bool is_plain_text(const std::string& text) {
    const auto chars = decode_utf8(text);
    return chars && std::none_of(chars->begin(), chars->end(), is_control);
}

// The spaces other than U+0020 (no-break, en to hair, narrow no-break, the mathematical and the
// ideographic space, the Ogham space mark) and the braille blank: each looks like a plain space.
bool is_other_space(char32_t c) {
    return c == 0x00A0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F || c == 0x205F || c == 0x3000 ||
           c == 0x2800;
}

bool is_private_use(char32_t c) {
    return (c >= 0xE000 && c <= 0xF8FF) || (c >= 0xF0000 && c <= 0xFFFFD) || (c >= 0x100000 && c <= 0x10FFFD);
}

std::string code_point(char32_t c) {
    char text[16];
    std::snprintf(text, sizeof text, "U+%04X", static_cast<unsigned>(c));
    return text;
}

// Why `what` ("The gesture name", "The phrase") could be taken for another text that looks the same,
// or "" when it could not: a space at either end, a space other than the plain one, a braille blank, or
// a private-use character (which shows as whatever a font puts there). Call on plain text only.
std::string look_alike_problem(const std::string& text, const std::string& what) {
    const std::vector<char32_t> chars = decode_utf8(text).value_or(std::vector<char32_t>{});
    for (char32_t c : chars) {
        if (c == 0x2800) {
            return what + " holds the braille blank " + code_point(c) +
                   ", which looks like a space; use the plain space between words.";
        }
        if (is_other_space(c)) {
            return what + " holds the space " + code_point(c) +
                   ", which looks like the plain space; use the plain space between words.";
        }
        if (is_private_use(c)) {
            return what + " holds the private-use character " + code_point(c) +
                   ", which each font draws as it likes; use characters that every machine shows the same.";
        }
    }
    if (!text.empty() && (text.front() == ' ' || text.back() == ' '))
        return what + " begins or ends with a space, so it would look like the same text without it.";
    if (text.find("  ") != std::string::npos)
        return what + " holds two spaces in a row, so it would look like the same text with one.";
    return "";
}

// Whether the text holds nothing but spaces of any kind (braille blanks included).
bool only_spaces(const std::string& text) {
    const std::vector<char32_t> chars = decode_utf8(text).value_or(std::vector<char32_t>{});
    return std::all_of(chars.begin(), chars.end(), [](char32_t c) { return c == ' ' || is_other_space(c); });
}

}  // namespace

void CustomizeGestureRecorder::check_tag(const std::string& gesture_tag) {
    // The tag names a file in the trace folder: nothing that could name another place, and only plain
    // UTF-8 text (a control character or a direction override would end up in a file name).
    if (gesture_tag.empty()) throw tag_refused("The gesture name is empty.");
    if (gesture_tag == "." || gesture_tag == "..")
        throw tag_refused("The gesture name \"" + gesture_tag + "\" names a folder.");
    if (gesture_tag.find_first_of("/\\") != std::string::npos || fs::path(gesture_tag).is_absolute())
        throw tag_refused("The gesture name holds \"/\" or \"\\\", which would place its file in another folder.");
    if (!is_plain_text(gesture_tag)) {
        throw tag_refused(
            "The gesture name must be UTF-8 text without control characters, line separators, direction "
            "marks, characters that show nothing or non-characters.");
    }
    // Two names that look the same must not name two gestures.
    if (const std::string problem = look_alike_problem(gesture_tag, "The gesture name"); !problem.empty())
        throw tag_refused(problem);
    // The trace file "<tag>.json" and its temporary while it is written must fit a file name.
    if (gesture_tag.size() > kMaxTagBytes) {
        throw record_error("The gesture name is " + std::to_string(gesture_tag.size()) + " bytes long; at most " +
                           std::to_string(kMaxTagBytes) + " fit in its file name");
    }
}

void CustomizeGestureRecorder::check_phrase(const std::string& phrase) {
    // The phrase arms the gesture by voice, names its speech event and is printed: plain text with a word.
    if (!is_plain_text(phrase)) throw record_error("The phrase must be UTF-8 text without control characters");
    if (only_spaces(phrase)) throw record_error("The phrase must not be empty");
    // A phrase that looks like another would arm a gesture nobody can tell from the other's.
    if (const std::string problem = look_alike_problem(phrase, "The phrase"); !problem.empty())
        throw record_error(problem);
}

void CustomizeGestureRecorder::check_choices(const std::string& gesture_tag, const std::string& bodypart,
                                             const std::string& attention_point,
                                             const std::string& mouse_and_key_event) {
    check_tag(gesture_tag);
    if (!events_to_triggers_dict().contains(mouse_and_key_event)) {
        throw record_error("Unknown action \"" + mouse_and_key_event + "\"");
    }
    if (bodypart != "Left" && bodypart != "Right" && bodypart != "Both") {
        throw record_error("The hand must be \"Left\", \"Right\" or \"Both\", not \"" + bodypart + "\"");
    }
    if (!is_hand_landmark(attention_point)) throw record_error("\"" + attention_point + "\" is not a hand landmark");
}

void CustomizeGestureRecorder::set_recorder(const std::string& type, const std::string& bodypart,
                                            JSONEditor& gesture_editor, JSONEditor& mode_editor,
                                            JSONEditor& event_editor) {
    _gesture_editor = &gesture_editor;
    _mode_editor = &mode_editor;
    _event_editor = &event_editor;
    gesture_type = type;
    bodypart_name = bodypart;
    _landmark_detector = _detector_factory(type);
    body_part_name_list =
        bodypart == "Both" ? std::vector<std::string>{"Left", "Right"} : std::vector<std::string>{bodypart};
    for (const std::string& name : body_part_name_list) hand_position_features[name].clear();
    gesture_sequence.clear();
}

std::string CustomizeGestureRecorder::record_gesture_from_file(
    const std::string& file_path, const std::string& type, const std::string& bodypart, const std::string& gesture_tag,
    bool angle_change_flag, const std::string& phrase, const std::string& attention_point,
    const std::string& mouse_and_key_event, JSONEditor& gesture_editor, JSONEditor& mode_editor,
    JSONEditor& event_editor) {
    check_choices(gesture_tag, bodypart, attention_point, mouse_and_key_event);
    check_phrase(phrase);
    std::error_code ec;
    if (!fs::is_regular_file(file_path, ec)) throw record_error("No video file at " + file_path);
    // FFmpeg reads video files; the other back ends would only probe devices and plug-ins.
    cv::VideoCapture video(file_path, cv::CAP_FFMPEG);
    if (!video.isOpened()) throw record_error("Cannot open the video file " + file_path);
    const double rate = video.get(cv::CAP_PROP_FPS);
    const double width = video.get(cv::CAP_PROP_FRAME_WIDTH);
    const double height = video.get(cv::CAP_PROP_FRAME_HEIGHT);
    if (!(height > 0) || !(width > 0)) throw record_error("The video file " + file_path + " has no frame size");
    if (!(rate >= 1) || !std::isfinite(rate)) throw record_error("The video file " + file_path + " has no frame rate");
    camera_w_h_ratio = width / height;
    // Frames are read one at a time and only their landmarks are kept, so the video's length does not
    // decide the memory taken.
    cv::Mat frame;
    return _record([&video, &frame]() -> const cv::Mat* { return video.read(frame) ? &frame : nullptr; }, rate, type,
                   bodypart, gesture_tag, angle_change_flag, phrase, attention_point, mouse_and_key_event,
                   gesture_editor, mode_editor, event_editor);
}

std::string CustomizeGestureRecorder::record_gesture_from_frames(
    const std::vector<cv::Mat>& frames, double rate, const std::string& type, const std::string& bodypart,
    const std::string& gesture_tag, bool angle_change_flag, const std::string& phrase,
    const std::string& attention_point, const std::string& mouse_and_key_event, JSONEditor& gesture_editor,
    JSONEditor& mode_editor, JSONEditor& event_editor) {
    std::size_t next = 0;
    return _record([&frames, &next]() -> const cv::Mat* { return next < frames.size() ? &frames[next++] : nullptr; },
                   rate, type, bodypart, gesture_tag, angle_change_flag, phrase, attention_point, mouse_and_key_event,
                   gesture_editor, mode_editor, event_editor);
}

std::string CustomizeGestureRecorder::_record(const std::function<const cv::Mat*()>& next_frame, double rate,
                                              const std::string& type, const std::string& bodypart,
                                              const std::string& gesture_tag, bool angle_change_flag,
                                              const std::string& phrase, const std::string& attention_point,
                                              const std::string& mouse_and_key_event, JSONEditor& gesture_editor,
                                              JSONEditor& mode_editor, JSONEditor& event_editor) {
    check_choices(gesture_tag, bodypart, attention_point, mouse_and_key_event);
    check_phrase(phrase);
    if (!(rate >= 1) || !std::isfinite(rate)) throw record_error("The video has no frame rate");
    const cv::Mat* original = next_frame();
    if (original == nullptr) throw record_error("The video has no frames");
    fps = static_cast<int>(rate);
    if (camera_w_h_ratio <= 0) camera_w_h_ratio = static_cast<double>(original->cols) / original->rows;

    set_recorder(type, bodypart, gesture_editor, mode_editor, event_editor);
    int hand_loss_count = 0;
    std::size_t frame_count = 0;
    std::map<std::string, LandmarkMapPtr> last_landmarks;
    cv::Mat mirrored;
    for (; original != nullptr; original = next_frame()) {
        ++frame_count;
        cv::flip(*original, mirrored, 1);
        RawData raw;
        _landmark_detector->get_raw_data(raw, mirrored);
        FrameRecord record;
        bool loss_flag = false;
        for (const std::string& name : body_part_name_list) {
            LandmarkMapPtr map = raw.get_data(name);
            if (map == nullptr) {
                ++hand_loss_count;
                auto last = last_landmarks.find(name);
                if (last == last_landmarks.end()) {
                    loss_flag = true;
                    break;
                }
                map = last->second;
            } else {
                map = copy_of(map);
            }
            record.emplace_back(name, map);
            // Each frame's position goes on from the one before, as in the hand module.
            auto& positions = hand_position_features[name];
            const Position* before = positions.empty() ? nullptr : positions.back().get();
            positions.push_back(std::make_shared<const HandPosition>(map, nullptr, before));
            last_landmarks[name] = map;
        }
        if (!loss_flag) gesture_sequence.push_back(std::move(record));
    }
    const double loss_rate = static_cast<double>(hand_loss_count) / static_cast<double>(frame_count);
    if (loss_rate > 0.5 || gesture_sequence.empty()) throw RuntimeError(kHandLost);

    const Json static_gesture = get_static_gesture(angle_change_flag);
    const trace::Trace key_frames_feature = extract_key_frames(attention_point);
    // The event takes a live motion this small for a still hand and never matches it.
    if (trace::check_if_static(key_frames_feature)) throw RuntimeError(kFocusStill);
    return write_into_file(gesture_tag, key_frames_feature, static_gesture, static_cast<int>(frame_count), phrase,
                           attention_point, mouse_and_key_event);
}

Json CustomizeGestureRecorder::get_static_gesture(bool angle_change_flag) const {
    Json result = Json::object();
    for (const std::string& name : body_part_name_list) {
        const auto found = hand_position_features.find(name);
        Json kept = Json::object();
        if (found != hand_position_features.end() && !found->second.empty()) {
            const auto& positions = found->second;
            const HandPosition& benchmark = *positions.front();
            for (const std::string& primitive : HandPosition::primitive_table()) {
                if (angle_change_flag && primitive == "palm_facing_camera") continue;
                const auto state = benchmark.get_primitive(primitive);
                if (!state) continue;
                bool same = true;
                for (std::size_t i = 1; i < positions.size() && same; ++i) {
                    same = positions[i]->get_primitive(primitive) == state;
                }
                if (same) kept[primitive] = *state;
            }
        }
        result[name] = kept;
    }
    return result;
}

std::array<double, 2> CustomizeGestureRecorder::calculate_angle(const Coordinates& value) const {
    return trace::calculate_angle(value.x(), value.y(), camera_w_h_ratio);
}

trace::Trace CustomizeGestureRecorder::extract_key_frames(const std::string& attention_point) const {
    std::vector<FrameRecord> key_frames;
    for (std::size_t index : trace::key_frame_indices(gesture_sequence.size(), key_frames_number)) {
        key_frames.push_back(gesture_sequence.at(index));
    }
    return extract_feature(key_frames, attention_point);
}

trace::Trace CustomizeGestureRecorder::extract_feature(const std::vector<FrameRecord>& key_frames,
                                                       const std::string& attention_point) const {
    std::vector<trace::FrameFeatures> features;
    for (const FrameRecord& record : key_frames) {
        trace::FrameFeatures frame;
        for (const auto& [name, map] : record) {
            const trace::Feature f =
                trace::attention_feature(required_landmark(*map, "wrist"), required_landmark(*map, "middle_base"),
                                         required_landmark(*map, attention_point), camera_w_h_ratio);
            if (!trace::is_finite(f)) {
                throw record_error("\"" + attention_point + "\" reached a top corner of the image; record again");
            }
            frame.emplace_back(name, f);
        }
        features.push_back(std::move(frame));
    }
    return trace::translate_into_diff(features);
}

std::vector<std::string> CustomizeGestureRecorder::_gesture_names(const Json& static_gesture,
                                                                  const std::string& gesture_tag) const {
    std::vector<std::string> names;
    for (const auto& [part, primitives] : static_gesture.items()) {
        names.push_back(static_gesture.size() == 1 ? gesture_tag : gesture_tag + "_" + part);
    }
    return names;
}

Json CustomizeGestureRecorder::create_customized_gesture_event(const std::string& gesture_tag, int frame_count,
                                                               const std::string& phrase,
                                                               const std::string& attention_point,
                                                               const std::string& mouse_and_key_event) const {
    const auto action = events_to_triggers_dict().find(mouse_and_key_event);
    if (action == events_to_triggers_dict().end()) throw KeyError("'" + mouse_and_key_event + "'");
    Json bodyparts = Json::object();
    if (body_part_name_list.size() == 1) {
        bodyparts[body_part_name_list.front()] = body_part_name_list.front() == "body" ? "body" : "hand";
    } else {
        bodyparts = {{"Left", "dom_hand"}, {"Right", "off_hand"}};
    }
    return Json{{"name", gesture_tag},
                {"type", "CustomizedGestureEvent"},
                {"args",
                 {{"gesture_name", gesture_tag},
                  {"gesture_type", gesture_type},
                  {"bodypart_name", bodypart_name},
                  {"fps", fps},
                  {"action_type", mouse_and_key_event},
                  {"frame_count", frame_count},
                  {"camera_w_h_ratio", camera_w_h_ratio},
                  {"phrase", phrase},
                  {"attention_point", attention_point},
                  {"test_mode", 1}}},
                {"bodypart_names_to_type", bodyparts},
                {"triggers", *action}};
}

Json CustomizeGestureRecorder::create_speech_gesture_event(const std::string& phrase,
                                                           const std::string& speech_event_name) {
    return Json{{"name", speech_event_name},
                {"type", "SpeechEvent"},
                {"args", {{"phrase", phrase}, {"action_type", "CustomizedGesture"}}},
                {"bodypart_names_to_type", {{"speech", "speech"}}},
                {"triggers", {{phrase, {"CustomizeGestureNotification", "notify_audio_flag"}}}}};
}

namespace {

// Applies `change` to the file as it is on disk now (a fresh editor of the same kind), saves it, then
// applies it to the caller's editor in memory so that its owner sees the new entries.
template <class Editor, class Change>
void change_on_disk(JSONEditor* shown, Change&& change, std::mutex* shown_lock = nullptr) {
    Editor on_disk;
    change(on_disk.get_all_data());
    on_disk.save();
    if (shown == nullptr) return;
    std::unique_lock<std::mutex> lock;
    if (shown_lock != nullptr) lock = std::unique_lock<std::mutex>(*shown_lock);
    change(shown->get_all_data());
}

Json list_without_duplicates(const std::vector<std::string>& names) {
    Json list = Json::array();
    for (const std::string& name : names) {
        if (std::find(list.begin(), list.end(), Json(name)) == list.end()) list.push_back(name);
    }
    return list;
}

// An event the user switches modes with. The switch into an idle mode is left out: it fires by itself
// while the hand is away, which is how a recorded gesture is armed (the phrase first, the hand after).
bool switches_modes(const Json& event_entry) {
    if (!event_entry.is_object() || !event_entry.contains("triggers") || !event_entry["triggers"].is_object()) {
        return false;
    }
    for (const auto& [trigger, target] : event_entry["triggers"].items()) {
        if (!target.is_array() || target.empty()) continue;
        if (target[0] == "IterativeModeChange") return true;
        if (target[0] == "ModeChange" && !(target.size() > 1 && target[1].is_string() &&
                                           target[1].get<std::string>().find("idle") != std::string::npos)) {
            return true;
        }
    }
    return false;
}

// The mode the user records from ("current_mode") and its events that switch modes: the recorded modes
// are left the same way, and stepping on from them returns to that mode.
struct WayOut {
    std::string from;
    std::vector<std::string> events;
};

WayOut way_out_of_current_mode(const std::string& recorded_mode, const std::string& test_mode) {
    WayOut out;
    ModeEditor modes_file;
    const Json& doc = modes_file.get_all_data();
    if (!doc.contains("current_mode") || !doc["current_mode"].is_string()) return out;
    const std::string from = doc["current_mode"].get<std::string>();
    if (from == recorded_mode || from == test_mode || !doc.contains("modes") || !doc["modes"].contains(from)) {
        return out;  // recorded from a recorded mode: it already has its way out
    }
    out.from = from;
    EventEditor events_file;
    const Json& events = events_file.get_all_data();
    for (const Json& name : doc["modes"][from]) {
        if (!name.is_string()) continue;
        const std::string event = name.get<std::string>();
        if (events.contains(event) && switches_modes(events[event])) out.events.push_back(event);
    }
    return out;
}

}  // namespace

std::string CustomizeGestureRecorder::write_into_file(const std::string& gesture_tag,
                                                      const trace::Trace& key_frames_feature,
                                                      const Json& static_gesture, int frame_count,
                                                      const std::string& phrase, const std::string& attention_point,
                                                      const std::string& mouse_and_key_event) {
    const std::string speech_event_name = "customize_speech_" + phrase;
    // ---- checks: nothing is written unless all of them pass ----
    check_tag(gesture_tag);
    check_phrase(phrase);
    const Json event_entry =
        create_customized_gesture_event(gesture_tag, frame_count, phrase, attention_point, mouse_and_key_event);
    if (key_frames_feature.empty()) throw record_error("The gesture has no motion trace");
    for (const auto& [part, primitives] : static_gesture.items()) {
        if (primitives.empty()) throw RuntimeError(kPoseNotHeld);
    }
    const std::vector<std::string> names = _gesture_names(static_gesture, gesture_tag);
    {
        GestureEditor gestures(false);
        const Json& doc = gestures.get_all_data();
        if (!doc.contains(gesture_type) || !doc[gesture_type].is_object()) {
            throw record_error(value_place(gestures.path(), gesture_type) + " must be an object of the " +
                               gesture_type + " gestures");
        }
        // Gesture names are one namespace across modules while a mode runs: a name any module already
        // uses, or the phrase's own speech gesture, would hide one of the two; one that looks like such a
        // name could not be told from it.
        const std::string phrase_key = look_alike_key(phrase);
        for (const std::string& name : names) {
            const std::string key = look_alike_key(name);
            if (name == phrase) {
                throw tag_refused("The gesture \"" + name +
                                  "\" would have the name of its phrase's own speech gesture.");
            }
            if (key == phrase_key) {
                throw tag_refused("The gesture \"" + name + "\" looks like its phrase \"" + phrase +
                                  "\", the name of the phrase's own speech gesture.");
            }
            for (const auto& [module, gestures_of_module] : doc.items()) {
                if (!gestures_of_module.is_object()) continue;
                if (gestures_of_module.contains(name)) {
                    throw tag_refused("The name \"" + name + "\" is taken: " +
                                      value_place(gestures.path(), module + "/" + name) + " is a gesture already.");
                }
                for (const auto& [other, definition] : gestures_of_module.items()) {
                    if (look_alike_key(other) == key) {
                        throw tag_refused("The name \"" + name + "\" looks like \"" + other +
                                          "\": " + value_place(gestures.path(), module + "/" + other) +
                                          " is a gesture already.");
                    }
                }
            }
        }
        EventEditor events;
        // The customized event must not replace another event (nor, by its name, the speech event), nor
        // look like one.
        const Json& event_doc = events.get_all_data();
        if (event_doc.contains(gesture_tag)) {
            throw tag_refused("The name \"" + gesture_tag + "\" is taken: " + value_place(events.path(), gesture_tag) +
                              " is an event already.");
        }
        if (gesture_tag == speech_event_name) {
            throw tag_refused("The name \"" + gesture_tag + "\" is the name of the phrase's own speech event.");
        }
        const std::string tag_key = look_alike_key(gesture_tag);
        const std::string speech_event_key = look_alike_key(speech_event_name);
        for (const auto& [other, definition] : event_doc.items()) {
            if (look_alike_key(other) == tag_key) {
                throw tag_refused("The name \"" + gesture_tag + "\" looks like \"" + other +
                                  "\": " + value_place(events.path(), other) + " is an event already.");
            }
        }
        // A phrase given before arms another gesture; one that looks like it could not be told from it.
        if (doc.contains("speech") && doc["speech"].is_object()) {
            for (const auto& [other, definition] : doc["speech"].items()) {
                std::vector<std::string> said{other};
                if (definition.is_object()) {
                    for (const auto& [words, on] : definition.items()) said.push_back(words);
                }
                for (const std::string& words : said) {
                    if (look_alike_key(words) != phrase_key) continue;
                    const std::string place = value_place(gestures.path(), "speech/" + other);
                    if (words == phrase) {
                        throw record_error("The phrase \"" + phrase + "\" is taken: " + place +
                                           " is a phrase already; give each gesture a phrase of its own.");
                    }
                    throw record_error("The phrase \"" + phrase + "\" looks like \"" + words + "\": " + place +
                                       " is a phrase already; give each gesture a phrase of its own.");
                }
            }
        }
        // The phrase's speech event, left behind by a gesture whose phrase has gone from the gestures.
        for (const auto& [other, definition] : event_doc.items()) {
            if (look_alike_key(other) == speech_event_key) {
                throw record_error("The phrase \"" + phrase + "\" is taken: " + value_place(events.path(), other) +
                                   " is its speech event already; give each gesture a phrase of its own.");
            }
        }
    }

    // ---- the trace file first: the event refers to it ----
    JSONEditor::write_text_atomically(fs::path(customize_gesture_dir) / (gesture_tag + ".json"),
                                      trace::to_file_text(key_frames_feature));

    change_on_disk<GestureEditor>(_gesture_editor, [&](Json& doc) {
        std::size_t i = 0;
        for (const auto& [part, primitives] : static_gesture.items()) doc[gesture_type][names[i++]] = primitives;
        if (!doc.contains("speech") || !doc["speech"].is_object()) doc["speech"] = Json::object();
        if (!doc["speech"].contains(phrase)) doc["speech"][phrase] = Json{{phrase, true}};
    });

    const WayOut way_out = way_out_of_current_mode(mode_name, test_mode_name);
    bool speech_event_listed = false;
    change_on_disk<ModeEditor>(
        _mode_editor,
        [&](Json& doc) {
            Json& modes = doc["modes"];
            std::vector<std::string> test_list{gesture_tag, speech_event_name};
            test_list.insert(test_list.end(), way_out.events.begin(), way_out.events.end());
            modes[test_mode_name] = list_without_duplicates(test_list);
            std::vector<std::string> save_list;
            if (modes.contains(mode_name) && modes[mode_name].is_array()) {
                for (const Json& e : modes[mode_name]) save_list.push_back(e.get<std::string>());
            }
            speech_event_listed = std::find(save_list.begin(), save_list.end(), speech_event_name) != save_list.end();
            save_list.push_back(gesture_tag);
            if (!speech_event_listed) save_list.push_back(speech_event_name);
            save_list.insert(save_list.end(), way_out.events.begin(), way_out.events.end());
            modes[mode_name] = list_without_duplicates(save_list);
            if (!way_out.from.empty() && doc.contains("iteration_order") && doc["iteration_order"].is_object()) {
                doc["iteration_order"][mode_name] = way_out.from;
                doc["iteration_order"][test_mode_name] = way_out.from;
            }
        },
        _mode_editor_lock);

    change_on_disk<EventEditor>(_event_editor, [&](Json& doc) {
        doc[gesture_tag] = event_entry;
        if (!doc.contains(speech_event_name)) {
            Json speech = create_speech_gesture_event(phrase, speech_event_name);
            speech.erase("name");
            doc[speech_event_name] = speech;
        }
    });

    return kCreated;
}

std::string record_gesture_from_parameters(const Json& parameter_dict, CustomizeGestureRecorder& recorder,
                                           JSONEditor& gesture_editor, JSONEditor& mode_editor,
                                           JSONEditor& event_editor) {
    for (const char* key : {"file_path", "name", "tag", "hand", "event_type", "event", "focus", "angle"}) {
        if (!parameter_dict.is_object() || !parameter_dict.contains(key)) throw KeyError(key);
    }
    auto text = [&parameter_dict](const char* key) {
        const Json& value = parameter_dict.at(key);
        if (!value.is_string()) throw TypeError(std::string("\"") + key + "\" must be a text, not " + value.dump());
        return value.get<std::string>();
    };
    const bool angle = parameter_dict.at("angle") != Json("False");
    return recorder.record_gesture_from_file(text("file_path"), "hand", text("hand"), text("name"), angle, text("tag"),
                                             text("focus"), text("event"), gesture_editor, mode_editor, event_editor);
}

}  // namespace gestrel
