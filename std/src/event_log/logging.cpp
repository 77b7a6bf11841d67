/*
 * Installs process logging once: a console filter, a text sink that formats lines through spdlog,
 * and, when VORLANE_EVENT_LOG is set, an event-log layer. init_logging writes to stderr and
 * colours the level only at a terminal. init_logging_to_file appends to a file and falls back to
 * init_logging when it cannot open it. g_installed makes the first call that installs the only one
 * that does.
 */
#include "std/src/event_log/logging.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/base_sink.h>

#include "std/src/event_log/captures.hpp"
#include "std/src/event_log/event_log.hpp"
#include "std/src/event_log/file_io.hpp"
#include "std/src/event_log/values.hpp"

namespace vorlane_std {

namespace log = vorlane_core::log;

namespace {

constexpr const char* kFilterVariable = "SPDLOG_LEVEL";

std::atomic<bool> g_installed{false};

spdlog::level::level_enum spdlog_level(log::Level l) {
    switch (l) {
        case log::Level::Trace:
            return spdlog::level::trace;
        case log::Level::Debug:
            return spdlog::level::debug;
        case log::Level::Info:
            return spdlog::level::info;
        case log::Level::Warn:
            return spdlog::level::warn;
        case log::Level::Error:
            return spdlog::level::err;
        case log::Level::Off:
            return spdlog::level::off;
    }
    return spdlog::level::off;
}

// The level as one upper-case word of five columns ("ERROR", " WARN").
class LevelFlag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&,
                spdlog::memory_buf_t& dest) override {
        // Any level not matched below, off included, prints " OFF"; critical shares "ERROR".
        std::string_view word = " OFF";
        switch (msg.level) {
            case spdlog::level::trace:
                word = "TRACE";
                break;
            case spdlog::level::debug:
                word = "DEBUG";
                break;
            case spdlog::level::info:
                word = " INFO";
                break;
            case spdlog::level::warn:
                word = " WARN";
                break;
            case spdlog::level::err:
            case spdlog::level::critical:
                word = "ERROR";
                break;
            default:
                break;
        }
        dest.append(word.data(), word.data() + word.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::make_unique<LevelFlag>();
    }
};

// "2024-05-01T12:00:00.123456Z  INFO vorlane_core::transport: message"; only the level is
// coloured.
std::unique_ptr<spdlog::formatter> line_formatter() {
    auto f = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
    // Registers LevelFlag as %*; in the pattern, %^ and %$ bound the coloured range, so only the
    // level word is coloured.
    f->add_flag<LevelFlag>('*');
    f->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %n: %v");
    return f;
}

// The log file: each line written straight to the descriptor under the sink's mutex, so a
// line is in the file once the call returns.
class AppendFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit AppendFileSink(int fd) : fd_(fd) {}
    // The sink owns the descriptor and closes it when the last reference goes.
    ~AppendFileSink() override { ::close(fd_); }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t line;
        formatter_->format(msg, line);
        write_all(fd_, std::string_view(line.data(), line.size()));
    }
    void flush_() override {}

private:
    int fd_;
};

class SpdlogTextSink final : public log::TextSink {
public:
    explicit SpdlogTextSink(std::shared_ptr<spdlog::sinks::sink> sink) : sink_(std::move(sink)) {
        // Every line this sink writes, to the console or a file, takes the same UTC format.
        sink_->set_formatter(line_formatter());
    }

    void write(std::string_view target, log::Level level, std::string_view message) override {
        try {
            sink_->log(spdlog::details::log_msg(target, spdlog_level(level), message));
        } catch (...) {
            // A line that cannot be written is lost; the caller never hears of it.
        }
    }

private:
    std::shared_ptr<spdlog::sinks::sink> sink_;
};

void apply_console_filter(std::string_view level_text) {
    // Every target starts at Error; SPDLOG_LEVEL directives take over when they are present and
    // accepted, and otherwise the level text is parsed as a filter.
    log::set_all_levels(log::Level::Error);
    if (const char* directives = std::getenv(kFilterVariable);
        directives != nullptr && log::apply_directives(directives))
        return;
    log::apply(level_filter_from_text(level_text));
}

void install(std::string_view level_text, std::shared_ptr<spdlog::sinks::sink> text_sink) {
    apply_console_filter(level_text);
    log::set_text_sink(std::make_shared<SpdlogTextSink>(std::move(text_sink)));
    // The event sink is installed only when VORLANE_EVENT_LOG is set; its start instant is taken
    // here, so event times count from installation.
    if (env_text("VORLANE_EVENT_LOG"))
        log::set_event_sink(std::make_shared<EventLogLayer>(event_log_captures(),
                                                            std::chrono::steady_clock::now()));
}

}  // namespace

// Splits on commas and keeps each part parse_directive accepts, dropping the rest silently; once
// no comma is left, the remainder is the last part and the loop ends.
std::vector<log::Directive> level_filter_from_text(std::string_view level_text) {
    std::vector<log::Directive> filter;
    while (!level_text.empty()) {
        const auto comma = level_text.find(',');
        if (auto d = log::parse_directive(level_text.substr(0, comma)))
            filter.push_back(std::move(*d));
        level_text =
            comma == std::string_view::npos ? std::string_view() : level_text.substr(comma + 1);
    }
    return filter;
}

void init_logging(std::string_view level_text) {
    // exchange makes the check and the claim one step, so concurrent callers install at most once.
    if (g_installed.exchange(true)) return;
    // Escape codes are for a person at a terminal; in a file, a pipe or a journal they are
    // noise that every reader has to strip.
    const auto no_color = env_text("NO_COLOR");
    // Colour needs stderr to be a terminal and NO_COLOR to be unset or empty.
    const bool colour = ::isatty(STDERR_FILENO) == 1 && !(no_color && !no_color->empty());
    install(level_text, std::make_shared<spdlog::sinks::ansicolor_stderr_sink_mt>(
                            colour ? spdlog::color_mode::always : spdlog::color_mode::never));
}

void init_logging_to_file(std::string_view level_text, const std::string& path) {
    // The early return spares opening the file when logging is already in place.
    if (g_installed.load()) return;
    const int fd = open_for_append(path);
    if (fd < 0) {
        // errno is saved before fmt::print can change it.
        const int err = errno;
        fmt::print(stderr, "event_log: could not open log file {} ({}); logging to stderr\n", path,
                   errno_text(err));
        init_logging(level_text);
        return;
    }
    auto sink = std::make_shared<AppendFileSink>(fd);
    // Checked again because another thread may have installed since the load; in that case the
    // sink is dropped and its descriptor closed.
    if (g_installed.exchange(true)) return;
    install(level_text, std::move(sink));
}

}  // namespace vorlane_std
