#include "clearkeycdm/TaskThread.h"

#include <system_error>

#include "clearkeycdm/DebugLog.h"

bool TaskThread::post(std::function<void()> task) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) {
        return true;
    }
    if (!thread_.joinable()) {
        try {
            thread_ = std::thread(&TaskThread::run, this);
        } catch (const std::system_error&) {
            return false;
        }
    }
    tasks_.push_back(std::move(task));
    wake_.notify_one();
    return true;
}

void TaskThread::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        tasks_.clear();
        wake_.notify_one();
    }
    if (thread_.joinable()) {
        thread_.join();
    }
}

void TaskThread::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
        if (stopping_) {
            return;
        }
        std::function<void()> task = std::move(tasks_.front());
        tasks_.pop_front();
        // Unlocked while the task runs: it calls the host, which may call
        // back into the CDM and post more.
        lock.unlock();
        try {
            task();
        } catch (...) {
            // Only allocation can fail in a task; a lost message beats a
            // terminated host.
            debugLog("a task on the CDM thread failed");
        }
        lock.lock();
    }
}
