/*
 * Judges a finished utterance by decoding the same audio under different grammars and comparing
 * the scores. _wide serves most passes, _word hears single words, and _ranked, built on first
 * need, compares the heard phrases with their rivals in margin. Phrases and endings must be set
 * before the methods that decode with them. Added words and the recent mean are both passed to the
 * existing decoders and remembered, so that a _ranked made later starts out equal.
 */
#include "speech_module/whole_utterance.hpp"

#include <algorithm>
#include <array>
#include <sstream>

#include "config/errors.hpp"
#include "speech_module/speech_grammar.hpp"
#include "speech_module/speech_rejection.hpp"

namespace gestrel::speech {

namespace {
// Names under which each decoder holds its grammars. Those for chain, parts, among, best and
// others are set again just before each use, since they depend on the call's arguments.
const char* kPhrasesOnly = "phrases";
const char* kSoundsOnly = "sounds";
const char* kChain = "chain";
const char* kEnding = "ending";
const char* kParts = "parts";
const char* kAmong = "among";
const char* kBest = "best";
const char* kOthers = "others";
}  // namespace

// Changes the samples in place with tiny noise. The generator starts from the same seed on every
// call, so equal input gives equal output and decoding stays repeatable.
void dither(std::vector<std::int16_t>& samples, Dither kind) {
    std::uint32_t x = 1;
    for (auto& v : samples) {
        x = x * 1664525u + 1013904223u;
        // The upper bits are used because the low bits of such a generator repeat after short
        // periods. Sparse adds 1 to about a quarter of the samples; otherwise each moves by -1, 0
        // or 1.
        const int d = kind == Dither::sparse ? ((x >> 16) % 4 == 0 ? 1 : 0) : static_cast<int>((x >> 16) % 3) - 1;
        v = static_cast<std::int16_t>(std::clamp(v + d, -32768, 32767));
    }
}

WholeUtterance::WholeUtterance(const std::filesystem::path& model_dir, const char* postspeech)
    : _wide(std::make_unique<Decoder>(model_dir, postspeech, Hearing::whole_wide)),
      _word(std::make_unique<Decoder>(model_dir, postspeech, Hearing::whole)),
      _model_dir(model_dir),
      _postspeech(postspeech) {
    for (Decoder* d : {_wide.get(), _word.get()}) {
        // Each phone is entered as a word of its own, which is what phones_of returns and the
        // chain grammar in weigh is built from.
        for (const char* phone : grammar::kPhones) d->add_word(grammar::garbage_word(phone), phone);
        if (!d->set_grammar(kSoundsOnly, grammar::sounds()))
            throw RuntimeError("PocketSphinx: the grammar of sounds was refused");
    }
}

WholeUtterance::~WholeUtterance() = default;

bool WholeUtterance::set_phrases(const std::string& with_rivals, const std::string& without) {
    // The grammar with rivals goes to _wide, the one without to _word. If _wide refuses its
    // grammar, _word is not asked and keeps what it had.
    return _wide->set_grammar(kPhrasesOnly, with_rivals) && _word->set_grammar(kPhrasesOnly, without);
}

bool WholeUtterance::set_ending(const std::string& ending_grammar) {
    return _wide->set_grammar(kEnding, ending_grammar);
}

void WholeUtterance::set_recent_mean(const std::vector<float>& mean) {
    _recent_mean = mean;
    for (Decoder* d : {_wide.get(), _word.get(), _ranked.get()})
        if (d) d->set_recent_mean(mean);
}

void WholeUtterance::add_word(const std::string& word, const std::string& phones) {
    _wide->add_word(word, phones);
    _word->add_word(word, phones);
    // Kept for ranked(), which replays the list into a decoder created after this call.
    _added.emplace_back(word, phones);
    if (_ranked) _ranked->add_word(word, phones);
}

std::vector<std::string> WholeUtterance::phones_of(const std::vector<std::string>& words) const {
    std::vector<std::string> out;
    for (const auto& w : words) {
        const std::string pron = _wide->pronunciation(w);
        // One word without a pronunciation empties the whole result, because a partial row of
        // phones could not be aligned to the utterance. weigh then leaves out its phone measures.
        if (pron.empty()) return {};
        std::istringstream in(pron);
        for (std::string ph; in >> ph;) out.push_back(grammar::garbage_word(ph.c_str()));
    }
    return out;
}

// Works in stages, from the phrase decode to the alignment of single phones. Every early return
// hands back what has been measured so far, with the later fields at their defaults.
Weighed WholeUtterance::weigh(std::span<const std::int16_t> audio,
                              const std::function<std::vector<std::string>(const std::string&)>& heard_in,
                              const std::function<bool(const std::vector<std::string>&)>& further,
                              const std::vector<std::string>& mode) {
    Weighed out;
    if (audio.empty()) return out;
    out.phrase = _wide->utterance(kPhrasesOnly, audio);
    out.frames = out.phrase.frames;
    out.in_words = out.phrase.in_words;
    out.heard = heard_in(out.phrase.hyp);
    // further is asked only when phrases were heard and the decode has a first word frame, so it
    // can decide whether the remaining passes are worth running.
    if (out.heard.empty() || out.phrase.first < 0 || !further(out.heard)) return out;
    // The phrases heard against the best of the mode's other phrases.
    if (!mode.empty()) {
        std::vector<std::string> others;
        // The phrases heard are left out, or they would compete with themselves and shrink the
        // margin.
        for (const auto& p : mode)
            if (std::find(out.heard.begin(), out.heard.end(), p) == out.heard.end()) others.push_back(p);
        const rejection::Margin gap = margin(audio, out.heard, others, &out.second);
        out.margin = gap.over_all;
        out.margin_word = gap.over_word;
    }
    // The phrases against the phone loop on the same frames.
    const Scored loop = _wide->utterance(kSoundsOnly, audio);
    // The ratios set one pass against the other over the same frames, so a differing or zero count
    // leaves nothing to compare.
    if (loop.frames != out.phrase.frames || loop.frames == 0) return out;
    const rejection::WordRatios w = rejection::word_ratios(out.phrase, loop);
    out.over_word = w.over_word;
    out.over_all = w.over_all;
    out.worst_word = w.worst_word;
    out.loop_phones = static_cast<int>(loop.words.size());
    // A loop phone counts as inside the words when its middle frame is: one spanning frames 10 to
    // 15 has its middle at 12 and counts if the words begin at 12 or earlier.
    for (const auto& [first, last, score] : loop.words)
        out.loop_phones_in_words += (first + last) / 2 >= out.phrase.first && (first + last) / 2 <= out.phrase.last;
    // Phone by phone: the phrases spelt as their sounds in a row, aligned to the utterance.
    const auto phones = phones_of(out.phrase.names);
    out.phones = static_cast<int>(phones.size());
    if (phones.empty()) return out;
    out.syllables = guard::syllables(audio);
    for (const auto& ph : phones) out.vowels += guard::is_vowel(grammar::phone_of(ph)) ? 1 : 0;
    int words = 0;
    // Spans include both ends: words at frames 0-9 and 10-29 make 30 frames, which over 6 phones
    // is 5.0 frames each.
    for (const auto& [first, last, score] : out.phrase.words) words += last - first + 1;
    out.frames_per_phone = static_cast<double>(words) / out.phones;
    if (!_wide->set_grammar(kChain, grammar::chain(phones))) return out;
    const Scored chain = _wide->utterance(kChain, audio);
    // One segment per phone is required because the vowel loop below uses the same index for
    // phones and chain.words.
    if (chain.frames != loop.frames || chain.words.size() != phones.size()) return out;
    const rejection::PhoneRatios p = rejection::phone_ratios(chain, loop);
    out.phones_over = p.phones_over;
    out.worst_phone = p.worst_phone;
    out.worst_phone_sum = p.worst_phone_sum;
    out.shortest_phone = p.shortest_phone;
    // Each vowel of the alignment should be voiced and loud.
    std::vector<std::array<int, 2>> vowel_spans;
    for (std::size_t k = 0; k < phones.size(); ++k)
        if (guard::is_vowel(grammar::phone_of(phones[k])))
            vowel_spans.push_back({chain.words[k][0], chain.words[k][1]});
    const guard::VowelMeasures v = guard::vowel_measures(audio, vowel_spans);
    out.vowel_loud = v.loud;
    out.vowel_voiced = v.voiced;
    return out;
}

Scored WholeUtterance::word(std::span<const std::int16_t> audio) {
    if (_warps.empty()) return _word->utterance(kPhrasesOnly, audio);
    Scored best;
    double best_ratio = -1e18;
    for (const float warp : _warps) {
        Scored found = _word->utterance(kPhrasesOnly, audio, warp);
        // Each warp is judged by how far the phrase beats the plain sounds under that same warp,
        // so a warp that merely suits the audio better overall gains nothing by it.
        const rejection::WordRatios r = rejection::word_ratios(found, _word->utterance(kSoundsOnly, audio, warp));
        // The first warp is taken whatever its ratio, so best holds a real decode. On a tie the
        // earlier warp stays.
        if (best_ratio == -1e18 || r.over_all > best_ratio) {
            best_ratio = r.over_all;
            best = std::move(found);
        }
    }
    return best;
}

WordAlone WholeUtterance::word_scores(std::span<const std::int16_t> audio, Scored found) {
    WordAlone out;
    // The sounds are decoded with the warp that found used; another warp would make the two scores
    // incomparable. found is moved into the result only after the ratios are taken.
    const Scored loop = _word->utterance(kSoundsOnly, audio, found.warp);
    const rejection::WordRatios w = rejection::word_ratios(found, loop);
    out.found = std::move(found);
    out.over_word = w.over_word;
    out.over_all = w.over_all;
    return out;
}

Scored WholeUtterance::phrases(std::span<const std::int16_t> audio) { return _wide->utterance(kPhrasesOnly, audio); }

Scored WholeUtterance::parts(std::span<const std::int16_t> audio, const std::string& phrase) {
    // The phrase's own words serve as the rivals here. A refused grammar gives an empty Scored, as
    // it does in among.
    if (!_wide->set_grammar(kParts, grammar::commands({phrase}, grammar::words_of(phrase), false))) return {};
    return _wide->utterance(kParts, audio);
}

Scored WholeUtterance::among(std::span<const std::int16_t> audio, const std::vector<std::string>& phrases,
                             const std::vector<std::string>& rivals) {
    if (!_wide->set_grammar(kAmong, grammar::commands(phrases, rivals, false))) return {};
    return _wide->utterance(kAmong, audio);
}

// Delays the cost of a third decoder until a margin is first asked for. It gets no phone words,
// since it decodes phrases only.
Decoder& WholeUtterance::ranked() {
    if (!_ranked) {
        _ranked = std::make_unique<Decoder>(_model_dir, _postspeech, Hearing::whole_ranked);
        for (const auto& [word, phones] : _added) _ranked->add_word(word, phones);
        _ranked->set_recent_mean(_recent_mean);
    }
    return *_ranked;
}

rejection::Margin WholeUtterance::margin(std::span<const std::int16_t> audio, const std::vector<std::string>& heard,
                                         const std::vector<std::string>& others, std::string* second) {
    Decoder& d = ranked();
    if (heard.empty() || !d.set_grammar(kBest, grammar::commands(heard, {}, false))) return {};
    // With no rivals the margin is made huge, so that any ordinary threshold is passed. This
    // return and the one above leave second untouched.
    if (others.empty()) return {1e9, 1e9};  // nothing to take it for
    const Scored best = d.utterance(kBest, audio);
    // Both sides are decoded separately by the same decoder on the same audio, so their scores
    // compare directly. If the rivals' grammar is refused, rival stays empty and is passed on as
    // such.
    Scored rival;
    if (d.set_grammar(kOthers, grammar::commands(others, {}, false))) rival = d.utterance(kOthers, audio);
    if (second) *second = rival.hyp;
    return rejection::margin(best, rival);
}

Scored WholeUtterance::ending(std::span<const std::int16_t> audio) { return _wide->utterance(kEnding, audio); }

Scored WholeUtterance::sounds(std::span<const std::int16_t> audio) { return _wide->utterance(kSoundsOnly, audio); }

}  // namespace gestrel::speech
