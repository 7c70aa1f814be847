#include "speech_module/pocketsphinx_recogniser.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <optional>

#include "config/errors.hpp"
#include "speech_module/live_decoding.hpp"
#include "speech_module/noise_reducer.hpp"
#include "speech_module/pocketsphinx_decoder.hpp"
#include "speech_module/pocketsphinx_model_check.hpp"
#include "speech_module/speech_grammar.hpp"
#include "speech_module/speech_guard.hpp"
#include "speech_module/speech_rejection.hpp"
#include "speech_module/whole_utterance.hpp"

namespace gestrel::speech {

namespace {

// 20 ms: the speech/silence state is looked at after each piece, so an utterance's end is seen
// within 20 ms of the decoder's own decision.
constexpr std::size_t kChunk = 320;
const char* kDictation = "dictation";
// Less speech than this before a command heard while dictating is the command's own start.
constexpr std::uint64_t kMinDictated = 4800;
// Dictation that starts while an utterance goes on hears speech within this many samples (the voice
// activity detector's delay): that is the utterance's end, not dictation.
constexpr std::uint64_t kBegunBefore = 8000;

using grammar::words_of;

// The calling thread's CPU time.
double thread_cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

bool holds_any(const std::vector<std::string>& list, const std::vector<std::string>& heard) {
    return std::any_of(heard.begin(), heard.end(),
                       [&](const std::string& p) { return std::find(list.begin(), list.end(), p) != list.end(); });
}

}  // namespace

struct PocketSphinxRecogniser::Impl {
    std::filesystem::path model_dir;
    Resampler resampler{kModelRate, kModelRate};
    // Steady noise taken out before any decoder hears the audio (when on); what is kept of it to be
    // heard again as a whole and weighed is the same cleaned audio.
    std::optional<NoiseReducer> reducer;
    std::vector<std::int16_t> resampled, buffer;
    // With the front end, the audio as it came, in step with the cleaned audio (delayed as the reducer
    // delays it): a guarded phrase's ratio to its surroundings is that of the room, whose noise the
    // cleaned audio no longer shows.
    RecentAudio raw;
    std::unique_ptr<LiveDecoding> live;     // the command grammar, always listening
    std::unique_ptr<WholeUtterance> whole;  // hears an utterance again, as a whole
    std::unique_ptr<Decoder> dictation;     // the language model, while dictating
    std::vector<std::string> phrases;       // the phrases of the grammar
    std::vector<std::string> given_rivals;  // the phrases of other modes, heard as nothing
    std::vector<std::string> rivals;        // they and the words of phrases alone (live)
    std::vector<std::string> guarded;       // those that need stronger evidence
    std::vector<std::string> starting;      // of them, those that start dictation
    std::vector<std::string> mode_changes;  // of them, those that change the mode
    std::vector<std::string> stops;         // those that end dictation or correction
    bool have_ending = false;               // the whole decoder has the grammar of stop_at_end
    bool dictating = false;
    // Dictation started while an utterance went on: what the dictation decoder hears from its start
    // on is the end of that utterance, not dictation.
    bool busy_at_dictation_start = false;
    std::uint64_t dictation_from = 0;  // where in all the audio dictation started
    // The grammars wait for the end of the utterance ("" = none): live, and without the sounds.
    std::optional<std::string> pending_grammar;
    std::string closed_grammar, closed_without_rivals;
    Json checks = Json::array();
    Json alone = Json::array();  // what the hearing of a word alone found and why it was refused

    std::optional<Weighed> weighed;             // the measures of the utterance that just ended
    std::optional<std::uint64_t> command_from;  // where a stop phrase heard at an utterance's end began
    std::vector<std::string> waiting;           // a guarded phrase waiting for the silence after it
    std::uint64_t waiting_until = 0;            // where that silence will have lasted long enough
    double weighed_ms = 0, weighed_cpu_ms = 0;
    bool weigh_any = false;    // the utterance is weighed whatever phrase it holds
    bool weigh_every = false;  // every command is weighed, for the tools that choose the rules
    bool even_means = false;   // an utterance heard again has its mean evened with the recent speech's
    bool unrounded = false;    // the phrases' words also as a speaker who says "caught" as "cot" says them

    Decoder& commands() { return live->decoder(); }
    const Decoder& commands() const { return live->decoder(); }

