#pragma once
// The per-frame engine: the tracking modules of the current mode, which module recognises which gesture,
// which events listen to which gesture, and the active gestures and events.
//
// The facade calls process_frame once per camera frame; the gesture loader and the event mapper change
// the model between frames, on the same thread. With two or more modules each module runs on a worker
// thread of its own ("Thread Model: <module>") with a private copy of the image and a private record, one
// after another, except those whose detector runs beside the others (LandmarkDetector::runs_beside_others);
// results are combined in the modules' order. An exception there is caught and logged, and the frame goes
// on.
#include <map>
#include <memory>
#include <opencv2/core/mat.hpp>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/gesture.hpp"
#include "core/gesture_event.hpp"
#include "core/gesture_factory.hpp"
#include "core/module.hpp"
#include "core/raw_data.hpp"

namespace gestrel {

class ModuleWorker;

class Model {
public:
    Model();
    ~Model();
    Model(const Model&) = delete;
    Model& operator=(const Model&) = delete;

    // Enters or replaces the module under the name; modules run in the order in which they were added.
    // A module added after the first frame starts mid-run (Module::start_mid_run).
    void add_module(const std::string& module_name, ModulePtr module);
    // Module names in running order.
    std::vector<std::string> get_module_names() const;
    bool has_module(const std::string& module_name) const;
    // RuntimeError "<module> module not found. Attempt to add a gesture <gesture> to invalid module";
    // a gesture name already held (by any module) is ignored.
    void add_gesture(const std::string& module_name, const std::string& gesture_name, const PrimitiveSet& primitives);
    // RuntimeError "Attempt to remove a gesture that has not been added to the Module: <name>". Drops the
    // module when it is left without primitives.
    void remove_gesture(const std::string& gesture_name);
    // Removes events (force_deactivate), then sets up and adds events in order, then removes gestures that
    // no event uses any more.
    void switch_events(const std::set<std::string>& events_to_remove,
                       const std::vector<std::pair<std::string, GestureEventPtr>>& events_to_add);
    // Removes every gesture that no event uses (and a module left without gestures): what a switch
    // that failed part way added for events that never joined.
    void remove_unused_gestures();
    // One frame: modules, new gestures, gesture updates and endings, event updates. A blank frame (the
    // camera's black or error image) runs no detector and no module thread: nothing is found in it.
    RawData process_frame(cv::Mat& frame, bool blank = false);
    const std::vector<GestureEventPtr>& get_activate_events() const { return _active_events; }

    // Read-only views for tests and tools.
    const std::vector<GesturePtr>& get_active_gestures() const { return _active_gestures; }
    const std::map<std::string, GestureEventPtr>& get_events() const { return _events; }
    const std::map<std::string, std::string>& get_gesture_to_module() const { return _gesture_to_module; }
    const std::map<std::string, std::vector<GestureEventPtr>>& get_gesture_to_events() const {
        return _gesture_to_events;
    }
    ModulePtr get_module(const std::string& module_name) const;

    void _add_event(const std::string& event_name, const GestureEventPtr& event);
    void _remove_event(const std::string& event_name);

private:
    struct ModuleEntry {
        std::string name;
        ModulePtr module;
        std::unique_ptr<ModuleWorker> worker;  // started on the first multi-module frame
    };

    void _update_modules(RawData& frame_data, cv::Mat& frame, std::vector<GesturePtr>& new_gestures, bool blank);
    void _thread_updating_modules(std::vector<GesturePtr>& new_gestures, RawData& frame_data, cv::Mat& frame);
    void _activate_gesture(const GesturePtr& gesture);
    void _deactivate_gesture(const GesturePtr& gesture);
    void _update_active_gestures();
    void _update_active_events();
    void _update_event_state(const GestureEventPtr& event);
    ModuleEntry* _find_module(const std::string& module_name);
    const ModuleEntry* _find_module(const std::string& module_name) const;

    std::map<std::string, std::vector<GestureEventPtr>> _gesture_to_events;
    std::map<std::string, std::string> _gesture_to_module;
    std::vector<GesturePtr> _active_gestures;
    std::vector<GestureEventPtr> _active_events;
    std::map<std::string, GestureEventPtr> _events;
    std::vector<ModuleEntry> _modules;
    bool _ran = false;  // a frame was processed
    // Scratch buffers reused between frames.
    std::vector<GesturePtr> _new_gestures;
    std::vector<GesturePtr> _ending_gestures;
    std::vector<GestureEventPtr> _events_scratch;
};

}  // namespace gestrel
