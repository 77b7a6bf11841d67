/*
 * Turns POSIX descriptors into ByteStream objects driven by Asio's reactor, and turns their
 * callback operations into coroutines. open_serial_port sets up a tty with termios before wrapping
 * it in SerialPort. descriptor_stream wraps a descriptor as it is. write_all, flush and
 * read_with_timeout all go through await_io, which starts one callback operation and resumes the
 * awaiting coroutine with an IoResult. read_with_timeout races the read against a timer that
 * cancels the stream, and uses shared flags to tell a time-out from another abort.
 */
#include "std/src/interfaces/serial_port.hpp"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/dispatch.hpp>
#include <asio/error.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace vorlane_std::interfaces {

namespace {

// Gives write_zero_error its own category, so the error compares equal only to codes from this
// same static instance; the value passed to message is ignored.
class WriteZeroCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "write_zero"; }
    std::string message(int) const override { return "failed to write whole buffer"; }
};

// Maps a numeric rate onto its termios constant; only the listed rates are accepted, so 14400
// comes back as the error text "unsupported baud rate 14400".
std::expected<speed_t, std::string> speed_constant(std::uint32_t speed) {
    switch (speed) {
        case 1200:
            return B1200;
        case 2400:
            return B2400;
        case 4800:
            return B4800;
        case 9600:
            return B9600;
        case 19200:
            return B19200;
        case 38400:
            return B38400;
        case 57600:
            return B57600;
        case 115200:
            return B115200;
        case 230400:
            return B230400;
        case 460800:
            return B460800;
        case 500000:
            return B500000;
        case 576000:
            return B576000;
        case 921600:
            return B921600;
        case 1000000:
            return B1000000;
        case 1152000:
            return B1152000;
        case 1500000:
            return B1500000;
        case 2000000:
            return B2000000;
        default:
            return std::unexpected(fmt::format("unsupported baud rate {}", speed));
    }
}

std::string errno_text(std::string_view what, const std::string& path) {
    return fmt::format("{} {}: {}", what, path, std::strerror(errno));
}

// A descriptor read and written through the runtime's reactor: a serial device or any other
// stream.
class SerialPort final : public ByteStream {
public:
    // From here on the stream_descriptor owns fd and closes it when the port is destroyed.
    SerialPort(const asio::any_io_executor& executor, int fd) : descriptor_(executor, fd) {}

    asio::any_io_executor get_executor() override { return descriptor_.get_executor(); }
    void async_read_some(std::span<std::uint8_t> buffer, IoHandler handler) override {
        descriptor_.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                    [h = std::move(handler)](std::error_code ec, std::size_t n) {
                                        // The end of the stream is a read of 0 bytes here, not an
                                        // error.
                                        if (ec == asio::error::eof) ec = {};
                                        h(ec, n);
                                    });
    }
    void async_write_some(std::span<const std::uint8_t> data, IoHandler handler) override {
        descriptor_.async_write_some(asio::buffer(data.data(), data.size()), std::move(handler));
    }
    void async_flush(DoneHandler handler) override {
        // write_all has handed every byte to the kernel already.
        asio::post(descriptor_.get_executor(), [h = std::move(handler)] { h({}); });
    }
    void cancel() override {
        std::error_code ignored;
        descriptor_.cancel(ignored);
    }

private:
    asio::posix::stream_descriptor descriptor_;
};

struct IoResult {
    std::error_code error;
    std::size_t bytes = 0;
};

// The stream's callback operations as awaitables, resumed on the awaiting coroutine's executor.
template <class Start>
asio::awaitable<IoResult> await_io(ByteStream& stream, Start start) {
    // std::function needs a copyable callable, so the move-only coroutine handler is kept behind a
    // shared_ptr, and the IoHandler copies that pointer.
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(IoResult)>(
        [&stream, start](auto handler) {
            // The coroutine resumes on the handler's associated executor, or on the stream's
            // executor when the handler has none.
            auto ex = asio::get_associated_executor(handler, stream.get_executor());
            auto shared = std::make_shared<decltype(handler)>(std::move(handler));
            start([shared, ex](std::error_code ec, std::size_t n) {
                // Dispatching to that executor means the coroutine resumes there, whatever thread
                // the completion arrived on.
                asio::dispatch(ex, [shared, ec, n] { std::move (*shared)(IoResult{ec, n}); });
            });
        },
        asio::use_awaitable);
}

}  // namespace

std::error_code write_zero_error() {
    static const WriteZeroCategory category;
    return {1, category};
}

