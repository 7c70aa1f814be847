#pragma once
// The tracking module "speech": the text the speech engine heard so far becomes, in every frame, the
// name of the one landmark of the body part "speech"; its position marks true the longest command
// phrase (a primitive name used by the module's gestures) contained in that text; a speech gesture
// lives for one frame, so a spoken command fires its events once.
#include <memory>
#include <string>
#include <vector>

#include "core/gesture.hpp"
#include "core/module.hpp"
#include "core/position.hpp"

namespace gestrel::speech {

class Sevra;

class SpeechLandmarkDetector : public LandmarkDetector {
public:
    // Reads "modules/speech/enabled", obtains and starts the engine, then prints "Speech Active: " with
    // whether speech runs; any failure leaves the detector inactive (every frame then carries the
    // empty text).
    SpeechLandmarkDetector();
    void get_raw_data(RawData& raw_data, cv::Mat& image) override;
    // Commands are heard with the camera's picture missing too.
    bool reads_image() const override { return false; }
    bool active() const { return _active; }

    // The engine as last obtained by a detector.
    static std::shared_ptr<Sevra> sevra();
    static void reset_for_tests();

private:
    bool _active = false;
};

class SpeechPosition : public Position {
public:
    SpeechPosition(const LandmarkMapPtr& raw_data, const NameSet* used_primitives);
    PrimitiveState get_primitive(const std::string& name) const override;
    std::optional<Coordinates> get_landmark(const std::string&) const override { return std::nullopt; }
    const NameSet& get_primitives_names() const override { return _names; }

    const std::string& current_phrase() const { return _current_phrase; }
    // The matched command, empty when none ("" itself may be a command: see matched()).
    const std::string& matched_phrase() const { return _matched; }
    bool matched() const { return _has_match; }

private:
    NameSet _names;
    std::string _current_phrase;
    std::string _matched;
    bool _has_match = false;
};

class SpeechGesture : public Gesture {
public:
    using Gesture::Gesture;
    // True only on the first update: a speech gesture lives for one frame.
    bool update() override;
};

class SpeechModule : public Module {
public:
    SpeechModule();
    // Resets the trackers and ends the engine when it runs.
    void reset() override;
    static ModuleClass& module_class();
};

}  // namespace gestrel::speech
