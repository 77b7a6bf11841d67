/*
 * Turns the exception that ended a spawned task into one debug line, using what() for standard
 * exceptions; a null pointer, meaning the task ended normally, logs nothing.
 */
#include "std/src/interfaces/task_log.hpp"

namespace vorlane_std::interfaces {

void log_task_failure(const vorlane_core::log::Target& target, std::string_view task,
                      std::exception_ptr e) {
    if (!e) return;
    using vorlane_core::log::Level;
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        write_log(target, Level::Debug, "{} ended: {}", task, x.what());
    } catch (...) {
        write_log(target, Level::Debug, "{} ended: unknown failure", task);
    }
}

}  // namespace vorlane_std::interfaces
