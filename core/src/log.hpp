// The core's one way out for log messages. The core does no I/O, so a message goes to the sink
// the host installs; with none installed it is dropped.
#pragma once

#include <string_view>

namespace vorlane_core::log {

enum class Level { Trace, Debug, Info, Warn, Error };

// Called with the target (a module path such as "vorlane_core::destination") and the text.
// It may be called from any thread.
using Sink = void (*)(Level level, std::string_view target, std::string_view message);

// Installs `sink` (nullptr drops every message) and gives the one it replaces.
Sink set_sink(Sink sink);

void write(Level level, std::string_view target, std::string_view message);

inline void debug(std::string_view target, std::string_view message) {
    write(Level::Debug, target, message);
}

}  // namespace vorlane_core::log
