/*
 * Works out who spoke an utterance by comparing its speaker vector with stored profiles, and takes
 * an unknown speaker through enrolment and locking in dialogs. A recogniser result enters through
 * speaker_identification_action, which stores the vector, sets the threshold and looks for the
 * closest profile. With a speaker locked the outcome is just the verified flag; without a lock the
 * utterance passes and may open the dialogs, which can add a profile, lock it and save the lock to
 * the settings. The steps hand their results on through _s, guarded by _m, which they release
 * before a dialog opens so that other threads can read the state meanwhile.
 */
#include "speech_module/sevra_speaker_process.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "config/checked_value.hpp"
#include "config/config.hpp"
#include "config/errors.hpp"
#include "config/logger.hpp"
#include "platform/desktop.hpp"
#include "speech_module/speech_settings.hpp"

namespace gestrel::speech {

namespace {

// Not held together with _m: each function leaves the scope of one lock before it takes the other,
// so the two have no order that could deadlock. Keep it that way when adding settings access.
std::recursive_mutex g_settings_lock;  // the module's settings reads and writes

Logger& log() { return get_logger("scripts.speech_module.sevra_speaker_process"); }

// Skips elements that are not numbers, so [1, "x", 2] gives {1, 2}, and gives an empty vector for
// anything but an array. A vector shortened this way no longer has the length of the others and
// fails the size test in spk_cosine_distance.
std::vector<double> numbers(const Json& v) {
    std::vector<double> out;
    if (!v.is_array()) return out;
    for (const Json& x : v) {
        if (x.is_number()) out.push_back(x.get<double>());
    }
    return out;
}

// A string comes back without quotes and any other value as its JSON text, so a saved id written
// as the number 3 still equals the profile key "3".
std::string text_of(const Json& record, const char* key) {
    const Json& v = speaker_lock_saved_member(record, key);  // a missing key fails the start
    return v.is_string() ? v.get<std::string>() : v.dump();
}

const char* kTextN =
    "\nPlease provide your first and last names separated by a space.\n\n"
    "Note: This field cannot be left empty and requires at least two of your names\n        ";
const char* kTextU =
    "\nPlease provide your computer username or any username.\n\n"
    "This could later be used to synchronise the Speaker Identification \n"
    "feature with the custom Hotkeys capability.\n\n\nNote: This field cannot be left empty\n        ";
const char* kTextS =
    " \nSevra has now been locked!\n\n\n"
    "Would you like Sevra to save your Speaker Lock preference and use it as default in the future? \n\n"
    "If you select 'Yes', the next time you run Gestrel, Sevra will already be locked to your voice.\n\n"
    "To remove this setting later, you can use the 'remove locked speaker' speech command.\n        ";
// Shown after the lock whether or not the user chose to save it.
const char* kTextC =
    "\nYour app has now been locked with your voice!\n\n\n"
    "If you have selected 'Yes' for saving your lock the next\n"
    "time you run Gestrel, your preferences will be ready to use \n"
    "at speech command 'speaker identify'\n        ";
const char* kTextR =
    "\nReminders:\n\nAvoid making pauses for a minimum of 5 seconds.\n \n"
    "Speak clearly but as close to comfortable daily speech as possible.\n\n\n"
    "Whenever you are ready...\n            ";
const char* kTextE =
    "\nThere was a problem with Speaker Identification. \n\n"
    "Unfortunately it would have to be disabled.\n\n"
    "If you require this feature, please click EXIT, restart Gestrel and try again.\n        ";

// A cancelled prompt: a failure of the enrolment sequence.
struct PromptCancelled : RuntimeError {
    using RuntimeError::RuntimeError;
};

}  // namespace

namespace {

// Stops at the first bad profile and throws with its place in the file. An empty object passes,
// and members other than the three checked here are ignored.
void check_profiles(const Json& profiles, const std::filesystem::path& file) {
    if (!profiles.is_object())
        throw TypeError(file.string() + " must hold an object of speaker profiles, got " + shown_value(profiles));
    for (const auto& [id, profile] : profiles.items()) {
        if (!profile.is_object()) {
            throw TypeError(value_place(file, id) + " must be a speaker profile (an object with \"name\", " +
                            "\"username\" and \"vector\"), got " + shown_value(profile));
        }
        for (const char* key : {"name", "username"}) {
            const auto it = profile.find(key);
            if (it == profile.end()) throw KeyError(missing_key_message(file, id + "/" + key));
            checked_text(*it, file, id + "/" + key);
        }
        const auto vector = profile.find("vector");
        if (vector == profile.end()) throw KeyError(missing_key_message(file, id + "/vector"));
        // The array test is needed because iterating an object visits its values, so an object
        // holding numbers would pass the element test alone. An empty list passes.
        const bool numbers_only = vector->is_array() && std::all_of(vector->begin(), vector->end(),
                                                                    [](const Json& x) { return x.is_number(); });
        if (!numbers_only) {
            throw TypeError(value_place(file, id + "/vector") +
                            " must be a list of numbers (the speaker vector), got " + shown_value(*vector));
        }
    }
}

}  // namespace

// A damaged profile file throws here, so no object exists with profiles that failed the check.
SPKProcess::SPKProcess() { check_profiles(_editor.get_all_data(), _editor.path()); }

// With speech off it returns before any profile is read. Otherwise it checks a temporary editor's
// data by the constructor's rules and lets the error reach the caller.
void SPKProcess::check_speakers_file() {
    if (!speech_enabled_setting()) return;
    const SPKEditor editor;
    check_profiles(editor.get_all_data(), editor.path());
}

// The four ranges are the ASCII punctuation characters. Spaces stay, and so do bytes above 127,
// which keeps UTF-8 letters whole: "O'Neil Smith-Jones" becomes "ONeil SmithJones".
std::string SPKProcess::strip_punctuation(const std::string& text) {
    std::string out;
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        const bool punct =
            (u >= 33 && u <= 47) || (u >= 58 && u <= 64) || (u >= 91 && u <= 96) || (u >= 123 && u <= 126);
        if (!punct) out += c;
    }
    return out;
}

