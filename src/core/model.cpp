/*
 * Turns each frame into gesture and event updates, and keeps the maps that tie modules, gestures
 * and events together. process_frame lets the modules detect and hand over new gestures, activates
 * them, updates the active gestures and last the active events, so that triggers act on the starts
 * and ends of the same frame. With two or more modules, detection runs on one worker thread per
 * module and is waited for before gestures and events are touched. The maps and lists have no lock
 * of their own, so one thread must make the calls. A gesture can be added only after its module.
 */
#include "core/model.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <iostream>
#include <mutex>
#include <thread>

#include "config/errors.hpp"
#include "config/logger.hpp"
#include "core/faces_in_view.hpp"
#include "core/stage_times.hpp"

namespace gestrel {

// The thread of one module while several modules run: the model hands it one frame's work at a time, and
// waits for it after handing the other modules theirs. An exception ends that frame's work only.
class ModuleWorker {
public:
    explicit ModuleWorker(std::string thread_name) : _thread_name(std::move(thread_name)) {
        _thread = std::thread([this] { _loop(); });
        // Linux takes at most 15 characters and otherwise refuses the name. "Thread Model: " uses
        // 14, so "Thread Model: hands" shows up as "Thread Model: h"; _report still prints the
        // full name.
        pthread_setname_np(_thread.native_handle(), _thread_name.substr(0, 15).c_str());
    }
    // Work already running is finished before the join returns; work handed over but not yet begun
    // is dropped, since _loop tests _stop first. The flag is set under the mutex so that the
    // thread cannot miss it between testing and sleeping.
    ~ModuleWorker() {
        {
            std::lock_guard lock(_mutex);
            _stop = true;
        }
        _wake.notify_all();
        _thread.join();
    }
    ModuleWorker(const ModuleWorker&) = delete;
    ModuleWorker& operator=(const ModuleWorker&) = delete;

    // Hands the module one frame's work; wait() returns when it is done.
    void start(Module& module, RawData& frame_data, cv::Mat& image, std::vector<GesturePtr>& new_gestures) {
        {
            // There is a single job slot, so the job before must have been waited for. The owner
            // key is read here, on the calling thread, and not while the module works.
            std::lock_guard lock(_mutex);
            _job = Job{&module, &frame_data, &image, &new_gestures, module.get_landmark_detector().owner_key()};
            _pending = true;
            _done.store(false);
        }
        _wake.notify_one();
    }
    void wait() {
        // Short module work finishes within a few microseconds: spin briefly before sleeping (bounded in
        // time, so a module that runs a model does not keep this thread busy too).
        const auto spin_end = std::chrono::steady_clock::now() + kSpin;
        // The acquire pairs with the release store in _loop. This flag only ends the spin early;
        // the answer that counts is _pending, read under the mutex below.
        while (!_done.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < spin_end) {
            std::this_thread::yield();
        }
        std::unique_lock lock(_mutex);
        // Returns at once when nothing is pending, so a second wait for the same job does no harm.
        _finished.wait(lock, [this] { return !_pending; });
    }

private:
    // Borrowed pointers: what they point to must outlive the job, that is, stay in place until
    // wait() has returned.
    struct Job {
        Module* module;
        RawData* frame_data;
        cv::Mat* image;
        std::vector<GesturePtr>* new_gestures;
        const void* owner;  // the detector's key, settled when the work ends
    };

    // Holds the mutex except while a job runs, so start() and wait() can take it during the
    // module's work.
    void _loop() {
        std::unique_lock lock(_mutex);
        for (;;) {
            _wake.wait(lock, [this] { return _pending || _stop; });
            if (_stop) return;
            Job job = _job;
            lock.unlock();
            try {
                auto gestures = job.module->update_and_get_activated_gestures(*job.frame_data, *job.image);
                // Reached only when the module returned normally: after an exception the gesture
                // list stays as it was, though the frame data may be partly filled.
                job.new_gestures->insert(job.new_gestures->end(), gestures.begin(), gestures.end());
            } catch (const std::exception& e) {
                _report(e.what());
            } catch (...) {
                _report("unknown exception");
            }
            // Outside the try block, so the owner is settled whether the work finished or threw,
            // and before wait() can return.
            FacesInView::settle(job.owner);
            lock.lock();
            _pending = false;
            _done.store(true, std::memory_order_release);
            _finished.notify_all();
        }
    }

