// The Vosk back end, opened at run time from the files the speech fetch installs: the library and the
// speaker model load; a language folder that holds no usable model fails the engine's creation, and
// speech then stays off while the rest goes on.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>

#include "config/model_files.hpp"
#include "speech_module/speech_settings.hpp"
#include "speech_module/vosk_library_pins.hpp"
#include "speech_module/vosk_recogniser.hpp"
#include "speech_test_support.hpp"

namespace gestrel::test {
namespace {

using speech::VoskRecogniser;

// A pin of the program's kind for a file as it is now.
speech::TestLibraryPin pin_of(const std::filesystem::path& file) {
    return {sha256_of_file(file), std::filesystem::file_size(file)};
}

const std::filesystem::path kSpeech = source_data_dir() / "ml_models" / "speech";
const std::filesystem::path kLibrary = kSpeech / "libvosk.so";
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
    std::filesystem::create_symlink(kLibrary, data / "ml_models" / "speech" / "libvosk.so");
    std::filesystem::copy_file(source_data_dir() / "ml_models" / "SHA256SUMS", data / "ml_models" / "SHA256SUMS");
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

// Which library speech opens: only a plain name inside the speech models folder, and only a file whose
// sha256 is pinned. A refused library is never opened, so its constructor never runs in the program.
class VoskLibraryChoiceTest : public SpeechTest {
protected:
    void SetUp() override {
        SpeechTest::SetUp();
        unsetenv("GESTREL_IMPOSTOR_RAN");
        std::filesystem::remove(data / "ml_models");  // a folder of our own in place of the shipped one
        for (const auto& model : {models / "speech" / "en", models / "langs" / "en"}) {
            std::filesystem::create_directories(model / "am");
            std::filesystem::create_directories(model / "conf");
        }
        std::filesystem::copy_file(source_data_dir() / "ml_models" / "SHA256SUMS", models / "SHA256SUMS");
        for (const auto& copy : {models / "impostor.so", models / "speech" / "libvosk.so",
                                 models / "speech" / "unlisted.so", models / "langs" / "en" / "libvosk.so"}) {
            std::filesystem::copy_file(GESTREL_IMPOSTOR_LIBRARY, copy);
        }
        auto s = script;
        speech::SpeechBackends backends = speech::Sevra::default_backends();
        backends.audio = [s] { return std::make_unique<FakeAudio>(s); };
        speech::Sevra::set_backends(backends);
    }
    void TearDown() override {
        unsetenv("GESTREL_IMPOSTOR_RAN");
        SpeechTest::TearDown();
    }
    template <class E>
    std::string refusal() {
        try {
            speech::Sevra::request();
        } catch (const E& e) {
            return e.what();
        } catch (const std::exception& e) {
            ADD_FAILURE() << "wrong error kind: " << e.what();
            return e.what();
        }
        ADD_FAILURE() << "speech started";
        return "";
    }
    // The value as the settings file holds it (no conversion of texts), read anew.
    void put(const std::string& key, const Json& value) {
        Json doc = Json::parse(read_text(data / "config.json"));
        doc["modules"]["speech"]["vosk_library"] = "libvosk.so";
        doc["modules"]["speech"]["language"] = "en";
        doc["modules"]["speech"]["enabled"] = true;
        doc[Json::json_pointer("/" + key)] = value;
        std::ofstream(data / "config.json", std::ios::binary | std::ios::trunc) << doc.dump(4);
        Config::reset_for_tests();
    }
    static std::string read_text(const std::filesystem::path& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    const std::filesystem::path models = data / "ml_models";
};

TEST_F(VoskLibraryChoiceTest, NamesThatLeaveTheSpeechFolderAreRefusedBeforeAnythingIsOpened) {
    const std::string settings = Config::get_editor().path().string();
    struct Case {
        const char* key;
        Json value;
    };
    const Case cases[] = {
        {"modules/speech/vosk_library", "../impostor.so"},
        {"modules/speech/vosk_library", Json(GESTREL_IMPOSTOR_LIBRARY)},
        {"modules/speech/vosk_library", (models / "impostor.so").string()},
        {"modules/speech/vosk_library", "..\\impostor.so"},
        {"modules/speech/vosk_library", ".."},
        {"modules/speech/vosk_library", ""},
        {"modules/speech/vosk_library", 7},
        {"modules/speech/language", "../langs/en"},
        {"modules/speech/language", (models / "langs" / "en").string()},
        {"modules/speech/language", "."},
        {"modules/speech/language", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + c.value.dump());
        put(c.key, c.value);
        const std::string msg = refusal<ValueError>();
        std::string start = "\"";
        start.append(c.key).append("\" in ").append(settings).append(" must be the name of a file or folder in ");
        start.append((models / "speech").string()).append(" (no separators, not \".\" or \"..\"), got ");
        EXPECT_EQ(msg.rfind(start, 0), 0u) << msg;
        EXPECT_EQ(std::getenv("GESTREL_IMPOSTOR_RAN"), nullptr) << "the library was opened";
        EXPECT_EQ(speech::Sevra::existing(), nullptr);
    }
}

TEST_F(VoskLibraryChoiceTest, OnlyALibraryWithAChecksumPinnedInTheProgramIsOpened) {
    struct Case {
        const char* name;
        const char* says;
    };
    const Case cases[] = {
        {"libvosk.so", "is not a Vosk library this program supports (0.3.39 linux-x86_64)"},
        {"unlisted.so", "is not a Vosk library this program supports"},
        {"missing.so", "is missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        put("modules/speech/vosk_library", c.name);
        const std::string msg = refusal<RuntimeError>();
        EXPECT_EQ(msg.rfind("Vosk library refused: ", 0), 0u) << msg;
        EXPECT_NE(msg.find(c.says), std::string::npos) << msg;
        EXPECT_NE(msg.find((models / "speech" / c.name).string()), std::string::npos) << msg;
        EXPECT_EQ(std::getenv("GESTREL_IMPOSTOR_RAN"), nullptr) << "the library was opened";
    }
    // The data folder's checksum table pins model files, not the library: a line for it there, as
    // whoever can write the data folder could add, changes nothing.
    for (const char* name : {"libvosk.so", "unlisted.so"}) {
        SCOPED_TRACE(std::string("pinned in SHA256SUMS: ") + name);
        std::ofstream(models / "SHA256SUMS", std::ios::app)
            << pin_line(sha256_of_file(models / "speech" / name), std::filesystem::file_size(models / "speech" / name),
                        std::string("speech/") + name)
            << "\n";
        put("modules/speech/vosk_library", name);
        EXPECT_NE(refusal<RuntimeError>().find("is not a Vosk library this program supports"), std::string::npos);
        EXPECT_EQ(std::getenv("GESTREL_IMPOSTOR_RAN"), nullptr) << "a library pinned by the data folder was opened";
    }
    // With its checksum among the program's pins the same file is opened (its constructor runs) and
    // refused as no Vosk.
    speech::set_vosk_library_pins_for_tests({pin_of(models / "speech" / "unlisted.so")});
    put("modules/speech/vosk_library", "unlisted.so");
    EXPECT_NE(refusal<RuntimeError>().find("Vosk library lacks vosk_set_log_level"), std::string::npos);
    EXPECT_NE(std::getenv("GESTREL_IMPOSTOR_RAN"), nullptr);
    speech::set_vosk_library_pins_for_tests({});
}

// The shipped pin is the library the speech fetch installs.
TEST(VoskLibraryPins, TheFetchedLibraryIsTheOneThePinNames) {
    ASSERT_FALSE(std::empty(speech::kVoskLibraryPins));
    const std::filesystem::path library = source_data_dir() / "ml_models" / "speech" / "libvosk.so";
    if (!std::filesystem::exists(library)) GTEST_SKIP() << "run tools/fetch_speech_models.sh first";
    EXPECT_EQ(sha256_of_file(library), speech::kVoskLibraryPins[0].sha256);
    EXPECT_EQ(std::filesystem::file_size(library), speech::kVoskLibraryPins[0].size);
}

// The library is read once into sealed memory, checked there and loaded from there: another library
// renamed over the checked one, or written into it in place, between the check and the load (as a
// process watching the checker's reads could) is never opened, so its code never runs.
TEST_F(VoskLibraryChoiceTest, ALibraryChangedAfterItsCheckIsNeverOpened) {
    const std::filesystem::path library = models / "speech" / "libvosk.so";
    struct Case {
        const char* name;
        std::function<void()> change;
    };
    const Case cases[] = {
        {"renamed over it",
         [&] {
             std::filesystem::copy_file(GESTREL_IMPOSTOR_LIBRARY, models / "swap.so");
             std::filesystem::rename(models / "swap.so", library);
         }},
        {"written in place",
         [&] {
             const std::string impostor = read_text(GESTREL_IMPOSTOR_LIBRARY);
             std::ofstream out(library, std::ios::binary | std::ios::in | std::ios::out);
             out.write(impostor.data(), static_cast<std::streamsize>(impostor.size()));
             ASSERT_TRUE(out.flush());
             out.close();
             std::filesystem::resize_file(library, impostor.size());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unsetenv("GESTREL_PLAIN_RAN");
        unsetenv("GESTREL_IMPOSTOR_RAN");
        std::filesystem::remove(library);
        std::filesystem::copy_file(GESTREL_PLAIN_LIBRARY, library);
        speech::set_vosk_library_pins_for_tests({pin_of(library)});
        put("modules/speech/vosk_library", "libvosk.so");
        int changes = 0;
        set_model_checked_hook_for_tests([&](const std::filesystem::path& checked) {
            if (checked != library) return;
            c.change();
            ++changes;
        });
        const std::string msg = refusal<RuntimeError>();
        set_model_checked_hook_for_tests(nullptr);
        EXPECT_EQ(changes, 1);
        EXPECT_EQ(std::getenv("GESTREL_IMPOSTOR_RAN"), nullptr) << "the library changed after its check was opened";
        EXPECT_NE(std::getenv("GESTREL_PLAIN_RAN"), nullptr) << "the checked library was not opened";
        EXPECT_NE(msg.find("Vosk library lacks vosk_set_log_level"), std::string::npos) << msg;
        // The file now there is refused at the next start.
        unsetenv("GESTREL_PLAIN_RAN");
        EXPECT_NE(refusal<RuntimeError>().find("is not a Vosk library this program supports"), std::string::npos);
        EXPECT_EQ(std::getenv("GESTREL_IMPOSTOR_RAN"), nullptr);
        speech::set_vosk_library_pins_for_tests({});
    }
}

TEST(SpeechModelNames, OnlyPlainNamesOfOneFolder) {
    for (const char* name : {"en", "vosk-model-spk-0.4", "libvosk.so", "a..b", "...", "fr_FR"}) {
        EXPECT_TRUE(is_plain_name(name)) << name;
    }
    for (const char* name : {"", ".", "..", "../en", "a/b", "/abs", "a\\b", "en\n", "tab\there", "del\x7f"}) {
        EXPECT_FALSE(is_plain_name(name)) << name;
    }
}

}  // namespace
}  // namespace gestrel::test
