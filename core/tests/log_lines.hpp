// Every text line that all log targets write at a level or above while it lives, as a daemon
// logging at that level would write them; every target goes back to off afterwards. For tests
// that bound how much the node logs, whatever it logs about.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/src/log.hpp"

namespace vorlane_core::test {

class AllLogLines {
public:
    explicit AllLogLines(log::Level level = log::Level::Info) {
        log::set_text_sink(sink_);
        log::set_all_levels(level);
    }
    ~AllLogLines() {
        log::set_all_levels(log::Level::Off);
        log::set_text_sink(nullptr);
    }
    AllLogLines(const AllLogLines&) = delete;
    AllLogLines& operator=(const AllLogLines&) = delete;

    // Each as "<target>: <message>".
    std::vector<std::string> lines() const {
        std::lock_guard lock(sink_->mutex);
        return sink_->lines;
    }
    // How many lines hold `needle`.
    std::size_t count(std::string_view needle) const {
        std::size_t n = 0;
        for (const std::string& l : lines())
            if (l.find(needle) != std::string::npos) ++n;
        return n;
    }

private:
    struct Sink : log::TextSink {
        std::mutex mutex;
        std::vector<std::string> lines;
        void write(std::string_view target, log::Level, std::string_view message) override {
            std::lock_guard lock(mutex);
            lines.push_back(fmt::format("{}: {}", target, message));
        }
    };
    std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
};

}  // namespace vorlane_core::test
