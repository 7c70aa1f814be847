#include "speech_module/pocketsphinx_recogniser.hpp"

#include <pocketsphinx.h>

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
    _impl->config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-dict", dict.c_str(), "-logfn",
                                "/dev/null", nullptr);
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
    if (_impl->started) {
        ps_end_utt(_impl->ps);
        _impl->started = false;
    }
    _impl->in_utterance = false;
    if (kept.empty()) {
        _impl->have_grammar = false;
    } else {
        std::string jsgf = "#JSGF V1.0;\ngrammar commands;\npublic <command> = ";
        for (std::size_t i = 0; i < kept.size(); ++i) {
            if (i) jsgf += " | ";
            jsgf += kept[i];
        }
        jsgf += ";\n";
        if (ps_set_jsgf_string(_impl->ps, kCommands, jsgf.c_str()) != 0) {
            throw RuntimeError("PocketSphinx: the command grammar was refused");
        }
        _impl->have_grammar = true;
    }
    _select_search();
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
            _restart_utterance();
        }
    }
    if (final_text) return Json{{"text", *final_text}};
    int score = 0;
    const char* hyp = m.in_utterance ? ps_get_hyp(m.ps, &score) : nullptr;
    return Json{{"partial", hyp ? hyp : ""}};
}

}  // namespace gestrel::speech
