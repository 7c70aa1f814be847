#pragma once
// The speech switches that the speech engine, the speech module and the speech handlers share: one reader
// of each, so that the check and the error text are defined once. Each is true or false; anything else is a
// TypeError:
//   "<key>" in <settings file> must be true or false, got <value>
namespace gestrel {

// "modules/speech/enabled"
bool speech_enabled_setting();
// "modules/speech/speaker/speaker_enabled"
bool speaker_enabled_setting();
// "modules/speech/speaker/speaker_locked"
bool speaker_locked_setting();

}  // namespace gestrel
