#pragma once
// Where the speech engine's audio comes from: the default microphone through PortAudio, or a fake.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace gestrel::speech {

class AudioSource {
public:
    // One block of 16-bit mono samples; `status` is empty unless the library reported a problem
    // (an input overflow, for instance). Called on the audio library's own thread.
    using Callback = std::function<void(std::span<const std::int16_t> block, const std::string& status)>;

    virtual ~AudioSource() = default;
    // The default input device's default sample rate, fraction cut off. RuntimeError when there is no
    // input device.
    virtual int default_sample_rate() = 0;
    // Opens and starts a stream on the default input device; RuntimeError when it cannot be opened.
    virtual void open(int sample_rate, int frames_per_block, Callback callback) = 0;
    // Stops and closes the stream; nothing when none is open. RuntimeError when stopping fails.
    virtual void close() = 0;
    virtual bool is_open() const = 0;
};

// The default microphone through PortAudio.
std::unique_ptr<AudioSource> make_portaudio_source();

}  // namespace gestrel::speech
