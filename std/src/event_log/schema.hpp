// The fields each event kind must carry. In-process captures check every event against it, so
// an emitter that forgets a field shows up in tests; the file is never affected.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "std/src/event_log/line.hpp"

namespace vorlane_std {

// One row: a kind and the names an event of that kind must record. A kind with several rows
// is satisfied by any one of them.
struct EventSchemaRow {
    std::string_view kind;
    std::span<const std::string_view> required;
};

extern const std::array<EventSchemaRow, 119> EVENT_SCHEMA;

// The EVENT_SCHEMA_VIOLATION line for `lines`, checked against EVENT_SCHEMA and then
// `extra_rows`: nullopt when no row names the kind or one row is satisfied; otherwise the
// missing names of the row that misses fewest (the earlier row on a tie).
std::optional<std::string> event_schema_violation(const EventLines& lines,
                                                  std::span<const EventSchemaRow> extra_rows,
                                                  std::string_view caller, std::uint64_t t);

}  // namespace vorlane_std
