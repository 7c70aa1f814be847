/*
 * Runs the numbered tasks of one job on the calling thread and on helpers that sleep between jobs,
 * all of them drawing indices from one counter under one mutex. The caller publishes a job by
 * filling the shared fields and raising the job number, then works too and returns once the
 * counter is used up and no task is still running.
 */
#include "head_module/task_team.hpp"

namespace gestrel::face {

TaskTeam::TaskTeam(int threads) {
    for (int i = 1; i < threads; ++i) _helpers.emplace_back([this] { _helper_loop(); });
}

TaskTeam::~TaskTeam() {
    {
        std::lock_guard lock(_mutex);
        _stop = true;
    }
    _wake.notify_all();
    for (std::thread& t : _helpers) t.join();
}

void TaskTeam::_work(std::unique_lock<std::mutex>& lock) {
    while (_task && _next < _tasks) {
        const int i = _next++;
        // Counted before the lock is released: otherwise run could see the counter used up and
        // nothing running, and return while this task still uses the caller's function.
        ++_running;
        const std::function<void(int)>& task = *_task;
        lock.unlock();
        std::exception_ptr error;
        try {
            task(i);
        } catch (...) {
            error = std::current_exception();
        }
        lock.lock();
        if (error && !_error) _error = error;
        --_running;
    }
    if (_next >= _tasks && _running == 0) _done.notify_all();
}

void TaskTeam::_helper_loop() {
    std::unique_lock lock(_mutex);
    std::uint64_t seen = 0;
    while (true) {
        _wake.wait(lock, [&] { return _stop || _job != seen; });
        if (_stop) return;
        seen = _job;
        _work(lock);
    }
}

void TaskTeam::run(int tasks, const std::function<void(int)>& task) {
    if (tasks <= 0) return;
    std::unique_lock lock(_mutex);
    _task = &task;
    _tasks = tasks;
    _next = 0;
    _running = 0;
    _error = nullptr;
    ++_job;
    if (!_helpers.empty() && tasks > 1) _wake.notify_all();
    _work(lock);
    _done.wait(lock, [&] { return _next >= _tasks && _running == 0; });
    _task = nullptr;
    const std::exception_ptr error = _error;
    _error = nullptr;
    lock.unlock();
    if (error) std::rethrow_exception(error);
}

}  // namespace gestrel::face
