#include "speech_module/pocketsphinx_recogniser.hpp"

#include <pocketsphinx.h>
#include <sphinxbase/fsg_model.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <set>
#include <sstream>

#include "config/errors.hpp"
#include "speech_module/pocketsphinx_model_check.hpp"
#include "speech_module/speech_guard.hpp"

namespace gestrel::speech {

namespace {

constexpr int kModelRate = 16000;
// 20 ms: the speech/silence state is looked at after each piece, so an utterance's end is seen
// within 20 ms of the decoder's own decision.
constexpr std::size_t kChunk = 320;
const char* kCommands = "commands";
const char* kDictation = "dictation";
// The searches of the decoder that hears an utterance again as a whole.
const char* kPhrasesOnly = "phrases";
const char* kSoundsOnly = "sounds";
const char* kChain = "chain";
const char* kEnding = "ending";
constexpr std::size_t kHopSamples = 160;  // a 10 ms frame at 16 kHz
// Less speech than this before a command heard while dictating is the command's own start.
constexpr std::uint64_t kMinDictated = 4800;
// Dictation that starts while an utterance goes on hears speech within this many samples (the voice
// activity detector's delay): that is the utterance's end, not dictation.
constexpr std::uint64_t kBegunBefore = 8000;
// The garbage words: one per phone of the US English model, so that the command grammar also offers
// "any sequence of sounds". Speech that is not a command (and noise) comes out as garbage instead of
// being forced onto the nearest command.
constexpr const char* kPhones[] = {"AA", "AE", "AH", "AO", "AW", "AY", "B",  "CH", "D", "DH", "EH", "ER", "EY",
                                   "F",  "G",  "HH", "IH", "IY", "JH", "K",  "L",  "M", "N",  "NG", "OW", "OY",
                                   "P",  "R",  "S",  "SH", "T",  "TH", "UH", "UW", "V", "W",  "Y",  "Z",  "ZH"};
const char* kGarbagePrefix = "gestrelphone";

std::vector<std::string> words_of(const std::string& phrase) {
    std::istringstream in(phrase);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

std::string garbage_word(const char* phone) {
    std::string w = kGarbagePrefix;
    for (const char* c = phone; *c; ++c) w += static_cast<char>(*c - 'A' + 'a');
    return w;
}

bool is_garbage(const std::string& word) { return word.rfind(kGarbagePrefix, 0) == 0; }

// "Any sequence of sounds" alone: one or more garbage words, each as likely.
std::string sounds_grammar() {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << "FSG_BEGIN sounds\nNUM_STATES 4\nSTART_STATE 0\nFINAL_STATE 1\n"
        << "TRANSITION 0 2 1\nTRANSITION 3 2 1\nTRANSITION 3 1 1\n";
    for (const char* phone : kPhones)
        out << "TRANSITION 2 3 " << 1.0 / static_cast<double>(std::size(kPhones)) << " " << garbage_word(phone) << "\n";
    out << "FSG_END\n";
    return out.str();
}

// How a decoder hears: live (the command grammar and dictation), whole utterances with the decoder's
// usual beams (a word said alone) or with wide ones (the guard's measures, which compare scores of
// paths the usual beams would prune).
enum class Hearing { live, whole, whole_wide };

cmd_ln_t* decoder_config(const std::filesystem::path& model_dir, const char* postspeech, Hearing hearing) {
    const bool whole = hearing != Hearing::live;
    const bool wide = hearing == Hearing::whole_wide;
    const std::string hmm = (model_dir / "en-us").string();
    const std::string dict = (model_dir / "cmudict-en-us.dict").string();
    // A fixed dither seed keeps a run repeatable; the raised speech threshold keeps the noise floor
    // of a quiet room from opening empty utterances. Without the noise subtraction short words of
    // real voices heard soon after the start come through (on a long run the figures are the same).
    // A decoder of whole utterances hears all of the audio it is given (no silence is dropped) and
    // dithers nothing itself: its audio comes with a dither of its own (see dithered), so that hearing
    // an utterance again gives the same scores whatever was heard before.
    return cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-dict", dict.c_str(), "-logfn", "/dev/null",
                       "-dither", whole ? "no" : "yes", "-seed", "1", "-vad_threshold", "3.0", "-vad_postspeech",
                       postspeech, "-remove_noise", "no", "-remove_silence", whole ? "no" : "yes", "-beam",
                       wide ? "1e-64" : "1e-48", "-pbeam", wide ? "1e-64" : "1e-48", "-wbeam", wide ? "1e-48" : "7e-29",
                       nullptr);
}

// One PocketSphinx decoder with its settings, fed 16 kHz audio in pieces; an utterance runs from
// the first piece on.
struct Decoder {
    cmd_ln_t* config = nullptr;
    ps_decoder_t* ps = nullptr;
    bool started = false;             // ps_start_utt was called
    bool in_speech = false;           // speech was heard since the utterance started
    std::uint64_t fed = 0;            // samples fed so far
    std::uint64_t origin = 0;         // where in all the audio heard its first sample was
    std::uint64_t speech_start = 0;   // where the piece began in which speech was first heard
    std::uint64_t speech_end = 0;     // where the last utterance's speech ended (its end less the pause)
    std::uint64_t last_end = 0;       // speech_end of the utterance before it
    std::uint64_t pause_samples = 0;  // the silence that ends an utterance