    // ---- the grammar ----------------------------------------------------------------------------
    void build_grammar() {
        rivals.clear();
        for (const auto& p : grammar::rivals_of(phrases, given_rivals))
            if (can_spell(p)) rivals.push_back(p);
        pending_grammar = grammar::commands(phrases, rivals);
        closed_grammar = grammar::commands(phrases, given_rivals, false);
        closed_without_rivals = grammar::commands(phrases, {}, false);
        if (!commands().in_speech) apply_grammar();
    }
    void apply_grammar() {
        if (!pending_grammar) return;
        waiting.clear();
        if (pending_grammar->empty()) {
            live->drop_grammar();
        } else if (!live->set_grammar(*pending_grammar) || !whole->set_phrases(closed_grammar, closed_without_rivals)) {
            pending_grammar.reset();
            throw RuntimeError("PocketSphinx: the command grammar was refused");
        }
        pending_grammar.reset();
    }
    // Adds the word's first pronunciation as accents say it to the command decoders: without the r after a
    // vowel, and (when on) with "caught" said as "cot"; each when it differs and is not listed yet.
    void add_accents(const std::string& word) {
        const std::string first = commands().pronunciation(word);
        if (first.empty()) return;
        add_variant(word, first, grammar::non_rhotic(first));
        if (unrounded) add_variant(word, first, grammar::unrounded(first));
    }
    void add_variant(const std::string& word, const std::string& first, const std::string& variant) {
        if (variant == first) return;
        for (int k = 2;; ++k) {
            const std::string name = word + "(" + std::to_string(k) + ")";
            const std::string have = commands().pronunciation(name);
            if (have.empty()) {
                commands().add_word(name, variant);
                whole->add_word(name, variant);
                return;
            }
            if (variant == have) return;
        }
    }
    bool can_spell(const std::string& phrase) const {
        const auto words = words_of(phrase);
        if (words.empty()) return false;
        return std::none_of(words.begin(), words.end(), [&](const std::string& w) {
            return grammar::is_garbage(w) || commands().pronunciation(w).empty();
        });
    }
    // The phrases heard in a hypothesis of the command grammar (nothing for a rival or sounds).
    std::vector<std::string> commands_in(const std::string& hyp) const {
        return grammar::commands_in(hyp, phrases, rivals);
    }

    bool is_guarded(const std::vector<std::string>& heard) const { return holds_any(guarded, heard); }
    bool is_stop(const std::vector<std::string>& heard) const {
        return heard.size() == 1 && std::find(stops.begin(), stops.end(), heard[0]) != stops.end();
    }

    // ---- the utterance heard again as a whole -----------------------------------------------------
    // The measures of the utterance that just ended, worked out once (weighed is cleared when an
    // utterance ends). Only guarded phrases, stop phrases while dictating and commands the surroundings
    // leave in doubt are weighed beyond what the phrases-only grammar hears.
    const Weighed& weigh() {
        if (!weighed) {
            const auto t0 = std::chrono::steady_clock::now();
            const double c0 = thread_cpu_ms();
            auto audio = live->utterance_audio((guard::kGuardedMaxFrames + 2) * kHopSamples, kAlonePreRoll);
            dither(audio, Dither::level);
            weighed = whole->weigh(
                audio, [&](const std::string& hyp) { return commands_in(hyp); },
                [&](const std::vector<std::string>& heard) {
                    return weigh_any || is_guarded(heard) || (dictating && is_stop(heard));
                },
                // The margin to the second best for the tools only (a word said alone has its own, whole_against).
                weigh_every ? phrases : std::vector<std::string>{});
            weighed->silence_before = live->silence_before();
            weighed_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
            weighed_cpu_ms = thread_cpu_ms() - c0;
        }
        return *weighed;
    }
    // Whether the utterance, heard as a whole with the phrases and the rivals, is a rival.
    bool rival_heard() {
        if (given_rivals.empty()) return false;
        if (weighed) return weighed->heard.empty() && rival_in(weighed->phrase.hyp);
        auto audio = live->utterance_audio((guard::kGuardedMaxFrames + 2) * kHopSamples, kAlonePreRoll);
        dither(audio, Dither::level);
        return !audio.empty() && rival_in(whole->phrases(audio).hyp);
    }
    bool rival_in(const std::string& hyp) const {
        bool rival = false;
        grammar::commands_in(hyp, phrases, rivals, &rival);
        return rival;
    }
    const Weighed& weigh_whatever_heard() {
        weigh_any = true;
        const Weighed& a = weigh();
        weigh_any = false;
        return a;
    }
    static Json measures_json(const guard::Measures& a) {
        return Json{{"whole", a.heard},
                    {"over_word", a.over_word},
                    {"over_all", a.over_all},
                    {"worst_word", a.worst_word},
                    {"phones_over", a.phones_over},
                    {"phones", a.phones},
                    {"frames_per_phone", a.frames_per_phone},
                    {"frames", a.frames},
                    {"in_words", a.in_words},
                    {"syllables", a.syllables},
                    {"vowel_loud", a.vowel_loud},
                    {"vowel_voiced", a.vowel_voiced},
                    {"vowels", a.vowels},
                    {"margin", a.margin},
                    {"margin_word", a.margin_word},
                    {"second", a.second},
                    {"loop_phones", a.loop_phones},
                    {"loop_phones_in_words", a.loop_phones_in_words},
                    {"silence_before", a.silence_before}};
    }
    void note_check(const std::vector<std::string>& heard, const char* path, bool taken,
                    const std::optional<guard::Surroundings>& around = std::nullopt) {
        const Weighed& a = weigh();
        checks.push_back(around ? Json{{"level", around->level},
                                       {"before", around->before},
                                       {"after", around->after},
                                       {"snr", around->snr()},
                                       {"voiced_before", around->voiced_before},
                                       {"voiced_after", around->voiced_after},
                                       {"live_frames", commands().frames().first},
                                       {"live_in_words", commands().frames().second}}
                                : Json::object());
        checks.back().update(measures_json(a));
        checks.back().update(Json{{"heard", heard},
                                  {"path", path},
                                  {"taken", taken},
                                  {"waits", !waiting.empty()},
                                  {"dictating", dictating},
                                  {"ms", weighed_ms},
                                  {"cpu_ms", weighed_cpu_ms},
                                  {"worst_phone", a.worst_phone},
                                  {"worst_phone_sum", a.worst_phone_sum},
                                  {"shortest_phone", a.shortest_phone},
                                  {"speech_end", live->speech_end()}});
    }

