#pragma once
// Tracking-module base and landmark detector.
//
// A concrete module (HandModule, HeadModule, ...) is described by one ModuleClass value, its class-level
// attributes: position class, gesture class, detector class, tracker names, slow set-up and calibration,
// and its own pre-initialised flag. The concrete class passes it to the base:
//
//   class HandModule : public Module {
//   public:
//       HandModule() : Module(module_class()) {}
//       static ModuleClass& module_class();   // a function-local static ModuleClass
//   };
//
// The gesture loader creates modules with no arguments; the facade calls module_class().pre_initialize()
// and .calibrate(params) without an instance.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <opencv2/core/mat.hpp>
#include <set>
#include <string>
#include <vector>

#include "config/json.hpp"
#include "core/gesture.hpp"
#include "core/gesture_factory.hpp"
#include "core/position.hpp"
#include "core/position_tracker.hpp"
#include "core/raw_data.hpp"

namespace gestrel {

// The recognition step of a module. Called once per frame on the module's frame thread; may block for
// the duration of inference.
class LandmarkDetector {
public:
    virtual ~LandmarkDetector() = default;
    // Adds every landmark found in the image under the module's body-part names; a body part not found is
    // left out. The image is the frame itself (one module reads the picture, or the detector leaves it as
    // it is) or a private copy (several do).
    virtual void get_raw_data(RawData& raw_data, cv::Mat& image) = 0;
    // Whether what it finds comes from the picture (false: it is read in blank frames too, as the
    // speech detector, which listens to the microphone, is).
    virtual bool reads_image() const { return true; }
    // Whether it only reads the image, within get_raw_data (never writes into it, never reads it after):
    // it is then handed the frame itself however many modules read it.
    virtual bool leaves_image_as_it_is() const { return false; }
    // Whether its work of a frame shares nothing with the other modules' but the faces they post, read
    // through FacesInView::recent_for: it then runs beside them rather than in its turn.
    virtual bool runs_beside_others() const { return false; }
    // Told before each frame whether another module that reads the picture works on the frame at the same
    // time (beside this one, or this one beside it), on the same cores: a detector whose models take more
    // threads while alone may then keep to fewer.
    virtual void set_readers_beside(bool /*beside*/) {}
    // The detector's key among the frame's modules (FacesInView): the same whatever class it is seen as.
    const void* owner_key() const { return this; }
};

using LandmarkDetectorClass = std::function<std::unique_ptr<LandmarkDetector>()>;

// Class-level attributes and operations of one concrete module class.
class ModuleClass {
public:
    struct Attributes {
        std::string name;                               // text form of the class, e.g. "HandModule"
        PositionClass position_class;                   // required
        GestureClass gesture_class;                     // default: plain Gesture, unbounded queue
        LandmarkDetectorClass landmark_detector_class;  // required
        NameSet tracker_names;
        std::function<void()> do_pre_initialization;        // slow set-up; default does nothing
        std::function<void(const Json& params)> calibrate;  // default does nothing
    };

    explicit ModuleClass(Attributes attributes);
    ModuleClass(const ModuleClass&) = delete;
    ModuleClass& operator=(const ModuleClass&) = delete;

    // Runs the slow set-up once per class; a set-up that throws leaves the class not pre-initialised, so
    // the next call tries again. Thread-safe.
    void pre_initialize();
    bool is_pre_initialized() const { return _pre_initialized.load(); }
    // params: null when no parameters were given.
    void calibrate(const Json& params = nullptr) const;

    const Attributes& attributes() const { return _attributes; }

private:
    Attributes _attributes;
    std::atomic<bool> _pre_initialized{false};
    std::mutex _pre_initialization_mutex;
};

class Module {
public:
    explicit Module(ModuleClass& module_class);
    virtual ~Module() = default;
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    // Empty at once while inactive (detector not run). Otherwise the detector fills frame_data, each
    // tracker is updated, and only the factories of changed primitives are asked for new gestures.
    // A blank image (known to show nothing) skips the detector: the trackers see nothing found.
    std::vector<GesturePtr> update_and_get_activated_gestures(RawData& frame_data, cv::Mat& image, bool blank = false);
    void add_gesture(const std::string& gesture_name, const PrimitiveSet& primitives);
    // KeyError (the name) when not held. Resets the trackers and deactivates the module when the last
    // used primitive goes.
    void remove_gesture(const std::string& gesture_name);
    NameSet get_currently_used_primitives() const;
    virtual void reset();
    // Made while the model runs (at a switch): a body part found on its first frames was in view at the
    // switch; a gesture it shows on its first two frames in view began before it was watched, and its
    // first occurrences count from the start of tracking (Gesture::follow_tracking_start).
    void start_mid_run() { _mid_run = true; }
    // Frames at the start of a module made mid-run within which a body part in view is found.
    static constexpr int kFramesToFind = 4;

    ModuleClass& module_class() const { return _module_class; }
    const std::string& class_name() const { return _module_class.attributes().name; }
    bool is_active() const { return _active; }
    const std::map<std::string, PositionTrackerPtr>& get_position_trackers() const { return _position_trackers; }
    LandmarkDetector& get_landmark_detector() { return *_landmark_detector; }

    std::vector<GesturePtr> _update_trackers_and_factories(const RawData& raw_data);
    std::vector<GestureFactoryPtr> _get_factories_to_update(const NameSet& changed_primitives) const;
    const std::map<std::string, std::vector<GestureFactoryPtr>>& _primitive_index() const {
        return _primitive_to_gesture_factories;
    }

private:
    ModuleClass& _module_class;
    std::map<std::string, std::vector<GestureFactoryPtr>> _primitive_to_gesture_factories;
    std::map<std::string, GestureFactoryPtr> _gesture_name_to_factory;
    std::map<std::string, PositionTrackerPtr> _position_trackers;
    std::unique_ptr<LandmarkDetector> _landmark_detector;
    bool _active = false;
    NameSet _used_primitives;  // keys of _primitive_to_gesture_factories, kept in step
    bool _mid_run = false;
    std::set<std::string> _found_at_start;  // trackers whose body part a module made mid-run found at once
};

using ModulePtr = std::shared_ptr<Module>;

}  // namespace gestrel