    Decoder(const std::filesystem::path& model_dir, const char* postspeech, Hearing hearing = Hearing::live) {
        config = decoder_config(model_dir, postspeech, hearing);
        pause_samples = static_cast<std::uint64_t>(std::atoi(postspeech)) * kHopSamples;
        if (!config) throw RuntimeError("PocketSphinx: bad decoder settings");
        ps = ps_init(config);
        if (!ps) {
            cmd_ln_free_r(config);
            throw RuntimeError("PocketSphinx: the decoder could not be made from " + model_dir.string());
        }
    }
    ~Decoder() {
        if (started) ps_end_utt(ps);
        ps_free(ps);
        cmd_ln_free_r(config);
    }
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    void end() {
        if (started) ps_end_utt(ps);
        started = false;
        in_speech = false;
    }
    // Feeds one piece; returns true when it ended an utterance (its result is then ready).
    bool process(const std::int16_t* data, std::size_t n) {
        if (!started) {
            ps_start_utt(ps);
            started = true;
            in_speech = false;
        }
        ps_process_raw(ps, data, n, FALSE, FALSE);
        fed += n;
        if (ps_get_in_speech(ps)) {
            if (!in_speech) speech_start = fed - n;
            in_speech = true;
            return false;
        }
        if (!in_speech) return false;
        last_end = speech_end;
        speech_end = fed > pause_samples ? fed - pause_samples : 0;
        ps_end_utt(ps);
        started = false;
        in_speech = false;
        return true;
    }
    std::string hypothesis() {
        int score = 0;
        const char* hyp = ps_get_hyp(ps, &score);
        return hyp ? hyp : "";
    }
    // Frames of the last utterance, and those of them in words (not silence or noise).
    std::pair<int, int> frames() {
        int in_words = 0;
        for (ps_seg_t* s = ps_seg_iter(ps); s; s = ps_seg_next(s)) {
            const char* w = ps_seg_word(s);
            if (w[0] == '<' || w[0] == '[') continue;
            int first = 0, last = 0;
            ps_seg_frames(s, &first, &last);
            in_words += last - first + 1;
        }
        return {ps_get_n_frames(ps), in_words};
    }
    // What utterance() found: the hypothesis, its frames and its acoustic scores.
    struct Scored {
        std::string hyp;
        int frames = 0;                          // of the utterance
        int in_words = 0;                        // of them in words
        int first = -1, last = -1;               // of the words
        double acoustic = 0;                     // the best path's acoustic score
        double word_acoustic = 0;                // the part of it in words
        std::vector<std::array<int, 3>> pieces;  // first frame, last frame, acoustic score of each piece
        std::vector<std::array<int, 3>> words;   // the same of each word (no silence, noise or empty step)
        std::vector<std::string> names;          // those words, as the dictionary names them
    };
    // Decodes the samples as one utterance with the named search (its cepstral mean is the
    // utterance's own).
    Scored utterance(const char* search, std::span<const std::int16_t> samples) {
        Scored out;
        if (ps_set_search(ps, search) != 0 || ps_start_utt(ps) != 0) return out;
        ps_process_raw(ps, samples.data(), samples.size(), FALSE, TRUE);
        ps_end_utt(ps);
        out.hyp = hypothesis();
        out.frames = ps_get_n_frames(ps);
        for (ps_seg_t* s = ps_seg_iter(ps); s; s = ps_seg_next(s)) {
            const char* w = ps_seg_word(s);
            int first = 0, last = 0, ascr = 0, lscr = 0, lback = 0;
            ps_seg_frames(s, &first, &last);
            ps_seg_prob(s, &ascr, &lscr, &lback);
            out.acoustic += ascr;
            out.pieces.push_back({first, last, ascr});
            if (w[0] == '<' || w[0] == '[') continue;
            out.in_words += last - first + 1;
            if (w[0] == '(') continue;  // the grammar's empty steps
            if (out.first < 0) out.first = first;
            out.last = last;
            out.word_acoustic += ascr;
            out.words.push_back({first, last, ascr});
            out.names.emplace_back(w);
        }
        return out;
    }
};

// The last few seconds of audio, and how voiced their end is: the longest run of voiced 10 ms hops
// (periodic at 80-400 Hz, above a low level). Background noise has next to no runs of them, a spoken
// word several. Worked out only when asked, for the few utterances that need it.
class RecentAudio {
public:
    void clear() { _samples.clear(); }
    void add(const std::int16_t* data, std::size_t n) {
        _samples.insert(_samples.end(), data, data + n);
        _end += n;
        if (_samples.size() > 2 * kKept) _samples.erase(_samples.begin(), _samples.end() - kKept);
    }
    std::uint64_t total() const { return _end; }
    std::uint64_t first_kept() const { return _end - _samples.size(); }
    // The samples from the `from`th one added on (counted since the start), empty when they are no
    // longer all kept.
    std::span<const std::int16_t> since(std::uint64_t from) const {
        if (from > _end || _end - from > _samples.size()) return {};
        return std::span<const std::int16_t>(_samples).subspan(_samples.size() - (_end - from));
    }
    // Over the last `hops` hops.
    int longest_voiced_run(std::size_t hops) const {
        const std::size_t span = std::min(_samples.size(), hops * kHop + kWindow - kHop);
        int run = 0, best = 0;
        for (std::size_t at = _samples.size() - span; at + kWindow <= _samples.size(); at += kHop) {
            run = guard::voiced(_samples.data() + at) ? run + 1 : 0;
            best = std::max(best, run);
        }
        return best;
    }

