// A pseudo-terminal standing in for an Ermo modem: the code under test opens the slave end by
// its path like a serial device; the test plays the modem on the master end, reading what the
// host wrote and answering with the protocol's byte sequences. Also the io_context thread the
// code under test runs on.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <initializer_list>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "core/src/bytes.hpp"
#include "core/src/framing/kiss.hpp"

namespace vorlane_std::testing {

using vorlane_core::Bytes;
using vorlane_core::ByteView;

class PtyModem {
public:
    PtyModem() {
        char name[256] = {};
        if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0) ADD_FAILURE() << "openpty";
        path_ = name;
        // Raw from the start, so nothing the modem sends is echoed or rewritten.
        termios tio{};
        ::tcgetattr(slave_, &tio);
        ::cfmakeraw(&tio);
        ::tcsetattr(slave_, TCSANOW, &tio);
    }
    ~PtyModem() {
        close_master();
        if (slave_ >= 0) ::close(slave_);
    }
    PtyModem(const PtyModem&) = delete;
    PtyModem& operator=(const PtyModem&) = delete;

    const std::string& path() const { return path_; }

    void write(ByteView bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::write(master_, bytes.data(), bytes.size());
            if (n <= 0) {
                ADD_FAILURE() << "modem write failed";
                return;
            }
            bytes = bytes.subspan(static_cast<std::size_t>(n));
        }
    }
    // What the host wrote, once `n` bytes have come (or the bound ran out).
    Bytes read(std::size_t n, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
        Bytes out;
        const auto until = std::chrono::steady_clock::now() + bound;
        while (out.size() < n) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            std::uint8_t buf[512];
            const ssize_t got = ::read(master_, buf, std::min(sizeof buf, n - out.size()));
            if (got <= 0) break;
            out.insert(out.end(), buf, buf + got);
        }
        return out;
    }
    // Whatever the host wrote and nobody read yet, without waiting.
    Bytes pending() {
        Bytes out;
        for (;;) {
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, 0) <= 0) return out;
            std::uint8_t buf[512];
            const ssize_t got = ::read(master_, buf, sizeof buf);
            if (got <= 0) return out;
            out.insert(out.end(), buf, buf + got);
        }
    }
    void close_master() {
        if (master_ >= 0) ::close(master_);
        master_ = -1;
    }

private:
    int master_ = -1;
    int slave_ = -1;
    std::string path_;
};

// An io_context on a thread of its own for the code under test.
class IoThread {
public:
    IoThread() : work_(asio::make_work_guard(ctx_)), thread_([this] { ctx_.run(); }) {}
    ~IoThread() {
        work_.reset();
        ctx_.stop();
        thread_.join();
    }
    asio::io_context& context() { return ctx_; }
    // Starts `task` on the context; its result comes through the future.
    template <class Awaitable>
    auto spawn(Awaitable task) {
        return asio::co_spawn(ctx_, std::move(task), asio::use_future);
    }

private:
    asio::io_context ctx_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
};

// The result of `f`, failing the test when it takes longer than the bound.
template <class T>
T get_within(std::future<T>& f, std::chrono::seconds bound = std::chrono::seconds(20)) {
    if (f.wait_for(bound) != std::future_status::ready) {
        ADD_FAILURE() << "timed out";
        std::abort();
    }
    return f.get();
}

// `payload` as the modem frames it: a KISS frame of `command`.
inline Bytes frame(std::uint8_t command, Bytes payload) {
    Bytes out;
    vorlane_core::framing::kiss_encode_into(command, payload, out);
    return out;
}

// The parts one after another, as the modem sends them in one write.
inline Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace vorlane_std::testing