    // ---- the rules ------------------------------------------------------------------------------
    // The utterance that just ended, as the live decoder placed it, against what was around it.
    guard::Surroundings surroundings(const std::vector<std::string>& heard, int frames, int in_words,
                                     bool room = false) const {
        guard::Surroundings s = live->surroundings(kAlonePreRoll, room && reducer ? &raw : nullptr);
        s.frames = frames;
        s.in_words = in_words;
        std::vector<std::string> words;
        for (const auto& p : heard)
            for (const auto& w : words_of(p)) words.push_back(w);
        s.phones = static_cast<int>(whole->phones_of(words).size());
        return s;
    }
    // The phrases heard, or nothing when one of them is guarded and the utterance heard as a whole
    // does not bear it out. A phrase that needs the silence after it waits (waiting) and is given
    // out by accept once the silence has lasted kGuardedSilenceAfter.
    std::vector<std::string> guard(std::vector<std::string> heard, const char* path) {
        if (heard.empty() || !is_guarded(heard)) return heard;
        const bool starts = heard.size() == 1 && holds_any(starting, heard);
        const bool changes_mode = heard.size() == 1 && holds_any(mode_changes, heard);
        const Weighed& a = weigh();
        const guard::Surroundings around = surroundings(heard, a.frames, a.in_words, true);
        const guard::Verdict v = guard::guarded_verdict(a, heard, starts, dictating, around);
        if (v == guard::Verdict::after_silence) {
            waiting = heard;
            waiting_until = live->speech_end() + static_cast<std::uint64_t>(guard::kGuardedSilenceAfter * kModelRate);
        }
        note_check(heard, path, v == guard::Verdict::now, around);
        // A mode change is weighed as the other guarded phrases are; noted for the tools that weigh it.
        if (changes_mode) checks.back()["mode_change"] = true;
        // What the rules would say without the ratio to the surroundings (for the tools choosing it).
        guard::Surroundings loud = around;
        loud.level = 1e9;
        const guard::Verdict without = guard::guarded_verdict(a, heard, starts, dictating, loud);
        checks.back()["without_snr"] = without == guard::Verdict::now             ? "now"
                                       : without == guard::Verdict::after_silence ? "after_silence"
                                                                                  : "no";
        if (v != guard::Verdict::now) return {};
        return heard;
    }
    // A command that is not guarded (a click, a word said alone): taken when it stands above what is
    // around it, or else when the utterance heard as a whole bears it out (see speech_guard.hpp).
    std::vector<std::string> one_shot(std::vector<std::string> heard, const char* path, int frames, int in_words) {
        if (heard.empty() || is_guarded(heard)) return heard;
        if (is_stop(heard)) return dictating ? heard : std::vector<std::string>{};  // else nothing to stop
        const auto t0 = std::chrono::steady_clock::now();
        const guard::Surroundings s = surroundings(heard, frames, in_words);
        // Heard only as a whole: the weighed rule decides.
        const bool whole_only = std::strcmp(path, "whole") == 0;
        bool at_once = !whole_only && guard::one_shot_first(s) == guard::OneShot::take;
        // A phrase of several words is taken at once only when the utterance heard again as a whole bears
        // it out.
        const bool several = heard.size() == 1 && words_of(heard[0]).size() > 1;
        std::optional<std::string> again;
        if (several && (at_once || weigh_every)) {
            again = heard_again(heard[0]);
            if (!guard::bears_out(*again, heard[0])) at_once = false;
        }
        const double first_ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        bool taken = at_once;
        Json check{{"heard", heard},
                   {"path", path},
                   {"one_shot", true},
                   {"at_once", at_once},
                   {"level", s.level},
                   {"before", s.before},
                   {"after", s.after},
                   {"snr", s.snr()},
                   {"live_frames", s.frames},
                   {"live_in_words", s.in_words},
                   {"live_phones", s.phones},
                   {"first_ms", first_ms},
                   {"voiced_before", s.voiced_before},
                   {"voiced_after", s.voiced_after},
                   {"dictating", dictating},
                   {"speech_end", live->speech_end()}};
        if (weigh_every && std::strcmp(path, "grammar") == 0) check.update(word_heard_again());
        if (!at_once || weigh_every) {
            const Weighed& a = weigh_whatever_heard();
            if (!at_once) taken = guard::one_shot_holds(a, heard, s);
            check["ms"] = weighed_ms;
            check.update(measures_json(a));
            // A phrase of several words heard only when weighed: not taken when one of its words alone
            // explains the utterance better ("right" said alone is no "right click").
            if (!at_once && heard.size() == 1 && words_of(heard[0]).size() > 1 && (taken || weigh_every)) {
                const std::string part = part_heard(heard[0]);
                check["part"] = part;
                if (!part.empty()) taken = false;
            }
        }
        if (again) check["again"] = *again;
        check["taken"] = taken;
        checks.push_back(std::move(check));
        return taken ? heard : std::vector<std::string>{};
    }