    static constexpr std::size_t kWindow = guard::kWindow, kHop = guard::kHop;

private:
    static constexpr std::ptrdiff_t kKept = 30 * 16000;  // a long dictated utterance
    std::vector<std::int16_t> _samples;
    std::uint64_t _end = 0;  // samples added since the start
};

// The calling thread's CPU time.
double thread_cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

}  // namespace

struct PocketSphinxRecogniser::Impl {
    std::filesystem::path model_dir;
    Resampler resampler{kModelRate, kModelRate};
    std::vector<std::int16_t> buffer;
    std::unique_ptr<Decoder> commands;   // the command grammar, always listening
    std::unique_ptr<Decoder> whole;      // hears an utterance again, as a whole, for the guard
    std::unique_ptr<Decoder> word;       // hears a short utterance again, as a whole, for a word alone
    std::string closed_grammar;          // the phrases without the sounds, set with the pending one
    RecentAudio recent;                  // what the command decoder heard last
    std::unique_ptr<Decoder> dictation;  // the language model, while dictating
    std::vector<std::string> phrases;    // the phrases of the grammar
    std::vector<std::string> guarded;    // those that need stronger evidence
    std::vector<std::string> starting;   // of them, those that start dictation
    std::vector<std::string> stops;      // those that end dictation or correction
    bool have_ending = false;            // the whole decoder has the grammar of stop_at_end
    bool have_grammar = false;
    bool dictating = false;
    // Dictation started while an utterance went on: what the dictation decoder hears from its start
    // on is the end of that utterance, not dictation.
    bool busy_at_dictation_start = false;
    std::uint64_t dictation_from = 0;            // where in all the audio dictation started
    std::optional<std::string> pending_grammar;  // waits for the end of the utterance ("" = none)
    Json checks = Json::array();

    void apply_grammar() {
        if (!pending_grammar) return;
        waiting.clear();
        commands->end();
        recent.clear();
        if (pending_grammar->empty()) {
            have_grammar = false;
        } else {
            if (!have_grammar) commands->origin = recent.total() - commands->fed;
            const bool ok = set_grammar(*commands, kCommands, *pending_grammar) &&
                            set_grammar(*whole, kPhrasesOnly, closed_grammar) &&
                            set_grammar(*word, kPhrasesOnly, closed_grammar);
            if (!ok) {
                pending_grammar.reset();
                throw RuntimeError("PocketSphinx: the command grammar was refused");
            }
            have_grammar = true;
        }
        pending_grammar.reset();
    }

    static bool set_grammar(Decoder& d, const char* search, std::string text) {
        FILE* in = fmemopen(text.data(), text.size(), "r");
        fsg_model_t* fsg = in ? fsg_model_read(in, ps_get_logmath(d.ps), cmd_ln_float32_r(d.config, "-lw")) : nullptr;
        if (in) std::fclose(in);
        const bool ok = fsg && ps_set_fsg(d.ps, search, fsg) == 0 && ps_set_search(d.ps, search) == 0;
        if (fsg) fsg_model_free(fsg);
        return ok;
    }

