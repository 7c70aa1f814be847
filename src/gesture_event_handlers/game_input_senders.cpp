/*
 * Runs key and click injections on worker threads, so callers do not wait for the pauses. A
 * Keyboard call first updates its set of held keys under its own lock, then posts a job; the
 * worker takes jobs from the front of its queue one at a time. Workers also enter a process-wide
 * set, through which wait_all_idle reaches them.
 */
#include "gesture_event_handlers/game_input_senders.hpp"

#include <exception>

#include "config/logger.hpp"
#include "gesture_event_handlers/key_senders.hpp"
#include "platform/desktop.hpp"

namespace gestrel::game_input {

namespace {

std::mutex g_workers_mutex;
std::set<OrderedWorker*> g_workers;

}  // namespace

// _thread is the last member declared, so the mutex, conditions and queue exist before _run starts
// using them.
OrderedWorker::OrderedWorker(std::string name) : _name(std::move(name)), _thread([this] { _run(); }) {
    std::lock_guard lock(g_workers_mutex);
    g_workers.insert(this);
}

// The set stays locked during the waits, so a worker being destroyed stops at its erase and its
// pointer remains valid here. A queued job must therefore not create or destroy a worker.
void OrderedWorker::wait_all_idle() {
    std::lock_guard lock(g_workers_mutex);
    for (OrderedWorker* w : g_workers) w->wait_idle();
}

OrderedWorker::~OrderedWorker() {
    {
        std::lock_guard lock(g_workers_mutex);
        g_workers.erase(this);
    }
    {
        std::lock_guard lock(_mutex);
        _stop = true;
    }
    _wake.notify_all();
    _thread.join();
}

void OrderedWorker::post(std::function<void()> job) {
    {
        std::lock_guard lock(_mutex);
        _jobs.push_back(std::move(job));
    }
    _wake.notify_all();
}

void OrderedWorker::wait_idle() {
    std::unique_lock lock(_mutex);
    // _busy is needed because a job leaves the queue before it runs: an empty queue alone would
    // report idle too early.
    _idle.wait(lock, [this] { return _jobs.empty() && !_busy; });
}

void OrderedWorker::_run() {
    std::unique_lock lock(_mutex);
    for (;;) {
        _wake.wait(lock, [this] { return _stop || !_jobs.empty(); });
        // A stop request ends the loop only once the queue is empty, so key ups posted just before
        // destruction still run.
        if (_jobs.empty()) return;  // stopping, nothing left
        auto job = std::move(_jobs.front());
        _jobs.pop_front();
        _busy = true;
        // Unlocked while the job runs, so post() can add more without waiting for it.
        lock.unlock();
        try {
            job();
        } catch (const std::exception& e) {
            program_logger().error(_name + ": " + e.what());
        } catch (...) {
            program_logger().error(_name + ": unknown error");
        }
        lock.lock();
        _busy = false;
        if (_jobs.empty()) _idle.notify_all();
    }
}

Keyboard::Keyboard() : _worker("Pydirect_direct_actions") {}

Keyboard::~Keyboard() {
    release_all();
    _worker.wait_idle();
}

void Keyboard::key_press(const std::string& key) {
    {
        // A tap ends with the key up, also when it was held down before.
        std::lock_guard lock(_mutex);
        _held.erase(key);
    }
    _worker.post([key] { ScanCodeInput::press(key); });
}

void Keyboard::key_down(const std::string& key) {
    {
        std::lock_guard lock(_mutex);
        // A repeated key down is sent again but stored once, so a single key up ends it.
        _held.insert(key);
    }
    _worker.post([key] { ScanCodeInput::key_down(key); });
}

void Keyboard::key_up(const std::string& key) {
    {
        std::lock_guard lock(_mutex);
        // A key that is not held down through this sender gets no key up.
        if (_held.erase(key) == 0) return;
    }
    _worker.post([key] { ScanCodeInput::key_up(key); });
}

void Keyboard::release_all() {
    std::set<std::string> held;
    {
        std::lock_guard lock(_mutex);
        // Emptying the set in one step means a second release_all finds nothing to send.
        held.swap(_held);
    }
    for (const auto& key : held) _worker.post([key] { ScanCodeInput::key_up(key); });
}

std::set<std::string> Keyboard::held_keys() const {
    std::lock_guard lock(_mutex);
    return _held;
}

Clicker::Clicker() : _worker("Pydirect_direct_actions: click") {}

void Clicker::left_click() {
    _worker.post([] { _click(); });
}

void Clicker::right_click() {
    _worker.post([] { _click("right"); });
}

// Down and up flags travel in one input event; the pause then runs on the worker and spaces out
// queued clicks.
void Clicker::_click(const std::string& click) {
    using namespace platform;
    Input input;
    input.type = INPUT_MOUSE;
    input.mi.dwFlags =
        click == "left" ? (MOUSEEVENTF_LEFTDOWN | MOUSEEVENTF_LEFTUP) : (MOUSEEVENTF_RIGHTDOWN | MOUSEEVENTF_RIGHTUP);
    desktop().send_input(std::span<const Input>(&input, 1));
    desktop().sleep_for(0.1);
}

}  // namespace gestrel::game_input
