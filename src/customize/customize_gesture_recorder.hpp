#pragma once
// Records a user-defined hand gesture from a video: the hand primitives that keep one state through the
// whole video (the static gesture) and the motion trace of one landmark, then writes the gesture, a
// customized gesture event with the speech event that arms it, the modes "customize" and
// "customize_gesture_calibration", and the trace file "customize_gestures/<tag>.json".
//
// Everything is checked before anything is written (tag, action, landmark, loss rate, held pose, names
// and phrases already taken or looking like ones taken, see look_alike.hpp); the trace file is written first, then the
// gestures, modes and events files, each on top of the file as it is on disk, so a concurrent writer's changes survive.
// Failures are RuntimeErrors whose text begins "RECORD ERROR: ".
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "config/json.hpp"
#include "core/module.hpp"
#include "core/raw_data.hpp"
#include "customize/motion_trace.hpp"
#include "hand_module/hand_position.hpp"

namespace gestrel {

class JSONEditor;

class CustomizeGestureRecorder {
public:
    // Body-part name -> its landmark map, in the order of the recorded hands.
    using FrameRecord = std::vector<std::pair<std::string, LandmarkMapPtr>>;
    using DetectorFactory = std::function<std::unique_ptr<LandmarkDetector>(const std::string& gesture_type)>;

    // Every refusal of a tag starts with this text; the reason follows it.
    static constexpr const char* kTagRefused = "RECORD ERROR: Gesture tag need to be changed!";
    static constexpr const char* kFocusStill =
        "RECORD ERROR: The focus point hardly moved over the recording; such a gesture would never fire. "
        "Record the motion again, larger";
    // Longest tag in bytes: "." + tag + ".json.tmp-<pid>-<count>" must fit a file name of 255 bytes.
    static constexpr std::size_t kMaxTagBytes = 200;
    static constexpr const char* kHandLost =
        "RECORD ERROR: You have to record the gesture again as MediaPipe cannot detect your hand!";
    static constexpr const char* kPoseNotHeld =
        "RECORD ERROR: You have to record the gesture again, please keep your gesture!";
    static constexpr const char* kCreated = "Customize Gesture created";

    // Action name -> {"triggered": [handler, function]}.
    static const Json& events_to_triggers_dict();

    // Creates the data folder's "customize_gestures" when missing.
    CustomizeGestureRecorder();

    // Tests: where detectors come from (default: the hand module's detector for "hand").
    void set_detector_factory(DetectorFactory factory) { _detector_factory = std::move(factory); }
    // Held while the modes editor given to a recording is changed (its owner reads it from another thread).
    void set_mode_editor_lock(std::mutex* lock) { _mode_editor_lock = lock; }

    void set_recorder(const std::string& gesture_type, const std::string& bodypart_name, JSONEditor& gesture_editor,
                      JSONEditor& mode_editor, JSONEditor& event_editor);
    // The whole recording; returns the result text of write_into_file. The video is decoded one frame at a
    // time: only the landmarks of each frame are kept.
    std::string record_gesture_from_file(const std::string& file_path, const std::string& gesture_type,
                                         const std::string& bodypart_name, const std::string& gesture_tag,
                                         bool angle_change_flag, const std::string& phrase,
                                         const std::string& attention_point, const std::string& mouse_and_key_event,
                                         JSONEditor& gesture_editor, JSONEditor& mode_editor, JSONEditor& event_editor);
    // The same on frames already read (mirrored here), at the given frame rate and size ratio.
    std::string record_gesture_from_frames(const std::vector<cv::Mat>& frames, double fps,
                                           const std::string& gesture_type, const std::string& bodypart_name,
                                           const std::string& gesture_tag, bool angle_change_flag,
                                           const std::string& phrase, const std::string& attention_point,
                                           const std::string& mouse_and_key_event, JSONEditor& gesture_editor,
                                           JSONEditor& mode_editor, JSONEditor& event_editor);

