#pragma once
// Registration of the keyboard handlers "Keyboard" (49 function names), "InAirKeyboard" and
// "CorrectionMode".
// Slots: "keyboard", "in_air_keyboard", "correction_mode".
#include <functional>
#include <memory>

namespace gestrel {

class HandlerContext;
class Keyboard;
class TranscriptionControl;

// Checks that the correction rules file exists (FileNotFoundError otherwise).
void register_keyboard_handlers();

// The registry's one Keyboard, made on first use.
std::shared_ptr<Keyboard> shared_keyboard(HandlerContext& ctx);

// How the in-air keyboard finds the transcription handler; until one is set (or when it gives
// null) its speech key reports that speech is not available.
using TranscriberSource = std::function<std::shared_ptr<TranscriptionControl>(HandlerContext&)>;
void set_in_air_keyboard_transcriber_source(TranscriberSource source);

}  // namespace gestrel
