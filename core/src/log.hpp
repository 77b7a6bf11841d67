// Logging with named targets and structured event records.
//
// A target is a named logger ("vorlane_core::transport") with its own level. Text messages
// are formatted only when their target passes the level. An event record is a log event
// (debug unless a level is given) with a kind (upper case, "PKT_RX") and ordered key=value
// fields; it is built only when its target is enabled at its level or an event sink is
// installed, so the fields (often a packet hash) cost nothing otherwise. The event sink gets
// every event whatever its level:
//
//   VORLANE_LOG(kTransport, Info, "Interface {} went down", name);
//   VORLANE_EVENT(kPkt, "PKT_RX", log::kv("iface", name), log::kv("len", n));
//   VORLANE_EVENT_AT(kSync, Error, "LOCK_DEPTH_OVERFLOW", log::kv("max_depth", 32));
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "core/src/bytes.hpp"

namespace vorlane_core::log {

enum class Level : std::uint8_t { Trace = 0, Debug, Info, Warn, Error, Off };

std::string_view level_name(Level l);
std::optional<Level> level_from_name(std::string_view name);

// One field of an event record: its name and its value rendered as text.
struct Field {
    std::string_view name;
    std::string value;
};

// Value renderings: decimal integers, "true"/"false", texts as given, byte strings as
// "[0a 1b]", absent optionals as "None", floats in shortest non-exponent form.
std::string render(std::string_view v);
inline std::string render(const std::string& v) {
    return v;
}
inline std::string render(const char* v) {
    return v;
}
std::string render(bool v);
std::string render(double v);
std::string render(ByteView v);
template <class T>
requires std::is_integral_v<T> &&(!std::is_same_v<T, bool>)std::string render(T v) {
    return fmt::format("{}", v);
}
template <class T>
std::string render(const std::optional<T>& v) {
    return v ? render(*v) : std::string("None");
}

template <class T>
Field kv(std::string_view name, const T& value) {
    return Field{name, render(value)};
}

struct EventRecord {
    std::string_view target;
    std::string_view kind;
    std::span<const Field> fields;
    std::source_location where;
};

// Receives every event record of every target while installed (the event log, or a test's
// capture). Called on the thread that emits the event.
class EventSink {
public:
    virtual ~EventSink() = default;
    virtual void on_event(const EventRecord& record) = 0;
};

// Installs the process-wide event sink (null removes it).
void set_event_sink(std::shared_ptr<EventSink> sink);
bool event_sink_installed();

// Receives formatted text lines of enabled targets. The default writes to standard error.
class TextSink {
public:
    virtual ~TextSink() = default;
    virtual void write(std::string_view target, Level level, std::string_view message) = 0;
};
void set_text_sink(std::shared_ptr<TextSink> sink);

class Target {
public:
    explicit Target(std::string name);

    const std::string& name() const { return name_; }
    Level level() const { return static_cast<Level>(level_.load(std::memory_order_relaxed)); }
    void set_level(Level l) {
        level_.store(static_cast<std::uint8_t>(l), std::memory_order_relaxed);
    }

    bool enabled(Level l) const {
        return static_cast<std::uint8_t>(l) >= level_.load(std::memory_order_relaxed);
    }
    bool events_enabled(Level l = Level::Debug) const {
        return enabled(l) || event_sink_installed();
    }

    void write(Level l, std::string_view message) const;
    void event(std::string_view kind, std::initializer_list<Field> fields,
               std::source_location where = std::source_location::current()) const {
        event(Level::Debug, kind, fields, where);
    }
    void event(Level l, std::string_view kind, std::initializer_list<Field> fields,
               std::source_location where = std::source_location::current()) const;

private:
    std::string name_;
    std::atomic<std::uint8_t> level_;
};

// The registry: one Target per name, created on first use; addresses are stable.
Target& target(std::string_view name);

// Sets every target, present and future, to `level`.
void set_all_levels(Level level);

// One filter directive: a bare level ("warn", empty `target`) sets the default of every
// target; "name=level" sets one target.
struct Directive {
    std::string target;
    Level level = Level::Off;
    bool operator==(const Directive&) const = default;
};
// Parses one comma-free directive; white space around its parts is ignored.
std::optional<Directive> parse_directive(std::string_view part);
// Applies directives: the last bare level becomes the default of every target, then the
// per-target ones in order.
void apply(std::span<const Directive> directives);
// Applies directives such as "warn,vorlane_core::transport=debug" (empty parts are skipped).
// Gives false (and changes nothing) when any part is invalid.
bool apply_directives(std::string_view directives);

}  // namespace vorlane_core::log

#define VORLANE_LOG_TARGET_(name)                                 \
    ([]() -> ::vorlane_core::log::Target& {                       \
        static ::vorlane_core::log::Target& vorlane_log_static_ = \
            ::vorlane_core::log::target(name);                    \
        return vorlane_log_static_;                               \
    }())

// VORLANE_LOG("vorlane_core::transport", Info, "fmt {}", args...)
#define VORLANE_LOG(target_name, level, ...)                                                     \
    do {                                                                                         \
        auto& vorlane_log_t_ = VORLANE_LOG_TARGET_(target_name);                                 \
        if (vorlane_log_t_.enabled(::vorlane_core::log::Level::level))                           \
            vorlane_log_t_.write(::vorlane_core::log::Level::level, ::fmt::format(__VA_ARGS__)); \
    } while (0)

// VORLANE_EVENT("vorlane_core::pkt", "PKT_RX", log::kv("iface", n), ...)
#define VORLANE_EVENT(target_name, kind, ...)                                           \
    do {                                                                                \
        auto& vorlane_log_t_ = VORLANE_LOG_TARGET_(target_name);                        \
        if (vorlane_log_t_.events_enabled()) vorlane_log_t_.event(kind, {__VA_ARGS__}); \
    } while (0)

// VORLANE_EVENT_AT("vorlane_std::sync_ext", Error, "REENTRANT_LOCK", log::kv("mutex", m), ...)
#define VORLANE_EVENT_AT(target_name, level, kind, ...)                                   \
    do {                                                                                  \
        auto& vorlane_log_t_ = VORLANE_LOG_TARGET_(target_name);                          \
        if (vorlane_log_t_.events_enabled(::vorlane_core::log::Level::level))             \
            vorlane_log_t_.event(::vorlane_core::log::Level::level, kind, {__VA_ARGS__}); \
    } while (0)
