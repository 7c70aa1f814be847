#pragma once
// Whole-utterance re-decoding: an utterance the live decoder ended, cut out again and heard as a whole
// (its cepstral mean its own, or evened with that of the speaker's recent speech when one is set), with the phrases
// only, with any sequence of sounds only (the phone loop), with the phrase spelt as its phones, or, while dictating,
// with any sounds followed by a stop phrase. Three decoders: one with the usual beams for a word said
// alone (the one-word rules were set with them), one with wide beams for the guard's measures, which
// compare scores of paths the usual beams would prune, and one that ranks the phrases against each other.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "speech_module/pocketsphinx_decoder.hpp"
#include "speech_module/speech_guard.hpp"
#include "speech_module/speech_rejection.hpp"

namespace gestrel::speech {

// The audio of an utterance gets a fixed dither of its own, the same every time: sparse adds one level
// to a quarter of the samples (as PocketSphinx's own dither does; the one-word rules were set with
// it), level adds -1, 0 or 1 (a floor of faint noise, so that digital silence weighs as a quiet room
// does).
enum class Dither { sparse, level };
void dither(std::vector<std::int16_t>& samples, Dither kind);

// The measures of an utterance heard again as a whole, with the phrases-only decoding they came from.
struct Weighed : guard::Measures {
    Scored phrase;
};

// A one-word phrase heard in a short utterance with the usual beams: the phrases-only decoding and its
// ratios to the phone loop.
struct WordAlone {
    Scored found;
    double over_word = -1e9, over_all = -1e9;
};

class WholeUtterance {
public:
    WholeUtterance(const std::filesystem::path& model_dir, const char* postspeech);
    ~WholeUtterance();

    // The phrases without the sounds (grammar::commands(..., false)): with the rivals for the guard's
    // measures, and without them for a word said alone (a short word heard as a whole, with nothing
    // around it, is drawn to a rival's longer words as easily as to the phrase it is; what the word
    // decoder finds is heard again with the rivals before it is taken).
    bool set_phrases(const std::string& with_rivals, const std::string& without);
    // The stop phrases' "ending" grammar.
    bool set_ending(const std::string& ending_grammar);
    // The cepstral mean of the speaker's recent speech, which each utterance's own is evened with (empty:
    // none).
    void set_recent_mean(const std::vector<float>& mean);
    // The warps of the front end (vocal tract length normalisation) a word said alone is heard with (see
    // word(); empty: the plain front end only).
    void set_warps(std::vector<float> warps) { _warps = std::move(warps); }
    // A pronunciation added to both decoders.
    void add_word(const std::string& word, const std::string& phones);
    // The dictionary's phones of the words in a row (with the pronunciation each names, as "word(2)"),
    // as garbage words; empty when a word cannot be spelt.
    std::vector<std::string> phones_of(const std::vector<std::string>& words) const;

    // The utterance (dithered level) weighed: what the phrases-only grammar hears in it (`heard_in`
    // reads its hypothesis as phrases) and, when `further` says so of those phrases, its margin to the
    // second best of the `mode`'s phrases (when they are given), its ratios to the phone loop over words and phones,
    // its syllables and the loudness and voicing of its aligned vowels.
    Weighed weigh(std::span<const std::int16_t> audio,
                  const std::function<std::vector<std::string>(const std::string&)>& heard_in,
                  const std::function<bool(const std::vector<std::string>&)>& further,
                  const std::vector<std::string>& mode);
    // The phrases heard against the best of the other phrases given, on the ranking decoder (see
    // rejection::margin; 1e9 when no other phrase is given); `second` is set to what that was.
    rejection::Margin margin(std::span<const std::int16_t> audio, const std::vector<std::string>& heard,
                             const std::vector<std::string>& others, std::string* second = nullptr);
    // The utterance (dithered sparse) with the usual beams: the phrases-only decoding, and what it found
    // with its ratios to the phone loop on the same frames (with the same warp). With warps set, each is
    // tried and the one kept whose phrase explains the utterance best against the phone loop, per frame.
    Scored word(std::span<const std::int16_t> audio);
    // The utterance (dithered level) with the phrases and rivals, wide beams: what it is, nothing more.
    Scored phrases(std::span<const std::int16_t> audio);
    WordAlone word_scores(std::span<const std::int16_t> audio, Scored found);
    // The utterance (dithered level) with the phrase and each of its words alone, wide beams.
    Scored parts(std::span<const std::int16_t> audio, const std::string& phrase);
    // The utterance (dithered level) with the phrases and the rivals (grammar::commands(..., false)), wide
    // beams.
    Scored among(std::span<const std::int16_t> audio, const std::vector<std::string>& phrases,
                 const std::vector<std::string>& rivals);
    // The tail of an utterance (dithered level) with any sounds followed by a stop phrase, and the phone
    // loop over the same frames.
    Scored ending(std::span<const std::int16_t> audio);
    Scored sounds(std::span<const std::int16_t> audio);

private:
    std::unique_ptr<Decoder> _wide;  // the guard's measures
    std::unique_ptr<Decoder> _word;  // a word said alone
    // The margin to the second best, made when first asked for (it scores every state of the model in
    // every frame, at about the cost of the other decoders together), with the words added so far.
    Decoder& ranked();
    std::unique_ptr<Decoder> _ranked;
    std::filesystem::path _model_dir;
    const char* _postspeech;
    std::vector<std::pair<std::string, std::string>> _added;
    std::vector<float> _recent_mean;
    std::vector<float> _warps;
};

}  // namespace gestrel::speech
