/*
 * Runs one PocketSphinx decoder in two ways. Live audio goes through process, which opens an
 * utterance at the first piece and closes it when the library's speech detector falls silent after
 * speech. Whole utterances go through the utterance overloads, which settle the cepstral mean,
 * search in decode or decode_raw and collect the result in scored. Both ways share the same
 * library decoder, its current search and its normalisation state, so a live utterance has to be
 * ended before a whole one is decoded, and a search must be set under its name before it is asked
 * for.
 */
#include "speech_module/pocketsphinx_decoder.hpp"

#include <sphinxbase/fe.h>
#include <sphinxbase/feat.h>
#include <sphinxbase/fsg_model.h>

#include <algorithm>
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
    // Ranked hearing is wide hearing with all states scored as well, so it has to appear in both
    // tests. A smaller beam number prunes less: 1e-64 keeps paths that 1e-48 drops.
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
    // The pause is given in frames and kept in samples: "50" becomes 50 * 160 = 8000 samples, half
    // a second.
    pause_samples = static_cast<std::uint64_t>(std::atoi(postspeech)) * kHopSamples;
    if (!_config) throw RuntimeError("PocketSphinx: bad decoder settings");
    _ps = ps_init(_config);
    if (!_ps) {
        // The destructor does not run when a constructor throws, so the settings are freed here.
        cmd_ln_free_r(_config);
        throw RuntimeError("PocketSphinx: the decoder could not be made from " + model_dir.string());
    }
}

Decoder::~Decoder() {
    for (auto& [warp, fe] : _warped) fe_free(fe);
    if (_started) ps_end_utt(_ps);
    ps_free(_ps);
    cmd_ln_free_r(_config);
}

bool Decoder::set_grammar(const char* search, const std::string& text) {
    // fmemopen wants a writable buffer and reads it in place, so the copy has to live until the
    // stream is closed.
    std::string copy = text;
    FILE* in = fmemopen(copy.data(), copy.size(), "r");
    fsg_model_t* fsg = in ? fsg_model_read(in, ps_get_logmath(_ps), cmd_ln_float32_r(_config, "-lw")) : nullptr;
    if (in) std::fclose(in);
    // The search is registered first, since only a registered name can be made current. If the
    // second call fails, false comes back although the name is already registered.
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
    // The library hands over an allocated string, which is the caller's to free once copied.
    ckd_free(pron);
    return out;
}

void Decoder::add_word(const std::string& word, const std::string& phones) {
    // FALSE leaves the current search as it is, so add the words before setting the grammar that
    // uses them.
    ps_add_word(_ps, word.c_str(), phones.c_str(), FALSE);
}

void Decoder::end() {
    if (_started) ps_end_utt(_ps);
    _started = false;
    in_speech = false;
}

bool Decoder::process(const std::int16_t* data, std::size_t n) {
    if (!_started) {
        // Read before the utterance starts, because the library moves its live mean on as it hears
        // speech; afterwards the mean this utterance began with would be lost.
        _mean_before = cepstral_mean();
        _frames_before = cepstral_frames();
        ps_start_utt(_ps);
        _started = true;
        in_speech = false;
    }
    ps_process_raw(_ps, data, n, FALSE, FALSE);
    fed += n;
    if (ps_get_in_speech(_ps)) {
        // fed already counts this piece, so its start is n back: with pieces of 1600 and fed at
        // 4800, speech_start is 3200.
        if (!in_speech) speech_start = fed - n;
        in_speech = true;
        return false;
    }
    // Silence with no speech before it does not end the utterance; it stays open for the next
    // piece.
    if (!in_speech) return false;
    last_end = speech_end;
    // The detector falls silent only after the pause, so that is taken off: fed 40000 less a pause
    // of 8000 gives 32000. The test keeps the unsigned difference from wrapping.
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
    // The library frees the iterator when it steps past the last segment; a loop left early would
    // have to call ps_seg_free.
    for (ps_seg_t* s = ps_seg_iter(_ps); s; s = ps_seg_next(s)) {
        const char* w = ps_seg_word(s);
        if (w[0] == '<' || w[0] == '[') continue;
        int first = 0, last = 0;
        ps_seg_frames(s, &first, &last);
        // Both ends are included: frames 10 to 14 are 5 frames.
        in_words += last - first + 1;
    }
    return {ps_get_n_frames(_ps), in_words};
}