    // The word of the phrase that, alone, explains the utterance better than the whole phrase ("" for
    // none): the utterance heard as a whole with the phrase and each of its words.
    std::string part_heard(const std::string& phrase) {
        auto audio = live->utterance_audio((guard::kGuardedMaxFrames + 2) * kHopSamples, kAlonePreRoll);
        dither(audio, Dither::level);
        if (audio.empty()) return "";
        const std::string hyp = whole->parts(audio, phrase).hyp;
        return hyp == phrase ? "" : hyp.empty() ? "(none)" : hyp;
    }
    // What the utterance heard as a whole is among the phrases, the rivals and the words of the phrase
    // alone: the phrase's words as the grammar spells them ("" for nothing).
    std::string heard_again(const std::string& phrase) {
        auto audio = live->utterance_audio((guard::kGuardedMaxFrames + 2) * kHopSamples, kAlonePreRoll);
        dither(audio, Dither::level);
        if (audio.empty()) return "";
        std::vector<std::string> others = given_rivals;
        for (const auto& w : words_of(phrase))
            if (std::find(phrases.begin(), phrases.end(), w) == phrases.end() &&
                std::find(others.begin(), others.end(), w) == others.end() && can_spell(w))
                others.push_back(w);
        return whole->among(audio, phrases, others).hyp;
    }
    // What the utterance heard as a whole with the phrases only (wide beams, as weigh hears it) is, and, when
    // that is one phrase other than `heard`, its margin to the second best of the phrases.
    guard::Measures whole_against(const std::vector<std::string>& heard) {
        auto audio = live->utterance_audio((guard::kGuardedMaxFrames + 2) * kHopSamples, kAlonePreRoll);
        dither(audio, Dither::level);
        guard::Measures m;
        if (audio.empty()) return m;
        bool words = true;
        if (weighed) {
            m.heard = weighed->heard;
            words = weighed->phrase.first >= 0;
        } else {
            const Scored found = whole->phrases(audio);
            m.heard = commands_in(found.hyp);
            words = found.first >= 0;
        }
        if (m.heard.size() != 1 || m.heard == heard || !words) return m;
        std::vector<std::string> others;
        for (const auto& p : phrases)
            if (p != m.heard[0]) others.push_back(p);
        m.margin = whole->margin(audio, m.heard, others).over_all;
        return m;
    }
    // For the tools: what the decoder of a word said alone hears in the utterance, with its ratios.
    Json word_heard_again() {
        auto sparse = live->utterance_audio((guard::kAloneMaxFrames + 2) * kHopSamples, kAlonePreRoll);
        dither(sparse, Dither::sparse);
        if (sparse.empty()) return Json::object();
        Scored found = whole->word(sparse);
        Json out{{"word_hyp", found.hyp}};
        if (commands_in(found.hyp).size() != 1) return out;
        const WordAlone w = whole->word_scores(sparse, std::move(found));
        out.update(Json{{"word_over_word", w.over_word}, {"word_over_all", w.over_all}});
        return out;
    }

