// The Vosk back end, opened at run time from the files the speech fetch installs: the library and the
// speaker model load; a language folder that holds no usable model fails the engine's creation, and
// speech then stays off while the rest goes on.
#include <filesystem>

#include "speech_module/vosk_recogniser.hpp"
#include "speech_test_support.hpp"

namespace gestrel::test {
namespace {

using speech::VoskRecogniser;

const std::filesystem::path kSpeech = source_data_dir() / "ml_models" / "speech";
const std::filesystem::path kLibrary = kSpeech / "vosk" / "libvosk.so";
const std::filesystem::path kSpeaker = kSpeech / "vosk-model-spk-0.4";

class VoskTest : public SpeechTest {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(kLibrary) || !std::filesystem::is_directory(kSpeaker)) {
            GTEST_SKIP() << "run tools/fetch_speech_models.sh first";
        }
        SpeechTest::SetUp();
    }
};

TEST_F(VoskTest, TheLibraryAndTheSpeakerModelLoad) {
    EXPECT_NO_THROW(VoskRecogniser::check_speaker_model(kLibrary, kSpeaker));
    EXPECT_THROW(VoskRecogniser::check_speaker_model(kLibrary, data / "no-such-model"), RuntimeError);
    EXPECT_THROW(VoskRecogniser::check_speaker_model(data / "libnothing.so", kSpeaker), RuntimeError);
}

TEST_F(VoskTest, ALanguageFolderWithoutAUsableModelFailsTheEngineAndSpeechStaysOff) {
    EXPECT_THROW(VoskRecogniser(kLibrary, data / "missing", "", 16000), RuntimeError);
    // A folder that looks like a model but holds none: the default back ends choose Vosk and fail.
    // (The data folder's "ml_models" links to the shipped one: replace the link by a folder of our own.)
    std::filesystem::remove(data / "ml_models");
    const auto folder = data / "ml_models" / "speech" / "broken";
    std::filesystem::create_directories(folder / "am");
    std::filesystem::create_directories(folder / "conf");
    std::filesystem::create_directory_symlink(kLibrary.parent_path(), data / "ml_models" / "speech" / "vosk");
    set("modules/speech/language", "broken");
    auto s = script;
    speech::SpeechBackends backends = speech::Sevra::default_backends();
    backends.audio = [s] { return std::make_unique<FakeAudio>(s); };
    speech::Sevra::set_backends(backends);
    EXPECT_THROW(speech::Sevra::request(), RuntimeError);
    EXPECT_EQ(speech::Sevra::existing(), nullptr);
    speech::SpeechLandmarkDetector detector;  // carries on without speech
    EXPECT_FALSE(detector.active());
}

}  // namespace
}  // namespace gestrel::test
