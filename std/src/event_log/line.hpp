// Turning one event record into its event-log line: the pure part of the event log, shared by
// the layer, the captures and the tests.
#pragma once

#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/log.hpp"
#include "std/src/event_log/values.hpp"

namespace vorlane_std {

// One field as the line shows it, after sanitising.
struct EventField {
    std::string_view name;
    std::string_view value;
};

// What one event becomes. `fields` point into the record and into `sanitized`, so they are
// valid while both are.
struct EventLines {
    std::string_view kind;
    // Every recorded field, byte-wise ordered by name, the last value of a repeated name.
    std::vector<EventField> fields;
    // The event's line, without its newline.
    std::string line;
    // EVENT_FIELD_VIOLATION lines, one per offending field in recording order; each goes
    // ahead of the line in the file.
    std::vector<std::string> violations;
    std::vector<std::string> sanitized;

    // The value of `name`, when the event recorded it.
    std::optional<std::string_view> field(std::string_view name) const;
};

// Builds the line of `record`: the kind, " node=" and `node_label`, the fields in byte-wise
// order of their names without one named "node", then " t=" and `t`. The kind is the record's,
// replaced by the value of a field named "event" when there is one; nullopt when the record
// has no kind, which means the event is not an event-log record.
std::optional<EventLines> build_event_lines(const vorlane_core::log::EventRecord& record,
                                            std::string_view node_label, std::uint64_t t);
// The same into `out`, whose storage is reused; false (and `out` unspecified) without a kind.
bool build_event_lines(const vorlane_core::log::EventRecord& record, std::string_view node_label,
                       std::uint64_t t, EventLines& out);

// The call site as "file.cpp:123" (the file name without its directories), "?" when unknown.
std::string event_caller(const std::source_location& where);

// The node label of every line: `VORLANE_EVENT_NODE`, sanitised, read once on first use;
// "local" when unset or not valid text.
std::string_view event_node_label();

}  // namespace vorlane_std