    // How well the phrases explain the utterance that just ended, heard again as a whole (from
    // kAlonePreRoll before the point where speech was heard): the phrases-only hypothesis, and its
    // acoustic score less that of any sequence of sounds, per frame, over its words and over the
    // whole utterance; the same phone by phone (the phrase spelt as its sounds, aligned); how long
    // its words last for their phones; the silence before the utterance.
    struct Alone : guard::Measures {
        Decoder::Scored phrase;
    };
    std::optional<Alone> weighed;               // the measures of the utterance that just ended
    std::optional<std::uint64_t> command_from;  // where a stop phrase heard at an utterance's end began
    std::vector<std::string> waiting;           // a guarded phrase waiting for the silence after it
    std::uint64_t waiting_until = 0;            // where that silence will have lasted long enough
    double weighed_ms = 0, weighed_cpu_ms = 0;
    bool weigh_any = false;    // the utterance is weighed whatever phrase it holds
    bool weigh_every = false;  // every command is weighed, for the tools that choose the rules
    // The sounds' score over frames [first, last], each piece counted for its share of them.
    static double sounds_over(const Decoder::Scored& sounds, int first, int last) {
        double sum = 0;
        for (const auto& [f, l, score] : sounds.pieces) {
            const int shared = std::min(l, last) - std::max(f, first) + 1;
            if (shared > 0 && l >= f) sum += score * static_cast<double>(shared) / (l - f + 1);
        }
        return sum;
    }
    // The phones of the phrases in a row, as garbage words; empty when a word cannot be spelt.
    // The phones of dictionary words (with the pronunciation each names, as "word(2)") in a row, as
    // garbage words; empty when a word cannot be spelt.
    std::vector<std::string> phones_of(const std::vector<std::string>& words) const {
        std::vector<std::string> out;
        for (const auto& w : words) {
            char* pron = ps_lookup_word(whole->ps, w.c_str());
            if (!pron) return {};
            std::istringstream in(pron);
            ckd_free(pron);
            for (std::string ph; in >> ph;) out.push_back(garbage_word(ph.c_str()));
        }
        return out;
    }
    // The utterance that just ended, as its sound shows it: from kAlonePreRoll samples before its
    // first loud sample (within 30 dB of its loudest) to kAloneTail samples after its last one,
    // looked for from half a second before the point where the decoder heard speech begin (not
    // before the end of the utterance before it). So the same words give the same audio, however the
    // decoder's speech detector, which follows the noise of what came before, placed the utterance.
    // With a fixed dither, the same every time: sparse adds one level to a quarter of the samples (as
    // PocketSphinx's own dither does; the one-word rules were set with it), level adds -1, 0 or 1 (a
    // floor of faint noise, so that digital silence weighs as a quiet room does). Empty when it is
    // longer than max_samples or no longer kept.
    enum class Dither { sparse, level };
    std::vector<std::int16_t> dithered(std::size_t max_samples, Dither kind) const {
        constexpr std::uint64_t kLookBack = 8000, kAloneTail = 4000;
        const Decoder& c = *commands;
        const std::uint64_t start = c.origin + c.speech_start;
        std::uint64_t from = start > kLookBack ? start - kLookBack : 0;
        from = std::max(from, std::min(start, c.origin + c.last_end));
        from = std::max(from, std::min(start, recent.first_kept()));  // not before a change of grammar
        const auto audio = recent.since(from);
        if (audio.empty()) return {};
        int top = 0;
        for (const auto v : audio) top = std::max(top, std::abs(static_cast<int>(v)));
        const int loud = std::max(50, static_cast<int>(top * 0.0316));  // 30 dB below the loudest sample
        std::size_t first = audio.size(), last = 0;
        for (std::size_t i = 0; i < audio.size(); ++i) {
            if (std::abs(static_cast<int>(audio[i])) < loud) continue;
            first = std::min(first, i);
            last = i;
        }
        if (first == audio.size()) return {};
        const std::size_t begin = first > kAlonePreRoll ? first - kAlonePreRoll : 0;
        const std::size_t end = std::min(audio.size(), last + 1 + kAloneTail);
        if (end - begin > max_samples) return {};
        std::vector<std::int16_t> out(audio.begin() + static_cast<std::ptrdiff_t>(begin),
                                      audio.begin() + static_cast<std::ptrdiff_t>(end));
        dither(out, kind);
        return out;
    }
    static void dither(std::vector<std::int16_t>& samples, Dither kind) {
        std::uint32_t x = 1;
        for (auto& v : samples) {
            x = x * 1664525u + 1013904223u;
            const int d = kind == Dither::sparse ? ((x >> 16) % 4 == 0 ? 1 : 0) : static_cast<int>((x >> 16) % 3) - 1;
            v = static_cast<std::int16_t>(std::clamp(v + d, -32768, 32767));
        }
    }
    Alone alone(std::span<const std::int16_t> audio) {
        Alone out;
        const Decoder& c = *commands;
        out.silence_before = static_cast<double>(c.speech_start - std::min(c.speech_start, c.last_end)) / kModelRate;
        if (audio.empty()) return out;
        out.phrase = whole->utterance(kPhrasesOnly, audio);
        out.frames = out.phrase.frames;
        out.in_words = out.phrase.in_words;
        out.heard = commands_in(out.phrase.hyp);
        if (out.heard.empty() || out.phrase.first < 0) return out;
        // Only guarded phrases, stop phrases while dictating and commands the surroundings leave in
        // doubt are weighed further.
        if (!weigh_any && !is_guarded(out.heard) && !(dictating && is_stop(out.heard))) return out;
        const Decoder::Scored sounds = whole->utterance(kSoundsOnly, audio);
        if (sounds.frames != out.phrase.frames || sounds.frames == 0) return out;
        out.over_word = (out.phrase.word_acoustic - sounds_over(sounds, out.phrase.first, out.phrase.last)) /
                        (out.phrase.last - out.phrase.first + 1);
        out.over_all = (out.phrase.acoustic - sounds.acoustic) / out.phrase.frames;
        double worst = 1e18;
        for (const auto& [first, last, score] : out.phrase.words)
            worst = std::min(worst, (score - sounds_over(sounds, first, last)) / (last - first + 1));
        out.worst_word = worst;
        // Phone by phone: the phrases spelt as their sounds in a row, aligned to the utterance.
        const auto phones = phones_of(out.phrase.names);
        out.phones = static_cast<int>(phones.size());
        if (phones.empty()) return out;
        out.syllables = guard::syllables(audio);
        for (const auto& ph : phones) out.vowels += guard::is_vowel(ph.substr(std::strlen(kGarbagePrefix))) ? 1 : 0;
        int words = 0;
        for (const auto& [first, last, score] : out.phrase.words) words += last - first + 1;
        out.frames_per_phone = static_cast<double>(words) / out.phones;
        std::ostringstream g;
        g.imbue(std::locale::classic());
        g << "FSG_BEGIN chain\nNUM_STATES " << phones.size() + 1 << "\nSTART_STATE 0\nFINAL_STATE " << phones.size()
          << "\n";
        for (std::size_t i = 0; i < phones.size(); ++i)
            g << "TRANSITION " << i << " " << i + 1 << " 1.0 " << phones[i] << "\n";
        g << "FSG_END\n";
        if (!set_grammar(*whole, kChain, g.str())) return out;
        const Decoder::Scored chain = whole->utterance(kChain, audio);
        if (chain.frames != sounds.frames || chain.words.size() != phones.size()) return out;
        double sum = 0;
        int frames = 0;
        out.shortest_phone = 1 << 20;
        for (const auto& [first, last, score] : chain.words) {
            const int n = last - first + 1;
            const double margin = score - sounds_over(sounds, first, last);
            sum += margin;
            frames += n;
            out.shortest_phone = std::min(out.shortest_phone, n);
            if (out.worst_phone == -1e9 || margin / n < out.worst_phone) out.worst_phone = margin / n;
            if (out.worst_phone_sum == -1e9 || margin < out.worst_phone_sum) out.worst_phone_sum = margin;
        }
        out.phones_over = sum / frames;
        // Each vowel of the alignment should be voiced and loud.
        std::vector<std::array<int, 2>> vowel_spans;
        for (std::size_t k = 0; k < phones.size(); ++k)
            if (guard::is_vowel(phones[k].substr(std::strlen(kGarbagePrefix))))
                vowel_spans.push_back({chain.words[k][0], chain.words[k][1]});
        const guard::VowelMeasures v = guard::vowel_measures(audio, vowel_spans);
        out.vowel_loud = v.loud;
        out.vowel_voiced = v.voiced;
        return out;
    }

