#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

// The CDM's own thread: runs posted tasks one at a time, in order. Started
// on the first post, so an instance that never posts has no thread. Real
// CDMs call the host from threads of their own; this lets the development
// CDM do the same.
class TaskThread {
public:
    TaskThread() = default;
    ~TaskThread() { stop(); }
    TaskThread(const TaskThread&) = delete;
    TaskThread& operator=(const TaskThread&) = delete;

    // False when the thread cannot be started; the caller then runs the task
    // itself. After stop() tasks are dropped (and true returned).
    bool post(std::function<void()> task);

    // Drops the tasks not yet started, waits for the running one and joins.
    // Must not be called from a task.
    void stop();

private:
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    bool stopping_ = false;
    std::thread thread_;
};
