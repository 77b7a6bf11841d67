// An Ermo modem played by a thread on the master end of a pseudo-terminal: it answers
// detection (and the interface query of a multi-port device), takes every frame the host
// writes, keeps the data frames with the vport last selected, and writes whatever the test
// gives it. The host opens path() like a serial device.
#pragma once

#include <poll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/src/ermo/commands.hpp"
#include "core/src/framing/kiss.hpp"
#include "std/tests/ermo_modem.hpp"

namespace vorlane_std::testing {

inline Bytes kiss_frame(std::uint8_t command, const Bytes& payload) {
    Bytes out;
    vorlane_core::framing::kiss_encode_into(command, payload, out);
    return out;
}

class FakeErmo {
public:
    struct Data {
        std::uint8_t vport = 0;
        Bytes packet;
    };

    // `answers`: whether it answers detection at all; `chip_types`: the 0x71 reply's types
    // (none: no reply).
    explicit FakeErmo(bool answers = true, std::vector<std::uint8_t> chip_types = {})
        : answers_(answers), chip_types_(std::move(chip_types)), thread_([this] { run(); }) {}
    ~FakeErmo() { unplug(); }
    FakeErmo(const FakeErmo&) = delete;
    FakeErmo& operator=(const FakeErmo&) = delete;

    const std::string& path() const { return pty_.path(); }

    void write(const Bytes& bytes) {
        std::lock_guard g(write_mu_);
        if (!unplugged_) pty_.write(bytes);
    }
    // The next data frame the host sent, within the bound.
    std::optional<Data> next_data(std::chrono::milliseconds bound = std::chrono::seconds(10)) {
        std::unique_lock lock(mu_);
        if (!cv_.wait_for(lock, bound, [this] { return !data_.empty(); })) return std::nullopt;
        Data d = std::move(data_.front());
        data_.pop_front();
        return d;
    }
    // Every frame the host wrote so far.
    std::vector<vorlane_core::framing::KissFrame> frames() {
        std::lock_guard g(mu_);
        return frames_;
    }
    std::size_t detections() const { return detections_.load(); }
    // Closes the master end: the host's port reads its end.
    void unplug() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        std::lock_guard g(write_mu_);
        if (!unplugged_) pty_.close_master();
        unplugged_ = true;
    }

private:
    void run() {
        vorlane_core::framing::KissDecoder decoder(4096);
        std::uint8_t vport = 0;
        while (!stop_) {
            Bytes got = pty_.read(4096, std::chrono::milliseconds(5));
            if (got.empty()) continue;
            for (auto& f : decoder.push(got)) {
                namespace e = vorlane_core::ermo;
                if (f.command == e::CMD_DETECT && answers_) {
                    ++detections_;
                    Bytes reply = kiss_frame(e::CMD_DETECT, {0x46});
                    const Bytes fw = kiss_frame(e::CMD_FW_VERSION, {1, 60});
                    reply.insert(reply.end(), fw.begin(), fw.end());
                    write(reply);
                } else if (f.command == e::CMD_INTERFACES && answers_ && !chip_types_.empty()) {
                    Bytes body;
                    for (std::size_t i = 0; i < chip_types_.size(); ++i) {
                        body.push_back(static_cast<std::uint8_t>(i));
                        body.push_back(chip_types_[i]);
                    }
                    write(kiss_frame(e::CMD_INTERFACES, body));
                } else if (f.command == e::CMD_SEL_INT && !f.data.empty()) {
                    vport = f.data[0];
                }
                std::lock_guard g(mu_);
                if (f.command == e::CMD_DATA) {
                    data_.push_back({vport, f.data});
                    cv_.notify_all();
                }
                frames_.push_back(std::move(f));
            }
        }
    }

    PtyModem pty_;
    const bool answers_;
    const std::vector<std::uint8_t> chip_types_;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> detections_{0};
    std::mutex write_mu_;
    bool unplugged_ = false;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Data> data_;
    std::vector<vorlane_core::framing::KissFrame> frames_;
    std::thread thread_;
};

}  // namespace vorlane_std::testing
