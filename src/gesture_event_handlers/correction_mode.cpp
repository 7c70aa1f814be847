// Corrects spoken phrases with rules read from a JSON file, and switches the correction mode on
// and off. The CorrectionMode constructor loads the rules: patterns over several words become
// RegexRule objects, single words stay a lookup table. `transform_current_phrase` runs the
// patterns first, in stored order, and then looks up each word that results. RegexRule compiles
// its pattern with PCRE2 and parses the replacement by Python's template rules into literal and
// group pieces, which `apply` joins for each match. The macro selects the 8-bit library and must
// be defined before pcre2.h is included.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "gesture_event_handlers/correction_mode.hpp"

#include <pcre2.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "config/checked_value.hpp"
#include "config/config.hpp"
#include "config/errors.hpp"
#include "config/json_editors/json_editor.hpp"
#include "config/logger.hpp"
#include "config/paths.hpp"
#include "config/utils.hpp"

namespace gestrel {

namespace {

// One lock for the whole process, as the mode flags are static too. It is held for the setting
// read and while the mode is changed, not during view calls. Being recursive, it can be taken
// again by the thread that holds it.
std::recursive_mutex g_lock;

Logger& log() { return get_logger("gesture_event_handlers.correction_mode"); }

pcre2_code* code_of(void* p) { return static_cast<pcre2_code*>(p); }

std::string pcre_message(int error) {
    PCRE2_UCHAR buffer[256];
    // PCRE2 cuts a message that is too long for the buffer but still ends it with a zero, so the
    // conversion below has an end to find.
    pcre2_get_error_message(error, buffer, sizeof buffer);
    return reinterpret_cast<const char*>(buffer);
}

// The few places where the Python pattern syntax means something else here: "\Z" is the very end.
std::string translate_pattern(const std::string& pattern) {
    std::string out;
    out.reserve(pattern.size());
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        // A backslash is copied together with the character after it, so an escaped backslash
        // followed by a plain Z keeps its Z; looking for the two characters alone would change it.
        // A lone backslash at the end goes through unchanged and is left for the compiler to
        // refuse.
        if (pattern[i] == '\\' && i + 1 < pattern.size()) {
            const char next = pattern[i + 1];
            out += '\\';
            out += next == 'Z' ? 'z' : next;
            ++i;
        } else {
            out += pattern[i];
        }
    }
    return out;
}

bool is_octal(char c) { return c >= '0' && c <= '7'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Writes one or two bytes, which is enough below 0x800; the callers pass at most 0377 (255). For
// example, 0xE9 becomes 0xC3 0xA9.
std::string utf8_of(unsigned cp) {
    std::string s;
    if (cp < 0x80) {
        s += static_cast<char>(cp);
    } else {
        s += static_cast<char>(0xC0 | (cp >> 6));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return s;
}

}  // namespace

// ---- RegexRule -----------------------------------------------------------------------------------

RegexRule::RegexRule(const std::string& pattern, const Json& replacement) : _pattern(pattern) {
    const std::string translated = translate_pattern(pattern);
    int error = 0;
    PCRE2_SIZE offset = 0;
    // Pattern and text are treated as UTF-8, classes such as \w and \d follow Unicode, and $
    // matches only at the very end, not before a last line break.
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated.data()), translated.size(),
                                     PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY, &error, &offset, nullptr);
    if (code == nullptr) {
        throw ValueError(pcre_message(error) + " at position " + std::to_string(offset) + " of pattern '" + pattern +
                         "'");
    }
    _code = code;
    // A bad pattern throws from the constructor, but a bad replacement is only remembered, and
    // `apply` throws it at each use. One faulty replacement therefore does not stop the other
    // rules from loading.
    if (!replacement.is_string()) {
        _template_error = "replacement is not a text: " + replacement.dump();
        return;
    }
    // Parse the template the way Python's re module does.
    std::uint32_t groups = 0;
    pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &groups);
    const std::string t = replacement.get<std::string>();
    std::string literal;
    // Gathers plain characters into one piece; group -1 marks a piece as literal. It has to run
    // before a group piece is added, or the text in front of the group would end up behind it.
    auto flush = [&] {
        if (!literal.empty()) _template.push_back({literal, -1});
        literal.clear();
    };
    auto group_ref = [&](int n) {
        // Group 0, the whole match, is allowed; the highest valid number is the pattern's capture
        // count.
        if (n < 0 || static_cast<std::uint32_t>(n) > groups) {
            throw ValueError("invalid group reference " + std::to_string(n));
        }
        flush();
        _template.push_back({"", n});
    };
    try {
        for (std::size_t i = 0; i < t.size(); ++i) {
            if (t[i] != '\\') {
                literal += t[i];
                continue;
            }
            if (i + 1 >= t.size()) throw ValueError("bad escape (end of pattern)");
            const char c = t[++i];
            if (c == 'g') {
                if (i + 1 >= t.size() || t[i + 1] != '<') throw ValueError("missing <");
                const auto close = t.find('>', i + 2);
                if (close == std::string::npos) throw ValueError("missing >, unterminated name");
                // For \g<12> with the g at index 1, the name starts at 3 and the > is at 5, so the
                // length is 5 - 1 - 2 = 2.
                const std::string name = t.substr(i + 2, close - i - 2);
                if (name.empty()) throw ValueError("missing group name");
                i = close;
                bool numeric = true;
                for (char d : name) numeric = numeric && is_digit(d);
                if (numeric) {
                    // A number of more than nine digits is replaced by one that still fits an int,
                    // so `std::stoi` cannot overflow and `group_ref` reports it as an invalid
                    // reference.
                    group_ref(std::stoi(name.size() > 9 ? std::string("999999999") : name));
                } else {
                    const int n = pcre2_substring_number_from_name(code, reinterpret_cast<PCRE2_SPTR>(name.c_str()));
                    if (n < 0) throw ValueError("unknown group name '" + name + "'");
                    group_ref(n);
                }
            } else if (c == '0') {
                unsigned value = 0;
                int digits = 0;
                // Takes up to two more octal digits: \012 gives 1 * 8 + 2 = 10, a line feed, and
                // \0 alone gives a zero byte.
                while (digits < 2 && i + 1 < t.size() && is_octal(t[i + 1])) {
                    value = value * 8 + static_cast<unsigned>(t[++i] - '0');
                    ++digits;
                }
                literal += utf8_of(value);
            } else if (is_digit(c)) {
                // Three octal digits are a character, not a group: \101 gives 64 + 0 + 1 = 65, the
                // letter A. \400 would be 256 and is refused.
                if (is_octal(c) && i + 2 < t.size() && is_octal(t[i + 1]) && is_octal(t[i + 2])) {
                    const unsigned value =
                        static_cast<unsigned>((c - '0') * 64 + (t[i + 1] - '0') * 8 + (t[i + 2] - '0'));
                    if (value > 0377)
                        throw ValueError("octal escape value \\" + t.substr(i, 3) + " outside of range 0-0o377");
                    literal += utf8_of(value);
                    i += 2;
                } else {
                    int n = c - '0';
                    // A second digit belongs to the number, so \12 means group 12 and fails if the
                    // pattern has fewer groups; it is not read as group 1 followed by a 2.
                    if (i + 1 < t.size() && is_digit(t[i + 1])) n = n * 10 + (t[++i] - '0');
                    group_ref(n);
                }
            } else {
                switch (c) {
                    case 'a': literal += '\a'; break;
                    case 'b': literal += '\b'; break;
                    case 'f': literal += '\f'; break;
                    case 'n': literal += '\n'; break;
                    case 'r': literal += '\r'; break;
                    case 't': literal += '\t'; break;
                    case 'v': literal += '\v'; break;
                    case '\\': literal += '\\'; break;
                    default:
                        // Unknown letters are errors, while other characters keep their backslash:
                        // \. stays as two characters.
                        if (is_ascii_letter(c)) throw ValueError(std::string("bad escape \\") + c);
                        literal += '\\';
                        literal += c;
                }
            }
        }
        flush();
    } catch (const std::exception& e) {
        // Pieces parsed before the error are dropped, so no half template is left beside the
        // stored message.
        _template.clear();
        _template_error = e.what();
    }
}