    // ---- the paths of an utterance that ended ------------------------------------------------------
    // When the sounds won the command grammar: the utterance heard again as a whole with the phrases
    // only. A one-word phrase that is not guarded is taken if it fills most of a short, voiced utterance
    // and explains its audio about as well as any sequence of sounds does (the likelihood ratio per
    // frame, over the word and over the utterance), unless the utterance heard as a whole is surely another
    // phrase (see alone_word_rivalled). Guarded phrases found so go to the guard; a stop
    // phrase while dictating is taken when it explains the audio well enough.
    std::vector<std::string> heard_alone() {
        // A word that is not guarded, in a short utterance: weighed as the one-word rules were set
        // (the usual beams, a sparse dither).
        auto sparse = live->utterance_audio((guard::kAloneMaxFrames + 2) * kHopSamples, kAlonePreRoll);
        dither(sparse, Dither::sparse);
        if (!sparse.empty()) {
            Scored found = whole->word(sparse);
            const auto words = words_of(found.hyp);
            const auto heard = commands_in(found.hyp);
            if (words.size() == 1 && heard.size() == 1 && !is_guarded(heard) && !(dictating && is_stop(heard))) {
                Json& note =
                    alone.emplace_back(Json{{"heard", heard}, {"frames", found.frames}, {"in_words", found.in_words}});
                // The rules in turn; the first that refuses ends it (for the tools, every rule is asked and
                // those that refuse listed, and what the one-shot rule would say is noted as refused).
                Json refusals = Json::array();
                auto refuses = [&](bool holds, const char* rule) {
                    if (!holds) refusals.push_back(rule);
                    return !holds && !weigh_every;
                };
                auto refused = [&] {
                    note["refused"] = refusals[0];
                    note["refusals"] = refusals;
                    return std::vector<std::string>{};
                };
                if (refuses(guard::alone_word_fits(found.frames, found.in_words) && found.first >= 0, "fits"))
                    return refused();
                const int run = live->recent().longest_voiced_run(static_cast<std::size_t>(found.frames));
                note["voiced_run"] = run;
                if (refuses(guard::alone_word_voiced(run), "voiced")) return refused();
                const WordAlone w = whole->word_scores(sparse, std::move(found));
                note.update(Json{{"over_word", w.over_word}, {"over_all", w.over_all}});
                if (refuses(guard::alone_word_scores(w.over_word, w.over_all), "scores")) return refused();
                if (refuses(!rival_heard(), "rival")) return refused();
                const std::size_t had = checks.size();
                auto taken = one_shot(words, "word", w.found.frames, w.found.in_words);
                // What the one-shot rule said, for the tools that ask every rule.
                if (weigh_every && checks.size() > had) checks.back()["one_shot_taken"] = !taken.empty();
                if (!taken.empty() || weigh_every) {
                    const guard::Measures a = whole_against(heard);
                    note.update(Json{{"whole", a.heard}, {"margin", a.margin}});
                    if (refuses(!guard::alone_word_rivalled(heard, a), "rivalled")) {
                        taken.clear();
                        if (checks.size() > had) checks.back().update(Json{{"rivalled", true}, {"taken", false}});
                    }
                    if (refuses(!guard::alone_word_disputed(heard, a, w.over_word), "disputed")) {
                        taken.clear();
                        if (checks.size() > had) checks.back().update(Json{{"disputed", true}, {"taken", false}});
                    }
                }
                if (weigh_every && checks.size() > had) {
                    checks.back()["alone"] = note;
                    if (!refusals.empty()) checks.back().update(Json{{"refused", refusals}, {"taken", false}});
                }
                return refusals.empty() ? taken : refused();
            }
            alone.push_back(Json{{"word_hyp", found.hyp}});
        }
        // A command that is not guarded is weighed too (the live decoder's running cepstral mean
        // misleads it in noise): it is taken only as the weighed rule allows.
        const Weighed& a = weigh_whatever_heard();
        if (a.heard.empty()) {
            alone.push_back(Json{{"whole_hyp", a.phrase.hyp}});
            return {};
        }
        if (is_guarded(a.heard)) return guard(a.heard, "alone");
        if (dictating && is_stop(a.heard)) {
            const bool taken = a.over_all >= guard::kStopMinAll;
            note_check(a.heard, "alone", taken);
            return taken ? a.heard : std::vector<std::string>{};
        }
        if (is_stop(a.heard)) return {};  // not dictating: nothing to stop
        return one_shot(a.heard, "whole", a.frames, a.in_words);
    }

