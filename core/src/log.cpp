/*
 * Keeps the process-wide logging registry behind one mutex: the targets, created on first lookup,
 * the default level, and the current text and event sinks. Text lines go through the text sink,
 * which falls back to a standard-error writer when none is set. An event becomes a text line when
 * its target is enabled at that level, and goes to the event sink whenever one is installed.
 * Filter directives are parsed here and applied to the registry as a whole.
 */
#include "core/src/log.hpp"

#include <cstdio>
#include <deque>
#include <mutex>
#include <vector>

namespace vorlane_core::log {

namespace {

struct Registry {
    std::mutex mu;
    std::deque<Target> targets;  // deque: addresses stay put as targets are added
    // Off until set_all_levels or a bare directive changes it, so new targets are silent by
    // default.
    Level default_level = Level::Off;
    std::shared_ptr<EventSink> event_sink;
    std::shared_ptr<TextSink> text_sink;
};

Registry& registry() {
    static Registry r;
    return r;
}

// Lock-free mirror of whether an event sink is set, written under the registry mutex in
// set_event_sink, so the hot path can test it without locking.
std::atomic<bool> g_event_sink_installed{false};

class StderrSink final : public TextSink {
public:
    void write(std::string_view target, Level level, std::string_view message) override {
        std::string line = fmt::format("{:>5} {}: {}\n", level_name(level), target, message);
        std::fwrite(line.data(), 1, line.size(), stderr);
    }
};

// Hands back a shared_ptr copy taken under the lock, so a sink replaced concurrently stays alive
// until the caller's write returns.
std::shared_ptr<TextSink> current_text_sink() {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    if (!r.text_sink) r.text_sink = std::make_shared<StderrSink>();
    return r.text_sink;
}

std::shared_ptr<EventSink> current_event_sink() {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    return r.event_sink;
}

// Only spaces and tabs are stripped.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

}  // namespace

std::string_view level_name(Level l) {
    switch (l) {
        case Level::Trace:
            return "trace";
        case Level::Debug:
            return "debug";
        case Level::Info:
            return "info";
        case Level::Warn:
            return "warn";
        case Level::Error:
            return "error";
        case Level::Off:
            return "off";
    }
    return "off";
}

// Matching is exact and case-sensitive, so "WARN" fails, while "warning" is also accepted for
// Warn.
std::optional<Level> level_from_name(std::string_view name) {
    for (Level l :
         {Level::Trace, Level::Debug, Level::Info, Level::Warn, Level::Error, Level::Off}) {
        if (level_name(l) == name) return l;
    }
    if (name == "warning") return Level::Warn;
    return std::nullopt;
}

std::string render(std::string_view v) {
    return std::string(v);
}
std::string render(bool v) {
    return v ? "true" : "false";
}

std::string render(double v) {
    // The shortest text that reads back as the same value, expanded out of exponent form.
    std::string s = fmt::format("{}", v);
    auto e = s.find_first_of("eE");
    if (e == std::string::npos) return s;
    // For "1e-07": the exponent is -7, digits are "1", int_digits is 1, point is -6, and the
    // output is "0.0000001". For "1.5e+20", point is 21, giving "15" followed by 19 zeros.
    int exponent = std::stoi(s.substr(e + 1));
    std::string mantissa = s.substr(0, e);
    bool negative = !mantissa.empty() && mantissa[0] == '-';
    if (negative) mantissa.erase(0, 1);
    auto dot = mantissa.find('.');
    int int_digits = static_cast<int>(dot == std::string::npos ? mantissa.size() : dot);
    std::string digits = mantissa;
    if (dot != std::string::npos) digits.erase(dot, 1);
    int point = int_digits + exponent;  // position of the decimal point within `digits`
    std::string out;
    if (point <= 0) {
        out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (point >= static_cast<int>(digits.size())) {
        out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
    } else {
        out = digits.substr(0, static_cast<std::size_t>(point)) + "." +
              digits.substr(static_cast<std::size_t>(point));
    }
    return negative ? "-" + out : out;
}

// Each byte is formatted on its own and separated by spaces; an empty view gives "[]".
std::string render(ByteView v) {
    std::string out = "[";
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) out.push_back(' ');
        fmt_hex(v.subspan(i, 1), out);
    }
    out.push_back(']');
    return out;
}

