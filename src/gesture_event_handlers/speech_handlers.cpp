// Start-up registration of the speech handlers "Transcriber" and "SpeakerIdentification" (slots
// "transcriber", "speaker_identification"); the in-air keyboard's speech key reaches the registry's
// transcriber.
#include "gesture_event_handlers/gesture_event_handlers.hpp"
#include "gesture_event_handlers/keyboard_handlers.hpp"
#include "gesture_event_handlers/speaker_identification.hpp"
#include "gesture_event_handlers/transcription.hpp"
#include "speech_module/sevra.hpp"

namespace gestrel {

namespace {

std::shared_ptr<speech::Transcriber> shared_transcriber(HandlerContext& ctx) {
    return ctx.slot<speech::Transcriber>("transcriber",
                                         [&] { return std::make_shared<speech::Transcriber>(&ctx.view()); });
}

}  // namespace

void register_speech_handlers() {
    GestureEventHandlers::register_handler(
        "Transcriber", " from Sevra Transcription", {"start_transcribe", "stop_transcribe", "change_speech_language"},
        [](HandlerContext& ctx) {
            auto t = shared_transcriber(ctx);
            return HandlerFunctions{
                trigger_method("start_transcribe", t, &speech::Transcriber::start_transcribe),
                trigger_method("stop_transcribe", t, &speech::Transcriber::stop_transcribe),
                trigger_method("change_speech_language", t, &speech::Transcriber::change_speech_language),
            };
        });
    GestureEventHandlers::register_handler(
        "SpeakerIdentification", " from Sevra SpeakerIdentification",
        {"start_speaker_identification", "stop_speaker_identification", "remove_locked_speaker",
         "enable_speaker_identify", "disable_speaker_identify"},
        [](HandlerContext& ctx) {
            auto s = ctx.slot<speech::SpeakerIdentification>(
                "speaker_identification", [&] { return std::make_shared<speech::SpeakerIdentification>(&ctx.view()); });
            using S = speech::SpeakerIdentification;
            return HandlerFunctions{
                trigger_method("start_speaker_identification", s, &S::start_speaker_identification),
                trigger_method("stop_speaker_identification", s, &S::stop_speaker_identification),
                trigger_method("remove_locked_speaker", s, &S::remove_locked_speaker),
                trigger_method("enable_speaker_identify", s, &S::enable_speaker_identify),
                trigger_method("disable_speaker_identify", s, &S::disable_speaker_identify),
            };
        });
    // The speech engine reads the speaker profiles when it is created. A damaged file turns speech off
    // (said once, now): the modes that listen still run, without it, so none is refused.
    GestureEventHandlers::register_data_check("speech", [] { speech::Sevra::check_speaker_profiles(); });
    set_in_air_keyboard_transcriber_source(
        [](HandlerContext& ctx) -> std::shared_ptr<TranscriptionControl> { return shared_transcriber(ctx); });
}

}  // namespace gestrel
