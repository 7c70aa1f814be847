#pragma once
// Speaker identification inside the speech engine: compares the speaker vector of each final result
// with the stored profiles ("speakers_data.json"), decides whether the speaker may use speech, enrols
// unknown speakers and keeps the voice lock, with the enrolment and lock dialogs on the platform's
// dialog service. Runs on the engine thread; start and stop come from the frame loop, the lock display
// values from the handler's lock-track thread: every field is read and written under one mutex.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "config/json.hpp"
#include "config/json_editors/spk_editor.hpp"

namespace gestrel::speech {

struct SpeakerProfile {
    std::string name;
    std::string username;
    std::vector<double> vector;
};

class SPKProcess {
public:
    // Reads "speakers_data.json" and checks it as check_speakers_file does (errors propagate).
    SPKProcess();
    // The check of "speakers_data.json" while speech is enabled (the engine reads it when it is created):
    // an object of profiles, each an object with the texts "name" and "username" and the list of numbers
    // "vector". TypeError or KeyError naming the file and the key path otherwise; the editor's errors pass.
    static void check_speakers_file();

    // One final result with "text" and "spk"; may open dialogs (on the calling thread).
    void speaker_identification_action(const Json& json_data);
    bool is_spk_verified() const;
    bool is_spk_enabled();
    bool is_spk_on() const;
    void spk_start_speaker();
    void spk_stop_speaker();

    // Identification steps, public for the handler and tests.
    bool spk_match_with_db();
    double spk_cosine_distance(const std::vector<double>& db_vector) const;
    void spk_adjust_threshold(const std::string& phrase);
    void spk_add_new_speaker();
    void spk_save_lock_json();
    // locked, locked id, current speaker's name
    std::tuple<bool, std::string, std::string> spk_get_lock_display_info() const;

    // Dialog sequences.
    void spk_unrecognised_process();
    void spk_ask_lock();
    void spk_ask_try_again();
    void spk_error(const std::exception& ex);
    static bool spk_popup_add_new_speaker();
    static std::string spk_popup_ask_name();
    static std::string spk_popup_ask_username();
    static bool spk_popup_lock(const std::string& spk_name);
    static bool spk_popup_lock_save();
    static void spk_popup_lock_complete();
    static bool spk_popup_another_try();
    static void spk_popup_reminder_second_try();

    // Snapshot of the state (copies).
    struct State {
        bool on = false, verified = true, setup_complete = false, enabled = false, locked = false;
        double threshold = 0.6;
        std::string current_id, current_name, current_username;
        std::vector<double> current_vector;
        std::string locked_id, locked_name, locked_username;
        std::vector<double> locked_vector;
        Json locked_details = Json::object();
    };
    State state() const;
    // The in-memory profiles (a copy), in document order.
    Json get_speakers_data() const;

    // Removes ASCII punctuation (codes 33-47, 58-64, 91-96, 123-126).
    static std::string strip_punctuation(const std::string& text);

private:
    void spk_set_verification(bool verified);
    void spk_not_locked_process(bool is_spk_known);
    void _clear_current();
    void _reset(bool on);

    mutable std::recursive_mutex _m;
    SPKEditor _editor;
    State _s;
    int _threshold_word_count = 3;
};

}  // namespace gestrel::speech