void set_event_sink(std::shared_ptr<EventSink> sink) {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    g_event_sink_installed.store(sink != nullptr, std::memory_order_relaxed);
    r.event_sink = std::move(sink);
}

bool event_sink_installed() {
    return g_event_sink_installed.load(std::memory_order_relaxed);
}

void set_text_sink(std::shared_ptr<TextSink> sink) {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    r.text_sink = std::move(sink);
}

// Starts at Off; target() then applies the registry default.
Target::Target(std::string name)
    : name_(std::move(name)), level_(static_cast<std::uint8_t>(Level::Off)) {}

void Target::write(Level l, std::string_view message) const {
    current_text_sink()->write(name_, l, message);
}

// The text line reads "KIND name=value ...". The record's span points into the initializer list,
// so a sink must copy any fields it keeps past on_event.
void Target::event(Level l, std::string_view kind, std::initializer_list<Field> fields,
                   std::source_location where) const {
    std::span<const Field> span(fields.begin(), fields.size());
    if (enabled(l)) {
        std::string line(kind);
        for (const Field& f : span) {
            line.push_back(' ');
            line.append(f.name);
            line.push_back('=');
            line.append(f.value);
        }
        write(l, line);
    }
    // The cheap atomic test comes first, and the locked fetch follows; the sink can be removed in
    // between, hence the null check.
    if (event_sink_installed()) {
        if (auto sink = current_event_sink()) sink->on_event(EventRecord{name_, kind, span, where});
    }
}

// A linear search under the lock. Adding to a deque leaves earlier references valid, which the
// references cached by VORLANE_LOG_TARGET_ rely on.
Target& target(std::string_view name) {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    for (Target& t : r.targets)
        if (t.name() == name) return t;
    Target& t = r.targets.emplace_back(std::string(name));
    t.set_level(r.default_level);
    return t;
}

// Also overwrites levels that were set on individual targets.
void set_all_levels(Level level) {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    r.default_level = level;
    for (Target& t : r.targets)
        t.set_level(level);
}

// Without '=' the whole part must be a level. With '=', the name and the level are trimmed
// separately, so " vorlane_core::link = debug " gives {"vorlane_core::link", Debug}; an empty name
// or unknown level gives nullopt.
std::optional<Directive> parse_directive(std::string_view part) {
    part = trim(part);
    auto eq = part.find('=');
    if (eq == std::string_view::npos) {
        auto l = level_from_name(part);
        if (!l) return std::nullopt;
        return Directive{std::string(), *l};
    }
    auto l = level_from_name(trim(part.substr(eq + 1)));
    std::string_view name = trim(part.substr(0, eq));
    if (!l || name.empty()) return std::nullopt;
    return Directive{std::string(name), *l};
}

// The bare level is applied first, so per-target directives win wherever they appear in the list.
void apply(std::span<const Directive> directives) {
    std::optional<Level> default_level;
    for (const Directive& d : directives)
        if (d.target.empty()) default_level = d.level;
    if (default_level) set_all_levels(*default_level);
    for (const Directive& d : directives)
        if (!d.target.empty()) target(d.target).set_level(d.level);
}

// Every part is parsed before anything is applied, so one bad part leaves all levels untouched. In
// "warn,,x=debug" the empty middle part is skipped.
bool apply_directives(std::string_view directives) {
    std::vector<Directive> parsed;
    while (!directives.empty()) {
        auto comma = directives.find(',');
        std::string_view part = trim(directives.substr(0, comma));
        directives =
            comma == std::string_view::npos ? std::string_view() : directives.substr(comma + 1);
        if (part.empty()) continue;
        auto d = parse_directive(part);
        if (!d) return false;
        parsed.push_back(std::move(*d));
    }
    apply(parsed);
    return true;
}

}  // namespace vorlane_core::log
