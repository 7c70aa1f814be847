#pragma once
// Correction mode: the rules that edit transcribed speech before it is typed, and the two
// process-wide flags (correction on, transcription on).
//
// Rules come from "correction_data.json" of the data folder: "multiple_words" (pattern ->
// replacement template, applied in file order to the whole phrase, Python regular-expression
// syntax and templates) and "single_words" (whole word -> replacement; empty removes the word,
// null keeps it). Objects made while "modules/speech/correction_enabled" is false hold no rules.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "config/json.hpp"
#include "view/display.hpp"

namespace gestrel {

// One compiled phrase rule: a pattern and its replacement template.
class RegexRule {
public:
    // Throws ValueError when the pattern does not compile. A bad template is kept and reported
    // by apply(), on every phrase.
    RegexRule(const std::string& pattern, const Json& replacement);
    ~RegexRule();
    RegexRule(RegexRule&&) noexcept;
    RegexRule& operator=(RegexRule&&) = delete;
    RegexRule(const RegexRule&) = delete;
    RegexRule& operator=(const RegexRule&) = delete;

    // Every non-overlapping match, left to right, replaced by the expanded template. Throws
    // ValueError when the template is invalid.
    std::string apply(const std::string& text) const;
    const std::string& pattern() const { return _pattern; }

private:
    struct Piece {
        std::string literal;
        int group = -1;  // -1: literal
    };
    std::string _pattern;
    void* _code = nullptr;  // pcre2_code_8
    std::vector<Piece> _template;
    std::optional<std::string> _template_error;
};

class CorrectionMode {
public:
    // Reads "modules/speech/correction_enabled"; when true, loads the rules (parse, missing-key and
    // pattern errors propagate). `view` may be null: such an object never displays anything.
    explicit CorrectionMode(Display* view = nullptr);
    ~CorrectionMode();

    void start_correction_mode();
    void stop_correction_mode();
    std::string transform_current_phrase(const std::string& phrase) const;

    static bool is_running() { return _is_running.load(); }
    static bool is_transcription_running() { return _transcription_running.load(); }
    static void set_transcription(bool on) { _transcription_running.store(on); }
    static void set_correction(bool on) { _is_running.store(on); }

    bool enabled() const { return _enabled; }
    std::size_t phrase_rule_count() const { return _multiple_words_replace.size(); }

    // The rules file: "correction_data.json" of the data folder, absolute.
    static std::string data_path();
    // Fails (logs, FileNotFoundError) when the rules file is missing; called at start-up.
    static void check_rules_file();

private:
    void _update_element(bool correction_mode, bool transcriber_required);

    bool _enabled = false;
    Display* _view = nullptr;
    Json _single_words_replace;
    std::vector<RegexRule> _multiple_words_replace;

    static std::atomic<bool> _is_running;
    static std::atomic<bool> _transcription_running;
};

}  // namespace gestrel
