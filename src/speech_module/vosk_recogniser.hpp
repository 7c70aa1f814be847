#pragma once
// The Vosk recogniser, used when the language folder named by the settings holds a Vosk model. The
// library (libvosk.so) is opened at run time, so the program builds and runs without it; it is read once into
// sealed memory and opened from there only when the sha256 of that memory is one of the versions the
// program supports (speech_module/vosk_library_pins.hpp). With a speaker model attached, final results
// carry the speaker vector "spk".
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "speech_module/recogniser.hpp"

namespace gestrel::speech {

class VoskLibrary;

// Tests only: the libraries (sha256 and size) accepted in place of the program's own; empty: the program's.
struct TestLibraryPin {
    std::string sha256;
    std::uint64_t size;
};
void set_vosk_library_pins_for_tests(std::vector<TestLibraryPin> pins);

class VoskRecogniser : public Recogniser {
public:
    // RuntimeError when the library, the language model or the speaker model (when a path is given)
    // cannot be loaded.
    VoskRecogniser(const std::filesystem::path& library, const std::filesystem::path& language_model,
                   const std::filesystem::path& speaker_model, int sample_rate);
    ~VoskRecogniser() override;

    Json accept(std::span<const std::int16_t> samples) override;
    // Vosk listens with its language model at all times: the phrases change nothing.
    std::vector<std::string> set_phrases(const std::vector<std::string>&) override { return {}; }
    void set_dictation(bool) override {}
    bool speaker_vectors() const override { return _speaker != nullptr; }
    std::string speaker_unavailable_reason() const override;
    std::string name() const override { return "Vosk"; }

    // Whether a folder looks like a Vosk language model ("am" and "conf" inside).
    static bool is_model_folder(const std::filesystem::path& folder);

    // Opens the library and loads the speaker model alone (no language model): checks an install.
    // RuntimeError with the reason when either fails.
    static void check_speaker_model(const std::filesystem::path& library, const std::filesystem::path& speaker_model);

private:
    std::shared_ptr<VoskLibrary> _lib;
    void* _model = nullptr;
    void* _speaker = nullptr;
    void* _recogniser = nullptr;
};

}  // namespace gestrel::speech
