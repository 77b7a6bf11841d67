// The text lines logged under one target while a LogCapture lives, each as
// "<level> <target>: <message>".
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/src/log.hpp"

namespace vorlane_std {

class LogCapture {
public:
    explicit LogCapture(std::string_view target,
                        vorlane_core::log::Level level = vorlane_core::log::Level::Info)
        : target_(vorlane_core::log::target(target)) {
        vorlane_core::log::set_text_sink(sink_);
        target_.set_level(level);
    }
    ~LogCapture() {
        target_.set_level(vorlane_core::log::Level::Off);
        vorlane_core::log::set_text_sink(nullptr);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard lock(sink_->mu);
        return sink_->lines;
    }

private:
    struct Sink final : vorlane_core::log::TextSink {
        std::mutex mu;
        std::vector<std::string> lines;
        void write(std::string_view target, vorlane_core::log::Level level,
                   std::string_view message) override {
            std::lock_guard lock(mu);
            lines.push_back(
                fmt::format("{} {}: {}", vorlane_core::log::level_name(level), target, message));
        }
    };
    vorlane_core::log::Target& target_;
    std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
};

}  // namespace vorlane_std
