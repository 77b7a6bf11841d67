// The numeric log levels of the daemons' configuration files (0 to 7) and the filter name each
// gives the logging set-up.
#pragma once

#include <cstdint>
#include <string_view>

namespace vorlane_std {

// 0 and 1 "error", 2 "warn", 3 and 4 "info", 5 and 6 "debug", 7 and above "trace".
constexpr std::string_view log_filter_name(std::uint64_t level) {
    switch (level) {
        case 0:
        case 1:
            return "error";
        case 2:
            return "warn";
        case 3:
        case 4:
            return "info";
        case 5:
        case 6:
            return "debug";
        default:
            return "trace";
    }
}

// `base` plus `more` minus `less`, held within 0 to 7.
constexpr std::uint64_t adjusted_log_level(std::uint64_t base, std::uint64_t more,
                                           std::uint64_t less) {
    std::uint64_t level = 0;
    if (base >= less) {
        const std::uint64_t rest = base - less;
        level = rest > 7 || more > 7 ? 7 : rest + more;
    } else {
        const std::uint64_t deficit = less - base;
        level = more > deficit ? more - deficit : 0;
    }
    return level > 7 ? 7 : level;
}

}  // namespace vorlane_std
