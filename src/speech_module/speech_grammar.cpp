/*
 * Writes finite-state grammar text for the decoders and turns their hypotheses back into phrases.
 * The grammars are arcs between numbered states, and an arc without a word is a step that needs
 * nothing to be heard. commands_in undoes what commands offers, so both need the same phrases and
 * rivals, and it knows the sound arcs by the prefix garbage_word puts on them. Two further
 * functions rewrite pronunciations phone by phone. Nothing is kept between calls.
 */
#include "speech_module/speech_grammar.hpp"

#include <algorithm>
#include <cstring>
#include <locale>
#include <set>
#include <sstream>

namespace gestrel::speech::grammar {

namespace {

// A new stream takes the global locale, which may write a decimal comma or group digits; the
// classic one keeps chances and state numbers in plain form, such as 0.025641.
std::ostringstream text_out() {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    return out;
}

// The chance of each garbage word where a sound is offered.
double sound_chance() { return 1.0 / static_cast<double>(std::size(kPhones)); }

}  // namespace

std::vector<std::string> words_of(const std::string& phrase) {
    std::istringstream in(phrase);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

// The shift fits only A to Z, so the phone must be in upper case and without stress digits.
std::string garbage_word(const char* phone) {
    std::string w = kGarbagePrefix;
    for (const char* c = phone; *c; ++c) w += static_cast<char>(*c - 'A' + 'a');
    return w;
}

bool is_garbage(const std::string& word) { return word.rfind(kGarbagePrefix, 0) == 0; }

std::string phone_of(const std::string& garbage) {
    return is_garbage(garbage) ? garbage.substr(std::strlen(kGarbagePrefix)) : std::string();
}

std::string sounds() {
    auto out = text_out();
    // State 1 is reached only from state 3, after a sound, so an utterance without sounds has no
    // path; the step from 3 back to 2 admits the next sound.
    out << "FSG_BEGIN sounds\nNUM_STATES 4\nSTART_STATE 0\nFINAL_STATE 1\n"
        << "TRANSITION 0 2 1\nTRANSITION 3 2 1\nTRANSITION 3 1 1\n";
    for (const char* phone : kPhones) out << "TRANSITION 2 3 " << sound_chance() << " " << garbage_word(phone) << "\n";
    out << "FSG_END\n";
    return out.str();
}

// With the phrases "click" and "right click" and "scroll" given, the result is "scroll", "right":
// "click" is left out because it is a phrase itself.
std::vector<std::string> rivals_of(const std::vector<std::string>& phrases, const std::vector<std::string>& given) {
    std::vector<std::string> out;
    auto add = [&](const std::string& p) {
        if (std::find(phrases.begin(), phrases.end(), p) == phrases.end() &&
            std::find(out.begin(), out.end(), p) == out.end())
            out.push_back(p);
    };
    for (const auto& p : given) add(p);
    for (const auto& p : phrases) {
        const auto words = words_of(p);
        if (words.size() > 1)
            for (const auto& w : words) add(w);
    }
    return out;
}

std::string commands(const std::vector<std::string>& phrases, const std::vector<std::string>& rivals, bool sounds) {
    if (phrases.empty()) return "";
    // States: 0 start, 1 end; 2 before a command, 3 after one (another may follow); 4 before a
    // garbage sound, 5 after one; 6 on: inside phrases of several words. An utterance is either
    // commands only or sounds only, and a sound costs what a command word costs. A rival weighs what a
    // phrase weighs, so that the phrases' own scores against the sounds are those without rivals.
    struct Arc {
        int from, to;
        double p;
        std::string word;
    };
    std::vector<Arc> arcs = {{0, 2, 1.0, ""}, {3, 2, kNextCommand, ""}, {3, 1, 1.0, ""}};
    if (sounds) {
        arcs.insert(arcs.end(), {{0, 4, kGarbageWeight, ""}, {5, 4, 1.0, ""}, {5, 1, 1.0, ""}});
        for (const char* phone : kPhones) arcs.push_back({4, 5, sound_chance(), garbage_word(phone)});
    }
    // The phrases share the first step evenly: with four of them, a phrase's first word gets 0.25
    // and a rival's 0.025. Later words get 1.0, so the grammar does not penalise a phrase for its
    // length.
    const double first = 1.0 / static_cast<double>(phrases.size());
    int states = 6;
    auto add = [&](const std::string& phrase, double weight) {
        const auto words = words_of(phrase);
        int at = 2;
        for (std::size_t i = 0; i < words.size(); ++i) {
            // Inner words get states of their own; shared ones would let the start of one phrase
            // run into the end of another. If "right click" is added first, it becomes 2 to 6
            // "right" and 6 to 3 "click".
            const int next = i + 1 == words.size() ? 3 : states++;
            arcs.push_back({at, next, i == 0 ? first * weight : 1.0, words[i]});
            at = next;
        }
    };
    for (const auto& phrase : phrases) add(phrase, 1.0);
    for (const auto& phrase : rivals)
        if (std::find(phrases.begin(), phrases.end(), phrase) == phrases.end()) add(phrase, kRivalWeight);
    auto out = text_out();
    out << "FSG_BEGIN commands\nNUM_STATES " << states << "\nSTART_STATE 0\nFINAL_STATE 1\n";
    for (const auto& a : arcs)
        out << "TRANSITION " << a.from << " " << a.to << " " << a.p << (a.word.empty() ? "" : " ") << a.word << "\n";
    out << "FSG_END\n";
    return out.str();
}

std::string ending(const std::vector<std::string>& stops) {
    // States: 0 start, 1 end, 2 the sounds (as many as there are, none too), then a stop phrase.
    int states = 3;
    // The arcs go into a separate body because the header needs the state count they produce. The
    // single stop phrase "stop typing" runs 2 to 3 and 3 to 1, which makes four states.
    auto body = text_out();
    body << "TRANSITION 0 2 1.0\n";
    for (const char* phone : kPhones) body << "TRANSITION 2 2 " << sound_chance() << " " << garbage_word(phone) << "\n";
    for (const auto& phrase : stops) {
        const auto words = words_of(phrase);
        int at = 2;
        for (std::size_t i = 0; i < words.size(); ++i) {
            const int next = i + 1 == words.size() ? 1 : states++;
            body << "TRANSITION " << at << " " << next << " "
                 << (i == 0 ? 1.0 / static_cast<double>(stops.size()) : 1.0) << " " << words[i] << "\n";
            at = next;
        }
    }
    auto out = text_out();
    out << "FSG_BEGIN ending\nNUM_STATES " << states << "\nSTART_STATE 0\nFINAL_STATE 1\n" << body.str() << "FSG_END\n";
    return out.str();
}

std::string chain(const std::vector<std::string>& garbage_words) {
    auto g = text_out();
    // A row of n words needs the n + 1 states 0 to n. There is one path through them, so only the
    // timing of the sounds is left open.
    g << "FSG_BEGIN chain\nNUM_STATES " << garbage_words.size() + 1 << "\nSTART_STATE 0\nFINAL_STATE "
      << garbage_words.size() << "\n";
    for (std::size_t i = 0; i < garbage_words.size(); ++i)
        g << "TRANSITION " << i << " " << i + 1 << " 1.0 " << garbage_words[i] << "\n";
    g << "FSG_END\n";
    return g.str();
}

// Takes the longest match at each place, without going back, and gives all or nothing: one
// unmatched word or one rival empties the result. With the phrase "right click" and the rival
// "right", "right click right" gives nothing and sets rival.
std::vector<std::string> commands_in(const std::string& hyp, const std::vector<std::string>& phrases,
                                     const std::vector<std::string>& rivals, bool* rival) {
    if (rival) *rival = false;
    const auto words = words_of(hyp);
    std::vector<std::string> out;
    if (words.empty() || std::any_of(words.begin(), words.end(), is_garbage)) return out;
    for (std::size_t at = 0; at < words.size();) {
        std::size_t best = 0;
        const std::string* match = nullptr;
        bool match_rival = false;
        for (const auto* list : {&phrases, &rivals}) {
            for (const auto& p : *list) {
                const auto pw = words_of(p);
                // An empty phrase is skipped here, so each match moves at forward by a word or
                // more. Only a longer match replaces the best, so a phrase wins over the same text
                // among the rivals. The second test keeps std::equal inside words.
                if (pw.size() <= best || at + pw.size() > words.size()) continue;
                if (std::equal(pw.begin(), pw.end(), words.begin() + static_cast<std::ptrdiff_t>(at))) {
                    best = pw.size();
                    match = &p;
                    match_rival = list == &rivals;
                }
            }
        }
        if (!match) return {};
        if (match_rival) {
            if (rival) *rival = true;
            return {};
        }
        out.push_back(*match);
        at += best;
    }
    return out;
}

// Neighbours are looked up in the input, not in the rewritten phones: "F AO R W ER D" becomes "F
// AO W AH D". Phones must come without stress digits, as "ER0" would match nothing here.
std::string non_rhotic(const std::string& pronunciation) {
    static const std::set<std::string> vowels = {"AA", "AE", "AH", "AO", "AW", "AY", "EH", "ER",
                                                 "EY", "IH", "IY", "OW", "OY", "UH", "UW"};
    std::vector<std::string> in = words_of(pronunciation), out;
    for (std::size_t i = 0; i < in.size(); ++i) {
        const bool vowel_next = i + 1 < in.size() && vowels.count(in[i + 1]);
        if (in[i] == "ER") {
            out.push_back("AH");
            if (vowel_next) out.push_back("R");
        } else if (in[i] == "R" && i > 0 && vowels.count(in[i - 1]) && !vowel_next) {
            continue;
        } else {
            out.push_back(in[i]);
        }
    }
    std::string joined;
    for (const auto& ph : out) joined += (joined.empty() ? "" : " ") + ph;
    return joined;
}

// The order matters where non_rhotic is applied too, since it removes the "R" looked for here. "F
// AO R W ER D" ends as "F AO W AH D" when this runs first, and as "F AA W AH D" when it runs
// second.
std::string unrounded(const std::string& pronunciation) {
    const std::vector<std::string> in = words_of(pronunciation);
    std::string joined;
    for (std::size_t i = 0; i < in.size(); ++i) {
        const bool r_next = i + 1 < in.size() && in[i + 1] == "R";
        joined += (joined.empty() ? "" : " ") + (in[i] == "AO" && !r_next ? std::string("AA") : in[i]);
    }
    return joined;
}

}  // namespace gestrel::speech::grammar
