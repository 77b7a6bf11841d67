// The pause an accept loop takes after a failed accept. Failures that persist (out of
// descriptors) would otherwise spin the node's thread and flood the log: the pause starts at
// 100 ms and doubles up to 1 s, a successful accept resets it, and only the first failure of
// a run of failures is worth a warning.
#pragma once

#include <algorithm>
#include <chrono>

namespace vorlane_std::shared_instance {

class AcceptBackoff {
public:
    static constexpr std::chrono::milliseconds kFirst{100};
    static constexpr std::chrono::milliseconds kLongest{1000};

    // A failed accept: how long to wait before the next one.
    std::chrono::milliseconds on_failure() {
        const auto delay = next_;
        next_ = std::min(next_ * 2, kLongest);
        ++failures_;
        return delay;
    }
    // Whether the failure just counted began a run of failures.
    bool first_failure_of_run() const { return failures_ == 1; }
    void on_success() {
        next_ = kFirst;
        failures_ = 0;
    }

private:
    std::chrono::milliseconds next_ = kFirst;
    unsigned failures_ = 0;
};

}  // namespace vorlane_std::shared_instance