std::expected<std::unique_ptr<ByteStream>, std::string> open_serial_port(
    const asio::any_io_executor& executor, const std::string& path,
    const SerialSettings& settings) {
    auto speed = speed_constant(settings.speed);
    if (!speed) return std::unexpected(speed.error());
    // O_NONBLOCK lets the reactor drive the descriptor, O_NOCTTY keeps the device from becoming
    // the controlling terminal, and O_CLOEXEC keeps it out of child processes.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno_text("cannot open", path));
    auto fail = [&](std::string_view what) {
        // The text is built before close, because close could change errno.
        std::string text = errno_text(what, path);
        ::close(fd);
        return std::unexpected(std::move(text));
    };
    termios tio{};
    // tcgetattr fails on a descriptor that is not a terminal, so paths such as regular files are
    // rejected here.
    if (::tcgetattr(fd, &tio) != 0) return fail("not a terminal:");
    ::cfmakeraw(&tio);
    // These bits are cleared first, so that only the choices below are set, whatever the device
    // had before.
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    // Any data_bits other than 5, 6 or 7, including 0 or 9, gives 8.
    switch (settings.data_bits) {
        case 5:
            tio.c_cflag |= CS5;
            break;
        case 6:
            tio.c_cflag |= CS6;
            break;
        case 7:
            tio.c_cflag |= CS7;
            break;
        default:
            tio.c_cflag |= CS8;
            break;
    }
    if (settings.parity == Parity::Odd) tio.c_cflag |= PARENB | PARODD;
    if (settings.parity == Parity::Even) tio.c_cflag |= PARENB;
    if (settings.stop_bits == 2) tio.c_cflag |= CSTOPB;
    // CLOCAL: the modem lines are not ours to watch; HUPCL is left as it was, so closing the
    // port does not drop DTR when it was not set to.
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    if (::cfsetispeed(&tio, *speed) != 0 || ::cfsetospeed(&tio, *speed) != 0)
        return fail("cannot set the speed of");
    if (::tcsetattr(fd, TCSANOW, &tio) != 0) return fail("cannot configure");
    return std::make_unique<SerialPort>(executor, fd);
}

std::unique_ptr<ByteStream> descriptor_stream(const asio::any_io_executor& executor, int fd) {
    return std::make_unique<SerialPort>(executor, fd);
}

// Each pass writes what the stream takes and moves past it: with 10 bytes and a first write of 4,
// the next pass writes the remaining 6.
asio::awaitable<std::error_code> write_all(ByteStream& stream, vorlane_core::ByteView data) {
    while (!data.empty()) {
        const IoResult r = co_await await_io(
            stream, [&stream, data](IoHandler h) { stream.async_write_some(data, std::move(h)); });
        if (r.error) co_return r.error;
        // Without this check, a write that reports no error and no bytes would repeat forever.
        if (r.bytes == 0) co_return write_zero_error();
        data = data.subspan(std::min(r.bytes, data.size()));
    }
    co_return std::error_code{};
}

// The flush completion is fed through the IoHandler shape with 0 bytes, so await_io serves it as
// well.
asio::awaitable<std::error_code> flush(ByteStream& stream) {
    const IoResult r = co_await await_io(stream, [&stream](IoHandler h) {
        stream.async_flush([h = std::move(h)](std::error_code ec) { h(ec, 0); });
    });
    co_return r.error;
}

asio::awaitable<ReadOutcome> read_with_timeout(ByteStream& stream, std::span<std::uint8_t> buffer,
                                               std::chrono::steady_clock::time_point deadline) {
    // Shared between this coroutine and the timer's handler through a shared_ptr, so the handler
    // still finds it after the coroutine has returned.
    struct Watch {
        Watch(const asio::any_io_executor& ex, std::chrono::steady_clock::time_point at)
            : timer(ex, at) {}
        asio::steady_timer timer;
        bool read_done = false;
        bool timed_out = false;
    };
    auto watch = std::make_shared<Watch>(co_await asio::this_coro::executor, deadline);
    watch->timer.async_wait([watch, &stream](std::error_code ec) {
        // The read may have completed meanwhile; then the stream may be gone, and its result
        // stands.
        if (ec || watch->read_done) return;
        watch->timed_out = true;
        stream.cancel();
    });
    const IoResult r = co_await await_io(
        stream, [&stream, buffer](IoHandler h) { stream.async_read_some(buffer, std::move(h)); });
    // read_done is set before the timer is cancelled, so a timer completion that is already queued
    // sees it and leaves the stream alone.
    watch->read_done = true;
    watch->timer.cancel();
    // A time-out is reported only when the read was aborted and the timer set timed_out. An abort
    // from another cancel() counts as Failed, and a read that brought bytes is Read even if the
    // timer fired.
    if (r.error == asio::error::operation_aborted && watch->timed_out)
        co_return ReadOutcome{ReadOutcome::Kind::TimedOut, 0, {}};
    if (r.error) co_return ReadOutcome{ReadOutcome::Kind::Failed, 0, r.error};
    co_return ReadOutcome{ReadOutcome::Kind::Read, r.bytes, {}};
}

}  // namespace vorlane_std::interfaces
