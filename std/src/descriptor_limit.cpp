/*
 * Reads and raises the process's RLIMIT_NOFILE soft limit and logs the result. An unlimited value
 * is mapped to the largest uint64, so callers compare plain numbers. raise_descriptor_limit
 * returns the before, after and hard figures that log_descriptor_limit then reports.
 */
#include "std/src/descriptor_limit.hpp"

#include <sys/resource.h>

#include <limits>

#include <fmt/format.h>

#include "core/src/log.hpp"

namespace vorlane_std {

namespace {

std::uint64_t as_count(rlim_t value) {
    return value == RLIM_INFINITY ? std::numeric_limits<std::uint64_t>::max()
                                  : static_cast<std::uint64_t>(value);
}

}  // namespace

std::uint64_t descriptor_limit() {
    rlimit limit{};
    // A failed getrlimit reports the largest value, the same as unlimited.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::numeric_limits<std::uint64_t>::max();
    return as_count(limit.rlim_cur);
}

DescriptorLimits raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        const std::uint64_t unknown = std::numeric_limits<std::uint64_t>::max();
        // All three figures read as the largest value, so log_descriptor_limit sees after equal to
        // hard and logs at info rather than warning.
        return {unknown, unknown, unknown};
    }
    DescriptorLimits figures{as_count(limit.rlim_cur), as_count(limit.rlim_cur),
                             as_count(limit.rlim_max)};
    // Already at the hard limit, there is nothing to raise, and before and after stay equal.
    if (limit.rlim_cur == limit.rlim_max) return figures;
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // after moves to hard only when setrlimit succeeds; otherwise it keeps the old soft limit and
    // the logger warns. For example, soft 1024 and hard 524288 give {1024, 524288, 524288}.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) figures.after = figures.hard;
    return figures;
}

void log_descriptor_limit(std::string_view target, const DescriptorLimits& limits) {
    vorlane_core::log::Target& t = vorlane_core::log::target(target);
    if (limits.after < limits.hard) {
        if (t.enabled(vorlane_core::log::Level::Warn))
            t.write(vorlane_core::log::Level::Warn,
                    fmt::format("running with a limit of {} open descriptors: could not raise "
                                "it to the hard limit of {}",
                                limits.after, limits.hard));
        return;
    }
    if (!t.enabled(vorlane_core::log::Level::Info)) return;
    // Equal figures mean that no raise was needed.
    if (limits.after == limits.before)
        t.write(vorlane_core::log::Level::Info,
                fmt::format("running with a limit of {} open descriptors", limits.after));
    else
        t.write(vorlane_core::log::Level::Info,
                fmt::format("running with a limit of {} open descriptors (raised from {})",
                            limits.after, limits.before));
}

}  // namespace vorlane_std