RegexRule::~RegexRule() {
    if (_code) pcre2_code_free(code_of(_code));
}

RegexRule::RegexRule(RegexRule&& other) noexcept
    : _pattern(std::move(other._pattern)),
      _code(other._code),
      _template(std::move(other._template)),
      _template_error(std::move(other._template_error)) {
    // The compiled pattern has one owner. Without this, both destructors would free it, for
    // instance when the rule vector grows and moves its elements.
    other._code = nullptr;
}

// Replaces every match from left to right, as Python's `re.sub` does. With pattern x*, replacement
// - and text axb the result is -a--b-: an empty match at 0, the x, then empty matches before and
// after the b.
std::string RegexRule::apply(const std::string& text) const {
    if (_template_error) throw ValueError(*_template_error);
    pcre2_code* code = code_of(_code);
    // Sized from the pattern, so there is room for the whole match and each of its groups; the
    // unique_ptr frees it when a failed match throws.
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> md(
        pcre2_match_data_create_from_pattern(code, nullptr), &pcre2_match_data_free);
    const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
    const PCRE2_SIZE length = text.size();
    std::string out;
    PCRE2_SIZE pos = 0;     // where the next search starts
    PCRE2_SIZE copied = 0;  // how much of the text is already in `out`
    bool retry_nonempty = false;
    while (pos <= length) {
        // After an empty match the same position is tried again for a non-empty match that starts
        // right there. A plain search would find the same empty match again and the loop would not
        // end.
        const std::uint32_t options = retry_nonempty ? (PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED) : 0;
        const int rc = pcre2_match(code, subject, length, pos, options, md.get(), nullptr);
        if (rc == PCRE2_ERROR_NOMATCH) {
            // In a normal search, no match means that none is left in the rest of the text.
            if (!retry_nonempty) break;
            // No non-empty match here: step over one character and search on.
            retry_nonempty = false;
            if (pos >= length) break;
            ++pos;
            while (pos < length && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
            continue;
        }
        // Other negative codes are real failures, such as text that is not valid UTF-8 or a match
        // limit that was reached.
        if (rc < 0) throw ValueError("matching failed: " + pcre_message(rc));
        const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
        const std::uint32_t pairs = pcre2_get_ovector_count(md.get());
        // Copies the untouched text between the previous match and this one.
        out.append(text, copied, ov[0] - copied);
        for (const Piece& piece : _template) {
            if (piece.group < 0) {
                out += piece.literal;
            } else if (static_cast<std::uint32_t>(piece.group) < pairs && ov[2 * piece.group] != PCRE2_UNSET) {
                // A group that took no part in the match is skipped by the test above and adds
                // nothing.
                out.append(text, ov[2 * piece.group], ov[2 * piece.group + 1] - ov[2 * piece.group]);
            }
        }
        copied = ov[1];
        pos = ov[1];
        retry_nonempty = ov[0] == ov[1];
    }
    out.append(text, copied, std::string::npos);
    return out;
}

// ---- CorrectionMode ------------------------------------------------------------------------------

std::atomic<bool> CorrectionMode::_is_running{false};
// Both flags are static, so all instances share one mode; being atomic, they can be read without
// the lock.
std::atomic<bool> CorrectionMode::_transcription_running{false};

std::string CorrectionMode::data_path() {
    return std::filesystem::absolute(data_dir() / "correction_data.json").lexically_normal().string();
}

void CorrectionMode::check_rules_file() { Utils::check_paths({data_path()}); }

CorrectionMode::CorrectionMode(Display* view) {
    {
        std::lock_guard lock(g_lock);
        _enabled = truthy(Config::get_data("modules/speech/correction_enabled"));
    }
    // With correction disabled the rules file is not touched and may be absent; start and stop
    // then return at once.
    if (!_enabled) return;
    _view = view;
    // A folder opens as a stream too and reads as nothing: each fault is named for what it is.
    std::error_code ec;
    const std::filesystem::path file = data_path();
    if (!std::filesystem::exists(file, ec))
        throw FileNotFoundError("[Check_path] Path " + data_path() + " was not found");
    if (!std::filesystem::is_regular_file(file, ec))
        throw ValueError("Data file is not a regular file: " + data_path());
    std::ifstream in(file, std::ios::binary);
    if (!in) throw RuntimeError("Cannot read data file: " + data_path());
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) throw RuntimeError("Cannot read data file: " + data_path());
    const Json rules = JSONEditor::parse_document(text.str(), data_path());
    const std::string where = " (" + data_path() + ")";
    if (!rules.is_object()) throw TypeError("correction rules: the file must hold one object" + where);
    if (!rules.contains("single_words")) throw KeyError("single_words: missing in " + data_path());
    if (!rules.contains("multiple_words")) throw KeyError("multiple_words: missing in " + data_path());
    _single_words_replace = rules.at("single_words");
    if (!_single_words_replace.is_object())
        throw TypeError("correction rules: \"single_words\" must be an object" + where);
    const Json& multiple = rules.at("multiple_words");
    if (!multiple.is_object()) throw TypeError("correction rules: \"multiple_words\" must be an object" + where);
    // Rules are stored in the order `items()` yields them, and that is the order in which they are
    // applied. Only a pattern that fails to compile lands in the catch, which adds the file and
    // the rule's place to the message.
    for (const auto& [pattern, replacement] : multiple.items()) {
        try {
            _multiple_words_replace.emplace_back(pattern, replacement);
        } catch (const ValueError& e) {
            throw ValueError(e.what() + std::string(" (") + value_place(data_path(), "multiple_words/" + pattern) +
                             ")");
        }
    }
}

