#include "speech_module/pocketsphinx_recogniser.hpp"

#include <pocketsphinx.h>

#include <optional>
#include <sstream>

#include "tools/errors.hpp"

namespace gestrel::speech {

namespace {

constexpr int kModelRate = 16000;
constexpr std::size_t kChunk = 1600;  // 100 ms: the speech/silence state is looked at after each
const char* kCommands = "commands";
const char* kDictation = "dictation";

std::vector<std::string> words_of(const std::string& phrase) {
    std::istringstream in(phrase);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

}  // namespace

struct PocketSphinxRecogniser::Impl {
    std::filesystem::path model_dir;
    cmd_ln_t* config = nullptr;
    ps_decoder_t* ps = nullptr;
    Resampler resampler{kModelRate, kModelRate};
    std::vector<std::int16_t> buffer;
    bool have_grammar = false;
    bool have_lm = false;
    bool dictation = false;
    bool in_utterance = false;  // speech was heard since the utterance started
    bool started = false;       // ps_start_utt was called
    std::optional<std::string> pending_grammar;  // waits for the end of the utterance ("" = none)

    void apply_grammar() {
        if (!pending_grammar) return;
        if (started) {
            ps_end_utt(ps);
            started = false;
        }
        in_utterance = false;
        if (pending_grammar->empty()) {
            have_grammar = false;
        } else {
            if (ps_set_jsgf_string(ps, kCommands, pending_grammar->c_str()) != 0) {
                pending_grammar.reset();
                throw RuntimeError("PocketSphinx: the command grammar was refused");
            }
            have_grammar = true;
        }
        pending_grammar.reset();
        if (!dictation && have_grammar) ps_set_search(ps, kCommands);
    }
};

std::filesystem::path PocketSphinxRecogniser::debian_model_dir() { return "/usr/share/pocketsphinx/model/en-us"; }

PocketSphinxRecogniser::PocketSphinxRecogniser(const std::filesystem::path& model_dir, int sample_rate)
    : _impl(std::make_unique<Impl>()) {
    _impl->model_dir = model_dir;
    _impl->resampler = Resampler(sample_rate, kModelRate);
    const std::string hmm = (model_dir / "en-us").string();
    const std::string dict = (model_dir / "cmudict-en-us.dict").string();
    for (const auto& p : {model_dir / "en-us", model_dir / "cmudict-en-us.dict"}) {
        if (!std::filesystem::exists(p)) throw RuntimeError("PocketSphinx model not found: " + p.string());
    }
    // A fixed dither seed keeps a run repeatable; the raised speech threshold keeps the noise floor
    // of a quiet room from opening empty utterances, which spoil the phrase that follows.
    _impl->config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-dict", dict.c_str(), "-logfn",
                                "/dev/null", "-dither", "yes", "-seed", "1", "-vad_threshold", "3.0", nullptr);
    if (!_impl->config) throw RuntimeError("PocketSphinx: bad decoder settings");
    _impl->ps = ps_init(_impl->config);
    if (!_impl->ps) {
        cmd_ln_free_r(_impl->config);
        throw RuntimeError("PocketSphinx: the decoder could not be made from " + model_dir.string());
    }
}

PocketSphinxRecogniser::~PocketSphinxRecogniser() {
    if (_impl->started) ps_end_utt(_impl->ps);
    ps_free(_impl->ps);
    cmd_ln_free_r(_impl->config);
}

std::string PocketSphinxRecogniser::speaker_unavailable_reason() const {
    return "the PocketSphinx recogniser gives no speaker vectors (speaker identification needs a Vosk "
           "language model in the speech models folder)";
}

bool PocketSphinxRecogniser::can_spell(const std::string& phrase) const {
    const auto words = words_of(phrase);
    if (words.empty()) return false;
    for (const auto& w : words) {
        char* pron = ps_lookup_word(_impl->ps, w.c_str());
        if (!pron) return false;
        ckd_free(pron);
    }
    return true;
}

std::vector<std::string> PocketSphinxRecogniser::set_phrases(const std::vector<std::string>& phrases) {
    std::vector<std::string> kept, dropped;
    for (const auto& p : phrases) (can_spell(p) ? kept : dropped).push_back(p);
    std::string jsgf;
    if (!kept.empty()) {
        jsgf = "#JSGF V1.0;\ngrammar commands;\npublic <command> = ";
        for (std::size_t i = 0; i < kept.size(); ++i) {
            if (i) jsgf += " | ";
            jsgf += kept[i];
        }
        jsgf += ";\n";
    }
    // A phrase being spoken is finished with the grammar it began with.
    _impl->pending_grammar = jsgf;
    if (!_impl->in_utterance) _impl->apply_grammar();
    return dropped;
}

void PocketSphinxRecogniser::set_dictation(bool on) {
    if (on == _impl->dictation) return;
    if (on && !_impl->have_lm) {
        const std::string lm = (_impl->model_dir / "en-us.lm.bin").string();
        if (ps_set_lm_file(_impl->ps, kDictation, lm.c_str()) != 0) {
            throw RuntimeError("PocketSphinx: the language model could not be loaded: " + lm);
        }
        _impl->have_lm = true;
    }
    if (_impl->started) {
        ps_end_utt(_impl->ps);
        _impl->started = false;
    }
    _impl->in_utterance = false;
    _impl->dictation = on;
    _select_search();
}

void PocketSphinxRecogniser::_select_search() {
    const char* search = _impl->dictation ? kDictation : (_impl->have_grammar ? kCommands : nullptr);
    if (search) ps_set_search(_impl->ps, search);
}

void PocketSphinxRecogniser::_restart_utterance() {
    if (_impl->started) ps_end_utt(_impl->ps);
    ps_start_utt(_impl->ps);
    _impl->started = true;
    _impl->in_utterance = false;
}

Json PocketSphinxRecogniser::accept(std::span<const std::int16_t> samples) {
    Impl& m = *_impl;
    if (!m.in_utterance) m.apply_grammar();
    if (!m.dictation && !m.have_grammar) return Json{{"partial", ""}};
    m.buffer.clear();
    m.resampler.process(samples, m.buffer);
    if (!m.started) _restart_utterance();
    std::optional<std::string> final_text;
    for (std::size_t at = 0; at < m.buffer.size(); at += kChunk) {
        const std::size_t n = std::min(kChunk, m.buffer.size() - at);
        ps_process_raw(m.ps, m.buffer.data() + at, n, FALSE, FALSE);
        const bool speech = ps_get_in_speech(m.ps) != 0;
        if (speech) {
            m.in_utterance = true;
        } else if (m.in_utterance) {
            ps_end_utt(m.ps);
            m.started = false;
            int score = 0;
            const char* hyp = ps_get_hyp(m.ps, &score);
            final_text = hyp ? hyp : "";
            m.in_utterance = false;
            m.apply_grammar();
            if (!m.dictation && !m.have_grammar) break;
            _restart_utterance();
        }
    }
    if (final_text) return Json{{"text", *final_text}};
    int score = 0;
    const char* hyp = m.in_utterance ? ps_get_hyp(m.ps, &score) : nullptr;
    return Json{{"partial", hyp ? hyp : ""}};
}

}  // namespace gestrel::speech
