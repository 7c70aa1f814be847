#pragma once
// The recogniser that works on a fresh machine for English: Debian's PocketSphinx with its US English
// acoustic model, a grammar of the phrases for commands and the model's language model for dictation.
// Audio is resampled to the model's 16 kHz. Final results carry no speaker vector.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "speech_module/recogniser.hpp"

namespace gestrel::speech {

class PocketSphinxRecogniser : public Recogniser {
public:
    // model_dir holds "en-us" (acoustic model), "en-us.lm.bin" and "cmudict-en-us.dict".
    // RuntimeError when the decoder cannot be made.
    PocketSphinxRecogniser(const std::filesystem::path& model_dir, int sample_rate);
    ~PocketSphinxRecogniser() override;

    Json accept(std::span<const std::int16_t> samples) override;
    std::vector<std::string> set_phrases(const std::vector<std::string>& phrases) override;
    void set_dictation(bool on) override;
    bool speaker_vectors() const override { return false; }
    std::string speaker_unavailable_reason() const override;
    std::string name() const override { return "PocketSphinx"; }

    // Whether every word of the phrase is in the dictionary.
    bool can_spell(const std::string& phrase) const;
    // The model folder of Debian's pocketsphinx-en-us.
    static std::filesystem::path debian_model_dir();

private:
    void _restart_utterance();
    void _select_search();

    struct Impl;
    std::unique_ptr<Impl> _impl;
};

}  // namespace gestrel::speech
