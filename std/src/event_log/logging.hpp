// Process-wide logging set-up, done once at start-up: text lines on standard error or in a log
// file under a console level filter, and the event log when VORLANE_EVENT_LOG is set.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/src/log.hpp"

namespace vorlane_std {

// The console filter of a level text such as "info" or "warn,vorlane_core::transport=debug":
// each comma-separated part that parses is a directive, the others are skipped. Targets no
// directive covers log at error.
std::vector<vorlane_core::log::Directive> level_filter_from_text(std::string_view level_text);

// Text lines (time stamp, level, target, message) go to standard error, coloured only when it
// is a terminal and NO_COLOR is not set to a non-empty text. A valid SPDLOG_LEVEL directive list
// replaces the level text. With VORLANE_EVENT_LOG set, even to the empty text, the event log is
// added; its file opens at the first event line. Only the first set-up of a process has any effect.
void init_logging(std::string_view level_text);

// As init_logging, with the text lines appended to the file at `path` (created when missing,
// never coloured). When it cannot be opened, says so on standard error and logs there instead.
void init_logging_to_file(std::string_view level_text, const std::string& path);

}  // namespace vorlane_std