    // Body-part name -> primitive name -> state kept through every recorded position.
    Json get_static_gesture(bool angle_change_flag) const;
    trace::Trace extract_key_frames(const std::string& attention_point) const;
    trace::Trace extract_feature(const std::vector<FrameRecord>& key_frames, const std::string& attention_point) const;
    std::array<double, 2> calculate_angle(const Coordinates& value) const;

    // Checks, then writes the trace file and the three data files. The result text.
    std::string write_into_file(const std::string& gesture_tag, const trace::Trace& key_frames_feature,
                                const Json& static_gesture, int frame_count, const std::string& phrase,
                                const std::string& attention_point, const std::string& mouse_and_key_event);
    Json create_customized_gesture_event(const std::string& gesture_tag, int frame_count, const std::string& phrase,
                                         const std::string& attention_point,
                                         const std::string& mouse_and_key_event) const;
    static Json create_speech_gesture_event(const std::string& phrase, const std::string& speech_event_name);

    // RuntimeError kTagRefused, followed by the reason, for a tag that cannot name a file of the trace folder
    // (not UTF-8, control characters, direction overrides, characters that show nothing and non-characters
    // included) or that would look like another name (a space at either end, two in a row, spaces other
    // than U+0020, braille blanks, private-use characters); "RECORD ERROR: ..." for one longer than kMaxTagBytes.
    static void check_tag(const std::string& gesture_tag);
    // RuntimeError "RECORD ERROR: ..." for a phrase that is not UTF-8 text without control characters (the
    // tag's refused characters), without a word (empty, or spaces of any kind only), or that would look
    // like another phrase (as for the tag).
    static void check_phrase(const std::string& phrase);
    // The tag, the action, the hand and the landmark a user chose (RuntimeErrors "RECORD ERROR: ...").
    static void check_choices(const std::string& gesture_tag, const std::string& bodypart,
                              const std::string& attention_point, const std::string& mouse_and_key_event);

    // Fields a recording sets.
    std::string config_path;
    std::string customize_gesture_dir;
    int key_frames_number = 16;
    std::string gesture_type;
    std::string bodypart_name;
    std::vector<std::string> body_part_name_list;
    std::string mode_name = "customize";
    std::string test_mode_name = "customize_gesture_calibration";
    double camera_w_h_ratio = 0;
    int fps = 0;
    std::vector<FrameRecord> gesture_sequence;
    std::map<std::string, std::vector<std::shared_ptr<const HandPosition>>> hand_position_features;

private:
    // The recording over frames handed out one at a time (null: no more); only landmarks are kept.
    std::string _record(const std::function<const cv::Mat*()>& next_frame, double fps, const std::string& gesture_type,
                        const std::string& bodypart_name, const std::string& gesture_tag, bool angle_change_flag,
                        const std::string& phrase, const std::string& attention_point,
                        const std::string& mouse_and_key_event, JSONEditor& gesture_editor, JSONEditor& mode_editor,
                        JSONEditor& event_editor);
    std::vector<std::string> _gesture_names(const Json& static_gesture, const std::string& gesture_tag) const;

    JSONEditor* _gesture_editor = nullptr;
    JSONEditor* _mode_editor = nullptr;
    JSONEditor* _event_editor = nullptr;
    std::unique_ptr<LandmarkDetector> _landmark_detector;
    DetectorFactory _detector_factory;
    std::mutex* _mode_editor_lock = nullptr;
};

// The facade's recording: reads the parameter map ("file_path", "name", "tag", "hand", "event_type", "event",
// "focus", "angle"; every key required, KeyError naming a missing one) and records a hand gesture.
std::string record_gesture_from_parameters(const Json& parameter_dict, CustomizeGestureRecorder& recorder,
                                           JSONEditor& gesture_editor, JSONEditor& mode_editor,
                                           JSONEditor& event_editor);

}  // namespace gestrel