    // While dictating, a stop phrase at the end of an utterance of other speech: the utterance's last
    // kStopTail samples heard again as a whole with any sequence of sounds followed by a stop phrase.
    // It is taken when the stop phrase explains its own frames about as well as any sequence of sounds
    // does (per frame, at least kStopMinWord); what was said before it is dictated.
    std::vector<std::string> stop_at_end() {
        if (!dictating || stops.empty() || !have_ending) return {};
        const RecentAudio& recent = live->recent();
        const std::uint64_t end = recent.total();
        const std::uint64_t start = live->speech_start();
        const std::uint64_t from =
            std::max(start > kAlonePreRoll ? start - kAlonePreRoll : 0, end > kStopTail ? end - kStopTail : 0);
        auto audio = recent.since(from);
        if (audio.empty()) return {};
        std::vector<std::int16_t> tail(audio.begin(), audio.end());
        dither(tail, Dither::level);
        const Scored ending = whole->ending(tail);
        // The words after the last sound are the stop phrase.
        const auto hyp = words_of(ending.hyp);
        std::size_t k = hyp.size();
        while (k > 0 && !grammar::is_garbage(hyp[k - 1])) --k;
        if (k == hyp.size() || ending.words.size() != hyp.size()) return {};
        std::string phrase;
        for (std::size_t i = k; i < hyp.size(); ++i) phrase += (phrase.empty() ? "" : " ") + hyp[i];
        if (!is_stop({phrase})) return {};
        int first = -1, last = -1;
        double score = 0;
        for (std::size_t i = k; i < ending.words.size(); ++i) {
            if (first < 0) first = ending.words[i][0];
            last = ending.words[i][1];
            score += ending.words[i][2];
        }
        const Scored loop = whole->sounds(tail);
        if (loop.frames != ending.frames || first < 0) return {};
        const double over_word = (score - rejection::sounds_over(loop, first, last)) / (last - first + 1);
        const bool taken = over_word >= guard::kStopMinWord;
        checks.push_back(Json{{"heard", Json::array({phrase})},
                              {"path", "end"},
                              {"taken", taken},
                              {"waits", !waiting.empty()},
                              {"dictating", true},
                              {"over_word", over_word},
                              {"phrase_frames", last - first + 1},
                              {"frames", ending.frames}});
        if (!taken) return {};
        command_from = from + static_cast<std::uint64_t>(first) * kHopSamples;
        return {phrase};
    }

    // The commands of the utterance the command decoder just ended: the phrases it heard (weighed as
    // their kind needs), or, when the sounds won, those the utterance heard as a whole bears out, or,
    // while dictating, a stop phrase at its end.
    std::vector<std::string> utterance_ended() {
        // Heard again as a whole, the utterance's cepstral mean is its own, or, for the tools that weigh
        // it, evened with that of the speech the live decoder heard before it (none before the first).
        whole->set_recent_mean(even_means && commands().frames_before() > 0 ? commands().mean_before()
                                                                            : std::vector<float>{});
        auto heard = commands_in(commands().hypothesis());
        // Phrases that fill only a small part of a long utterance were found in other speech.
        const auto [all, in_words] = commands().frames();
        if (!heard.empty() && all - in_words > guard::kCommandMaxRest) heard.clear();
        weighed.reset();
        heard = heard.empty() ? heard_alone() : one_shot(guard(std::move(heard), "grammar"), "grammar", all, in_words);
        if (heard.empty()) heard = stop_at_end();
        return heard;
    }