// Hands out a copy, so the caller sees fields that belong together and needs no lock to read them.
SPKProcess::State SPKProcess::state() const {
    std::lock_guard l(_m);
    return _s;
}

Json SPKProcess::get_speakers_data() const {
    std::lock_guard l(_m);
    return _editor.get_all_data();
}

bool SPKProcess::is_spk_verified() const {
    std::lock_guard l(_m);
    return _s.verified;
}

bool SPKProcess::is_spk_on() const {
    std::lock_guard l(_m);
    return _s.on;
}

// Reads the setting afresh on each call and refreshes the copy in _s.
bool SPKProcess::is_spk_enabled() {
    bool enabled;
    {
        std::lock_guard l(g_settings_lock);
        enabled = speaker_enabled_setting();
    }
    std::lock_guard l(_m);
    _s.enabled = enabled;
    return enabled;
}

void SPKProcess::spk_set_verification(bool verified) {
    std::lock_guard l(_m);
    _s.verified = verified;
}

// The caller must hold _m. current_vector is left alone because spk_match_with_db calls this just
// before it compares that vector.
void SPKProcess::_clear_current() {
    _s.current_id.clear();
    _s.current_name.clear();
    _s.current_username.clear();
}

// Shared by start and stop, which differ only in the on flag. It changes memory only; the saved
// settings stay as they are.
void SPKProcess::_reset(bool on) {
    std::lock_guard l(_m);
    _s.on = on;
    _s.verified = true;
    _s.threshold = 0.6;
    _threshold_word_count = 3;
    _s.setup_complete = false;
    _clear_current();
    _s.current_vector.clear();
    _s.enabled = false;
    _s.locked = false;
    _s.locked_details = Json::object();
    _s.locked_id.clear();
    _s.locked_name.clear();
    _s.locked_username.clear();
}

// The reset comes first so that nothing of an earlier lock survives a start without one. The
// settings are then read into locals under their own lock and copied into _s under _m.
void SPKProcess::spk_start_speaker() {
    _reset(true);
    bool enabled, locked;
    Json details;
    {
        std::lock_guard l(g_settings_lock);
        enabled = speaker_enabled_setting();
        locked = speaker_locked_setting();
        details = Config::get_data("modules/speech/speaker/speaker_lock_saved");
    }
    std::lock_guard l(_m);
    _s.enabled = enabled;
    _s.locked = locked;
    _s.locked_details = details;
    // The saved record's members are looked up only when the lock is on, so an incomplete record
    // does not matter to an unlocked start.
    if (locked) {
        _s.locked_id = text_of(details, "speaker_saved_id");
        _s.locked_name = text_of(details, "speaker_saved_name");
        _s.locked_username = text_of(details, "speaker_saved_username");
        _s.locked_vector = numbers(speaker_lock_saved_member(details, "speaker_saved_vector"));
    }
}

