/*
 * Connects the speech engine to the tracking framework. Making a detector requests the engine and
 * keeps it in a mutex-guarded global, through which the detector, the module's reset and the
 * position factory reach it. For each frame the detector takes the engine's text and passes it on
 * as a landmark name; the position factory hands the names in use to the engine, then builds a
 * position that looks for them in that text.
 */
#include "speech_module/speech_module.hpp"

#include <algorithm>
#include <iostream>
#include <mutex>

#include "config/config.hpp"
#include "config/errors.hpp"
#include "core/module_registry.hpp"
#include "speech_module/sevra.hpp"
#include "speech_module/speech_settings.hpp"

namespace gestrel::speech {

namespace {

std::mutex g_sevra_mutex;
std::shared_ptr<Sevra> g_sevra;  // written on the main thread while a detector is made

}  // namespace

// Hands out a copy of the pointer, so a caller's engine stays alive even if the global is replaced
// or reset meanwhile.
std::shared_ptr<Sevra> SpeechLandmarkDetector::sevra() {
    std::lock_guard l(g_sevra_mutex);
    return g_sevra;
}

void SpeechLandmarkDetector::reset_for_tests() {
    std::lock_guard l(g_sevra_mutex);
    g_sevra.reset();
}

SpeechLandmarkDetector::SpeechLandmarkDetector() {
    // A switch that is not true or false leaves speech off; the engine refuses it below as well.
    std::string refused;
    try {
        _active = speech_enabled_setting();
    } catch (const TypeError& e) {
        _active = false;
        refused = e.what();
    }
    try {
        std::shared_ptr<Sevra> engine = Sevra::request();
        {
            std::lock_guard l(g_sevra_mutex);
            // Stored before the start, so sevra() still returns the engine when start() throws and
            // this detector stays inactive. The lock covers just the assignment, so a slow request
            // or start doesn't block readers.
            g_sevra = engine;
        }
        if (!engine) {
            _active = false;
        } else if (!engine->is_running()) {
            engine->start();
        }
    } catch (const std::exception&) {
        _active = false;  // the engine said why, once
    }
    // Said after the engine has tried, so it never contradicts the engine's own line.
    if (!refused.empty()) {
        std::cout << "Speech Active:  " << refused << std::endl;
    } else {
        std::cout << "Speech Active:  " << (_active ? "True" : "False") << std::endl;
    }
}

void SpeechLandmarkDetector::get_raw_data(RawData& raw_data, cv::Mat&) {
    std::shared_ptr<Sevra> engine = _active ? sevra() : nullptr;
    // The landmark is added even with no text, so the position then sees an empty phrase rather
    // than empty data.
    raw_data.add_landmark("speech", engine ? engine->take_phrase() : std::string(), std::nullopt);
}

SpeechPosition::SpeechPosition(const LandmarkMapPtr& raw_data, const NameSet* used_primitives) {
    if (used_primitives) _names = *used_primitives;
    if (!raw_data || raw_data->empty()) return;
    _current_phrase = raw_data->begin()->first;
    // Longest first; equal lengths keep the set's order.
    std::vector<const std::string*> order;
    order.reserve(_names.size());
    for (const auto& n : _names) order.push_back(&n);
    // Without this order a short name could hide a longer one: in "right click" both "click" (5
    // characters) and "right click" (11) are found, and the loop stops at its first hit.
    std::stable_sort(order.begin(), order.end(),
                     [](const std::string* a, const std::string* b) { return a->size() > b->size(); });
    for (const std::string* phrase : order) {
        // A plain substring search, blind to word boundaries. An empty name is found in any text
        // but sorts last, so it wins when no other name matches.
        if (_current_phrase.find(*phrase) != std::string::npos) {
            _matched = *phrase;
            _has_match = true;
            break;
        }
    }
}

// A name that did not match gives nullopt, not false.
PrimitiveState SpeechPosition::get_primitive(const std::string& name) const {
    if (_has_match && name == _matched) return true;
    return std::nullopt;
}

bool SpeechGesture::update() {
    _count_and_record();
    return _frames_held == 1;
}

SpeechModule::SpeechModule() : Module(module_class()) {}

void SpeechModule::reset() {
    Module::reset();
    // The global keeps its pointer after end(); a detector made later starts the engine it obtains
    // if that one is not running.
    if (auto engine = SpeechLandmarkDetector::sevra(); engine && engine->is_running()) engine->end();
}

ModuleClass& SpeechModule::module_class() {
    static ModuleClass cls(ModuleClass::Attributes{
        .name = "SpeechModule",
        .position_class = [](const LandmarkMapPtr& raw_data, const NameSet* used, const Position*) -> PositionPtr {
            // The engine listens for what the module's gestures use (a set compare per frame).
            if (used) {
                // Null until a detector has obtained an engine; the position is built either way.
                if (auto engine = SpeechLandmarkDetector::sevra()) {
                    engine->set_command_phrases(std::vector<std::string>(used->begin(), used->end()));
                }
            }
            return std::make_shared<const SpeechPosition>(raw_data, used);
        },
        .gesture_class = gesture_class<SpeechGesture>(),
        .landmark_detector_class = [] { return std::make_unique<SpeechLandmarkDetector>(); },
        .tracker_names = {"speech"},
        .do_pre_initialization = {},
        .calibrate = {},
    });
    return cls;
}

}  // namespace gestrel::speech

namespace gestrel {

void register_speech_module() { ModuleRegistry::register_module<speech::SpeechModule>("speech"); }

}  // namespace gestrel
