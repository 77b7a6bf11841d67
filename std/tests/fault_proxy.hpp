// A fault-injecting proxy between two abstract sockets, for tests that put a shared-instance
// connection under loss. It listens on one name and, for every connection it accepts, connects
// to another (the shared instance); it deframes the HDLC stream in each direction and frames
// each packet again, dropping, duplicating or swapping packets on the way, and resets both
// sockets of a connection a random few seconds after it was made, so the client has to dial
// back in through it.
//
// Each direction of each connection draws from a generator of its own, seeded from the
// proxy's seed, the connection's number and the direction: the same packets in the same order
// meet the same faults whatever the timing of the other direction. The proxy runs on one
// thread of its own ("fault-proxy") and stops, closing every socket it holds, when told to or
// when it goes.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "std/src/platform_io_error.hpp"

namespace vorlane_std::test {

struct FaultProxyConfig {
    std::string listen_name{};    // abstract name clients connect to
    std::string upstream_name{};  // abstract name every accepted connection is carried to
    std::uint64_t seed = 1;
    double drop = 0.0;       // chance a packet is lost
    double duplicate = 0.0;  // chance a packet that passes is sent twice
    double reorder = 0.0;    // chance a packet that passes is held and sent after the next one
    // How long a held packet waits for the next one before it goes alone.
    std::chrono::milliseconds reorder_hold{20};
    // Each connection is reset after a delay drawn uniformly from [reset_min, reset_max];
    // a zero reset_max never resets.
    std::chrono::milliseconds reset_min{0};
    std::chrono::milliseconds reset_max{0};
};

struct FaultProxyCounters {
    std::uint64_t connections = 0;  // accepted and carried to the upstream name
    std::uint64_t passed = 0;       // packets that went on (each once, however many copies)
    std::uint64_t dropped = 0;
    std::uint64_t duplicated = 0;  // extra copies sent
    std::uint64_t reordered = 0;   // held packets that went after a later one
    std::uint64_t too_long = 0;    // frames over the largest frame, discarded
    std::uint64_t resets = 0;      // connections the reset timer closed
};

class FaultProxy {
public:
    // Listens on `config.listen_name` and starts the proxy's thread; the listener's error
    // (name in use, name too long) otherwise.
    static std::expected<std::unique_ptr<FaultProxy>, PlatformIoError> start(
        FaultProxyConfig config);

    ~FaultProxy();
    FaultProxy(const FaultProxy&) = delete;
    FaultProxy& operator=(const FaultProxy&) = delete;

    // Closes the listener and every connection and joins the thread. Idempotent.
    void stop();

    FaultProxyCounters counters() const;

    struct Impl;

private:
    explicit FaultProxy(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace vorlane_std::test
