// The admission of connections remote peers open: a server's cap, the cap per source, the
// descriptors left to the rest of the node, and the places a connection gives back.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <vector>

#include <asio/ip/address.hpp>

#include "std/src/interfaces/connection_gate.hpp"
#include "std/src/interfaces/tcp.hpp"

namespace vorlane_std::interfaces {
namespace {

constexpr std::uint64_t kPlenty = 1'000'000;

// Each attempt in turn against one gate: whether it is admitted, and when not, the reason.
TEST(ConnectionGate, AdmitsWithinEachBound) {
    const RemoteConnectionCount node_wide = std::make_shared<std::atomic<std::uint64_t>>(0);
    ConnectionGate gate(4, 2, node_wide);
    ConnectionGate other(100, 100, node_wide);
    struct Attempt {
        ConnectionGate* gate;
        const char* source;
        std::uint64_t descriptor_limit;
        std::optional<std::string> refusal;
    };
    const Attempt attempts[] = {
        {&gate, "192.0.2.1", kPlenty, std::nullopt},
        {&gate, "192.0.2.1", kPlenty, std::nullopt},
        {&gate, "192.0.2.1", kPlenty, "2 connections from 192.0.2.1, at most 2"},
        {&gate, "192.0.2.2", kPlenty, std::nullopt},
        {&gate, "192.0.2.3", kPlenty, std::nullopt},
        {&gate, "192.0.2.4", kPlenty, "4 connections, at most 4"},
        // 4 held by `gate`: under a limit of 16 the node keeps half, remote peers get 8.
        {&other, "198.51.100.1", 16, std::nullopt},
        {&other, "198.51.100.2", 16, std::nullopt},
        {&other, "198.51.100.3", 16, std::nullopt},
        {&other, "198.51.100.4", 16, std::nullopt},
        {&other, "198.51.100.5", 16,
         "8 remote connections in all, at most 8 under a descriptor limit of 16"},
    };
    std::vector<ConnectionTicket> held;
    for (const Attempt& a : attempts) {
        SCOPED_TRACE(a.source);
        auto ticket = a.gate->admit(a.source, a.descriptor_limit);
        if (a.refusal) {
            ASSERT_FALSE(ticket.has_value());
            EXPECT_EQ(ticket.error(), *a.refusal);
        } else {
            ASSERT_TRUE(ticket.has_value()) << ticket.error();
            held.push_back(std::move(*ticket));
        }
    }
    EXPECT_EQ(gate.open(), 4u);
    EXPECT_EQ(gate.refused(), 2u);
    EXPECT_EQ(other.refused(), 1u);
    EXPECT_EQ(node_wide->load(), 8u);

    // A connection that ends gives its places back: its source, its server, the node's.
    held.front().reset();
    EXPECT_EQ(node_wide->load(), 7u);
    EXPECT_TRUE(gate.admit("192.0.2.1", kPlenty).has_value());
    held.clear();
    EXPECT_EQ(node_wide->load(), 0u);
    EXPECT_EQ(gate.open(), 0u);
}

// However many connections a server allows, the node keeps descriptors for itself.
TEST(ConnectionGate, RemoteConnectionCapLeavesTheReserve) {
    struct Case {
        std::uint64_t descriptor_limit, cap;
    };
    const Case cases[] = {
        {1024, 1024 - kRemoteDescriptorReserve},
        {20000, 20000 - kRemoteDescriptorReserve},
        // A limit too low for the whole reserve keeps half of it.
        {600, 300},
        {10, 5},
        {0, 0},
        {std::numeric_limits<std::uint64_t>::max(),
         std::numeric_limits<std::uint64_t>::max() - kRemoteDescriptorReserve},
    };
    for (const Case& c : cases)
        EXPECT_EQ(remote_connection_cap(c.descriptor_limit), c.cap) << c.descriptor_limit;
}

// A host owns its IPv4 address, or a whole /64 of routed IPv6 addresses.
TEST(ConnectionGate, SourcesOfTcpPeers) {
    struct Case {
        const char* peer;
        const char* source;
    };
    const Case cases[] = {
        {"192.0.2.7", "192.0.2.7"},
        {"::ffff:192.0.2.7", "192.0.2.7"},
        {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
        {"2001:db8:1:2:ffff::1", "2001:db8:1:2::/64"},
        {"fe80::1:2", "fe80::1:2"},
        {"::1", "::1"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(connection_source(asio::ip::make_address(c.peer)), c.source) << c.peer;
}

}  // namespace
}  // namespace vorlane_std::interfaces
