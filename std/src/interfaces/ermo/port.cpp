/*
 * Opens an Ermo's serial port and waits out the settle delay, turns a failed or ended read into a
 * session end reason, and writes the goodbye sequence. Each is a free function that a session
 * calls on its own port, and none of them keeps state between calls.
 */
#include "std/src/interfaces/ermo/port.hpp"

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/src/ermo/commands.hpp"
#include "core/src/log.hpp"
#include "std/src/interfaces/ermo/log_targets.hpp"

namespace vorlane_std::interfaces::ermo {

namespace {}  // namespace

asio::awaitable<std::expected<std::unique_ptr<ByteStream>, std::string>> open_port(
    std::string path, ErmoTimings timings) {
    const auto executor = co_await asio::this_coro::executor;
    auto port = open_serial_port(executor, path, SerialSettings{});
    if (!port) co_return port;
    // Any error from the settle wait, a cancellation included, is discarded, so the opened port is
    // returned either way.
    asio::steady_timer settle(executor, timings.settle);
    std::error_code ignored;
    co_await settle.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    co_return port;
}

std::optional<std::string_view> read_end_reason(std::string_view name, std::error_code error,
                                                bool end_of_stream) {
    // When a read both failed and hit end of stream, the error wins.
    if (error) {
        VORLANE_LOG(kErmoTarget, Warn, "{}: serial read error: {}", name, error.message());
        return "serial_read_error";
    }
    if (end_of_stream) {
        VORLANE_LOG(kErmoTarget, Warn, "{}: serial port EOF", name);
        return "serial_eof";
    }
    return std::nullopt;
}

asio::awaitable<void> send_goodbye(ByteStream& port, std::string_view name) {
    // The name is copied before the first suspension, because the text behind the caller's
    // string_view need not stay valid while the write waits.
    const std::string owned_name(name);
    static const vorlane_core::Bytes kGoodbye = vorlane_core::ermo::goodbye_sequence();
    if (const std::error_code ec = co_await write_all(port, kGoodbye))
        VORLANE_LOG("vorlane_std::interfaces::ermo", Debug,
                    "{}: goodbye write failed (expected on disconnect): {}", owned_name,
                    ec.message());
}

}  // namespace vorlane_std::interfaces::ermo
