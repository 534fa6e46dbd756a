#include "clearkeycdm/StateFile.h"

#include <cstring>
#include <utility>

StateFile::StateFile(CdmHost& host,
                     const InstanceTrace& trace,
                     std::function<void(std::optional<uint32_t>)> done)
    : host_(host), trace_(trace), done_(std::move(done)) {}

StateFile::~StateFile() {
    abandon();
}

void StateFile::start() {
    post(Event{EventKind::kStart, kSuccess, {}});
}

void StateFile::abandon() {
    cdm::FileIO* file = nullptr;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        abandoned_ = true;
        events_.clear();
        if (driver_ != std::this_thread::get_id()) {
            idle_.wait(lock, [this] { return !driving_; });
        }
        // No thread drives any more and none can start: the fields are ours.
        file = std::exchange(file_, nullptr);
        step_ = Step::kIdle;
    }
    if (file) {
        trace_.write(trace_.line("host.FileIO.Close"));
        file->Close();
    }
}

void StateFile::OnOpenComplete(Status status) {
    trace_.write(trace_.line("FileIOClient.OnOpenComplete").num("status", status));
    post(Event{EventKind::kOpened, status, {}});
}

void StateFile::OnReadComplete(Status status, const uint8_t* data, uint32_t size) {
    trace_.write(
        trace_.line("FileIOClient.OnReadComplete").num("status", status).num("data_size", size));
    // The data is only valid during this call. Content too long to be ours is
    // passed on as an over-long marker rather than copied.
    Bytes content;
    if (data && size <= kMaxContentSize) {
        content.assign(data, data + size);
    } else if (size > 0) {
        content.assign(kMaxContentSize + 1, 'x');
    }
    post(Event{EventKind::kRead, status, std::move(content)});
}

void StateFile::OnWriteComplete(Status status) {
    trace_.write(trace_.line("FileIOClient.OnWriteComplete").num("status", status));
    post(Event{EventKind::kWritten, status, {}});
}

void StateFile::post(Event event) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (abandoned_) {
        return;
    }
    events_.push_back(std::move(event));
    if (driving_) {
        return;  // the driving thread picks it up when its current call returns
    }
    driving_ = true;
    driver_ = std::this_thread::get_id();
    while (!events_.empty() && !abandoned_) {
        const Event next = std::move(events_.front());
        events_.pop_front();
        lock.unlock();
        handle(next);
        lock.lock();
    }
    driving_ = false;
    driver_ = std::thread::id();
    idle_.notify_all();
}

namespace {

// Decimal digits only; anything else (an empty or foreign file) counts as 0.
uint32_t parseCount(const Bytes& content) {
    if (content.empty() || content.size() > StateFile::kMaxContentSize) {
        return 0;
    }
    uint32_t count = 0;
    for (uint8_t c : content) {
        if (c < '0' || c > '9') {
            return 0;
        }
        count = count * 10 + (c - '0');
    }
    return count;
}

}  // namespace

void StateFile::handle(const Event& event) {
    switch (event.kind) {
        case EventKind::kStart:
            if (step_ != Step::kIdle) {
                return;
            }
            file_ = host_.createFileIO(this);
            if (!file_) {
                finish(std::nullopt);
                return;
            }
            step_ = Step::kOpening;
            trace_.write(trace_.line("host.FileIO.Open").text("file_name", kFileName));
            file_->Open(kFileName, static_cast<uint32_t>(std::strlen(kFileName)));
            return;
        case EventKind::kOpened:
            if (step_ != Step::kOpening) {
                return;
            }
            if (event.status != kSuccess) {
                finish(std::nullopt);
                return;
            }
            step_ = Step::kReading;
            trace_.write(trace_.line("host.FileIO.Read"));
            file_->Read();
            return;
        case EventKind::kRead: {
            if (step_ != Step::kReading) {
                return;
            }
            if (event.status != kSuccess) {
                finish(std::nullopt);
                return;
            }
            count_ = parseCount(event.data) + 1;
            content_ = std::to_string(count_);
            step_ = Step::kWriting;
            trace_.write(trace_.line("host.FileIO.Write").num("data_size", content_.size()));
            file_->Write(reinterpret_cast<const uint8_t*>(content_.data()),
                         static_cast<uint32_t>(content_.size()));
            return;
        }
        case EventKind::kWritten:
            if (step_ != Step::kWriting) {
                return;
            }
            finish(event.status == kSuccess ? std::optional<uint32_t>(count_) : std::nullopt);
            return;
    }
}

void StateFile::finish(std::optional<uint32_t> count) {
    if (cdm::FileIO* file = std::exchange(file_, nullptr)) {
        trace_.write(trace_.line("host.FileIO.Close"));
        file->Close();
    }
    step_ = Step::kIdle;
    TraceLine line = trace_.line("StateFile").text("result", count ? "ok" : "failed");
    if (count) {
        line.num("count", *count);
    }
    trace_.write(line);
    done_(count);
}