std::vector<float> Decoder::cepstral_mean() const {
    const cmn_t* c = ps_get_feat(_ps)->cmn_struct;
    return std::vector<float>(c->cmn_mean, c->cmn_mean + c->veclen);
}

int Decoder::cepstral_frames() const { return ps_get_feat(_ps)->cmn_struct->nframe; }

void Decoder::set_cepstral_mean(std::span<const float> mean, int frames) {
    cmn_t* c = ps_get_feat(_ps)->cmn_struct;
    const std::size_t n = std::min(mean.size(), static_cast<std::size_t>(c->veclen));
    for (std::size_t i = 0; i < n; ++i) {
        c->cmn_mean[i] = mean[i];
        // The live mean is later recomputed as sum over frame count, so the sum has to agree with
        // the mean: a mean of 40 standing for 100 frames needs a sum of 4000. Coefficients beyond
        // the given mean keep their values.
        c->sum[i] = mean[i] * static_cast<float>(frames);
    }
    c->nframe = frames;
}

namespace {

// The cepstra of a whole utterance as the decoder's front end makes them (its last, partial frame too),
// a frame a row.
std::vector<std::vector<mfcc_t>> cepstra(fe_t* fe, std::span<const std::int16_t> samples) {
    std::vector<std::vector<mfcc_t>> out;
    const int width = fe_get_output_size(fe);
    mfcc_t** cep = nullptr;
    int32 n = 0;
    fe_start_utt(fe);
    if (fe_process_utt(fe, samples.data(), samples.size(), &cep, &n) == 0 && cep)
        for (int32 f = 0; f < n; ++f) out.emplace_back(cep[f], cep[f] + width);
    // The rows were copied into out above, so the library's block can go.
    if (cep) fe_free_2d(cep);
    std::vector<mfcc_t> last(static_cast<std::size_t>(width));
    int32 ended = 0;
    if (fe_end_utt(fe, last.data(), &ended) == 0 && ended > 0) out.push_back(std::move(last));
    return out;
}

}  // namespace

std::vector<float> Decoder::evened_mean(const std::vector<std::vector<mfcc_t>>& cep) const {
    // The utterance's own mean over its frames with energy (as the decoder's own normalisation takes it),
    // evened with the recent mean when one is set.
    const std::size_t width = cep.empty() ? 0 : cep[0].size();
    std::vector<double> sum(width, 0.0);
    int counted = 0;
    for (const auto& frame : cep) {
        // The first coefficient carries the frame's energy; frames where it is negative would pull
        // the mean towards silence.
        if (frame[0] < 0) continue;
        for (std::size_t k = 0; k < width; ++k) sum[k] += frame[k];
        ++counted;
    }
    if (counted == 0) return {};
    std::vector<float> mean(width);
    // A recent mean with too few values is ignored as a whole. With one in use, an own value of 40
    // and a recent one of 30 give 35.
    const bool even = _recent_mean.size() >= width;
    for (std::size_t k = 0; k < width; ++k) {
        const double own = sum[k] / counted;
        mean[k] = static_cast<float>(even ? 0.5 * own + 0.5 * _recent_mean[k] : own);
    }
    return mean;
}

Scored Decoder::utterance(const char* search, std::span<const std::int16_t> samples) {
    if (_recent_mean.empty()) return decode_raw(search, samples);
    auto cep = cepstra(ps_get_fe(_ps), samples);
    const std::vector<float> mean = evened_mean(cep);
    // No frame had energy, so there is no mean to subtract and the library's own normalisation is
    // used.
    if (mean.empty()) return decode_raw(search, samples);
    return decode(search, std::move(cep), mean);
}

