/*
 * Replaces English number words in a text with digits and copies everything else unchanged. The
 * text is cut into alternating word and separator tokens, neighbouring number words are gathered
 * into runs, and each run is turned into digits. Within a run the kind of each word decides
 * whether it extends the current number or starts another, so "twenty five" gives 25 while "one
 * two" gives 12.
 */
#include "gesture_event_handlers/number_words.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace gestrel {

namespace {

// The grammatical role of a word. run_value decides from the roles of neighbouring words, together
// with the amounts read so far, whether they form one number.
enum class Kind { unit, teen, tens, hundred, scale, joiner };

struct Word {
    Kind kind;
    std::int64_t value;
};

const std::map<std::string, Word>& words() {
    static const std::map<std::string, Word> table = [] {
        std::map<std::string, Word> m;
        const char* units[] = {"zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine"};
        for (int i = 0; i < 10; ++i) m[units[i]] = {Kind::unit, i};
        const char* teens[] = {"ten",     "eleven",  "twelve",    "thirteen", "fourteen",
                               "fifteen", "sixteen", "seventeen", "eighteen", "nineteen"};
        for (int i = 0; i < 10; ++i) m[teens[i]] = {Kind::teen, 10 + i};
        const char* tens[] = {"twenty", "thirty", "forty", "fifty", "sixty", "seventy", "eighty", "ninety"};
        for (int i = 0; i < 8; ++i) m[tens[i]] = {Kind::tens, 20 + 10 * i};
        m["hundred"] = {Kind::hundred, 100};
        m["thousand"] = {Kind::scale, 1000};
        m["million"] = {Kind::scale, 1000000};
        m["billion"] = {Kind::scale, 1000000000LL};
        m["trillion"] = {Kind::scale, 1000000000000LL};
        // Spoken zero: "one oh one" becomes 101, because a zero always starts a number of its own.
        m["oh"] = {Kind::unit, 0};
        m["and"] = {Kind::joiner, 0};
        return m;
    }();
    return table;
}

// Finds the number word behind a token, ignoring ASCII case and commas. Exact words are tried
// first, then the irregular ordinals, then the regular endings, so "third" and "three" both give
// 3. Anything else gives nullopt and stays in the text as it was.
std::optional<Word> lookup(std::string w) {
    std::string key;
    for (char c : w) {
        if (c == ',') continue;  // commas inside a word are ignored
        key += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    const auto& t = words();
    if (auto it = t.find(key); it != t.end()) return it->second;
    static const std::map<std::string, std::string> ordinals{
        {"first", "one"},    {"second", "two"}, {"third", "three"},   {"fifth", "five"},
        {"eighth", "eight"}, {"ninth", "nine"}, {"twelfth", "twelve"}};
    if (auto it = ordinals.find(key); it != ordinals.end()) return t.at(it->second);
    auto ends = [&](const std::string& suffix) {
        // The strict comparison means that a bare suffix such as "th" does not count as an ending.
        return key.size() > suffix.size() && key.compare(key.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    // "twentieth" loses "ieth" and gains "y", giving "twenty"; cutting only "th" would leave
    // "twentie", which is not in the table.
    if (ends("ieth")) {
        if (auto it = t.find(key.substr(0, key.size() - 4) + "y"); it != t.end()) return it->second;
    }
    if (ends("th")) {
        if (auto it = t.find(key.substr(0, key.size() - 2)); it != t.end()) {
            // Keeps "andth" from being taken for the joiner "and".
            if (it->second.kind != Kind::joiner) return it->second;
        }
    }
    return std::nullopt;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_punct_sep(char c) { return c == '.' || c == ',' || c == ';' || c == ':' || c == '-' || c == '_'; }

struct Token {
    std::string text;
    bool separator;
};

// Words and the separators between them: runs of white space, and . , ; : - _ between two non-digits.
std::vector<Token> tokenize(const std::string& text) {
    std::vector<Token> tokens;
    auto is_sep_at = [&](std::size_t i) {
        const char c = text[i];
        if (is_space(c)) return true;
        if (!is_punct_sep(c)) return false;
        // A digit on either side keeps the mark inside its word, so "3.5" and "x-2" stay whole
        // while "one,two" splits. The start and end of the text count as non-digits.
        const bool digit_before = i > 0 && is_digit(text[i - 1]);
        const bool digit_after = i + 1 < text.size() && is_digit(text[i + 1]);
        return !(digit_before && digit_after) && !digit_before && !digit_after;
    };
    std::size_t i = 0;
    while (i < text.size()) {
        const bool sep = is_sep_at(i);
        std::size_t j = i + 1;
        while (j < text.size() && is_sep_at(j) == sep) ++j;
        // The tokens cover the text without gaps, so copying them back in order reproduces it
        // exactly.
        tokens.push_back({text.substr(i, j - i), sep});
        i = j;
    }
    return tokens;
}

// Whether a separator may stand inside one run of number words (blanks, hyphens, underscores).
bool joins_numbers(const std::string& sep) {
    // A comma or full stop ends a run: "one, two" becomes "1, 2", whereas "one two" becomes "12".
    for (char c : sep) {
        if (!is_space(c) && c != '-' && c != '_') return false;
    }
    return true;
}

// The digits for one run of number words: each word either extends the number being read or
// starts the next one; the numbers are written one after another.
std::string run_value(const std::vector<Word>& run) {
    std::string out;
    bool open = false;
    std::int64_t total = 0;       // complete scale groups ("two thousand")
    std::int64_t current = 0;     // the part below the last scale
    std::int64_t last_scale = 0;  // 0: none yet
    Kind last = Kind::joiner;
    for (const Word& w : run) {
        // Skipping "and" without touching last lets "two hundred and five" combine as if the
        // joiner were absent, giving 205.
        if (w.kind == Kind::joiner) continue;
        const bool after_big = last == Kind::hundred || last == Kind::scale;
        bool combines = false;
        if (open) {
            switch (w.kind) {
                case Kind::unit:
                    // A nonzero unit fits after a tens word, or after a hundred or scale whose
                    // last two digits are still free: "two thousand five" is 2005.
                    combines = w.value != 0 && ((last == Kind::tens) || (after_big && current % 100 == 0));
                    break;
                case Kind::teen:
                // Teens and tens need those two free digits as well, so "nineteen ninety" is read
                // as 19 and 90 and written 1990.
                case Kind::tens: combines = after_big && current % 100 == 0; break;
                case Kind::hundred:
                    combines = last != Kind::hundred && last != Kind::scale && current > 0 && current < 100;
                    break;
                // Scales must fall within one number: "two million three thousand" is 2003000, but
                // a scale that is not smaller than the last one starts afresh.
                case Kind::scale: combines = current > 0 && (last_scale == 0 || w.value < last_scale); break;
                case Kind::joiner: break;
            }
        }
        if (!combines) {
            if (open) out += std::to_string(total + current);
            open = true;
            total = 0;
            current = 0;
            last_scale = 0;
            if (w.kind == Kind::scale) {
                // A scale with no count before it stands for one of itself, so "thousand five"
                // gives 1005.
                total = w.value;
                last_scale = w.value;
            } else {
                current = w.value;
            }
        } else if (w.kind == Kind::hundred) {
            current *= 100;
        } else if (w.kind == Kind::scale) {
            // The count before a scale is at most 9999 ("ninety nine hundred ninety nine"), and
            // scales only fall, so even trillions stay far below the 64-bit limit.
            total += current * w.value;
            current = 0;
            last_scale = w.value;
        } else {
            current += w.value;
        }
        last = w.kind;
    }
    if (open) out += std::to_string(total + current);
    return out;
}

}  // namespace

std::string convert_number_words(const std::string& text) {
    const std::vector<Token> tokens = tokenize(text);
    std::string out;
    std::size_t i = 0;
    while (i < tokens.size()) {
        std::optional<Word> w = tokens[i].separator ? std::nullopt : lookup(tokens[i].text);
        // An "and" that does not follow a number word inside a run is ordinary text and is copied.
        if (!w || w->kind == Kind::joiner) {
            out += tokens[i].text;
            ++i;
            continue;
        }
        // A run: number words joined by blank or hyphen separators ("and" only between number words).
        std::vector<Word> run{*w};
        std::size_t end = i + 1;  // one past the last number word of the run
        std::size_t k = i + 1;
        while (k + 1 < tokens.size() && tokens[k].separator && joins_numbers(tokens[k].text)) {
            std::optional<Word> next = lookup(tokens[k + 1].text);
            if (!next) break;
            if (next->kind == Kind::joiner) {
                // "and" joins only after "hundred" or a scale ("two hundred and five") and before
                // another number word.
                const Kind before = run.back().kind;
                // "two and three" therefore stays two numbers, "2 and 3". Looking ahead for
                // another number word also means that a run cannot end in a joiner.
                if ((before != Kind::hundred && before != Kind::scale) ||
                    !(k + 3 < tokens.size() && tokens[k + 2].separator && joins_numbers(tokens[k + 2].text) &&
                      lookup(tokens[k + 3].text) && lookup(tokens[k + 3].text)->kind != Kind::joiner)) {
                    break;
                }
            }
            run.push_back(*next);
            // end moves only past accepted words, so the separator after the run is left for the
            // outer loop to copy, while those inside the run vanish: "twenty-five" becomes 25.
            end = k + 2;
            k += 2;
        }
        out += run_value(run);
        i = end;
    }
    return out;
}

}  // namespace gestrel
