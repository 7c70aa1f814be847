/*
 * Captures 16-bit mono sound from the default input device through PortAudio and hands each block
 * to a callback. Opening starts the library on first use, closes a stream still open, stores the
 * callback and then starts a new stream; from there PortAudio calls on_block, which passes on the
 * samples and a text for the error flags. The stream pointer doubles as the open state, so a
 * failed opening sets it back to null.
 */
#include <fcntl.h>
#include <portaudio.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "config/errors.hpp"
#include "speech_module/audio_source.hpp"

namespace gestrel::speech {

namespace {

// PortAudio is initialised once per process and left initialised (terminating it while another
// stream might open again costs more than it saves).
void ensure_initialised() {
    static std::once_flag once;
    // Kept with the flag: the probe runs once, so after a failure each later call throws the same
    // error again instead of retrying.
    static PaError error = paNoError;
    std::call_once(once, [] {
        // The sound back ends probed here (ALSA, JACK) print pages of notes on machines without a
        // sound server or card; what matters is said once by the engine. Quiet them for the probe.
        std::fflush(stderr);
        // Descriptor 2 itself is redirected, because the back ends write to it directly. If either
        // descriptor cannot be had, stderr stays as it is.
        const int saved = dup(STDERR_FILENO);
        const int null = ::open("/dev/null", O_WRONLY);
        if (saved >= 0 && null >= 0) dup2(null, STDERR_FILENO);
        error = Pa_Initialize();
        if (saved >= 0 && null >= 0) {
            // Text still buffered from the probe must go to /dev/null before the real stderr is
            // back.
            std::fflush(stderr);
            dup2(saved, STDERR_FILENO);
        }
        if (saved >= 0) ::close(saved);
        if (null >= 0) ::close(null);
    });
    if (error != paNoError) throw RuntimeError(std::string("audio library could not start: ") + Pa_GetErrorText(error));
}

class PortAudioSource : public AudioSource {
public:
    ~PortAudioSource() override {
        // close() can throw, and an exception leaving a destructor would end the process.
        try {
            close();
        } catch (...) {
        }
    }

    int default_sample_rate() override {
        ensure_initialised();
        const PaDeviceIndex device = Pa_GetDefaultInputDevice();
        if (device == paNoDevice) throw RuntimeError("no audio input device");
        const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
        if (!info) throw RuntimeError("no audio input device");
        return static_cast<int>(info->defaultSampleRate);
    }

    void open(int sample_rate, int frames_per_block, Callback callback) override {
        ensure_initialised();
        close();
        const PaDeviceIndex device = Pa_GetDefaultInputDevice();
        if (device == paNoDevice) throw RuntimeError("no audio input device");
        PaStreamParameters in{};
        in.device = device;
        in.channelCount = 1;
        in.sampleFormat = paInt16;
        in.suggestedLatency = Pa_GetDeviceInfo(device)->defaultLowInputLatency;
        // Stored before the stream starts, as on_block may run on PortAudio's thread before
        // Pa_StartStream returns.
        _callback = std::move(callback);
        PaError e = Pa_OpenStream(&_stream, &in, nullptr, sample_rate, static_cast<unsigned long>(frames_per_block),
                                  paNoFlag, &PortAudioSource::on_block, this);
        if (e != paNoError) {
            _stream = nullptr;
            throw RuntimeError(Pa_GetErrorText(e));
        }
        e = Pa_StartStream(_stream);
        if (e != paNoError) {
            // A stream that opened but did not start still has to be closed.
            Pa_CloseStream(_stream);
            _stream = nullptr;
            throw RuntimeError(Pa_GetErrorText(e));
        }
    }

    void close() override {
        if (!_stream) return;
        PaStream* stream = _stream;
        // Cleared first, so the source counts as closed even when stopping fails. Both calls are
        // made before either error is thrown, the stop error first.
        _stream = nullptr;
        const PaError stop = Pa_StopStream(stream);
        const PaError close = Pa_CloseStream(stream);
        if (stop != paNoError) throw RuntimeError(Pa_GetErrorText(stop));
        if (close != paNoError) throw RuntimeError(Pa_GetErrorText(close));
    }

    bool is_open() const override { return _stream != nullptr; }

private:
    static int on_block(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
                        PaStreamCallbackFlags flags, void* self_ptr) {
        auto* self = static_cast<PortAudioSource*>(self_ptr);
        std::string status;
        // With both flags set the text is "input overflow, input underflow"; with neither it is
        // empty.
        if (flags & paInputOverflow) status = "input overflow";
        if (flags & paInputUnderflow) status += status.empty() ? "input underflow" : ", input underflow";
        if (input)
            self->_callback(std::span<const std::int16_t>(static_cast<const std::int16_t*>(input), frames), status);
        return paContinue;
    }

    PaStream* _stream = nullptr;
    Callback _callback;
};

}  // namespace

std::unique_ptr<AudioSource> make_portaudio_source() { return std::make_unique<PortAudioSource>(); }

}  // namespace gestrel::speech
