#pragma once

// Whether the daemon came up and whether it is still serving. The main loop
// reads it between requests; a handler may end the serving.
class RunState {
public:
    bool initialized() const { return initialized_; }
    bool running() const { return running_; }

    void start() {
        initialized_ = true;
        running_ = true;
    }
    // The loop ends after the request being handled.
    void stop() { running_ = false; }
    // As stop, and the start-up counts as failed.
    void fail() {
        initialized_ = false;
        running_ = false;
    }

private:
    bool initialized_ = false;
    bool running_ = false;
};
