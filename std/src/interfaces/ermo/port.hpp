// Opening an Ermo's port, the goodbye written to it when the driver goes away, and what the
// single- and multi-port sessions share in reading and writing it.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "std/src/interfaces/ermo/timings.hpp"
#include "std/src/interfaces/serial_port.hpp"

namespace vorlane_std::interfaces::ermo {

// The most bytes one read of the port takes.
inline constexpr std::size_t kPortReadBuffer = 1024;

// Opens `path` at 115200 baud 8N1 without flow control, then waits the settle time: the modem
// may restart when its port opens.
asio::awaitable<std::expected<std::unique_ptr<ByteStream>, std::string>> open_port(
    std::string path, ErmoTimings timings = {});

// Radio off, then leave (C0 06 00 C0 C0 0A FF C0), written whole and not flushed. A failure is
// expected when the port is already gone: logged at debug, never reported.
asio::awaitable<void> send_goodbye(ByteStream& port, std::string_view name);

// The end reason of a session on `name` whose read of the port failed with `error` or came to
// the end of the stream; none when it did neither. Logs the end.
std::optional<std::string_view> read_end_reason(std::string_view name, std::error_code error,
                                                bool end_of_stream);

// Carries out the writes `writer` hands out with next_write(): each written whole and flushed,
// then `done()`. On the first failure, the end reason writer.write_failed() gives.
template <class Writer, class Done>
asio::awaitable<std::optional<std::string_view>> write_pending(ByteStream& port, Writer& writer,
                                                               Done done) {
    while (const auto* bytes = writer.next_write()) {
        if (const std::error_code ec = co_await write_all(port, *bytes))
            co_return writer.write_failed(false, ec.message());
        if (const std::error_code ec = co_await flush(port))
            co_return writer.write_failed(true, ec.message());
        done();
    }
    co_return std::nullopt;
}

}  // namespace vorlane_std::interfaces::ermo
