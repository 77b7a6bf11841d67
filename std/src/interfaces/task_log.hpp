// The log helpers the interface tasks share: a line whose level is chosen at run time, and the
// completion of a detached task that ended by an exception.
#pragma once

#include <exception>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/src/log.hpp"

namespace vorlane_std::interfaces {

// Writes one line to `target` at `level`, formatted only when the target writes that level.
template <class... Args>
void write_log(const vorlane_core::log::Target& target, vorlane_core::log::Level level,
               fmt::format_string<Args...> format, Args&&... args) {
    if (target.enabled(level))
        target.write(level, fmt::format(format, std::forward<Args>(args)...));
}

// A task that ends by an exception (none is expected: every I/O error is a value in these
// tasks) must not take the runtime down with it: "{task} ended: {what}" at debug level.
void log_task_failure(const vorlane_core::log::Target& target, std::string_view task,
                      std::exception_ptr e);

// The completion handler of co_spawn for a task named `task` logging to `target`.
inline auto task_failure_logger(const vorlane_core::log::Target& target, std::string_view task) {
    return [&target, task](std::exception_ptr e) { log_task_failure(target, task, e); };
}

}  // namespace vorlane_std::interfaces