    // Adds the word's first pronunciation without the r after a vowel to the command decoders, when it
    // differs and is not listed yet.
    void add_non_rhotic(const std::string& word) {
        char* pron = ps_lookup_word(commands->ps, word.c_str());
        if (!pron) return;
        const std::string first = pron;
        ckd_free(pron);
        const std::string variant = PocketSphinxRecogniser::non_rhotic(first);
        if (variant == first) return;
        for (int k = 2;; ++k) {
            const std::string name = word + "(" + std::to_string(k) + ")";
            char* have = ps_lookup_word(commands->ps, name.c_str());
            if (!have) {
                for (Decoder* d : {commands.get(), whole.get(), this->word.get()})
                    ps_add_word(d->ps, name.c_str(), variant.c_str(), FALSE);
                return;
            }
            const bool same = variant == have;
            ckd_free(have);
            if (same) return;
        }
    }

    bool is_guarded(const std::vector<std::string>& heard) const {
        return std::any_of(heard.begin(), heard.end(), [&](const std::string& p) {
            return std::find(guarded.begin(), guarded.end(), p) != guarded.end();
        });
    }
    bool is_stop(const std::vector<std::string>& heard) const {
        return heard.size() == 1 && std::find(stops.begin(), stops.end(), heard[0]) != stops.end();
    }

