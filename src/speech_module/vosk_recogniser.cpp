/*
 * Runs speech recognition through the C functions of a Vosk library loaded at run time.
 * VoskLibrary::open hands out a shared object whose constructor checks the file against the
 * accepted pins, opens the sealed copy and fills the function pointers. VoskRecogniser then makes
 * its model, optional speaker model and recogniser through those pointers, and accept turns each
 * block of samples into a JSON object. Each recogniser shares ownership of the library, so the
 * code stays loaded until its handles are freed.
 */
#include "speech_module/vosk_recogniser.hpp"

#include <dlfcn.h>

#include <climits>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "config/errors.hpp"
#include "config/model_files.hpp"
#include "speech_module/vosk_library_pins.hpp"

namespace gestrel::speech {

namespace {

std::mutex g_pins_mutex;
std::vector<TestLibraryPin> g_test_pins;  // tests only: accepted in place of the program's pins

// Returns a copy taken under the lock, so the caller can go on using it while another thread sets
// new pins. Test pins replace the program's list rather than add to it.
std::vector<TestLibraryPin> accepted_pins() {
    std::lock_guard lock(g_pins_mutex);
    if (!g_test_pins.empty()) return g_test_pins;
    std::vector<TestLibraryPin> pins;
    for (const VoskLibraryPin& pin : kVoskLibraryPins) pins.push_back({std::string(pin.sha256), pin.size});
    return pins;
}

std::string supported_versions() {
    std::string out;
    for (const VoskLibraryPin& pin : kVoskLibraryPins) out.append(out.empty() ? "" : ", ").append(pin.version);
    return out;
}

}  // namespace

void set_vosk_library_pins_for_tests(std::vector<TestLibraryPin> pins) {
    std::lock_guard lock(g_pins_mutex);
    g_test_pins = std::move(pins);
}

// The functions of the Vosk C interface that the recogniser calls.
class VoskLibrary {
public:
    explicit VoskLibrary(const std::filesystem::path& path) {
        // Opening runs the library's code in this process: the file is read once into sealed memory, that
        // memory is hashed against the versions this program supports, and the loader opens that memory, so
        // a file renamed over the library or written in place after the check is never what is loaded.
        try {
            const std::vector<TestLibraryPin> pins = accepted_pins();
            std::vector<FilePin> views;
            for (const TestLibraryPin& pin : pins) views.push_back({pin.sha256, pin.size});
            _file.emplace(path, views, "a Vosk library this program supports (" + supported_versions() + ")",
                          "bash tools/fetch_speech_models.sh");
        } catch (const Error& e) {
            throw RuntimeError(std::string("Vosk library refused: ") + e.what());
        }
        const std::string name = _file->proc_path();
        // RTLD_NOW resolves the library's undefined functions here, so a missing dependency fails
        // at opening and not in the middle of recognition. RTLD_LOCAL keeps its symbols from being
        // used by libraries loaded later.
        _handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!_handle) {
            const char* why = dlerror();
            std::string said = why ? why : "";
            // The loader's message names the descriptor path it was given, which means nothing to
            // a user, so the configured path is put in its place.
            if (const auto at = said.find(name); at != std::string::npos) said.replace(at, name.size(), path.string());
            throw RuntimeError("Vosk library could not be opened: " + (said.empty() ? path.string() : said));
        }
        load(set_log_level, "vosk_set_log_level");
        load(model_new, "vosk_model_new");
        load(model_free, "vosk_model_free");
        load(spk_model_new, "vosk_spk_model_new");
        load(spk_model_free, "vosk_spk_model_free");
        load(recognizer_new, "vosk_recognizer_new");
        load(recognizer_new_spk, "vosk_recognizer_new_spk");
        load(recognizer_free, "vosk_recognizer_free");
        load(accept_waveform_s, "vosk_recognizer_accept_waveform_s");
        load(result, "vosk_recognizer_result");
        load(partial_result, "vosk_recognizer_partial_result");
        // A negative level quiets Vosk's informational log output. It can be set only once the
        // pointers above are filled.
        set_log_level(-1);
    }
    // Runs when the last shared owner lets go. The handle is closed first, then the descriptor is
    // passed on instead of being closed with the object.
    ~VoskLibrary() {
        if (_handle) dlclose(_handle);
        if (_file) keep_open(std::move(*_file));
    }
    VoskLibrary(const VoskLibrary&) = delete;
    VoskLibrary& operator=(const VoskLibrary&) = delete;

    void (*set_log_level)(int) = nullptr;
    void* (*model_new)(const char*) = nullptr;
    void (*model_free)(void*) = nullptr;
    void* (*spk_model_new)(const char*) = nullptr;
    void (*spk_model_free)(void*) = nullptr;
    void* (*recognizer_new)(void*, float) = nullptr;
    void* (*recognizer_new_spk)(void*, float, void*) = nullptr;
    void (*recognizer_free)(void*) = nullptr;
    int (*accept_waveform_s)(void*, const short*, int) = nullptr;
    const char* (*result)(void*) = nullptr;
    const char* (*partial_result)(void*) = nullptr;

