// The top of `pelmard`: the start-up that turns the command line into a running propagation
// node attached to the shared instance, the wait for a stop signal and the shutdown, with the
// exit status at the end.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "daemon/src/args.hpp"
#include "std/src/driver/error.hpp"

namespace pelmard {

// How long the start keeps retrying while the shared instance is not up, and how often.
inline constexpr std::chrono::seconds kJoinDeadline{60};
inline constexpr std::chrono::seconds kJoinRetryInterval{1};
// How long the shutdown waits for the engine to store what it has accepted, and for the
// console thread to write the mailbox files still queued (and a running on_inbound program).
inline constexpr std::chrono::seconds kDrainBound{30};
inline constexpr std::chrono::seconds kConsoleJoinBound{10};

// Whether a start failed only because the shared instance is not there yet: its socket is
// missing or refuses connections.
bool is_shared_instance_unreachable(const vorlane_std::DriverError& error);

// The join-failure text printed when the start fails for good.
std::string join_failure_text(std::string_view instance, const vorlane_std::DriverError& error);

// Runs `pelmard` with parsed arguments and returns the exit status.
int run_main(const Args& args);

}  // namespace pelmard