CorrectionMode::~CorrectionMode() = default;

void CorrectionMode::_update_element(bool correction_mode, bool transcriber_required) {
    if (_view == nullptr) return;
    _view->update_display_element("correction_element", Json{{"correction_mode", correction_mode},
                                                             {"transcriber_required", transcriber_required}});
}

void CorrectionMode::start_correction_mode() {
    if (!_enabled || is_running()) return;
    // Without a running transcription the mode stays off, and the view is told that the
    // transcriber is required.
    if (!is_transcription_running()) {
        _update_element(false, true);
        return;
    }
    {
        std::lock_guard lock(g_lock);
        set_correction(true);
    }
    // Called after the lock's block has ended, so a slow view does not hold up other users of the
    // lock.
    _update_element(true, false);
    log().info("Correction mode ON");
}

void CorrectionMode::stop_correction_mode() {
    // There is no check for a running mode: a stop after a refused start still clears the
    // transcriber notice.
    if (!_enabled) return;
    {
        std::lock_guard lock(g_lock);
        set_correction(false);
    }
    _update_element(false, false);
    log().info("Correction mode OFF");
}

std::string CorrectionMode::transform_current_phrase(const std::string& phrase) const {
    std::string text = phrase;
    for (const RegexRule& rule : _multiple_words_replace) {
        try {
            // Each rule works on the result of the one before. The assignment happens only once
            // `apply` has returned, so a rule that throws is logged and leaves the text as it was.
            text = rule.apply(text);
        } catch (const std::exception& e) {
            log().error(std::string("Correction mode: There was a problem with multiples: ") + e.what());
        }
    }
    std::vector<std::string> words;
    std::size_t start = 0;
    while (true) {
        // Splits at each single blank, so two blanks in a row give an empty word between them, and
        // an empty text gives one empty word.
        const auto blank = text.find(' ', start);
        words.push_back(text.substr(start, blank == std::string::npos ? std::string::npos : blank - start));
        if (blank == std::string::npos) break;
        start = blank + 1;
    }
    std::string out;
    for (std::string& word : words) {
        try {
            if (_single_words_replace.is_object()) {
                // The lookup is exact, including upper and lower case. A null entry keeps the
                // word, and an entry that is not a text is logged and keeps it too.
                auto it = _single_words_replace.find(word);
                if (it != _single_words_replace.end() && !it->is_null()) {
                    if (!it->is_string()) throw TypeError("replacement of '" + word + "' is not a text: " + it->dump());
                    word = it->get<std::string>();
                }
            }
        } catch (const std::exception& e) {
            log().error(std::string("Correction mode: There was a problem with singles: ") + e.what());
        }
        // Drops empty words, so a word replaced by nothing disappears without a double blank: with
        // "um" mapped to nothing, "well um yes" becomes "well yes".
        if (word.empty()) continue;
        if (!out.empty()) out += ' ';
        out += word;
    }
    return out;
}

}  // namespace gestrel