    // A command was heard while dictating: what the dictation decoder is hearing ends where the
    // command's utterance began. Its words before that point are decoded again as one utterance and
    // given back; the command and all after it are dropped.
    std::string dictated_before_command() {
        Decoder& d = *dictation;
        if (!d.in_speech) return "";
        const std::uint64_t dictated = d.origin + d.speech_start;
        const std::uint64_t command = command_from ? *command_from : live->speech_start();
        command_from.reset();
        d.end();
        if (busy_at_dictation_start && dictated < dictation_from + kBegunBefore) return "";
        if (dictated + kMinDictated > command) return "";
        const std::uint64_t from = dictated > kAlonePreRoll ? dictated - kAlonePreRoll : 0;
        const auto audio = live->recent().since(from);
        if (audio.size() < command - from) return "";
        return d.utterance(kDictation, audio.first(command - from)).hyp;
    }
};

std::filesystem::path PocketSphinxRecogniser::debian_model_dir() { return "/usr/share/pocketsphinx/model/en-us"; }

PocketSphinxRecogniser::PocketSphinxRecogniser(const std::filesystem::path& model_dir, int sample_rate)
    : _impl(std::make_unique<Impl>()) {
    _impl->model_dir = model_dir;
    _impl->resampler = Resampler(sample_rate, kModelRate);
    for (const auto& p : {model_dir / "en-us", model_dir / "cmudict-en-us.dict"}) {
        if (!std::filesystem::exists(p)) throw RuntimeError("PocketSphinx model not found: " + p.string());
    }
    // What the library cannot read ends or blocks the process: it is first read in a child. A sanitizer's
    // allocator can stay locked in a child forked from a process with other threads, so a sanitizer build
    // checks the files alone.
#if defined(__SANITIZE_ADDRESS__)
    check_pocketsphinx_model_files(model_dir);
#else
    check_pocketsphinx_model(model_dir, [&] {
        Decoder trial(model_dir, kCommandPostspeech);
        const std::filesystem::path lm = model_dir / "en-us.lm.bin";
        return !std::filesystem::exists(lm) || trial.set_language_model(kDictation, lm);
    });
#endif
    // The decoders are made here, first the live one.
    _impl->live = std::make_unique<LiveDecoding>(model_dir, kCommandPostspeech);
    for (const char* phone : grammar::kPhones) _impl->commands().add_word(grammar::garbage_word(phone), phone);
    _impl->whole = std::make_unique<WholeUtterance>(model_dir, kCommandPostspeech);
    set_noise_reduction(kNoiseReduction);
}

PocketSphinxRecogniser::~PocketSphinxRecogniser() = default;

std::string PocketSphinxRecogniser::speaker_unavailable_reason() const {
    return "the PocketSphinx recogniser gives no speaker vectors (speaker identification needs a Vosk "
           "language model in the speech models folder)";
}

bool PocketSphinxRecogniser::can_spell(const std::string& phrase) const { return _impl->can_spell(phrase); }

std::vector<std::string> PocketSphinxRecogniser::set_phrases(const std::vector<std::string>& phrases) {
    Impl& m = *_impl;
    std::vector<std::string> kept, dropped;
    for (const auto& p : phrases) (m.can_spell(p) ? kept : dropped).push_back(p);
    m.phrases = kept;
    // Each word of the phrases also as a speaker without the r after a vowel says it.
    for (const auto& p : kept) {
        for (const auto& w : words_of(p)) m.add_accents(w);
    }
    // A phrase being spoken is finished with the grammar it began with.
    m.build_grammar();
    return dropped;
}

void PocketSphinxRecogniser::set_kinds(const PhraseKinds& kinds) {
    Impl& m = *_impl;
    m.guarded = kinds.guarded;
    m.starting = kinds.starting;
    m.mode_changes = kinds.mode_changes;
    m.stops.clear();
    for (const auto& p : kinds.stops)
        if (m.can_spell(p)) m.stops.push_back(p);
    m.have_ending = !m.stops.empty() && m.whole->set_ending(grammar::ending(m.stops));
    std::vector<std::string> rivals;
    for (const auto& p : kinds.rivals)
        if (m.can_spell(p)) rivals.push_back(p);
    if (rivals != m.given_rivals) {
        m.given_rivals = rivals;
        for (const auto& p : rivals)
            for (const auto& w : words_of(p)) m.add_accents(w);
        if (!m.phrases.empty()) m.build_grammar();
    }
}

void PocketSphinxRecogniser::set_weigh_every_command(bool on) { _impl->weigh_every = on; }

void PocketSphinxRecogniser::set_even_means(bool on) { _impl->even_means = on; }

void PocketSphinxRecogniser::set_unrounded(bool on) { _impl->unrounded = on; }

void PocketSphinxRecogniser::set_warps(std::vector<float> warps) { _impl->whole->set_warps(std::move(warps)); }
void PocketSphinxRecogniser::set_noise_reduction(bool on) {
    if (!on) {
        _impl->reducer.reset();
    } else if (!_impl->reducer) {
        set_noise_reducer(NoiseReducer::Settings{});
    }
}

void PocketSphinxRecogniser::set_noise_reducer(const NoiseReducer::Settings& settings) {
    _impl->reducer.emplace(settings);
    _impl->raw.clear();
    const std::vector<std::int16_t> delay(NoiseReducer::kDelay, 0);
    _impl->raw.add(delay.data(), delay.size());
}

Decoder& PocketSphinxRecogniser::live_decoder() { return _impl->commands(); }

void PocketSphinxRecogniser::set_dictation(bool on) {
    Impl& m = *_impl;
    if (on == m.dictating) return;
    if (on && !m.dictation) {
        auto d = std::make_unique<Decoder>(m.model_dir, kDictationPostspeech);
        const auto lm = m.model_dir / "en-us.lm.bin";
        if (!d->set_language_model(kDictation, lm))
            throw RuntimeError("PocketSphinx: the language model could not be loaded: " + lm.string());
        m.dictation = std::move(d);
    }
    // What was being dictated when dictation stops is dropped (it held the command that stopped it).
    if (m.dictation) {
        m.dictation->end();
        m.dictation->origin = m.live->recent().total() - m.dictation->fed;
    }
    m.dictation_from = m.live->recent().total();
    m.busy_at_dictation_start = on && m.commands().in_speech;
    m.dictating = on;
    m.waiting.clear();
}

Json PocketSphinxRecogniser::accept(std::span<const std::int16_t> samples) {
    Impl& m = *_impl;
    if (!m.commands().in_speech) m.apply_grammar();
    if (!m.dictating && !m.live->have_grammar()) return Json{{"partial", ""}};
    m.buffer.clear();
    if (m.reducer) {
        m.resampled.clear();
        m.resampler.process(samples, m.resampled);
        m.reducer->process(m.resampled, m.buffer);
        m.raw.add(m.resampled.data(), m.resampled.size());
    } else {
        m.resampler.process(samples, m.buffer);
    }
    Json commands = Json::array();
    Json began = Json::array();  // where speech began (samples at 16 kHz since the start)
    std::optional<std::string> command_text, dictated;
    auto add_dictated = [&](const std::string& text) {
        dictated = dictated && !text.empty() ? *dictated + " " + text : (dictated ? *dictated : text);
    };
    auto give = [&](const std::vector<std::string>& heard) {
        for (const auto& c : heard) commands.push_back(c);
        command_text = command_text ? *command_text + " " : "";
        for (std::size_t i = 0; i < heard.size(); ++i) *command_text += (i ? " " : "") + heard[i];
    };
    for (std::size_t at = 0; at < m.buffer.size(); at += kChunk) {
        const std::size_t n = std::min(kChunk, m.buffer.size() - at);
        const bool was_in_speech = m.commands().in_speech;
        const bool ended = m.live->feed(m.buffer.data() + at, n);
        if (!was_in_speech && m.commands().in_speech) {
            began.push_back(m.live->speech_start());
            m.waiting.clear();  // speech went on: the phrase was part of it
        }
        if (!m.waiting.empty() && m.live->recent().total() >= m.waiting_until) {
            give(m.waiting);
            m.waiting.clear();
        }
        if (ended) {
            const auto heard = m.utterance_ended();
            if (!heard.empty()) {
                give(heard);
                if (m.dictating) add_dictated(m.dictated_before_command());
            }
            m.apply_grammar();
        }
        if (m.dictating && m.dictation->process(m.buffer.data() + at, n)) {
            const std::uint64_t start = m.dictation->origin + m.dictation->speech_start;
            // The end of an utterance that began before dictation started is not dictated.
            const bool before = m.busy_at_dictation_start && start < m.dictation_from + kBegunBefore;
            m.busy_at_dictation_start = false;
            add_dictated(before ? "" : m.dictation->hypothesis());
        }
    }
    // Commands are only ever heard whole: partial hypotheses are not given out.
    Json checks = std::exchange(m.checks, Json::array());
    Json alone = std::exchange(m.alone, Json::array());
    if (commands.empty() && !dictated) {
        Json r{{"partial", ""}};
        if (!checks.empty()) r["checks"] = checks;
        if (!alone.empty()) r["alone"] = alone;
        if (!began.empty()) r["speech_began"] = began;
        return r;
    }
    Json result{{"text", command_text ? *command_text : dictated.value_or("")}, {"commands", commands}};
    if (!checks.empty()) result["checks"] = checks;
    if (!alone.empty()) result["alone"] = alone;
    if (!began.empty()) result["speech_began"] = began;
    if (dictated) result["dictated"] = *dictated;
    return result;
}

}  // namespace gestrel::speech