// A lock saved in the settings is not removed, so the next spk_start_speaker applies it again.
void SPKProcess::spk_stop_speaker() { _reset(false); }

// Counts blanks, not words: "stop speaker identify" has two, fewer than three, and gets 0.8, while
// a phrase of four words has three and leaves the threshold alone. The higher value is the looser
// one, since a match needs a distance below it.
void SPKProcess::spk_adjust_threshold(const std::string& phrase) {
    std::lock_guard l(_m);
    const auto blanks = std::count(phrase.begin(), phrase.end(), ' ');
    if (blanks < _threshold_word_count) _s.threshold = 0.8;
}

// One minus the cosine of the angle between the vectors: 0 for the same direction, 1 for a right
// angle, 2 for opposite ones. Length does not count: (3, 4) and (6, 8) give 1 - 50 / 5 / 10 = 0.
// Takes _m again while spk_match_with_db holds it, so that mutex must stay recursive.
double SPKProcess::spk_cosine_distance(const std::vector<double>& db_vector) const {
    std::lock_guard l(_m);
    const auto& x = _s.current_vector;
    if (x.size() != db_vector.size()) return std::numeric_limits<double>::quiet_NaN();  // other speaker model
    double dot = 0, nx = 0, ny = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        dot += x[i] * db_vector[i];
        nx += x[i] * x[i];
        ny += db_vector[i] * db_vector[i];
    }
    // An empty or all-zero vector makes this 0/0, which is NaN, so it matches nobody.
    return 1.0 - (dot / std::sqrt(nx)) / std::sqrt(ny);
}

// With a threshold of 0.6 and distances 0.5, 0.3 and 0.7, the second profile wins; of two equal
// distances the first one visited stays. Returns false with the current id and names empty when
// none passes.
bool SPKProcess::spk_match_with_db() {
    std::lock_guard l(_m);
    _clear_current();
    const Json& profiles = _editor.get_all_data();
    // The closest passing profile is the speaker (not the last one that passes).
    double best = std::numeric_limits<double>::infinity();
    // Points into the editor's own data, so _m must stay held, and the profiles unchanged, until
    // the fields below are copied.
    const Json* best_profile = nullptr;
    std::string best_id;
    if (profiles.is_object()) {
        for (const auto& [id, profile] : profiles.items()) {
            if (!profile.is_object()) continue;
            const double d = spk_cosine_distance(numbers(profile.value("vector", Json::array())));
            if (d < _s.threshold && d < best) {  // NaN never passes
                best = d;
                best_profile = &profile;
                best_id = id;
            }
        }
    }
    if (!best_profile) return false;
    _s.current_id = best_id;
    _s.current_name = best_profile->value("name", "");
    _s.current_username = best_profile->value("username", "");
    // Only a match replaces the utterance's vector with the stored one. After a miss it stays in
    // place, and spk_add_new_speaker stores it as the new profile's vector.
    _s.current_vector = numbers(best_profile->value("vector", Json::array()));
    return true;
}

// verified is cleared before the match, so a failure on the way leaves the utterance unverified. A
// result without "spk" gives an empty vector, which matches no profile.
void SPKProcess::speaker_identification_action(const Json& json_data) {
    bool known;
    {
        std::lock_guard l(_m);
        _clear_current();
        _s.verified = false;
        _s.current_vector = numbers(json_data.value("spk", Json::array()));
        // Must come before the match, which reads the threshold set here.
        spk_adjust_threshold(json_data.value("text", ""));
        known = spk_match_with_db();
        // While locked, another enrolled speaker is refused just like an unknown one, and no
        // dialog opens.
        if (_s.locked) {
            if (known && _s.current_id == _s.locked_id) _s.verified = true;
            return;
        }
    }
    // Called after _m is released, because it may wait for the user in a dialog.
    spk_not_locked_process(known);
}

