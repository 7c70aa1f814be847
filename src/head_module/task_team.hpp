#pragma once
// A few threads that run the tasks of one job together with the caller and sleep between jobs:
//
//   TaskTeam team(3);                                   // the caller and two helper threads
//   team.run(n, [&](int i) { ... task i ... });         // returns when all n tasks are done
//
// Tasks are taken in index order, so the costly ones go first. An exception from a task is rethrown by
// run() once every task has ended.
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace gestrel::face {

class TaskTeam {
public:
    // `threads`: the caller included; 1 runs every task on the caller.
    explicit TaskTeam(int threads);
    ~TaskTeam();
    TaskTeam(const TaskTeam&) = delete;
    TaskTeam& operator=(const TaskTeam&) = delete;

    int threads() const { return static_cast<int>(_helpers.size()) + 1; }
    void run(int tasks, const std::function<void(int)>& task);

private:
    void _helper_loop();
    // Takes and runs tasks of the current job until none is left; the lock is held on entry and exit.
    void _work(std::unique_lock<std::mutex>& lock);

    std::mutex _mutex;
    std::condition_variable _wake;  // helpers: a new job or the end
    std::condition_variable _done;  // caller: the last task ended
    const std::function<void(int)>* _task = nullptr;
    int _tasks = 0;
    int _next = 0;
    int _running = 0;
    std::uint64_t _job = 0;
    bool _stop = false;
    std::exception_ptr _error;
    std::vector<std::thread> _helpers;
};

}  // namespace gestrel::face