    // One library object per process and path.
    static std::shared_ptr<VoskLibrary> open(const std::filesystem::path& path) {
        static std::mutex mutex;
        // A weak reference lets a later call share the library while someone uses it, without
        // keeping it loaded once nobody does.
        static std::weak_ptr<VoskLibrary> last;
        static std::filesystem::path last_path;
        std::lock_guard lock(mutex);
        if (auto lib = last.lock(); lib && last_path == path) return lib;
        // The lock is held while the library loads, so threads asking for the same path at once
        // wait and share one load. If the constructor throws, last and last_path are unchanged and
        // the next call tries again.
        auto lib = std::make_shared<VoskLibrary>(path);
        last = lib;
        last_path = path;
        return lib;
    }

private:
    // F is deduced from the member pointer, so the cast takes whatever signature that member
    // declares. dlsym checks the name alone: a wrong signature there would show only when the
    // function is called.
    template <class F>
    void load(F& f, const char* name) {
        void* sym = dlsym(_handle, name);
        if (!sym) {
            // This throw leaves the VoskLibrary constructor, so the destructor won't run; the
            // handle and the descriptor must be dealt with here in the same order as there.
            dlclose(_handle);
            _handle = nullptr;
            keep_open(std::move(*_file));
            _file.reset();
            throw RuntimeError(std::string("Vosk library lacks ") + name);
        }
        f = reinterpret_cast<F>(sym);
    }
    // The loader knows a library by the name it was opened with, and may keep it after dlclose (C++
    // libraries often stay): its descriptor stays open for the process's life, so that name never comes
    // to stand for another file.
    static void keep_open(SealedFile file) {
        // Libraries can be released on different threads, so the list has a lock of its own. It
        // grows by one entry for each library that was opened and then released.
        static std::mutex mutex;
        static std::vector<SealedFile> kept;
        std::lock_guard lock(mutex);
        kept.push_back(std::move(file));
    }

    std::optional<SealedFile> _file;
    void* _handle = nullptr;
};

bool VoskRecogniser::is_model_folder(const std::filesystem::path& folder) {
    std::error_code ec;
    // The error_code overloads turn a missing or unreadable folder into false instead of an
    // exception.
    return std::filesystem::is_directory(folder / "am", ec) && std::filesystem::is_directory(folder / "conf", ec);
}

void VoskRecogniser::check_speaker_model(const std::filesystem::path& library,
                                         const std::filesystem::path& speaker_model) {
    // Holding lib for the whole function keeps the code loaded until the speaker model has been
    // freed.
    auto lib = VoskLibrary::open(library);
    if (!std::filesystem::is_directory(speaker_model))
        throw RuntimeError("Vosk speaker model not found: " + speaker_model.string());
    void* spk = lib->spk_model_new(speaker_model.c_str());
    if (!spk) throw RuntimeError("Vosk speaker model could not be loaded: " + speaker_model.string());
    lib->spk_model_free(spk);
}

VoskRecogniser::VoskRecogniser(const std::filesystem::path& library, const std::filesystem::path& language_model,
                               const std::filesystem::path& speaker_model, int sample_rate)
    : _lib(VoskLibrary::open(library)) {
    if (!is_model_folder(language_model)) throw RuntimeError("No Vosk language model in " + language_model.string());
    _model = _lib->model_new(language_model.c_str());
    if (!_model) throw RuntimeError("Vosk language model could not be loaded: " + language_model.string());
    // An empty path means no speaker model: _speaker stays null, which is also how
    // speaker_vectors() and the destructor know.
    if (!speaker_model.empty()) {
        _speaker = _lib->spk_model_new(speaker_model.c_str());
        if (!_speaker) {
            // A constructor that throws gets no destructor call, so whatever was already made
            // through the C interface is freed by hand before each throw.
            _lib->model_free(_model);
            throw RuntimeError("Vosk speaker model could not be loaded: " + speaker_model.string());
        }
        _recogniser = _lib->recognizer_new_spk(_model, static_cast<float>(sample_rate), _speaker);
    } else {
        _recogniser = _lib->recognizer_new(_model, static_cast<float>(sample_rate));
    }
    if (!_recogniser) {
        if (_speaker) _lib->spk_model_free(_speaker);
        _lib->model_free(_model);
        throw RuntimeError("Vosk recogniser could not be made");
    }
}

VoskRecogniser::~VoskRecogniser() {
    // The recogniser goes before the models it was made from. _lib is released after this body
    // ends, so the library is still loaded during these calls.
    _lib->recognizer_free(_recogniser);
    if (_speaker) _lib->spk_model_free(_speaker);
    _lib->model_free(_model);
}

std::string VoskRecogniser::speaker_unavailable_reason() const {
    return _speaker ? "" : "no speaker model was attached when speech started";
}

Json VoskRecogniser::accept(std::span<const std::int16_t> samples) {
    // Vosk takes the sample count as an int, so the length is capped before the cast, which could
    // otherwise turn negative.
    const int n = static_cast<int>(std::min<std::size_t>(samples.size(), INT_MAX));
    // Only 1 means that an utterance has ended. Both 0 (still listening) and -1 (Vosk's failure
    // value) lead to the partial result.
    const bool final = _lib->accept_waveform_s(_recogniser, reinterpret_cast<const short*>(samples.data()), n) == 1;
    const char* text = final ? _lib->result(_recogniser) : _lib->partial_result(_recogniser);
    // Parsing copies the text, so the returned object doesn't point into Vosk's memory. With
    // exceptions off, bad JSON gives a discarded value, which the next line replaces by an empty
    // object.
    Json result = Json::parse(text ? text : "{}", nullptr, false);
    if (result.is_discarded() || !result.is_object()) result = Json::object();
    // Callers can tell the two kinds of result by their key, even when Vosk gave nothing usable: a
    // final one then reads {"text": ""}, a partial one {"partial": ""}.
    if (final && !result.contains("text")) result["text"] = "";
    if (!final && !result.contains("partial")) result["partial"] = "";
    return result;
}

}  // namespace gestrel::speech
