#pragma once
// Scan-code key and click senders for games: every call returns at once and hands the injection (with
// its 0.1 s pauses) to the sender's own worker thread, which runs the calls in the order they were made,
// so a key down is never overtaken by its key up. Keys held down through a sender are remembered, and
// release_all() (also run by the destructor) sends their key ups, so nothing stays held after a stop.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace gestrel::game_input {

// One ordered worker: runs queued jobs one after the other; an error ends that job only.
class OrderedWorker {
public:
    explicit OrderedWorker(std::string name);
    ~OrderedWorker();  // runs what is queued, then joins
    OrderedWorker(const OrderedWorker&) = delete;
    OrderedWorker& operator=(const OrderedWorker&) = delete;

    void post(std::function<void()> job);
    // Blocks until every job posted so far has run.
    void wait_idle();
    // The same for every worker of the process (the replay harness: each frame's input in its frame).
    static void wait_all_idle();
    const std::string& name() const { return _name; }

private:
    void _run();

    std::string _name;
    std::mutex _mutex;
    std::condition_variable _wake;
    std::condition_variable _idle;
    std::deque<std::function<void()>> _jobs;
    bool _busy = false;
    bool _stop = false;
    std::thread _thread;
};

class Keyboard {
public:
    Keyboard();
    ~Keyboard();
    Keyboard(const Keyboard&) = delete;
    Keyboard& operator=(const Keyboard&) = delete;

    void key_press(const std::string& key);  // key down, key up
    void key_down(const std::string& key);
    // Only for a key held down through this sender; a key that is not down gets nothing.
    void key_up(const std::string& key);
    // Key ups for every key still held down through this sender.
    void release_all();
    std::set<std::string> held_keys() const;
    void wait_idle() { _worker.wait_idle(); }

private:
    mutable std::mutex _mutex;
    std::set<std::string> _held;
    OrderedWorker _worker;
};

class Clicker {
public:
    Clicker();
    void left_click();
    void right_click();
    void wait_idle() { _worker.wait_idle(); }

    // One click of the button at the cursor ("left"; anything else is the right button), then 0.1 s.
    static void _click(const std::string& click = "left");

private:
    OrderedWorker _worker;
};

}  // namespace gestrel::game_input
