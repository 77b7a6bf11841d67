// Opening an Ermo's port and the goodbye written to it when the driver goes away.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "std/src/interfaces/ermo/timings.hpp"
#include "std/src/interfaces/serial_port.hpp"

namespace vorlane_std::interfaces::ermo {

// Opens `path` at 115200 baud 8N1 without flow control, then waits the settle time: the modem
// may restart when its port opens.
asio::awaitable<std::expected<std::unique_ptr<ByteStream>, std::string>> open_port(
    std::string path, ErmoTimings timings = {});

// Radio off, then leave (C0 06 00 C0 C0 0A FF C0), written whole and not flushed. A failure is
// expected when the port is already gone: logged at debug, never reported.
asio::awaitable<void> send_goodbye(ByteStream& port, std::string_view name);

}  // namespace vorlane_std::interfaces::ermo
