#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <vector>

namespace wvclient {

// Round-trip times of one kind of request, for --bench.
class Latencies {
public:
    void add(std::chrono::steady_clock::duration elapsed) {
        samples_.push_back(std::chrono::duration<double, std::milli>(elapsed).count());
    }
    size_t count() const { return samples_.size(); }
    // Nearest-rank percentile in milliseconds; 0 without samples.
    double percentile(double p) {
        if (samples_.empty()) {
            return 0;
        }
        std::sort(samples_.begin(), samples_.end());
        size_t rank = static_cast<size_t>(p / 100.0 * samples_.size() + 0.999999);
        rank = std::clamp<size_t>(rank, 1, samples_.size());
        return samples_[rank - 1];
    }

private:
    std::vector<double> samples_;
};

}  // namespace wvclient
