#include "core/src/log.hpp"

#include <atomic>

namespace vorlane_core::log {

namespace {
std::atomic<Sink> g_sink{nullptr};
}  // namespace

Sink set_sink(Sink sink) {
    return g_sink.exchange(sink, std::memory_order_acq_rel);
}

void write(Level level, std::string_view target, std::string_view message) {
    if (Sink sink = g_sink.load(std::memory_order_acquire)) sink(level, target, message);
}

}  // namespace vorlane_core::log
