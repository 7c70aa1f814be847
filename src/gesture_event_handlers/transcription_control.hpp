#pragma once
// What the in-air keyboard's speech key needs of the transcription handler.
namespace gestrel {

class TranscriptionControl {
public:
    virtual ~TranscriptionControl() = default;
    virtual bool is_running() = 0;
    virtual void start_transcribe() = 0;
    virtual void stop_transcribe() = 0;
};

}  // namespace gestrel
