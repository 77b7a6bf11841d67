// A budget for log lines that anyone on the host can cause at will, such as the ones written
// when a local client connects or goes: the first `burst` lines of each window are written, the
// rest only counted, and the count is reported with the first line written after them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include <fmt/format.h>

namespace vorlane_std::shared_instance {

class LineThrottle {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t kBurst = 20;
    static constexpr std::chrono::seconds kWindow{60};

    struct Verdict {
        bool write = false;
        // Lines held back since the last one written; set only when this one is written.
        std::uint64_t held_back = 0;
    };

    explicit LineThrottle(std::size_t burst = kBurst, Clock::duration window = kWindow)
        : burst_(burst), window_(window) {}

    Verdict admit(Clock::time_point now) {
        if (!started_ || now - window_start_ >= window_) {
            started_ = true;
            window_start_ = now;
            used_ = 0;
        }
        if (used_ >= burst_) {
            ++held_back_;
            return {};
        }
        ++used_;
        Verdict v{true, held_back_};
        held_back_ = 0;
        return v;
    }

private:
    std::size_t burst_;
    Clock::duration window_;
    bool started_ = false;
    Clock::time_point window_start_{};
    std::size_t used_ = 0;
    std::uint64_t held_back_ = 0;
};

// What a line written after held-back ones says of them; nothing when there were none.
inline std::string held_back_note(std::uint64_t held_back) {
    return held_back == 0 ? std::string() : fmt::format(" ({} similar lines not shown)", held_back);
}

}  // namespace vorlane_std::shared_instance
