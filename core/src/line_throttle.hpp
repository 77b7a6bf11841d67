// A budget for log lines that others can cause at will, one line per event: a local program
// connecting, a remote peer opening connections or sending requests the node must refuse. The
// first `burst` lines of each window are written, the rest only counted, and the count is
// reported with the first line written after them. Whatever counts the events themselves goes
// on counting every one; only the lines are thinned.
//
//   if (const auto v = lines.admit(LineThrottle::Clock::now()); v.write)
//       VORLANE_LOG(kTarget, Warn, "Refused {}{}", what, held_back_note(v.held_back));
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include <fmt/format.h>

namespace vorlane_core {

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
    // On a millisecond clock of the caller's (the node's), as the I/O-free core keeps time.
    Verdict admit_at_ms(std::uint64_t now_ms) {
        return admit(Clock::time_point(std::chrono::milliseconds(now_ms)));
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

}  // namespace vorlane_core
