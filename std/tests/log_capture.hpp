// Captures the text lines and event records of chosen log targets while a LogCapture lives: the
// targets log at the given level meanwhile, and go back to off afterwards.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/src/log.hpp"

namespace vorlane_std {

class LogCapture {
public:
    struct Line {
        std::string target;
        vorlane_core::log::Level level;
        std::string message;
    };
    struct Event {
        std::string kind;
        std::vector<std::pair<std::string, std::string>> fields;
    };

    explicit LogCapture(std::string_view target,
                        vorlane_core::log::Level level = vorlane_core::log::Level::Info)
        : LogCapture(std::vector<std::string>{std::string(target)}, level) {}
    explicit LogCapture(std::vector<std::string> targets,
                        vorlane_core::log::Level level = vorlane_core::log::Level::Trace)
        : targets_(std::move(targets)) {
        vorlane_core::log::set_text_sink(text_);
        vorlane_core::log::set_event_sink(events_);
        for (const auto& t : targets_)
            vorlane_core::log::target(t).set_level(level);
    }
    ~LogCapture() {
        for (const auto& t : targets_)
            vorlane_core::log::target(t).set_level(vorlane_core::log::Level::Off);
        vorlane_core::log::set_text_sink(nullptr);
        vorlane_core::log::set_event_sink(nullptr);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Each line as "<level> <target>: <message>".
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (const Line& l : records())
            out.push_back(fmt::format("{} {}: {}", vorlane_core::log::level_name(l.level), l.target,
                                      l.message));
        return out;
    }
    std::vector<Line> records() const {
        std::lock_guard g(text_->mutex);
        return text_->lines;
    }
    std::vector<Event> events() const {
        std::lock_guard g(events_->mutex);
        return events_->events;
    }
    // The messages at `level` or above.
    std::vector<std::string> messages(
        vorlane_core::log::Level level = vorlane_core::log::Level::Trace) const {
        std::vector<std::string> out;
        for (const Line& l : records())
            if (l.level >= level) out.push_back(l.message);
        return out;
    }
    // How many messages begin with `prefix`.
    std::size_t count(std::string_view prefix) const {
        std::size_t n = 0;
        for (const Line& l : records())
            if (std::string_view(l.message).starts_with(prefix)) ++n;
        return n;
    }
    void clear() {
        std::lock_guard g(text_->mutex);
        text_->lines.clear();
    }

private:
    struct Text : vorlane_core::log::TextSink {
        std::mutex mutex;
        std::vector<Line> lines;
        void write(std::string_view target, vorlane_core::log::Level level,
                   std::string_view message) override {
            std::lock_guard g(mutex);
            lines.push_back({std::string(target), level, std::string(message)});
        }
    };
    struct Events : vorlane_core::log::EventSink {
        std::mutex mutex;
        std::vector<Event> events;
        void on_event(const vorlane_core::log::EventRecord& r) override {
            Event e{std::string(r.kind), {}};
            for (const auto& f : r.fields)
                e.fields.emplace_back(std::string(f.name), f.value);
            std::lock_guard g(mutex);
            events.push_back(std::move(e));
        }
    };

    std::vector<std::string> targets_;
    std::shared_ptr<Text> text_ = std::make_shared<Text>();
    std::shared_ptr<Events> events_ = std::make_shared<Events>();
};

// Structured events picked out of a capture, for tests that check one kind at a time. Kept out
// of `vorlane_std` itself so that argument-dependent lookup does not meet a test's own helper of
// the same name.
namespace log_events {

inline std::vector<LogCapture::Event> events_of(const LogCapture& cap, std::string_view kind) {
    std::vector<LogCapture::Event> out;
    for (const auto& e : cap.events())
        if (e.kind == kind) out.push_back(e);
    return out;
}

// The value of field `name`, or "<absent>".
inline std::string field(const LogCapture::Event& e, std::string_view name) {
    for (const auto& [k, v] : e.fields)
        if (k == name) return v;
    return "<absent>";
}

}  // namespace log_events

}  // namespace vorlane_std
