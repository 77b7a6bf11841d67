// The fault-injecting proxy the soak runs the shared instance through: it must be exact when
// told to inject nothing, inject what it is told at the rates it is told, repeatably, and
// reset and stop cleanly.
#include "std/tests/fault_proxy.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "std/tests/process_util.hpp"
#include "std/tests/shared_instance_test_util.hpp"

namespace vorlane_std::test {
namespace {

using shared_instance::connect_abstract_unix_socket_blocking;
using shared_instance::test::Peer;
using shared_instance::test::random_instance;
using shared_instance::test::TestListener;
using vorlane_core::Bytes;

// A proxy in front of a listener of the test's own, and one connection through both.
struct Rig {
    explicit Rig(FaultProxyConfig config) : upstream(random_instance("upstream")) {
        config.listen_name = random_instance("proxy");
        config.upstream_name = upstream.name();
        auto started = FaultProxy::start(config);
        if (!started) throw std::runtime_error(started.error().message);
        proxy = std::move(*started);
        listen_name = config.listen_name;
    }
    // A client through the proxy and the server end it reaches.
    std::pair<Peer, Peer> connect() {
        auto fd = connect_abstract_unix_socket_blocking(listen_name);
        if (!fd) return {};
        Peer client(std::move(*fd));
        return {std::move(client), upstream.accept()};
    }

    TestListener upstream;
    std::string listen_name;
    std::unique_ptr<FaultProxy> proxy;
};

Bytes numbered(std::uint32_t n) {
    // 0x7E and 0x7D in every packet, so escaping is exercised throughout.
    return Bytes{0x7E,
                 static_cast<std::uint8_t>(n >> 24),
                 static_cast<std::uint8_t>(n >> 16),
                 static_cast<std::uint8_t>(n >> 8),
                 static_cast<std::uint8_t>(n),
                 0x7D};
}

std::uint32_t number_of(const Bytes& b) {
    return (std::uint32_t{b[1]} << 24) | (std::uint32_t{b[2]} << 16) | (std::uint32_t{b[3]} << 8) |
           b[4];
}

TEST(FaultProxy, CarriesFramesIntactBothWaysWithoutFaults) {
    Rig rig({});
    auto [client, server] = rig.connect();
    ASSERT_TRUE(client && server);
    const std::vector<Bytes> frames = {Bytes{0x7E},
                                       Bytes{0x7D},
                                       Bytes{0x7D, 0x5E, 0x7E, 0x5D, 0x7D, 0x7D},
                                       Bytes(1000, 0x7E),
                                       Bytes{0x00, 0x20, 0xFF},
                                       Bytes(70'000, 0x42)};
    for (const auto& f : frames)
        ASSERT_TRUE(client.write_frame(f));
    for (const auto& f : frames)
        EXPECT_EQ(server.read_frame(), f);
    for (const auto& f : frames)
        ASSERT_TRUE(server.write_frame(f));
    for (const auto& f : frames)
        EXPECT_EQ(client.read_frame(), f);
    const auto c = rig.proxy->counters();
    EXPECT_EQ(c.connections, 1u);
    EXPECT_EQ(c.passed, 2 * frames.size());
    EXPECT_EQ(c.dropped + c.duplicated + c.reordered + c.resets + c.too_long, 0u);
}

// Sends `count` numbered packets in one burst and returns what arrives, in order.
std::vector<std::uint32_t> run_faulty(std::uint64_t seed, std::uint32_t count,
                                      FaultProxyCounters& counters) {
    Rig rig({.seed = seed,
             .drop = 0.10,
             .duplicate = 0.05,
             .reorder = 0.10,
             // Long enough that a held packet always meets the next one of the burst, so the
             // order out depends on the seed alone.
             .reorder_hold = std::chrono::milliseconds(1000)});
    auto [client, server] = rig.connect();
    if (!client || !server) return {};
    Bytes burst, encoded;
    for (std::uint32_t n = 0; n < count; ++n) {
        vorlane_core::framing::hdlc_encode_into(numbered(n), encoded);
        burst.insert(burst.end(), encoded.begin(), encoded.end());
    }
    if (!client.write_all(burst)) return {};
    // Read while the proxy works through the burst, until everything that passed is here.
    std::vector<std::uint32_t> out;
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    for (;;) {
        counters = rig.proxy->counters();
        if (counters.passed + counters.dropped == count &&
            out.size() == counters.passed + counters.duplicated)
            break;
        if (Clock::now() > deadline) return {};
        auto f = server.read_frame();
        if (!f) return {};
        out.push_back(number_of(*f));
    }
    return out;
}

TEST(FaultProxy, SeededFaultsMatchTheirRatesAndRepeat) {
    constexpr std::uint32_t kCount = 4000;
    FaultProxyCounters c;
    const auto out = run_faulty(7, kCount, c);
    ASSERT_EQ(out.size(), c.passed + c.duplicated);
    // Binomial counts; the bounds are over five standard deviations wide.
    EXPECT_NEAR(static_cast<double>(c.dropped), 400.0, 100.0);
    EXPECT_NEAR(static_cast<double>(c.duplicated), 0.05 * 0.9 * kCount, 70.0);
    EXPECT_NEAR(static_cast<double>(c.reordered), 0.10 * 0.9 * kCount, 100.0);

    // What arrives is what passed: every number at most twice, the duplicates exactly the
    // counted ones, the dropped ones missing, and packets out of order only as counted.
    std::set<std::uint32_t> seen;
    std::uint64_t copies = 0, inversions = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        ASSERT_LT(out[i], kCount);
        if (!seen.insert(out[i]).second) ++copies;
        if (i > 0 && out[i] < out[i - 1]) ++inversions;
    }
    EXPECT_EQ(copies, c.duplicated);
    EXPECT_EQ(seen.size(), c.passed);
    EXPECT_EQ(kCount - seen.size(), c.dropped);
    EXPECT_EQ(inversions, c.reordered);

    FaultProxyCounters again;
    EXPECT_EQ(run_faulty(7, kCount, again), out);
    EXPECT_EQ(again.dropped, c.dropped);
    FaultProxyCounters other;
    EXPECT_NE(run_faulty(8, kCount, other), out);
}

TEST(FaultProxy, ResetClosesBothSidesAndANewConnectionWorks) {
    Rig rig(
        {.reset_min = std::chrono::milliseconds(400), .reset_max = std::chrono::milliseconds(600)});
    for (int round = 1; round <= 2; ++round) {
        auto [client, server] = rig.connect();
        ASSERT_TRUE(client && server);
        ASSERT_TRUE(client.write_frame(Bytes{1, 2, 3}));
        EXPECT_EQ(server.read_frame(), (Bytes{1, 2, 3}));
        ASSERT_TRUE(server.write_frame(Bytes{4, 0x7E}));
        EXPECT_EQ(client.read_frame(), (Bytes{4, 0x7E}));
        EXPECT_TRUE(client.sees_end());
        EXPECT_TRUE(server.sees_end());
        EXPECT_EQ(rig.proxy->counters().resets, static_cast<std::uint64_t>(round));
    }
    // Stopping with a connection open closes it and leaves no thread behind.
    auto [client, server] = rig.connect();
    ASSERT_TRUE(client && server);
    const auto started = Clock::now();
    rig.proxy->stop();
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(2));
    EXPECT_TRUE(client.sees_end());
    EXPECT_TRUE(server.sees_end());
    const auto names = thread_names(::getpid());
    EXPECT_EQ(std::count(names.begin(), names.end(), "fault-proxy"), 0);
}

}  // namespace
}  // namespace vorlane_std::test