fe_t* Decoder::warped_front_end(float warp) {
    // The match is exact, so a front end is reused only for the very same float value.
    for (const auto& [w, fe] : _warped)
        if (w == warp) return fe;
    // The decoder's own front-end settings (the model's feature parameters included), the warp set.
    const char* type = cmd_ln_str_r(_config, "-warp_type");
    const char* params = cmd_ln_str_r(_config, "-warp_params");
    // Copied because the pointers belong to the settings, which are about to be overwritten.
    const std::string own_type = type ? type : "", own_params = params ? params : "";
    char text[32];
    std::snprintf(text, sizeof text, "%g", static_cast<double>(warp));
    cmd_ln_set_str_r(_config, "-warp_type", "inverse_linear");
    cmd_ln_set_str_r(_config, "-warp_params", text);
    fe_t* fe = fe_init_auto_r(_config);
    // Put back before the failure check, so that a throw leaves the settings as they were. An
    // option that was unset goes back to null, not to an empty string.
    cmd_ln_set_str_r(_config, "-warp_type", type ? own_type.c_str() : nullptr);
    cmd_ln_set_str_r(_config, "-warp_params", params ? own_params.c_str() : nullptr);
    if (!fe) throw RuntimeError("PocketSphinx: no front end for the warp " + std::string(text));
    _warped.emplace_back(warp, fe);
    return fe;
}

Scored Decoder::utterance(const char* search, std::span<const std::int16_t> samples, float warp) {
    if (warp == 1.0f) return utterance(search, samples);
    auto cep = cepstra(warped_front_end(warp), samples);
    const std::vector<float> mean = evened_mean(cep);
    // Unlike the plain overload, this one does not fall back to raw decoding: the result is empty
    // and its warp stays 1.
    if (mean.empty()) return {};
    Scored out = decode(search, std::move(cep), mean);
    out.warp = warp;
    return out;
}

Scored Decoder::utterance(const char* search, std::span<const std::int16_t> samples, std::span<const float> mean) {
    if (mean.empty()) return decode_raw(search, samples);
    return decode(search, cepstra(ps_get_fe(_ps), samples), mean);
}

Scored Decoder::decode(const char* search, std::vector<std::vector<mfcc_t>> cep, std::span<const float> mean) {
    Scored out;
    if (ps_set_search(_ps, search) != 0 || ps_start_utt(_ps) != 0) return out;
    // The cepstra less the mean given, searched with no normalisation of the decoder's own.
    std::vector<mfcc_t*> rows;
    // The subtraction changes cep in place, which is why it is taken by value. The rows point into
    // its frames, so cep must not change size before the search is done.
    for (auto& frame : cep) {
        for (std::size_t k = 0; k < frame.size() && k < mean.size(); ++k) frame[k] -= mean[k];
        rows.push_back(frame.data());
    }
    feat_t* feat = ps_get_feat(_ps);
    // The library's normalisation is switched off for this call only. Left at CMN_NONE, later live
    // and raw utterances would be searched without any.
    const cmn_type_t own = feat->cmn;
    feat->cmn = CMN_NONE;
    if (!rows.empty()) ps_process_cep(_ps, rows.data(), static_cast<int>(rows.size()), FALSE, TRUE);
    feat->cmn = own;
    ps_end_utt(_ps);
    return scored();
}

Scored Decoder::decode_raw(const char* search, std::span<const std::int16_t> samples) {
    Scored out;
    if (ps_set_search(_ps, search) != 0 || ps_start_utt(_ps) != 0) return out;
    ps_process_raw(_ps, samples.data(), samples.size(), FALSE, TRUE);
    ps_end_utt(_ps);
    return scored();
}

Scored Decoder::scored() {
    Scored out;
    out.hyp = hypothesis();
    out.frames = ps_get_n_frames(_ps);
    for (ps_seg_t* s = ps_seg_iter(_ps); s; s = ps_seg_next(s)) {
        const char* w = ps_seg_word(s);
        int first = 0, last = 0, ascr = 0, lscr = 0, lback = 0;
        ps_seg_frames(s, &first, &last);
        ps_seg_prob(s, &ascr, &lscr, &lback);
        out.acoustic += ascr;
        out.pieces.push_back({first, last, ascr});
        // Silence and noise count in acoustic and pieces but not in the word fields. For silence 0
        // to 9, a word 10 to 29 and silence 30 to 39, pieces has three entries, words one, and
        // in_words is 20.
        if (w[0] == '<' || w[0] == '[') continue;
        out.in_words += last - first + 1;
        if (w[0] == '(') continue;  // the grammar's empty steps
        // first is set once and last moves with each word; both stay -1 when no word was found.
        if (out.first < 0) out.first = first;
        out.last = last;
        out.word_acoustic += ascr;
        out.words.push_back({first, last, ascr});
        out.names.emplace_back(w);
    }
    return out;
}

}  // namespace gestrel::speech
