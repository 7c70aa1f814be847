#pragma once
// The start-up check of the settings: every value of config.json that the program reads, checked by the reader
// its user calls, so that a bad value stops the load before the preview opens and the first frame, naming the
// settings file with its folder, the key path, what is allowed and what was found. Makes no handler, module,
// window or device. The events' own settings are checked with the events (ModeController).
namespace gestrel {

// ValueError, TypeError or KeyError from the first setting that is refused.
void check_every_setting();

}  // namespace gestrel
