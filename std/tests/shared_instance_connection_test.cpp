// The local interface's connection task, on one end of a socket pair, and the server's accept
// task on a random instance: frame limits, byte counts, backpressure, the end of a connection,
// and how accepted connections are numbered and described.
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "std/src/driver/interface_list.hpp"
#include "std/src/shared_instance/local_interface.hpp"
#include "std/tests/log_capture.hpp"
#include "std/tests/process_util.hpp"
#include "std/tests/shared_instance_test_util.hpp"

namespace vorlane_std::shared_instance {
namespace {

using namespace test;
using vorlane_core::log::Level;
using vorlane_std::test::wait_until;

class LocalConnectionTest : public testing::Test {
protected:
    void SetUp() override {
        auto [stream, far] = stream_pair(io.executor());
        ASSERT_TRUE(far);
        peer = std::move(far);
        handle_ = spawn_local_connection(io.executor(), 9, "Local[test]/0", std::move(stream),
                                         kLocalFrameChannelCapacity);
    }
    std::optional<Bytes> next_inbound() {
        auto r = handle().inbound.receive_for(10s);
        if (!r) return std::nullopt;
        return std::move(*r);
    }

    LogCapture log{std::string(kLocalTarget), Level::Trace};
    IoThread io;
    Peer peer;
    std::optional<interfaces::InterfaceHandle> handle_;
    interfaces::InterfaceHandle& handle() { return *handle_; }
};

TEST_F(LocalConnectionTest, HandleDescribesALocalInterface) {
    EXPECT_EQ(handle().info.interface_id, 9u);
    EXPECT_EQ(handle().info.name, "Local[test]/0");
    EXPECT_EQ(handle().info.hw_mtu, 262'144u);
    EXPECT_EQ(handle().info.kind, 6);
    EXPECT_TRUE(handle().info.local_client);
    EXPECT_EQ(handle().info.accepts_inbound, false);
    EXPECT_FALSE(handle().info.bitrate.has_value());
    EXPECT_FALSE(handle().info.ifac.has_value());
    EXPECT_TRUE(handle().stats->online.load());
    EXPECT_EQ(handle().outbound.capacity(), kLocalFrameChannelCapacity);
}

// The longest frame arrives; one byte more is dropped whole with a trace line, and the frame
// after it still arrives. Received bytes count what the socket carried.
TEST_F(LocalConnectionTest, FramesUpToTheMtuArrive) {
    const Bytes longest = pattern(262'144, 1);
    const Bytes too_long = pattern(262'145, 2);
    const Bytes after = pattern(40, 3);
    Bytes wire;
    for (const Bytes* f : {&longest, &too_long, &after}) {
        Bytes encoded;
        vorlane_core::framing::hdlc_encode_into(*f, encoded);
        wire.insert(wire.end(), encoded.begin(), encoded.end());
    }
    std::thread writer([&] { EXPECT_TRUE(peer.write_all(wire)); });
    EXPECT_EQ(next_inbound(), longest);
    EXPECT_EQ(next_inbound(), after);
    writer.join();
    EXPECT_EQ(handle().stats->rx_bytes.load(), wire.size());
    EXPECT_EQ(log.count("Local Local[test]/0: frame exceeds HW_MTU, discarded"), 1u);
}

// Transmitted bytes count the encoded frame: flags and escapes.
TEST_F(LocalConnectionTest, TransmittedBytesCountTheEncoding) {
    const Bytes flags(1000, 0x7E);
    ASSERT_EQ(handle().outbound.try_send(interfaces::OutboundFrame{flags, 0, std::nullopt}),
              channel::SendResult::Sent);
    auto wire = peer.read_exact(2002);
    ASSERT_TRUE(wire.has_value());
    EXPECT_EQ(handle().stats->tx_bytes.load(), 2002u);
    vorlane_core::framing::HdlcDecoder decoder(kLocalHwMtu);
    auto events = decoder.push(*wire);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].frame, flags);
}

// A loop that does not take frames holds at most 8 MiB per connection; the task stops reading
// meanwhile, and every frame still arrives, in order, once the loop takes them.
TEST_F(LocalConnectionTest, QueuedInboundBytesAreBounded) {
    constexpr std::size_t kFrames = 40;
    constexpr std::size_t kMostQueued = kLocalMaxQueuedInbound / kLocalHwMtu;  // 32
    std::atomic<bool> written{false};
    std::thread writer([&] {
        for (std::size_t i = 0; i < kFrames; ++i)
            if (!peer.write_frame(pattern(kLocalHwMtu, static_cast<std::uint8_t>(i)))) return;
        written = true;
    });
    ASSERT_TRUE(wait_until([&] { return handle().inbound.len() == kMostQueued; }, 20s));
    // 2 MiB more than the bound cannot sit in the socket's buffers: the writer is held.
    EXPECT_FALSE(written.load());
    for (std::size_t i = 0; i < kFrames; ++i) {
        EXPECT_LE(handle().inbound.len(), kMostQueued);
        auto frame = next_inbound();
        ASSERT_TRUE(frame.has_value()) << i;
        EXPECT_EQ(*frame, pattern(kLocalHwMtu, static_cast<std::uint8_t>(i)));
    }
    writer.join();
    EXPECT_TRUE(written.load());
}

// The far end goes: the loop finds the inbound channel closed and the node's next send fails.
TEST_F(LocalConnectionTest, EndOfStreamClosesTheInterface) {
    ASSERT_TRUE(peer.write_frame(pattern(10, 1)));
    peer.close();
    EXPECT_EQ(next_inbound(), pattern(10, 1));
    auto end = handle().inbound.receive_for(10s);
    ASSERT_FALSE(end.has_value());
    EXPECT_EQ(end.error(), channel::ReceiveError::Closed);
    ASSERT_TRUE(wait_until([&] { return handle().outbound.is_closed(); }, 10s));
    EXPECT_EQ(handle().outbound.try_send(interfaces::OutboundFrame{pattern(5, 0), 0, std::nullopt}),
              channel::SendResult::Closed);
    EXPECT_EQ(log.count("Local interface Local[test]/0 disconnected (EOF)"), 1u);
}

// The node lets go of the interface: its task ends and closes the stream.
TEST_F(LocalConnectionTest, DroppedHandleEndsTheConnection) {
    handle_.reset();
    EXPECT_TRUE(peer.sees_end());
    EXPECT_TRUE(wait_until(
        [&] { return log.count("Local interface Local[test]/0 outgoing channel closed") == 1; },
        10s));
}

class LocalServerTest : public testing::Test {
protected:
    void SetUp() override {
        auto listener = listen_abstract_acceptor(io.executor(), socket_name);
        ASSERT_TRUE(listener.has_value());
        auto [tx, rx] = channel::bounded<interfaces::InterfaceHandle>(16);
        new_interfaces.emplace(std::move(rx));
        next_id->store(5);
        spawn_local_server(std::move(*listener),
                           LocalServerSettings{socket_name, 4, next_id, local_clients,
                                               std::move(tx), registry, 16, max_clients});
    }
    interfaces::InterfaceHandle next_handle() {
        auto r = new_interfaces->receive_for(10s);
        if (!r) throw std::runtime_error("no new interface within 10 s");
        return std::move(*r);
    }
    Peer connect() {
        auto fd = connect_abstract_unix_socket_blocking(socket_name);
        EXPECT_TRUE(fd.has_value());
        return fd ? Peer(std::move(*fd)) : Peer();
    }

    LogCapture log{std::string(kLocalTarget), Level::Debug};
    IoThread io;
    std::string socket_name = packet_socket_name(random_instance());
    Counter next_id = std::make_shared<std::atomic<std::uint64_t>>(0);
    Counter local_clients = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<driver::InterfaceRegistry> registry =
        std::make_shared<driver::InterfaceRegistry>();
    std::optional<channel::Receiver<interfaces::InterfaceHandle>> new_interfaces;
    std::uint64_t max_clients = kLocalMaxClients;
};

class CappedLocalServerTest : public LocalServerTest {
protected:
    CappedLocalServerTest() { max_clients = 2; }
};

// Each accepted client takes the node's next id and k = the clients connected before it; the
// registry describes it under its server. k falls again when a client leaves.
TEST_F(LocalServerTest, ClientsAreNumberedAndDescribed) {
    std::vector<Peer> clients;
    std::vector<interfaces::InterfaceHandle> handles;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(connect());
        handles.push_back(next_handle());
    }
    EXPECT_EQ(handles[2].info.name, fmt::format("Local[{}]/2", socket_name));
    EXPECT_EQ(handles[2].info.interface_id, 7u);
    EXPECT_EQ(next_id->load(), 8u);
    EXPECT_EQ(local_clients->load(), 3u);
    EXPECT_EQ(log.count(fmt::format("Local client connected: Local[{}]/2 (7)", socket_name)), 1u);
    {
        auto r = sync_ext::lock_or_recover(*registry);
        ASSERT_EQ(r->size(), 3u);
        const auto& third = r->at(7);
        EXPECT_EQ(third.parent, 4u);
        EXPECT_EQ(third.name, fmt::format("LocalInterface[{}]", socket_name));
        EXPECT_EQ(third.short_name, std::string("2@\0", 3) + socket_name);
        EXPECT_EQ(third.type_name, "LocalClientInterface");
    }

    // Frames cross an accepted connection both ways.
    ASSERT_TRUE(clients[1].write_frame(pattern(300, 5)));
    auto in = handles[1].inbound.receive_for(10s);
    ASSERT_TRUE(in.has_value());
    EXPECT_EQ(*in, pattern(300, 5));
    ASSERT_EQ(handles[1].outbound.try_send(interfaces::OutboundFrame{pattern(70, 6), 0, {}}),
              channel::SendResult::Sent);
    EXPECT_EQ(clients[1].read_frame(), pattern(70, 6));

    // The loop retires the second client: the next one is numbered 2 again.
    driver::StatisticsRegistry statistics;
    driver::retire_interface(*registry, statistics, *local_clients, 6);
    clients.push_back(connect());
    handles.push_back(next_handle());
    EXPECT_EQ(handles[3].info.name, fmt::format("Local[{}]/2", socket_name));
    EXPECT_EQ(handles[3].info.interface_id, 8u);
}

// A program the node starts meanwhile (a pipe interface's command, say) must not inherit the
// connection: it would hold it open after the node has closed it, and could talk to the client.
TEST_F(LocalServerTest, AcceptedConnectionsAreClosedOnExec) {
    Peer client = connect();
    auto handle = next_handle();
    EXPECT_EQ(accepted_close_on_exec(socket_name), std::vector<bool>{true});
}

// The loop's end closes the new-interface channel: the task says so and stops listening.
TEST_F(LocalServerTest, EndsWhenTheLoopGoes) {
    new_interfaces.reset();
    ASSERT_TRUE(wait_until(
        [&] { return log.count("Local server shutting down (event loop exited)") == 1; }, 10s));
    ASSERT_TRUE(wait_until(
        [&] { return !connect_abstract_unix_socket_blocking(socket_name).has_value(); }, 10s));
}

// Past the cap a connection is closed at once and takes no interface, no id and no number; a
// client that leaves frees its place. Any local program can connect at will, so the lines
// this logs stay within their budget (20 per minute), the rest counted.
TEST_F(CappedLocalServerTest, ConnectionsPastTheCapAreClosedAtOnce) {
    std::vector<Peer> clients;
    std::vector<interfaces::InterfaceHandle> handles;
    for (int i = 0; i < 2; ++i) {
        clients.push_back(connect());
        handles.push_back(next_handle());
    }
    for (int i = 0; i < 30; ++i) {
        Peer extra = connect();
        ASSERT_TRUE(extra.sees_end()) << i;
    }
    EXPECT_EQ(local_clients->load(), 2u);
    EXPECT_EQ(next_id->load(), 7u);
    EXPECT_EQ(new_interfaces->len(), 0u);
    EXPECT_EQ(log.count("Local client connected: "), 2u);
    EXPECT_EQ(log.count("Local client refused: 2 connected, at most 2"), 18u);

    driver::StatisticsRegistry statistics;
    driver::retire_interface(*registry, statistics, *local_clients, 5);
    clients.push_back(connect());
    handles.push_back(next_handle());
    EXPECT_EQ(handles.back().info.name, fmt::format("Local[{}]/1", socket_name));
    // Held back too: the budget is spent for this minute.
    EXPECT_EQ(log.count("Local client connected: "), 2u);
}

// Another user holding idle connections to the packet socket, 300 of them, gets at most the
// places the node's own user (or root) does not keep for itself: the rest are closed at once,
// and the owner still attaches and is served.
TEST_F(LocalServerTest, AnotherUsersConnectionsLeaveTheOwnersPlaces) {
    vorlane_std::test::TempDir dir;
    const std::string socket = socket_name;
    vorlane_std::test::Child other(
        vorlane_std::test::Child::Fork{},
        [&] { return hold_connections_as_another_user(socket, 300); }, dir / "stderr");
    const auto said = other.read_line(30s);
    ASSERT_TRUE(said.has_value()) << other.stderr_text();
    if (*said == "no uid") GTEST_SKIP() << "cannot become a second user (nobody) here";
    ASSERT_EQ(*said, "ready");
    constexpr std::size_t kTheirs = kLocalMaxClients - kLocalOwnerReserved;
    std::vector<interfaces::InterfaceHandle> theirs;
    while (theirs.size() < kTheirs)
        theirs.push_back(next_handle());

    Peer owner = connect();
    interfaces::InterfaceHandle mine = next_handle();
    ASSERT_TRUE(owner.write_frame(pattern(20, 1)));
    EXPECT_EQ(mine.inbound.receive_for(10s), pattern(20, 1));
    EXPECT_EQ(mine.info.name, fmt::format("Local[{}]/{}", socket_name, kTheirs));
    other.send("closed");
    EXPECT_EQ(other.read_line(10s), fmt::format("closed {}", 300 - kTheirs));
    EXPECT_EQ(other.exit(20s), 0);
}

// However many clients are allowed, some descriptors are always left for the node itself.
TEST(LocalClientCap, LeavesDescriptorsInReserve) {
    struct Case {
        std::uint64_t configured, descriptor_limit, cap;
    };
    const Case cases[] = {
        {kLocalMaxClients, 1024, kLocalMaxClients},
        {1000, 600, 600 - kLocalDescriptorReserve},
        // A limit too low for the whole reserve keeps a quarter of it.
        {kLocalMaxClients, 300, 225},
        {kLocalMaxClients, 30, 23},
        {kLocalMaxClients, 0, 0},
        {4, std::numeric_limits<std::uint64_t>::max(), 4},
    };
    for (const Case& c : cases)
        EXPECT_EQ(local_client_cap(c.configured, c.descriptor_limit), c.cap)
            << c.configured << " " << c.descriptor_limit;
}

}  // namespace
}  // namespace vorlane_std::shared_instance
