#include "speech_module/pocketsphinx_decoder.hpp"

#include <sphinxbase/fsg_model.h>

#include <cstdio>
#include <cstdlib>

#include "config/errors.hpp"

namespace gestrel::speech {

namespace {

// The settings of a decoder of the model folder. A fixed dither seed keeps a run repeatable; the raised
// speech threshold keeps the noise floor of a quiet room from opening empty utterances. Without the
// noise subtraction short words of real voices heard soon after the start come through (on a long run
// the figures are the same). A decoder of whole utterances hears all of the audio it is given (no
// silence is dropped) and dithers nothing itself: its audio comes with a dither of its own, so that
// hearing an utterance again gives the same scores whatever was heard before.
cmd_ln_t* decoder_config(const std::filesystem::path& model_dir, const char* postspeech, Hearing hearing) {
    const bool whole = hearing != Hearing::live;
    const bool wide = hearing == Hearing::whole_wide || hearing == Hearing::whole_ranked;
    const bool all_states = hearing == Hearing::whole_ranked;
    const std::string hmm = (model_dir / "en-us").string();
    const std::string dict = (model_dir / "cmudict-en-us.dict").string();
    return cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-dict", dict.c_str(), "-logfn", "/dev/null",
                       "-dither", whole ? "no" : "yes", "-seed", "1", "-vad_threshold", "3.0", "-vad_postspeech",
                       postspeech, "-remove_noise", "no", "-remove_silence", whole ? "no" : "yes", "-beam",
                       wide ? "1e-64" : "1e-48", "-pbeam", wide ? "1e-64" : "1e-48", "-wbeam", wide ? "1e-48" : "7e-29",
                       "-compallsen", all_states ? "yes" : "no", nullptr);
}

}  // namespace

Decoder::Decoder(const std::filesystem::path& model_dir, const char* postspeech, Hearing hearing) {
    _config = decoder_config(model_dir, postspeech, hearing);
    pause_samples = static_cast<std::uint64_t>(std::atoi(postspeech)) * kHopSamples;
    if (!_config) throw RuntimeError("PocketSphinx: bad decoder settings");
    _ps = ps_init(_config);
    if (!_ps) {
        cmd_ln_free_r(_config);
        throw RuntimeError("PocketSphinx: the decoder could not be made from " + model_dir.string());
    }
}

Decoder::~Decoder() {
    if (_started) ps_end_utt(_ps);
    ps_free(_ps);
    cmd_ln_free_r(_config);
}

bool Decoder::set_grammar(const char* search, const std::string& text) {
    std::string copy = text;
    FILE* in = fmemopen(copy.data(), copy.size(), "r");
    fsg_model_t* fsg = in ? fsg_model_read(in, ps_get_logmath(_ps), cmd_ln_float32_r(_config, "-lw")) : nullptr;
    if (in) std::fclose(in);
    const bool ok = fsg && ps_set_fsg(_ps, search, fsg) == 0 && ps_set_search(_ps, search) == 0;
    if (fsg) fsg_model_free(fsg);
    return ok;
}

bool Decoder::set_language_model(const char* search, const std::filesystem::path& file) {
    return ps_set_lm_file(_ps, search, file.string().c_str()) == 0 && ps_set_search(_ps, search) == 0;
}

std::string Decoder::pronunciation(const std::string& word) const {
    char* pron = ps_lookup_word(_ps, word.c_str());
    if (!pron) return "";
    std::string out = pron;
    ckd_free(pron);
    return out;
}

void Decoder::add_word(const std::string& word, const std::string& phones) {
    ps_add_word(_ps, word.c_str(), phones.c_str(), FALSE);
}

void Decoder::end() {
    if (_started) ps_end_utt(_ps);
    _started = false;
    in_speech = false;
}

bool Decoder::process(const std::int16_t* data, std::size_t n) {
    if (!_started) {
        ps_start_utt(_ps);
        _started = true;
        in_speech = false;
    }
    ps_process_raw(_ps, data, n, FALSE, FALSE);
    fed += n;
    if (ps_get_in_speech(_ps)) {
        if (!in_speech) speech_start = fed - n;
        in_speech = true;
        return false;
    }
    if (!in_speech) return false;
    last_end = speech_end;
    speech_end = fed > pause_samples ? fed - pause_samples : 0;
    ps_end_utt(_ps);
    _started = false;
    in_speech = false;
    return true;
}

std::string Decoder::hypothesis() {
    int score = 0;
    const char* hyp = ps_get_hyp(_ps, &score);
    return hyp ? hyp : "";
}

std::pair<int, int> Decoder::frames() {
    int in_words = 0;
    for (ps_seg_t* s = ps_seg_iter(_ps); s; s = ps_seg_next(s)) {
        const char* w = ps_seg_word(s);
        if (w[0] == '<' || w[0] == '[') continue;
        int first = 0, last = 0;
        ps_seg_frames(s, &first, &last);
        in_words += last - first + 1;
    }
    return {ps_get_n_frames(_ps), in_words};
}

Scored Decoder::utterance(const char* search, std::span<const std::int16_t> samples) {
    Scored out;
    if (ps_set_search(_ps, search) != 0 || ps_start_utt(_ps) != 0) return out;
    ps_process_raw(_ps, samples.data(), samples.size(), FALSE, TRUE);
    ps_end_utt(_ps);
    out.hyp = hypothesis();
    out.frames = ps_get_n_frames(_ps);
    for (ps_seg_t* s = ps_seg_iter(_ps); s; s = ps_seg_next(s)) {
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

}  // namespace gestrel::speech
