// The byte stream every serial interface (Ermo, board, KISS) talks through, and the serial
// port that is its usual form.
//
// ByteStream is the seam: a serial device, a pseudo-terminal in a test or an in-memory pipe all
// serve, as long as they read, write and flush asynchronously. Handlers run through the
// stream's executor, never inside the call that started the operation.
//
// "Flush" here means that every byte written so far has been handed to the kernel, which
// write_all already guarantees for a serial port; it does not wait for the bytes to leave the
// wire (that wait, tcdrain, would block the runtime's thread for the whole transmission).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <system_error>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "core/src/bytes.hpp"

namespace vorlane_std::interfaces {

using IoHandler = std::function<void(std::error_code, std::size_t)>;
using DoneHandler = std::function<void(std::error_code)>;

class ByteStream {
public:
    virtual ~ByteStream() = default;
    virtual asio::any_io_executor get_executor() = 0;
    // One read of at most buffer.size() bytes; 0 bytes without an error is the end of the
    // stream. The buffer must stay valid until the handler runs.
    virtual void async_read_some(std::span<std::uint8_t> buffer, IoHandler handler) = 0;
    virtual void async_write_some(std::span<const std::uint8_t> data, IoHandler handler) = 0;
    virtual void async_flush(DoneHandler handler) = 0;
    // Ends the pending read and write early; their handlers see operation_aborted, unless they
    // had completed already, in which case they keep their result.
    virtual void cancel() = 0;
};

enum class Parity : std::uint8_t { None = 0, Odd = 1, Even = 2 };

struct SerialSettings {
    std::uint32_t speed = 115200;
    std::uint8_t data_bits = 8;
    Parity parity = Parity::None;
    std::uint8_t stop_bits = 1;
};

// Opens `path` as a raw serial port: no controlling terminal, non-blocking, the given speed and
// character format, no flow control, and the modem lines (DTR) left as they are. The error is
// a text naming the cause.
std::expected<std::unique_ptr<ByteStream>, std::string> open_serial_port(
    const asio::any_io_executor& executor, const std::string& path, const SerialSettings& settings);

// Any other descriptor (a socket, a pipe's end) as a byte stream; it takes `fd` over.
std::unique_ptr<ByteStream> descriptor_stream(const asio::any_io_executor& executor, int fd);

// Opens a fresh stream for one connection attempt; the seam a test plugs its own stream into.
using PortOpener =
    std::function<asio::awaitable<std::expected<std::unique_ptr<ByteStream>, std::string>>()>;

// The error of a write that the stream accepted no byte of.
std::error_code write_zero_error();

// Writes every byte of `data`, continuing after partial writes. Empty: success.
asio::awaitable<std::error_code> write_all(ByteStream& stream, vorlane_core::ByteView data);
asio::awaitable<std::error_code> flush(ByteStream& stream);

// One read with a deadline.
struct ReadOutcome {
    enum class Kind : std::uint8_t { Read, Failed, TimedOut };
    Kind kind = Kind::TimedOut;
    std::size_t bytes = 0;  // Read: how many (0: end of stream)
    std::error_code error;  // Failed
};

// Reads at most buffer.size() bytes, giving up at `deadline`. A read that completes as the
// deadline passes is kept: its bytes are returned, never dropped for a time-out.
asio::awaitable<ReadOutcome> read_with_timeout(ByteStream& stream, std::span<std::uint8_t> buffer,
                                               std::chrono::steady_clock::time_point deadline);

}  // namespace vorlane_std::interfaces