    // The measures of the utterance that just ended, worked out once (weighed is cleared when an
    // utterance ends).
    const Alone& weigh() {
        if (!weighed) {
            const auto t0 = std::chrono::steady_clock::now();
            const double c0 = thread_cpu_ms();
            weighed = alone(dithered((guard::kGuardedMaxFrames + 2) * kHopSamples, Dither::level));
            weighed_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
            weighed_cpu_ms = thread_cpu_ms() - c0;
        }
        return *weighed;
    }
    void note_check(const std::vector<std::string>& heard, const char* path, bool taken,
                    const std::optional<guard::Surroundings>& around = std::nullopt) {
        const Alone& a = weigh();
        if (around) {
            checks.push_back(Json{{"level", around->level},
                                  {"before", around->before},
                                  {"after", around->after},
                                  {"snr", around->snr()}});
        } else {
            checks.push_back(Json::object());
        }
        checks.back().update(Json{{"heard", heard},
                                  {"path", path},
                                  {"taken", taken},
                                  {"waits", !waiting.empty()},
                                  {"dictating", dictating},
                                  {"ms", weighed_ms},
                                  {"cpu_ms", weighed_cpu_ms},
                                  {"whole", a.heard},
                                  {"over_word", a.over_word},
                                  {"over_all", a.over_all},
                                  {"worst_word", a.worst_word},
                                  {"worst_phone", a.worst_phone},
                                  {"worst_phone_sum", a.worst_phone_sum},
                                  {"phones_over", a.phones_over},
                                  {"phones", a.phones},
                                  {"shortest_phone", a.shortest_phone},
                                  {"frames_per_phone", a.frames_per_phone},
                                  {"frames", a.frames},
                                  {"in_words", a.in_words},
                                  {"syllables", a.syllables},
                                  {"vowel_loud", a.vowel_loud},
                                  {"vowel_voiced", a.vowel_voiced},
                                  {"vowels", a.vowels},
                                  {"silence_before", a.silence_before},
                                  {"speech_end", commands->origin + commands->speech_end}});
    }
    // The phrases heard, or nothing when one of them is guarded and the utterance heard as a whole
    // does not bear it out. A phrase that needs the silence after it waits (waiting) and is given
    // out by accept once the silence has lasted kGuardedSilenceAfter.
    std::vector<std::string> guard(std::vector<std::string> heard, const char* path) {
        if (heard.empty() || !is_guarded(heard)) return heard;
        const bool starts =
            heard.size() == 1 && std::find(starting.begin(), starting.end(), heard[0]) != starting.end();
        const Alone& a = weigh();
        const guard::Surroundings around = surroundings(heard, a.frames, a.in_words);
        const guard::Verdict v = guard::guarded_verdict(a, heard, starts, dictating, around);
        if (v == guard::Verdict::after_silence) {
            waiting = heard;
            waiting_until = commands->origin + commands->speech_end +
                            static_cast<std::uint64_t>(guard::kGuardedSilenceAfter * kModelRate);
        }
        note_check(heard, path, v == guard::Verdict::now, around);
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

    // The utterance that just ended as the live decoder placed it: the second before it, itself (from
    // kAlonePreRoll before the point where speech was heard) and the pause after it.
    guard::Surroundings surroundings(const std::vector<std::string>& heard, int frames, int in_words) const {
        const Decoder& c = *commands;
        const std::uint64_t start = c.origin + c.speech_start, end = c.origin + c.speech_end, now = recent.total();
        auto between = [&](std::uint64_t from, std::uint64_t to) -> std::span<const std::int16_t> {
            from = std::max(from, recent.first_kept());
            to = std::min(to, now);
            if (to <= from) return {};
            return recent.since(from).first(to - from);
        };
        const std::uint64_t onset = start > kAlonePreRoll ? start - kAlonePreRoll : 0;
        guard::Surroundings s = guard::surroundings(between(onset > kModelRate ? onset - kModelRate : 0, onset),
                                                    between(onset, end), between(end + kHopSamples * 10, now));
        s.frames = frames;
        s.in_words = in_words;
        std::vector<std::string> words;
        for (const auto& p : heard)
            for (const auto& w : words_of(p)) words.push_back(w);
        s.phones = static_cast<int>(phones_of(words).size());
        return s;
    }
    // A command that is not guarded (a click, a word said alone): taken when it stands above what is
    // around it, or else when the utterance heard as a whole bears it out (see speech_guard.hpp).
    std::vector<std::string> one_shot(std::vector<std::string> heard, const char* path, int frames, int in_words) {
        if (heard.empty() || is_guarded(heard) || is_stop(heard)) return heard;
        const auto t0 = std::chrono::steady_clock::now();
        const guard::Surroundings s = surroundings(heard, frames, in_words);
        // Heard only as a whole: the weighed rule decides.
        const bool whole_only = std::strcmp(path, "whole") == 0;
        const bool at_once = !whole_only && guard::one_shot_first(s) == guard::OneShot::take;
        const double first_ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        bool taken = at_once;
        Json check{{"heard", heard},          {"path", path},
                   {"one_shot", true},        {"at_once", at_once},
                   {"level", s.level},        {"before", s.before},
                   {"after", s.after},        {"snr", s.snr()},
                   {"live_frames", s.frames}, {"live_in_words", s.in_words},
                   {"live_phones", s.phones}, {"first_ms", first_ms},
                   {"dictating", dictating},  {"speech_end", commands->origin + commands->speech_end}};
        if (!at_once || weigh_every) {
            weigh_any = true;
            const Alone& a = weigh();
            weigh_any = false;
            if (!at_once) taken = guard::one_shot_holds(a, heard, s);
            check.update(Json{{"ms", weighed_ms},
                              {"whole", a.heard},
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
                              {"silence_before", a.silence_before}});
        }
        check["taken"] = taken;
        checks.push_back(std::move(check));
        return taken ? heard : std::vector<std::string>{};
    }

    // When the sounds won the command grammar: the utterance that just ended (from a little before
    // the command decoder heard speech start) heard again as a whole, so that its cepstral mean is its
    // own and not that of what was heard before, with the phrases only. A one-word phrase that is not
    // guarded is taken if it fills most of a short, voiced utterance and explains its audio about as
    // well as any sequence of sounds does (the likelihood ratio per frame, over the word and over the
    // utterance). Guarded phrases found so go to the guard; a stop phrase while dictating is taken
    // when it explains the audio well enough.
    std::vector<std::string> heard_alone() {
        // A word that is not guarded, in a short utterance: weighed as the one-word rules were set
        // (the usual beams, a sparse dither).
        const auto sparse = dithered((guard::kAloneMaxFrames + 2) * kHopSamples, Dither::sparse);
        if (!sparse.empty()) {
            const Decoder::Scored found = word->utterance(kPhrasesOnly, sparse);
            const auto words = words_of(found.hyp);
            const auto heard = commands_in(found.hyp);
            if (words.size() == 1 && heard.size() == 1 && !is_guarded(heard) && !(dictating && is_stop(heard))) {
                if (!guard::alone_word_fits(found.frames, found.in_words) || found.first < 0) return {};
                if (!guard::alone_word_voiced(recent.longest_voiced_run(static_cast<std::size_t>(found.frames))))
                    return {};
                const Decoder::Scored sounds = word->utterance(kSoundsOnly, sparse);
                if (sounds.frames != found.frames) return {};
                const double over_word = (found.word_acoustic - sounds_over(sounds, found.first, found.last)) /
                                         (found.last - found.first + 1);
                const double over_all = (found.acoustic - sounds.acoustic) / found.frames;
                if (!guard::alone_word_scores(over_word, over_all)) return {};
                return one_shot(words, "word", found.frames, found.in_words);
            }
        }
        // A command that is not guarded is weighed too (the live decoder's running cepstral mean
        // misleads it in noise): it is taken only as the weighed rule allows.
        weigh_any = true;
        const Alone& a = weigh();
        weigh_any = false;
        if (a.heard.empty()) return {};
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
        const std::uint64_t end = recent.total();
        const std::uint64_t start = commands->origin + commands->speech_start;
        const std::uint64_t from =
            std::max(start > kAlonePreRoll ? start - kAlonePreRoll : 0, end > kStopTail ? end - kStopTail : 0);
        auto audio = recent.since(from);
        if (audio.empty()) return {};
        std::vector<std::int16_t> tail(audio.begin(), audio.end());
        dither(tail, Dither::level);
        const Decoder::Scored ending = whole->utterance(kEnding, tail);
        std::vector<std::string> words;
        int first = -1, last = -1;
        double score = 0;
        // The words after the last sound are the stop phrase.
        const auto hyp = words_of(ending.hyp);
        std::size_t k = hyp.size();
        while (k > 0 && !is_garbage(hyp[k - 1])) --k;
        for (std::size_t i = k; i < hyp.size(); ++i) words.push_back(hyp[i]);
        if (words.empty() || ending.words.size() != hyp.size()) return {};
        std::string phrase;
        for (const auto& w : words) phrase += (phrase.empty() ? "" : " ") + w;
        if (!is_stop({phrase})) return {};
        for (std::size_t i = k; i < ending.words.size(); ++i) {
            if (first < 0) first = ending.words[i][0];
            last = ending.words[i][1];
            score += ending.words[i][2];
        }
        const Decoder::Scored sounds = whole->utterance(kSoundsOnly, tail);
        if (sounds.frames != ending.frames || first < 0) return {};
        const double over_word = (score - sounds_over(sounds, first, last)) / (last - first + 1);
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

    // A command was heard while dictating: what the dictation decoder is hearing ends where the
    // command's utterance began. Its words before that point are decoded again as one utterance and
    // given back; the command and all after it are dropped.
    std::string dictated_before_command() {
        Decoder& d = *dictation;
        if (!d.in_speech) return "";
        const std::uint64_t dictated = d.origin + d.speech_start;
        const std::uint64_t command = command_from ? *command_from : commands->origin + commands->speech_start;
        command_from.reset();
        d.end();
        if (busy_at_dictation_start && dictated < dictation_from + kBegunBefore) return "";
        if (dictated + kMinDictated > command) return "";
        const std::uint64_t from = dictated > kAlonePreRoll ? dictated - kAlonePreRoll : 0;
        const auto audio = recent.since(from);
        if (audio.size() < command - from) return "";
        return d.utterance(kDictation, audio.first(command - from)).hyp;
    }

    // The phrases heard in a grammar hypothesis, in order; empty when it holds garbage (the
    // utterance was not only commands) or nothing.
    std::vector<std::string> commands_in(const std::string& hyp) const {
        const auto words = words_of(hyp);
        std::vector<std::string> out;
        if (words.empty() || std::any_of(words.begin(), words.end(), is_garbage)) return out;
        // The longest phrase that starts at each place.
        for (std::size_t at = 0; at < words.size();) {
            std::size_t best = 0;
            const std::string* match = nullptr;
            for (const auto& p : phrases) {
                const auto pw = words_of(p);
                if (pw.size() <= best || at + pw.size() > words.size()) continue;
                if (std::equal(pw.begin(), pw.end(), words.begin() + static_cast<std::ptrdiff_t>(at))) {
                    best = pw.size();
                    match = &p;
                }
            }
            if (!match) return {};
            out.push_back(*match);
            at += best;
        }
        return out;
    }
};

std::string PocketSphinxRecogniser::non_rhotic(const std::string& pronunciation) {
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

std::filesystem::path PocketSphinxRecogniser::debian_model_dir() { return "/usr/share/pocketsphinx/model/en-us"; }

PocketSphinxRecogniser::PocketSphinxRecogniser(const std::filesystem::path& model_dir, int sample_rate)
    : _impl(std::make_unique<Impl>()) {
    _impl->model_dir = model_dir;
    _impl->resampler = Resampler(sample_rate, kModelRate);
    for (const auto& p : {model_dir / "en-us", model_dir / "cmudict-en-us.dict"}) {
        if (!std::filesystem::exists(p)) throw RuntimeError("PocketSphinx model not found: " + p.string());
    }
    // What the library cannot read ends or blocks the process: it is first read in a child.
    check_pocketsphinx_model(model_dir, [&] {
        Decoder trial(model_dir, kCommandPostspeech);
        const std::string lm = (model_dir / "en-us.lm.bin").string();
        return !std::filesystem::exists(lm) || ps_set_lm_file(trial.ps, kDictation, lm.c_str()) == 0;
    });
    _impl->commands = std::make_unique<Decoder>(model_dir, kCommandPostspeech);
    _impl->whole = std::make_unique<Decoder>(model_dir, kCommandPostspeech, Hearing::whole_wide);
    _impl->word = std::make_unique<Decoder>(model_dir, kCommandPostspeech, Hearing::whole);
    for (Decoder* d : {_impl->commands.get(), _impl->whole.get(), _impl->word.get()}) {
        for (const char* phone : kPhones) ps_add_word(d->ps, garbage_word(phone).c_str(), phone, FALSE);
    }
    if (!Impl::set_grammar(*_impl->whole, kSoundsOnly, sounds_grammar()) ||
        !Impl::set_grammar(*_impl->word, kSoundsOnly, sounds_grammar()))
        throw RuntimeError("PocketSphinx: the grammar of sounds was refused");
}

PocketSphinxRecogniser::~PocketSphinxRecogniser() = default;

std::string PocketSphinxRecogniser::speaker_unavailable_reason() const {
    return "the PocketSphinx recogniser gives no speaker vectors (speaker identification needs a Vosk "
           "language model in the speech models folder)";
}

bool PocketSphinxRecogniser::can_spell(const std::string& phrase) const {
    const auto words = words_of(phrase);
    if (words.empty()) return false;
    for (const auto& w : words) {
        if (is_garbage(w)) return false;
        char* pron = ps_lookup_word(_impl->commands->ps, w.c_str());
        if (!pron) return false;
        ckd_free(pron);
    }
    return true;
}

std::string PocketSphinxRecogniser::grammar(const std::vector<std::string>& phrases, bool sounds) {
    if (phrases.empty()) return "";
    // States: 0 start, 1 end; 2 before a command, 3 after one (another may follow); 4 before a
    // garbage sound, 5 after one; 6 on: inside phrases of several words. An utterance is either
    // commands only or sounds only, and a sound costs what a command word costs.
    struct Arc {
        int from, to;
        double p;
        std::string word;
    };
    std::vector<Arc> arcs = {{0, 2, 1.0, ""}, {3, 2, kNextCommand, ""}, {3, 1, 1.0, ""}};
    if (sounds) {
        arcs.insert(arcs.end(), {{0, 4, kGarbageWeight, ""}, {5, 4, 1.0, ""}, {5, 1, 1.0, ""}});
        for (const char* phone : kPhones)
            arcs.push_back({4, 5, 1.0 / static_cast<double>(std::size(kPhones)), garbage_word(phone)});
    }
    int states = 6;
    for (const auto& phrase : phrases) {
        const auto words = words_of(phrase);
        int at = 2;
        for (std::size_t i = 0; i < words.size(); ++i) {
            const int next = i + 1 == words.size() ? 3 : states++;
            arcs.push_back({at, next, i == 0 ? 1.0 / static_cast<double>(phrases.size()) : 1.0, words[i]});
            at = next;
        }
    }
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << "FSG_BEGIN commands\nNUM_STATES " << states << "\nSTART_STATE 0\nFINAL_STATE 1\n";
    for (const auto& a : arcs)
        out << "TRANSITION " << a.from << " " << a.to << " " << a.p << (a.word.empty() ? "" : " ") << a.word << "\n";
    out << "FSG_END\n";
    return out.str();
}

std::vector<std::string> PocketSphinxRecogniser::set_phrases(const std::vector<std::string>& phrases) {
    std::vector<std::string> kept, dropped;
    for (const auto& p : phrases) (can_spell(p) ? kept : dropped).push_back(p);
    _impl->phrases = kept;
    // Each word of the phrases also as a speaker without the r after a vowel says it.
    for (const auto& p : kept) {
        for (const auto& w : words_of(p)) _impl->add_non_rhotic(w);
    }
    // A phrase being spoken is finished with the grammar it began with.
    _impl->pending_grammar = grammar(kept);
    _impl->closed_grammar = grammar(kept, false);
    if (!_impl->commands->in_speech) _impl->apply_grammar();
    return dropped;
}

void PocketSphinxRecogniser::set_kinds(const PhraseKinds& kinds) {
    Impl& m = *_impl;
    m.guarded = kinds.guarded;
    m.starting = kinds.starting;
    m.stops.clear();
    for (const auto& p : kinds.stops)
        if (can_spell(p)) m.stops.push_back(p);
    m.have_ending = !m.stops.empty() && Impl::set_grammar(*m.whole, kEnding, ending_grammar(m.stops));
}

std::string PocketSphinxRecogniser::ending_grammar(const std::vector<std::string>& stops) {
    // States: 0 start, 1 end, 2 the sounds (as many as there are, none too), then a stop phrase.
    std::ostringstream out;
    out.imbue(std::locale::classic());
    int states = 3;
    std::ostringstream body;
    body.imbue(std::locale::classic());
    body << "TRANSITION 0 2 1.0\n";
    for (const char* phone : kPhones)
        body << "TRANSITION 2 2 " << 1.0 / static_cast<double>(std::size(kPhones)) << " " << garbage_word(phone)
             << "\n";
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
    out << "FSG_BEGIN ending\nNUM_STATES " << states << "\nSTART_STATE 0\nFINAL_STATE 1\n" << body.str() << "FSG_END\n";
    return out.str();
}

void PocketSphinxRecogniser::set_weigh_every_command(bool on) { _impl->weigh_every = on; }

void PocketSphinxRecogniser::set_dictation(bool on) {
    Impl& m = *_impl;
    if (on == m.dictating) return;
    if (on && !m.dictation) {
        auto d = std::make_unique<Decoder>(m.model_dir, kDictationPostspeech);
        const std::string lm = (m.model_dir / "en-us.lm.bin").string();
        if (ps_set_lm_file(d->ps, kDictation, lm.c_str()) != 0 || ps_set_search(d->ps, kDictation) != 0) {
            throw RuntimeError("PocketSphinx: the language model could not be loaded: " + lm);
        }
        m.dictation = std::move(d);
    }
    // What was being dictated when dictation stops is dropped (it held the command that stopped it).
    if (m.dictation) {
        m.dictation->end();
        m.dictation->origin = m.recent.total() - m.dictation->fed;
    }
    m.dictation_from = m.recent.total();
    m.busy_at_dictation_start = on && m.commands->in_speech;
    m.dictating = on;
    m.waiting.clear();
}

Json PocketSphinxRecogniser::accept(std::span<const std::int16_t> samples) {
    Impl& m = *_impl;
    if (!m.commands->in_speech) m.apply_grammar();
    if (!m.dictating && !m.have_grammar) return Json{{"partial", ""}};
    m.buffer.clear();
    m.resampler.process(samples, m.buffer);
    Json commands = Json::array();
    Json began = Json::array();  // where speech began (samples at 16 kHz since the start)
    std::optional<std::string> command_text, dictated;
    auto add_dictated = [&](const std::string& text) {
        dictated = dictated && !text.empty() ? *dictated + " " + text : (dictated ? *dictated : text);
    };
    for (std::size_t at = 0; at < m.buffer.size(); at += kChunk) {
        const std::size_t n = std::min(kChunk, m.buffer.size() - at);
        m.recent.add(m.buffer.data() + at, n);
        const bool was_in_speech = m.commands->in_speech;
        const bool ended = m.have_grammar && m.commands->process(m.buffer.data() + at, n);
        if (!was_in_speech && m.commands->in_speech) {
            began.push_back(m.commands->origin + m.commands->speech_start);
            m.waiting.clear();  // speech went on: the phrase was part of it
        }
        if (!m.waiting.empty() && m.recent.total() >= m.waiting_until) {
            for (const auto& c : m.waiting) commands.push_back(c);
            command_text = command_text ? *command_text + " " : "";
            for (std::size_t i = 0; i < m.waiting.size(); ++i) *command_text += (i ? " " : "") + m.waiting[i];
            m.waiting.clear();
        }
        if (ended) {
            auto heard = m.commands_in(m.commands->hypothesis());
            // Phrases that fill only a small part of a long utterance were found in other speech.
            const auto [all, in_words] = m.commands->frames();
            if (!heard.empty() && all - in_words > guard::kCommandMaxRest) heard.clear();
            m.weighed.reset();
            heard = heard.empty() ? m.heard_alone()
                                  : m.one_shot(m.guard(std::move(heard), "grammar"), "grammar", all, in_words);
            if (heard.empty()) heard = m.stop_at_end();
            for (const auto& c : heard) commands.push_back(c);
            if (!heard.empty()) {
                command_text = command_text ? *command_text + " " : "";
                for (std::size_t i = 0; i < heard.size(); ++i) *command_text += (i ? " " : "") + heard[i];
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
    if (commands.empty() && !dictated) {
        Json r{{"partial", ""}};
        if (!checks.empty()) r["checks"] = checks;
        if (!began.empty()) r["speech_began"] = began;
        return r;
    }
    Json result{{"text", command_text ? *command_text : dictated.value_or("")}, {"commands", commands}};
    if (!checks.empty()) result["checks"] = checks;
    if (!began.empty()) result["speech_began"] = began;
    if (dictated) result["dictated"] = *dictated;
    return result;
}

}  // namespace gestrel::speech
