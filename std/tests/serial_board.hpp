// A Varkbox board played on the master end of a pseudo-terminal: a thread decodes the HDLC
// frames the host writes, records them, and answers each with what the test's script returns.
// The script can also keep the line busy (stale output) until the host's first frame.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "core/src/ermo/board.hpp"
#include "core/src/framing/hdlc.hpp"
#include "std/tests/ermo_modem.hpp"

namespace vorlane_std::testing {

inline Bytes hdlc(ByteView frame) {
    Bytes out;
    vorlane_core::framing::hdlc_encode_into(frame, out);
    return out;
}

inline Bytes board_hdlc(std::uint8_t command, Bytes payload) {
    return hdlc(vorlane_core::board::encode_frame(command, payload));
}

inline bool is_board_command(const Bytes& frame, std::uint8_t command) {
    auto f = vorlane_core::board::decode_frame(frame);
    return f && f->command == command;
}

class FakeBoard {
public:
    // Given one frame the host wrote, the bytes to answer with (may be empty).
    using Script = std::function<Bytes(const Bytes& frame)>;

    explicit FakeBoard(Script script, bool chatter = false)
        : script_(std::move(script)), chatter_(chatter), thread_([this] { run(); }) {}
    ~FakeBoard() { stop(); }
    FakeBoard(const FakeBoard&) = delete;
    FakeBoard& operator=(const FakeBoard&) = delete;

    const std::string& path() const { return pty_.path(); }
    void write(ByteView bytes) {
        std::lock_guard g(write_mu_);
        pty_.write(bytes);
    }
    void stop() {
        if (stopping_.exchange(true)) return;
        thread_.join();
    }
    // Stops and closes the master end: the host's next read sees the line gone.
    void unplug() {
        stop();
        pty_.close_master();
    }
    std::vector<Bytes> frames() const {
        std::lock_guard g(mu_);
        return frames_;
    }
    // Waits until the host has written a frame for which `match` holds; false when the bound
    // runs out.
    bool wait_for(const std::function<bool(const Bytes&)>& match,
                  std::chrono::milliseconds bound = std::chrono::seconds(10)) const {
        std::unique_lock g(mu_);
        return cv_.wait_for(g, bound, [&] {
            for (const auto& f : frames_)
                if (match(f)) return true;
            return false;
        });
    }
    std::size_t count(const std::function<bool(const Bytes&)>& match) const {
        std::lock_guard g(mu_);
        std::size_t n = 0;
        for (const auto& f : frames_)
            if (match(f)) ++n;
        return n;
    }

private:
    void run() {
        vorlane_core::framing::HdlcDecoder decoder(4096);
        bool heard = false;
        // Stale output for a while: a short burst every millisecond or so, bounded so that it
        // never fills the line while nobody reads it.
        const auto quiet_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(2000);
        while (!stopping_) {
            const bool noisy = chatter_ && !heard && std::chrono::steady_clock::now() < quiet_at;
            if (noisy) {
                static const Bytes kNoise(12, 0x55);
                write(kNoise);
                // The pace of a device's output, not a wait for anything.
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            Bytes got = noisy ? pty_.pending() : pty_.read(1, std::chrono::milliseconds(5));
            if (got.empty()) continue;
            heard = true;  // the host is talking: stale output stops
            const Bytes more = pty_.pending();
            got.insert(got.end(), more.begin(), more.end());
            for (auto& e : decoder.push(got)) {
                if (e.kind != vorlane_core::framing::HdlcEvent::Kind::Frame) continue;
                heard = true;
                const Bytes answer = script_ ? script_(e.frame) : Bytes{};
                {
                    std::lock_guard g(mu_);
                    frames_.push_back(e.frame);
                }
                cv_.notify_all();
                if (!answer.empty()) write(answer);
            }
        }
    }

    PtyModem pty_;
    Script script_;
    bool chatter_;
    std::mutex write_mu_;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<Bytes> frames_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace vorlane_std::testing