    // An exception that left the thread's function would end the whole program, so a failure while
    // reporting is swallowed too.
    void _report(const std::string& what) noexcept {
        try {
            std::cerr << "Exception in thread " << _thread_name << ": " << what << std::endl;
            program_logger().error("Exception in thread " + _thread_name + ": " + what);
        } catch (...) {
        }
    }

    std::string _thread_name;
    std::mutex _mutex;
    std::condition_variable _wake;
    std::condition_variable _finished;
    static constexpr std::chrono::microseconds kSpin{100};
    Job _job{};
    bool _pending = false;
    std::atomic<bool> _done{false};
    bool _stop = false;
    std::thread _thread;
};

Model::Model() = default;
// Defined below ModuleWorker because destroying the entries destroys their workers, which needs
// the full type and joins their threads.
Model::~Model() = default;

// The pointer leads into _modules, so adding or erasing a module invalidates it.
Model::ModuleEntry* Model::_find_module(const std::string& module_name) {
    for (auto& entry : _modules) {
        if (entry.name == module_name) return &entry;
    }
    return nullptr;
}

const Model::ModuleEntry* Model::_find_module(const std::string& module_name) const {
    for (const auto& entry : _modules) {
        if (entry.name == module_name) return &entry;
    }
    return nullptr;
}

// A known name keeps its place in the module order and only has its module replaced. Dropping the
// worker joins its thread; the next frame with several modules makes a new one. Once a frame has
// been processed, a module is told that it starts mid run.
void Model::add_module(const std::string& module_name, ModulePtr module) {
    if (_ran && module) module->start_mid_run();
    if (ModuleEntry* entry = _find_module(module_name)) {
        entry->module = std::move(module);
        entry->worker.reset();
        return;
    }
    _modules.push_back(ModuleEntry{module_name, std::move(module), nullptr});
}

std::vector<std::string> Model::get_module_names() const {
    std::vector<std::string> names;
    names.reserve(_modules.size());
    for (const auto& entry : _modules) names.push_back(entry.name);
    return names;
}

bool Model::has_module(const std::string& module_name) const { return _find_module(module_name) != nullptr; }

ModulePtr Model::get_module(const std::string& module_name) const {
    const ModuleEntry* entry = _find_module(module_name);
    return entry ? entry->module : nullptr;
}

void Model::add_gesture(const std::string& module_name, const std::string& gesture_name,
                        const PrimitiveSet& primitives) {
    ModuleEntry* entry = _find_module(module_name);
    if (entry == nullptr) {
        throw RuntimeError(module_name + " module not found. Attempt to add a gesture " + gesture_name +
                           " to invalid module");
    }
    // The first definition wins: a second add under the same name is ignored, even with other
    // primitives or for another module.
    if (_gesture_to_module.count(gesture_name) != 0) return;
    entry->module->add_gesture(gesture_name, primitives);
    _gesture_to_module.emplace(gesture_name, module_name);
}

void Model::remove_gesture(const std::string& gesture_name) {
    auto found = _gesture_to_module.find(gesture_name);
    if (found == _gesture_to_module.end()) {
        throw RuntimeError("Attempt to remove a gesture that has not been added to the Module: " + gesture_name);
    }
    const std::string module_name = found->second;
    ModuleEntry* entry = _find_module(module_name);
    if (entry != nullptr) {
        entry->module->remove_gesture(gesture_name);
        // A module left without primitives has nothing to look for and is dropped together with
        // its worker. The subtraction turns the pointer into an index; entry must not be used
        // after the erase.
        if (entry->module->get_currently_used_primitives().empty()) {
            _modules.erase(_modules.begin() + (entry - _modules.data()));
        }
    }
    _gesture_to_module.erase(gesture_name);
    _gesture_to_events.erase(gesture_name);
}

void Model::switch_events(const std::set<std::string>& events_to_remove,
                          const std::vector<std::pair<std::string, GestureEventPtr>>& events_to_add) {
    // Removal comes first so that one call can replace an event under the same name; the other way
    // round _add_event would throw for the duplicate.
    for (const std::string& name : events_to_remove) _remove_event(name);
    for (const auto& [name, event] : events_to_add) {
        // Must precede _add_event, which at once tells the event of the gestures already active.
        event->set_up();
        _add_event(name, event);
    }
    // Pruning waits until the new events are in, so a gesture used by both an old and a new event
    // keeps its module and its state. The names are copied because remove_gesture erases from the
    // map being walked.
    std::vector<std::string> names;
    names.reserve(_gesture_to_events.size());
    for (const auto& [name, events] : _gesture_to_events) names.push_back(name);
    for (const std::string& name : names) {
        auto it = _gesture_to_events.find(name);
        if (it != _gesture_to_events.end() && it->second.empty()) remove_gesture(name);
    }
}

// Starts from the gestures the modules know, so it also finds those no event ever named, which
// switch_events cannot see in _gesture_to_events.
void Model::remove_unused_gestures() {
    std::vector<std::string> unused;
    for (const auto& [name, module] : _gesture_to_module) {
        auto it = _gesture_to_events.find(name);
        if (it == _gesture_to_events.end() || it->second.empty()) unused.push_back(name);
    }
    for (const std::string& name : unused) remove_gesture(name);
}

void Model::_add_event(const std::string& event_name, const GestureEventPtr& event) {
    if (_events.count(event_name) != 0) {
        throw RuntimeError("attempt to add an event to the module that has already been added: " + event_name);
    }
    _events.emplace(event_name, event);
    for (const std::string& gesture_name : event->get_all_used_gestures()) {
        auto& events = _gesture_to_events[gesture_name];
        if (std::find(events.begin(), events.end(), event) == events.end()) events.push_back(event);
    }
    // Catches the event up on gestures that began before it was added. The list is not filtered by
    // the names it uses, so an event must expect gestures of other names here.
    for (const GesturePtr& gesture : _active_gestures) event->notify_gesture_activated(gesture);
    _update_event_state(event);
}

void Model::_remove_event(const std::string& event_name) {
    auto found = _events.find(event_name);
    if (found == _events.end()) {
        throw RuntimeError("attempt to remove an event to the module that has not been added: " + event_name);
    }
    // This copy keeps the event alive once the map's reference is gone, for the calls that follow.
    GestureEventPtr event = found->second;
    _events.erase(found);
    event->force_deactivate();
    _active_events.erase(std::remove(_active_events.begin(), _active_events.end(), event), _active_events.end());
    for (const std::string& gesture_name : event->get_all_used_gestures()) {
        auto it = _gesture_to_events.find(gesture_name);
        if (it == _gesture_to_events.end()) continue;
        // The list may end up empty but stays in the map; switch_events takes an empty list as the
        // sign that the gesture can go.
        it->second.erase(std::remove(it->second.begin(), it->second.end(), event), it->second.end());
    }
}

RawData Model::process_frame(cv::Mat& frame, bool blank) {
    RawData frame_data;
    std::vector<GesturePtr> new_gestures;
    _ran = true;
    _update_modules(frame_data, frame, new_gestures, blank);
    {
        const stage_times::Scope stage("gestures and events");
        // Activated before the update below, so a new gesture gets its first update in the frame
        // that created it, and may even end in it.
        for (const GesturePtr& gesture : new_gestures) _activate_gesture(gesture);
        _update_active_gestures();
    }
    const stage_times::Scope stage("gestures and events");
    _update_active_events();
    return frame_data;
}

// One module runs on the calling thread, where its exception reaches the caller; on a worker
// thread an exception is only reported and the other modules go on.
void Model::_update_modules(RawData& frame_data, cv::Mat& frame, std::vector<GesturePtr>& new_gestures, bool blank) {
    if (_modules.size() == 1) {
        ModulePtr module = _modules.front().module;
        if (!blank) module->get_landmark_detector().set_readers_beside(false);
        new_gestures = module->update_and_get_activated_gestures(frame_data, frame, blank);
        return;
    }
    if (blank) {
        // Nothing to detect: the trackers only learn that nothing was found, on this thread.
        for (ModuleEntry& entry : _modules) {
            std::vector<GesturePtr> gestures = entry.module->update_and_get_activated_gestures(frame_data, frame, true);
            new_gestures.insert(new_gestures.end(), gestures.begin(), gestures.end());
        }
        return;
    }
    if (!_modules.empty()) _thread_updating_modules(new_gestures, frame_data, frame);
}

void Model::_thread_updating_modules(std::vector<GesturePtr>& new_gestures, RawData& frame_data, cv::Mat& frame) {
    // One slot per module, so workers running at the same time do not write to the same container.
    std::vector<RawData> all_frame_datas(_modules.size());
    std::vector<std::vector<GesturePtr>> all_new_gestures(_modules.size());
    // A module that does not read the picture, or the only one that does, or one that leaves it as it is,
    // is handed the frame itself; when several read it the others each have a copy of their own.
    std::size_t readers = 0, readers_beside = 0;
    for (const ModuleEntry& entry : _modules) {
        const LandmarkDetector& detector = entry.module->get_landmark_detector();
        readers += detector.reads_image() ? 1 : 0;
        readers_beside += detector.reads_image() && detector.runs_beside_others() ? 1 : 0;
    }
    // A module whose work shares nothing with the others' (runs_beside_others) is started first and runs
    // beside them; the others run one after another in their order. What a module reads of the faces the
    // others post is what it would read were all of them run in order (FacesInView::recent_for).
    std::vector<const void*> order;
    order.reserve(_modules.size());
    for (const ModuleEntry& entry : _modules) order.push_back(entry.module->get_landmark_detector().owner_key());
    FacesInView::begin_frame(std::move(order));
    std::vector<cv::Mat> images(_modules.size());
    std::vector<ModulePtr> running(_modules.size());  // kept alive for the run
    {
        std::vector<ModuleWorker*> started;
        started.reserve(_modules.size());
        // Its destructor runs on every way out of the block, also when a clone or a thread start
        // throws, so no worker is still writing when the vectors above are destroyed. It is
        // declared after started and therefore destroyed before it.
        struct FrameEnd {
            std::vector<ModuleWorker*>& started;
            ~FrameEnd() {
                for (ModuleWorker* worker : started) worker->wait();
                FacesInView::end_frame();
            }
        } frame_end{started};
        const auto start = [&](std::size_t i) {
            ModuleEntry& entry = _modules[i];
            // Made the first time the module runs along with others, then kept for later frames.
            if (!entry.worker) entry.worker = std::make_unique<ModuleWorker>("Thread Model: " + entry.name);
            LandmarkDetector& detector = entry.module->get_landmark_detector();
            const bool own_copy = readers > 1 && detector.reads_image() && !detector.leaves_image_as_it_is();
            // The readers at work at the same time as this one: every other one for a module beside them,
            // those beside for a module in its turn.
            const std::size_t self = detector.reads_image() ? 1 : 0;
            // With three readers of which one runs beside, that one gets 3 > 1 and the other two
            // get 1 > 0: true for all. Two readers that both run in turn get 0 > 0, false, as they
            // never overlap.
            detector.set_readers_beside(detector.runs_beside_others() ? readers > self : readers_beside > 0);
            // Plain assignment of a cv::Mat shares the pixels, so without the clone a module that
            // draws on its picture would change what the others read.
            images[i] = own_copy ? frame.clone() : frame;
            running[i] = entry.module;
            entry.worker->start(*running[i], all_frame_datas[i], images[i], all_new_gestures[i]);
            started.push_back(entry.worker.get());
        };
        for (std::size_t i = 0; i < _modules.size(); ++i) {
            if (_modules[i].module->get_landmark_detector().runs_beside_others()) start(i);
        }
        for (std::size_t i = 0; i < _modules.size(); ++i) {
            if (_modules[i].module->get_landmark_detector().runs_beside_others()) continue;
            start(i);
            // Waiting here is what keeps these modules one after another; those started in the
            // first loop are waited for by frame_end.
            _modules[i].worker->wait();
        }
    }
    // Merged in module order, whichever worker finished first, so the order of activation does not
    // depend on thread timing.
    for (auto& gestures : all_new_gestures) new_gestures.insert(new_gestures.end(), gestures.begin(), gestures.end());
    for (const RawData& record : all_frame_datas) frame_data.combine(record);
}

// The gesture joins the active list even when no event uses it, so that it is still updated and an
// event added later hears of it.
void Model::_activate_gesture(const GesturePtr& gesture) {
    _active_gestures.push_back(gesture);
    auto it = _gesture_to_events.find(gesture->get_name());
    if (it == _gesture_to_events.end()) return;
    for (const GestureEventPtr& event : it->second) {
        event->notify_gesture_activated(gesture);
        _update_event_state(event);
    }
}

// Rechecking the state here can take an event off the active list before _update_active_events
// runs, so an event whose state turns false with this gesture gets no update in the same frame.
void Model::_deactivate_gesture(const GesturePtr& gesture) {
    _active_gestures.erase(std::remove(_active_gestures.begin(), _active_gestures.end(), gesture),
                           _active_gestures.end());
    auto it = _gesture_to_events.find(gesture->get_name());
    if (it == _gesture_to_events.end()) return;
    for (const GestureEventPtr& event : it->second) {
        event->notify_gesture_deactivated(gesture);
        _update_event_state(event);
    }
}

void Model::_update_active_gestures() {
    // Ending gestures are collected first because _deactivate_gesture erases from the list being
    // walked. It also means that each active gesture has been updated before an event hears of an
    // ending.
    _ending_gestures.clear();
    for (const GesturePtr& gesture : _active_gestures) {
        if (gesture->update()) continue;
        gesture->note_ended();
        _ending_gestures.push_back(gesture);
    }
    for (const GesturePtr& gesture : _ending_gestures) _deactivate_gesture(gesture);
    _ending_gestures.clear();
}

void Model::_update_active_events() {
    // Walks a copy, so a change to _active_events during an update cannot invalidate the loop, and
    // the copied pointers keep the events alive meanwhile.
    _events_scratch.assign(_active_events.begin(), _active_events.end());
    std::vector<GestureEventPtr> to_deactivate;
    for (const GestureEventPtr& event : _events_scratch) {
        event->update();
        if (!event->get_state()) to_deactivate.push_back(event);
    }
    for (const GestureEventPtr& event : to_deactivate) {
        // From here on the event gets no updates until a gesture notification finds its state true
        // again and _update_event_state puts it back.
        _active_events.erase(std::remove(_active_events.begin(), _active_events.end(), event), _active_events.end());
    }
    _events_scratch.clear();
}

// Acts only when the state and the list disagree, so repeated calls add no duplicates and events
// stay in the order in which they became active.
void Model::_update_event_state(const GestureEventPtr& event) {
    bool active = event->get_state();
    auto it = std::find(_active_events.begin(), _active_events.end(), event);
    if (active && it == _active_events.end()) {
        _active_events.push_back(event);
    } else if (!active && it != _active_events.end()) {
        _active_events.erase(it);
    }
}

}  // namespace gestrel
