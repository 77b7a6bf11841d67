// The pipe interface: an external program run as a supervised child, carrying HDLC-framed
// Galden packets over its standard input (to the program) and standard output (from it).
//
// The interface's supervisor starts the child, moves frames both ways until the child's
// output ends or a write to it fails, kills and reaps the child, and starts it again after the
// respawn delay, for as long as the driver holds the handle. Frames the driver sends while no
// child runs wait in the outbound channel for the next one. The command is split into words
// here and run directly, never through a shell.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "std/src/channel/oneshot.hpp"
#include "std/src/channel/queue.hpp"
#include "std/src/interfaces/interfaces.hpp"
#include "std/src/interfaces/reconnect.hpp"
#include "std/src/platform_io_error.hpp"
#include "std/src/process.hpp"

namespace vorlane_std::interfaces {

inline constexpr std::string_view kPipeTarget = "vorlane_std::interfaces::pipe";
// The largest frame a pipe carries either way.
inline constexpr std::uint32_t kPipeHwMtu = 1064;
// Frames each way when the section names no buffer_size.
inline constexpr std::size_t kPipeDefaultChannelCapacity = 64;

struct PipeSettings {
    // Fired (or dropped) to stop the supervisor; pipes built from the configuration have none.
    std::optional<channel::OneShotReceiver<bool>> detach;
    std::string name;
    std::string command;
    std::chrono::nanoseconds respawn_delay = std::chrono::seconds(5);
    InterfaceId interface_id = 0;
    // Of both channels; at least 1.
    std::size_t channel_capacity = kPipeDefaultChannelCapacity;
    // Offered the interface id at every child start after the first.
    std::optional<channel::Sender<InterfaceId>> reconnected_notice;
    // Where the pauses between children are taken; null: the steady clock.
    std::shared_ptr<ReconnectClock> clock;
};

// The words of a command line: white space separates them; single quotes keep everything
// literally; double quotes keep everything but a backslash before a double quote or a
// backslash; a backslash outside quotes takes the next character as it is. Quotes start a
// word even when empty; a quote left open closes at the end.
std::vector<std::string> split_pipe_command(std::string_view command);

// Starts the command's program with the remaining words as its arguments, standard input and
// output piped, standard error inherited, killed when its handle is dropped. A command
// without words is the invalid-input error "empty command for PipeInterface".
std::expected<process::SupervisedChild, PlatformIoError> spawn_pipe_child(
    std::string_view command, const asio::any_io_executor& executor);

// Starts the supervisor on `executor` and returns the handle at once (MTU kPipeHwMtu, kind
// Pipe, online, not ready until the first child starts). A bad command shows only in the log.
InterfaceHandle spawn_pipe(const asio::any_io_executor& executor, PipeSettings settings);

}  // namespace vorlane_std::interfaces