// Without a lock everyone is verified. setup_complete keeps the dialogs from coming back with each
// utterance once the user has locked or declined another try.
void SPKProcess::spk_not_locked_process(bool is_spk_known) {
    {
        std::lock_guard l(_m);
        _s.verified = true;
        if (_s.setup_complete) return;
    }
    if (!is_spk_known) spk_unrecognised_process();
    // Reads the id again because enrolment may just have set it. It is still empty if the user
    // declined or enrolment failed, and then no lock is offered.
    if (!state().current_id.empty()) spk_ask_lock();
}

// Edits the editor's data in place and then stores it. With the ids "0", "3" and "guest" the new
// profile gets "4".
void SPKProcess::spk_add_new_speaker() {
    std::lock_guard l(_m);
    Json& profiles = _editor.get_all_data();
    if (!profiles.is_object()) profiles = Json::object();
    // One above the largest numeric id, so a hand-edited file never loses a profile to a collision.
    long long next = 0;
    for (const auto& [id, _] : profiles.items()) {
        // stoll throws for "guest" and for numbers too large, and such ids are passed over. It
        // reads "12ab" as 12 but uses only two of the four characters, so the length test drops
        // that id too.
        try {
            std::size_t used = 0;
            const long long n = std::stoll(id, &used);
            if (used == id.size() && n >= next) next = n + 1;
        } catch (const std::exception&) {
        }
    }
    std::string id = std::to_string(next);
    while (profiles.contains(id)) id = std::to_string(++next);
    Json profile = {{"name", _s.current_name}, {"username", _s.current_username}, {"vector", _s.current_vector}};
    profiles[id] = profile;
    try {
        _editor.update_json(profiles);
    } catch (...) {
        profiles.erase(id);  // not stored: not in memory either
        throw;
    }
    // Set only after the file was written, so a failed save leaves no current id to offer a lock
    // for.
    _s.current_id = id;
}

// Needs locked_id to be set. It takes the names and vector from the stored profile, and returns
// without saving anything if that profile is gone.
void SPKProcess::spk_save_lock_json() {
    Json record;
    {
        std::lock_guard l(_m);
        const Json& profiles = _editor.get_all_data();
        if (!profiles.is_object() || !profiles.contains(_s.locked_id)) return;
        const Json& p = profiles[_s.locked_id];
        _s.locked_name = p.value("name", "");
        _s.locked_username = p.value("username", "");
        _s.locked_vector = numbers(p.value("vector", Json::array()));
        record = {{"speaker_saved_id", _s.locked_id},
                  {"speaker_saved_name", _s.locked_name},
                  {"speaker_saved_username", _s.locked_username},
                  {"speaker_saved_vector", _s.locked_vector}};
    }
    std::lock_guard l(g_settings_lock);
    ConfigEditor& editor = Config::get_editor();
    // The flag and the record go in before a single save. spk_start_speaker reads the record back
    // under these same key names.
    editor.update("modules/speech/speaker/speaker_locked", true);
    editor.update("modules/speech/speaker/speaker_lock_saved", record);
    editor.save();
}

std::tuple<bool, std::string, std::string> SPKProcess::spk_get_lock_display_info() const {
    std::lock_guard l(_m);
    return {_s.locked, _s.locked_id, _s.current_name};
}

// ---- dialogs ----

void SPKProcess::spk_unrecognised_process() {
    // Name and username go into _s one by one because spk_add_new_speaker takes them from there.
    // Exceptions end in spk_error, which returns if the user goes on without the feature and
    // otherwise throws out of this function.
    try {
        log().info("Unknown speaker");
        {
            std::lock_guard l(_m);
            _s.setup_complete = false;
        }
        if (spk_popup_add_new_speaker()) {
            std::string name = spk_popup_ask_name();
            {
                std::lock_guard l(_m);
                _s.current_name = name;
            }
            std::string username = spk_popup_ask_username();
            {
                std::lock_guard l(_m);
                _s.current_username = username;
            }
            spk_add_new_speaker();
        } else {
            spk_ask_try_again();
        }
    } catch (const std::exception& e) {
        log().info(std::string("Unknown speaker error: ") + e.what());
        spk_error(e);
    }
}

// The lock holds from the first "Yes", before the question about saving it, so declining to save
// still leaves this session locked.
void SPKProcess::spk_ask_lock() {
    std::string name;
    {
        std::lock_guard l(_m);
        _s.setup_complete = false;
        name = _s.current_name;
    }
    if (spk_popup_lock(name)) {
        {
            std::lock_guard l(_m);
            _s.locked_id = _s.current_id;
            _s.locked_name = _s.current_name;
            _s.locked = true;
        }
        // Runs after locked_id was set, because that is the profile it saves. setup_complete
        // follows, so it stays false if saving throws.
        if (spk_popup_lock_save()) spk_save_lock_json();
        {
            std::lock_guard l(_m);
            _s.setup_complete = true;
        }
        spk_popup_lock_complete();
    } else {
        spk_ask_try_again();
    }
}

// Another try leaves setup_complete false, so the next utterance without a lock goes through the
// dialogs again; declining sets it and ends them.
void SPKProcess::spk_ask_try_again() {
    const bool complete = spk_popup_another_try();
    {
        std::lock_guard l(_m);
        _s.setup_complete = complete;
    }
    if (!complete) spk_popup_reminder_second_try();
}

void SPKProcess::spk_error(const std::exception& ex) {
    log().error(std::string("<Sevra> There was a problem with Speaker Identification: ") + ex.what());
    const auto answer = platform::desktop().confirm(kTextE, "SPKID ERROR", {"Continue without Speaker ID", "EXIT"});
    // The answer is compared with the button's label, so the two texts must be changed together.
    // EXIT or no answer leads to the throw below.
    if (answer && *answer == "Continue without Speaker ID") {
        // Stops the feature in memory first; the setting saved next keeps it off for later starts.
        spk_stop_speaker();
        std::lock_guard l(g_settings_lock);
        Config::get_editor().update("modules/speech/speaker/speaker_enabled", false);
        Config::get_editor().save();
        return;
    }
    throw RuntimeError(ex.what());
}

// No answer counts as "No", as in the other yes/no dialogs that offer a lock or its saving.
bool SPKProcess::spk_popup_add_new_speaker() {
    const auto a = platform::desktop().confirm("Would you like to ADD yourself as a new speaker?",
                                               "New Speaker Recognised", {"Yes", "No"});
    return a && *a == "Yes";
}

// Asks again until the text contains a space, tested before punctuation is removed: "Ann" is asked
// again, "Ann Lee!" returns "Ann Lee".
std::string SPKProcess::spk_popup_ask_name() {
    for (;;) {
        const auto a = platform::desktop().prompt(kTextN, "", "");
        // Cancelling has to throw, as the loop would otherwise ask for ever.
        if (!a) throw PromptCancelled("the name prompt was cancelled");
        if (!a->empty() && a->find(' ') != std::string::npos) return strip_punctuation(*a);
    }
}

// Accepts one word, but punctuation goes here too: "ann_lee" becomes "annlee".
std::string SPKProcess::spk_popup_ask_username() {
    for (;;) {
        const auto a = platform::desktop().prompt(kTextU, "", "");
        if (!a) throw PromptCancelled("the username prompt was cancelled");
        if (!a->empty()) return strip_punctuation(*a);
    }
}

bool SPKProcess::spk_popup_lock(const std::string& spk_name) {
    const std::string text = "Hi, " + spk_name +
                             "!!\nSevra recognises your voice now!\nWould you like to LOCK the app with your voice?\n"
                             "If you say 'Yes' only you will be able to use Sevra until you 'stop speaker identify'.";
    const auto a = platform::desktop().confirm(text, "Lock Sevra Speech?", {"Yes", "No"});
    return a && *a == "Yes";
}

bool SPKProcess::spk_popup_lock_save() {
    const auto a = platform::desktop().confirm(kTextS, "Save Speaker Lock setup?", {"Yes", "No"});
    return a && *a == "Yes";
}

void SPKProcess::spk_popup_lock_complete() { platform::desktop().alert(kTextC, "Success! Process complete!", "OK"); }

bool SPKProcess::spk_popup_another_try() {
    const auto a = platform::desktop().confirm(
        "Would you like to try the Speaker Identification Process one more time?", "Another attempt?", {"Yes", "No"});
    // The result is inverted: true means the user is done, by "No" or no answer, and false means
    // "Yes", try again. spk_ask_try_again stores it directly as setup_complete.
    return !(a && *a == "Yes");
}

void SPKProcess::spk_popup_reminder_second_try() { platform::desktop().alert(kTextR, "Another Attempt", "Ready"); }

}  // namespace gestrel::speech
