// The I2P client and endpoint against the fake SAM bridge: name lookups and direct
// destinations, frames both ways, the reconnection notice, the bridge down, the endpoint's key
// file across restarts and its faults, a restart at once while the bridge still holds the
// destination, accepted streams' names and ids, and a garbled bridge line.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "std/src/channel/async.hpp"
#include "std/src/driver/interface_build/i2p.hpp"
#include "std/src/interfaces/i2p/i2p.hpp"
#include "std/tests/fake_sam_bridge.hpp"
#include "std/tests/i2p_test_util.hpp"
#include "std/tests/log_capture.hpp"
#include "std/tests/scoped_env.hpp"
#include "std/tests/tcp_test_util.hpp"

namespace vorlane_std::interfaces {
namespace {

using namespace vorlane_std::test;
using vorlane_core::log::Level;
namespace fs = std::filesystem;

constexpr auto kBound = 30s;

std::string file_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The text after `prefix` in the first message that starts with it.
std::optional<std::string> after(const LogCapture& log, std::string_view prefix) {
    for (const auto& m : log.messages())
        if (m.starts_with(prefix)) return m.substr(prefix.size());
    return std::nullopt;
}

class I2pBridge : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(bridge.up()) << bridge.log(); }
    void TearDown() override {
        if (HasFailure()) {
            for (const auto& l : log.lines())
                std::fprintf(stderr, "%s\n", l.c_str());
            std::fprintf(stderr, "bridge: %s\n", bridge.log().c_str());
        }
    }

    // An endpoint named i2p_0 whose accepted streams arrive on `accepted`.
    void start_endpoint(const fs::path& key_path, std::shared_ptr<ReconnectClock> clock = nullptr,
                        std::uint64_t max_connections = kDefaultMaxAcceptedConnections) {
        auto [tx, rx] = channel::bounded<InterfaceHandle>(8);
        accepted.emplace(std::move(rx));
        I2pEndpointSettings s;
        s.sam_address = bridge.address();
        s.key_path = key_path;
        s.name = "i2p_0";
        s.reconnect_interval = 50ms;
        s.reply_timeout = 10s;
        s.next_interface_id = next_id;
        s.interface_channel = std::move(tx);
        s.clock = std::move(clock);
        s.wall_clock = wall_clock;
        s.max_connections = max_connections;
        spawn_i2p_endpoint(io.executor(), std::move(s));
    }
    // Waits for the endpoint's address line; the b32 address.
    std::string reachable_address(std::size_t nth = 1) {
        const std::string prefix = "i2p_0: I2P endpoint reachable at ";
        EXPECT_TRUE(wait_until([&] { return log.count(prefix) >= nth; }, kBound));
        return after(log, prefix).value_or("?");
    }
    I2pClientSettings client(std::string peer, InterfaceId id) {
        I2pClientSettings s;
        s.name = fmt::format("i2p_0_to_{}", peer);
        s.sam_address = bridge.address();
        s.peer = std::move(peer);
        s.reconnect_interval = 50ms;
        s.reply_timeout = 10s;
        s.interface_id = id;
        return s;
    }
    std::optional<InterfaceHandle> next_accepted() {
        auto h = accepted->receive_for(kBound);
        if (!h) return std::nullopt;
        return std::move(*h);
    }

    TempDir tmp;
    FakeSamBridge bridge{tmp / "bridge.err"};
    LogCapture log{
        std::vector<std::string>{std::string(kI2pTarget), std::string(driver::kI2pBuildTarget)},
        Level::Debug};
    IoThread io;
    std::shared_ptr<std::atomic<std::uint64_t>> next_id =
        std::make_shared<std::atomic<std::uint64_t>>(10);
    std::optional<channel::Receiver<InterfaceHandle>> accepted;
    // Null: the system clock.
    std::function<WallClock::time_point()> wall_clock;
};

// Wall-clock time that moves with `clock`, from a day in 2024 on.
std::function<WallClock::time_point()> wall_time_of(std::shared_ptr<VirtualClock> clock) {
    return [clock] {
        return WallClock::time_point(std::chrono::duration_cast<WallClock::duration>(
            std::chrono::hours(480'000) +
            (clock->now() - std::chrono::steady_clock::time_point{})));
    };
}

// Both ends of one stream pass a frame each way.
void expect_frames_pass(InterfaceHandle& a, InterfaceHandle& b) {
    const Bytes there{1, 2, 0x7E, 3};
    const Bytes back{9, 0x7D, 8};
    ASSERT_EQ(a.outbound.try_send(OutboundFrame{there, 0, std::nullopt}),
              channel::SendResult::Sent);
    auto got = b.inbound.receive_for(kBound);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, there);
    ASSERT_EQ(b.outbound.try_send(OutboundFrame{back, 0, std::nullopt}), channel::SendResult::Sent);
    got = a.inbound.receive_for(kBound);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, back);
}

TEST_F(I2pBridge, ClientLooksUpNamesAndDialsDestinations) {
    const fs::path key_path = fs::path(tmp.path()) / "i2p" / "i2p_iface_0.i2p";
    start_endpoint(key_path);
    const std::string address = reachable_address();
    ASSERT_EQ(address.size(), 52u + 8u) << address;
    EXPECT_TRUE(address.ends_with(".b32.i2p"));

    // A b32 name is looked up first.
    InterfaceHandle by_name = spawn_i2p_client(io.executor(), client(address, 5));
    EXPECT_EQ(by_name.info.name, "i2p_0_to_" + address);
    EXPECT_EQ(by_name.info.kind, kind_code(InterfaceKind::I2p));
    EXPECT_EQ(by_name.info.hw_mtu, std::optional<std::uint32_t>(1064));
    ASSERT_TRUE(by_name.ready->wait_for(kBound));
    // Set right after the latch.
    EXPECT_TRUE(wait_until([&] { return by_name.stats->online.load(); }, kBound));
    auto first = next_accepted();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->info.interface_id, 10u);
    EXPECT_TRUE(first->info.name.starts_with("i2p_0/")) << first->info.name;
    EXPECT_TRUE(first->info.name.ends_with(".b32.i2p"));
    EXPECT_EQ(first->info.name.size(), 6u + 52u + 8u);
    expect_frames_pass(by_name, *first);
    EXPECT_EQ(bridge.seen("NAMING LOOKUP NAME=" + address), 1);
    EXPECT_EQ(log.count("i2p_0_to_" + address + ": I2P stream established to " + address), 1u);

    // A full Base64 destination goes straight to the stream.
    auto destination = public_destination_from_private_key(file_text(key_path));
    ASSERT_TRUE(destination);
    const std::string base64 = i2p_base64(*destination);
    InterfaceHandle direct = spawn_i2p_client(io.executor(), client(base64, 6));
    ASSERT_TRUE(direct.ready->wait_for(kBound));
    auto second = next_accepted();
    ASSERT_TRUE(second);
    expect_frames_pass(direct, *second);
    EXPECT_EQ(bridge.seen("NAMING LOOKUP"), 1);
    // The looked-up name's stream asked for the same destination.
    EXPECT_EQ(bridge.seen("DESTINATION=" + base64 + " SILENT=false"), 2);

    // A text too short to be a name is used as it is.
    InterfaceHandle short_text = spawn_i2p_client(io.executor(), client("ab", 7));
    ASSERT_TRUE(wait_until(
        [&] {
            return log.count(
                       "i2p_0_to_ab: I2P tunnel setup to ab failed: SAM returned "
                       "RESULT=CANT_REACH_PEER") >= 1;
        },
        kBound));
    EXPECT_EQ(bridge.seen("NAMING LOOKUP"), 1);
    EXPECT_GE(bridge.seen("DESTINATION=ab SILENT=false"), 1);
    EXPECT_FALSE(short_text.ready->is_ready());
}

TEST_F(I2pBridge, ReconnectNoticeComesFromTheSecondStreamOn) {
    const fs::path key_path = fs::path(tmp.path()) / "k.i2p";
    start_endpoint(key_path);
    reachable_address();
    auto destination = public_destination_from_private_key(file_text(key_path));
    ASSERT_TRUE(destination);
    auto [notice_tx, notice_rx] = channel::bounded<InterfaceId>(4);
    I2pClientSettings s = client(i2p_base64(*destination), 5);
    s.reconnected_notice = notice_tx;
    InterfaceHandle h = spawn_i2p_client(io.executor(), std::move(s));
    auto first = next_accepted();
    ASSERT_TRUE(first);
    ASSERT_TRUE(h.ready->wait_for(kBound));
    EXPECT_EQ(notice_rx.len(), 0u);

    // The far side goes away: the stream is lost, the tunnel rebuilt, the notice sent once.
    first.reset();
    auto again = next_accepted();
    ASSERT_TRUE(again);
    expect_frames_pass(h, *again);
    auto notice = notice_rx.receive_for(kBound);
    ASSERT_TRUE(notice);
    EXPECT_EQ(*notice, 5u);
    EXPECT_EQ(notice_rx.len(), 0u);
    EXPECT_EQ(
        log.count("i2p_0_to_" + h.info.name.substr(9) + ": I2P stream lost, rebuilding tunnel"),
        1u);
    EXPECT_EQ(log.count("i2p_0_to_" + h.info.name.substr(9) + ": I2P stream established to "), 2u);
}

// The driver lets go of a client whose stream runs, as it does when it stops: the client ends
// without a line at warn or above and builds no tunnel again.
TEST_F(I2pBridge, ClientDroppedWhileStreamingEndsQuietly) {
    const fs::path key_path = fs::path(tmp.path()) / "k.i2p";
    start_endpoint(key_path);
    reachable_address();
    auto destination = public_destination_from_private_key(file_text(key_path));
    ASSERT_TRUE(destination);
    std::optional<InterfaceHandle> h =
        spawn_i2p_client(io.executor(), client(i2p_base64(*destination), 5));
    const std::string name = h->info.name;
    auto far = next_accepted();
    ASSERT_TRUE(far);
    expect_frames_pass(*h, *far);
    h.reset();
    ASSERT_TRUE(wait_until(
        [&] { return log.count(name + ": event loop shut down, stopping I2P client") == 1; },
        kBound));
    for (const auto& m : log.messages(Level::Warn))
        EXPECT_FALSE(m.starts_with(name)) << m;
    EXPECT_EQ(log.count(name + ": I2P stream established to "), 1u);
}

// Attempts on virtual time, the handle dropped at the `stop_at`th pause; the task's last line.
struct Paused {
    std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
    std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
    std::shared_ptr<std::optional<InterfaceHandle>> handle =
        std::make_shared<std::optional<InterfaceHandle>>();
    // `first` runs at every pause before the handle may be dropped.
    void drop_at(std::size_t stop_at, std::function<void()> first = {}) {
        clock->on_sleep([mu = mu, handle = handle, stop_at, first](std::size_t n) {
            if (first) first();
            if (n != stop_at) return;
            std::lock_guard lock(*mu);
            handle->reset();
        });
    }
};

TEST_F(I2pBridge, BridgeDownGivesOneWarningPerInterval) {
    PlainListener closed;
    const std::uint16_t port = closed.port();
    closed.close();
    Paused p;
    p.drop_at(3);
    I2pClientSettings s = client("peer.i2p", 5);
    s.sam_address = fmt::format("127.0.0.1:{}", port);
    s.reconnect_interval = 15s;
    s.clock = p.clock;
    {
        std::lock_guard lock(*p.mu);
        *p.handle = spawn_i2p_client(io.executor(), std::move(s));
    }
    ASSERT_TRUE(wait_until(
        [&] {
            return log.count("i2p_0_to_peer.i2p: event loop shut down, stopping I2P client") == 1;
        },
        kBound));
    EXPECT_EQ(log.count("i2p_0_to_peer.i2p: I2P tunnel setup to peer.i2p failed: SAM I/O error: "),
              4u);
    EXPECT_EQ(p.clock->sleeps(), (std::vector<std::chrono::nanoseconds>(3, 15s)));
}

TEST_F(I2pBridge, AGarbledLineFailsOnlyItsExchange) {
    EXPECT_EQ(bridge.ctl("name peer.i2p ab"), "ok");
    EXPECT_EQ(bridge.ctl("fault NAMING garbled"), "ok");
    Paused p;
    // The bridge frees the session id only once it has seen the failed attempt's session
    // connection close, and the next attempt reuses that id; the pause is virtual, so it waits
    // for the bridge instead of the reconnect interval.
    p.drop_at(2, [this] {
        EXPECT_TRUE(wait_until([&] { return bridge.ctl("sessions") == "0"; }, kBound));
    });
    I2pClientSettings s = client("peer.i2p", 5);
    s.clock = p.clock;
    {
        std::lock_guard lock(*p.mu);
        *p.handle = spawn_i2p_client(io.executor(), std::move(s));
    }
    ASSERT_TRUE(wait_until(
        [&] { return log.count("i2p_0_to_peer.i2p: event loop shut down") == 1; }, kBound));
    const std::string prefix = "i2p_0_to_peer.i2p: I2P tunnel setup to peer.i2p failed: ";
    std::vector<std::string> failures;
    for (const auto& m : log.messages(Level::Warn))
        if (m.starts_with(prefix)) failures.push_back(m.substr(prefix.size()));
    EXPECT_EQ(failures,
              (std::vector<std::string>{"SAM protocol error: SAM reply missing action: GARBLED",
                                        "SAM returned RESULT=CANT_REACH_PEER",
                                        "SAM returned RESULT=CANT_REACH_PEER"}));
}

TEST_F(I2pBridge, EndpointKeepsItsAddressAcrossRestarts) {
    const fs::path key_path = fs::path(tmp.path()) / "storage" / "i2p" / "i2p_iface_4.i2p";
    start_endpoint(key_path);
    const std::string address = reachable_address();
    ASSERT_TRUE(fs::exists(key_path));
    EXPECT_EQ(mode_of(key_path), 0600u);
    EXPECT_EQ(mode_of(key_path.parent_path()), 0700u);
    const std::string key = file_text(key_path);
    ASSERT_TRUE(public_destination_from_private_key(key));
    EXPECT_EQ(bridge.seen("DESTINATION=TRANSIENT "), 1);
    for (const auto& m : log.messages())
        EXPECT_EQ(m.find(key), std::string::npos) << "the key reached the log";

    // The driver goes: the session ends, and so does the task.
    accepted.reset();
    ASSERT_TRUE(wait_until(
        [&] { return log.count("i2p_0: I2P server session ended, restarting") == 1; }, kBound));
    ASSERT_TRUE(wait_until([&] { return bridge.ctl("sessions") == "0"; }, kBound));

    // Started again at once, it waits for the bridge to release the destination: on virtual
    // time.
    start_endpoint(key_path, std::make_shared<VirtualClock>());
    EXPECT_EQ(reachable_address(2), address);
    EXPECT_EQ(bridge.seen("DESTINATION=TRANSIENT "), 1);
    EXPECT_EQ(bridge.seen("DESTINATION=" + key + " "), 1);
    EXPECT_EQ(file_text(key_path), key);
}

// Started again at once, the endpoint waits for the bridge to let go of the destination of its
// last session before it asks for it again: a bridge that hands that destination back stops it
// when its clean-up comes all the same, and one that refuses it answers DUPLICATED_DEST, which
// is asked again after a short pause. Either way the endpoint is reachable afterwards under the
// same key.
TEST_F(I2pBridge, RestartAtOnceWaitsForTheBridgeToLetGo) {
    using std::chrono::nanoseconds;
    const struct {
        std::string mode;
        // The pause during which the bridge's clean-up runs.
        std::size_t clean_up_at;
        std::vector<nanoseconds> pauses;
    } cases[] = {
        {"hand_back", 1, {10s}},
        {"duplicate", 2, {10s, 2s}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        log.clear();
        // Clean-ups run when the test says.
        ASSERT_EQ(bridge.ctl("linger hold " + c.mode), "ok");
        const fs::path key_path = fs::path(tmp.path()) / c.mode / "i2p_iface_0.i2p";
        auto clock = std::make_shared<VirtualClock>();
        wall_clock = wall_time_of(clock);
        start_endpoint(key_path, clock);
        const std::string address = reachable_address();
        const std::string key = file_text(key_path);
        auto destination = public_destination_from_private_key(key);
        ASSERT_TRUE(destination);

        // The driver goes and comes back at once, as a restarted process does.
        accepted.reset();
        ASSERT_TRUE(wait_until(
            [&] { return log.count("i2p_0: I2P server session ended, restarting") == 1; }, kBound));
        ASSERT_TRUE(wait_until([&] { return bridge.ctl("lingering") == "1"; }, kBound));
        clock->on_sleep([this, at = c.clean_up_at](std::size_t n) {
            if (n == at) {
                EXPECT_EQ(bridge.ctl("release"), "1");
            }
        });
        start_endpoint(key_path, clock);
        EXPECT_EQ(reachable_address(2), address);
        // Nothing is left to clean up: a destination taken back too early would be stopped now.
        ASSERT_EQ(bridge.ctl("release"), "0");
        EXPECT_EQ(clock->sleeps(), c.pauses);

        std::optional<InterfaceHandle> peer =
            spawn_i2p_client(io.executor(), client(i2p_base64(*destination), 1));
        ASSERT_TRUE(peer->ready->wait_for(kBound));
        auto stream = next_accepted();
        ASSERT_TRUE(stream);
        expect_frames_pass(*peer, *stream);

        EXPECT_EQ(log.count("i2p_0: waiting 10.0s for the SAM bridge to release the destination "
                            "of an earlier session"),
                  1u);
        EXPECT_EQ(log.count("i2p_0: the SAM bridge still holds the destination of an earlier "
                            "session; asking again in 2.0s"),
                  c.pauses.size() - 1);
        for (const auto& m : log.messages(Level::Warn))
            ADD_FAILURE() << m;
        EXPECT_EQ(file_text(key_path), key);

        // Everything goes before the next case, each task up to its last line, so that none of
        // its lines reaches the next case's log and none of its sessions the bridge. The client
        // goes first: had its stream been lost under it, it would build a tunnel once more.
        const std::string client_name = peer->info.name;
        peer.reset();
        ASSERT_TRUE(wait_until(
            [&] {
                return log.count(client_name + ": event loop shut down, stopping I2P client") == 1;
            },
            kBound));
        stream.reset();
        accepted.reset();
        ASSERT_TRUE(wait_until(
            [&] { return log.count("i2p_0: I2P server session ended, restarting") == 2; }, kBound));
        ASSERT_TRUE(wait_until([&] { return bridge.ctl("sessions") == "0"; }, kBound));
        bridge.ctl("release");
    }
}

// A destination the bridge goes on holding (another program under the same key) is asked for
// at short pauses for the release time, then at the reconnect interval with a warning; the key
// file stays as it is.
TEST_F(I2pBridge, ADestinationHeldOnIsAskedForAtTheReconnectIntervalAfterTheReleaseTime) {
    ASSERT_EQ(bridge.ctl("linger hold duplicate"), "ok");
    const fs::path key_path = fs::path(tmp.path()) / "k.i2p";
    auto clock = std::make_shared<VirtualClock>();
    wall_clock = wall_time_of(clock);
    start_endpoint(key_path);
    reachable_address();
    const std::string key = file_text(key_path);
    accepted.reset();
    ASSERT_TRUE(wait_until([&] { return bridge.ctl("lingering") == "1"; }, kBound));

    // Set before the endpoint starts: its pauses are virtual, so the seventh may come before
    // the next line of this test. The receiver is in place by the time the task runs.
    clock->on_sleep([this](std::size_t n) {
        if (n == 7) accepted->close();
    });
    start_endpoint(key_path, clock);
    const std::string warning =
        "i2p_0: I2P server session error: SAM returned RESULT=DUPLICATED_DEST (the SAM bridge "
        "still holds the destination: is another program using the key file?)";
    ASSERT_TRUE(wait_until([&] { return log.count(warning) == 2; }, kBound));
    EXPECT_EQ(clock->sleeps(),
              (std::vector<std::chrono::nanoseconds>{10s, 2s, 2s, 2s, 2s, 2s, 50ms}));
    EXPECT_EQ(log.count("i2p_0: the SAM bridge still holds the destination of an earlier session"),
              5u);
    EXPECT_EQ(file_text(key_path), key);
}

TEST_F(I2pBridge, WhiteSpaceKeyFileCountsAsMissing) {
    const fs::path key_path = fs::path(tmp.path()) / "k.i2p";
    std::ofstream(key_path) << " \n\t";
    start_endpoint(key_path);
    reachable_address();
    EXPECT_EQ(bridge.seen("DESTINATION=TRANSIENT "), 1);
    EXPECT_TRUE(public_destination_from_private_key(file_text(key_path)));
}

// A key file that cannot be used fails every session, is retried at each pause and is never
// replaced.
TEST_F(I2pBridge, KeyFaultsFailTheSessionAndLeaveTheFile) {
    const Bytes blob = i2p_blob(i2p_destination(7), 288);
    const struct {
        std::string name;
        std::function<void(const fs::path&)> make;
        std::string error;  // the start of the session error's text
        bool reaches_bridge;
    } cases[] = {
        {"latin1", [](const fs::path& p) { std::ofstream(p) << "KEY\xE9"; },
         "SAM encoding error: I2P key file ", false},
        {"directory", [](const fs::path& p) { fs::create_directories(p / "inner"); },
         "SAM I/O error: cannot read I2P key file ", false},
        {"refused", [&](const fs::path& p) { std::ofstream(p) << i2p_base64(blob); },
         "SAM returned RESULT=INVALID_KEY", true},
    };
    for (const auto& c : cases) {
        log.clear();
        const fs::path key_path = fs::path(tmp.path()) / c.name;
        c.make(key_path);
        const std::string before = fs::is_regular_file(key_path) ? file_text(key_path) : "";
        if (c.reaches_bridge) {
            EXPECT_EQ(bridge.ctl("fault SESSION invalid_key always"), "ok");
        }
        const int creates = bridge.seen("SESSION CREATE");
        // The node last ran long ago: nothing to wait for before the first session.
        ASSERT_TRUE(
            write_i2p_session_note(i2p_session_note_path(key_path), WallClock::time_point{}));
        // The driver goes at the second pause. The hook is whole before the endpoint starts:
        // on virtual time its pauses follow at once, and `accepted` is the receiver
        // start_endpoint makes before it spawns the task.
        auto clock = std::make_shared<VirtualClock>();
        clock->on_sleep([this](std::size_t n) {
            if (n == 2) accepted->close();
        });
        start_endpoint(key_path, clock);
        const std::string prefix = "i2p_0: I2P server session error: ";
        ASSERT_TRUE(wait_until([&] { return log.count(prefix) == 3; }, kBound)) << c.name;
        for (const auto& m : log.messages(Level::Warn)) {
            ASSERT_TRUE(m.starts_with(prefix + c.error)) << m;
            EXPECT_TRUE(m.ends_with(" (check that i2pd is running with SAM enabled)")) << m;
            if (!c.reaches_bridge) {
                EXPECT_NE(m.find(key_path.string()), std::string::npos) << m;
            }
        }
        EXPECT_EQ(clock->sleeps().size(), 2u);
        EXPECT_EQ(bridge.seen("SESSION CREATE") - creates, c.reaches_bridge ? 3 : 0) << c.name;
        if (fs::is_regular_file(key_path)) {
            EXPECT_EQ(file_text(key_path), before) << c.name;
        }
        EXPECT_EQ(log.count("i2p_0: I2P endpoint reachable"), 0u);
        EXPECT_EQ(bridge.ctl("clear"), "ok");
    }
}

TEST_F(I2pBridge, AcceptedStreamsTakeConsecutiveIdsAndUnknownPeers) {
    next_id->store(20);
    const fs::path key_path = fs::path(tmp.path()) / "k.i2p";
    start_endpoint(key_path);
    reachable_address();
    auto destination = public_destination_from_private_key(file_text(key_path));
    ASSERT_TRUE(destination);
    const std::string base64 = i2p_base64(*destination);

    EXPECT_EQ(bridge.ctl("accept_line not base64!"), "ok");
    InterfaceHandle a = spawn_i2p_client(io.executor(), client(base64, 1));
    auto first = next_accepted();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->info.name, "i2p_0/unknown.b32.i2p");
    EXPECT_EQ(first->info.interface_id, 20u);
    EXPECT_TRUE(first->stats->online.load());
    EXPECT_TRUE(first->ready->is_ready());
    EXPECT_EQ(first->info.accepts_inbound, std::optional<bool>(true));
    expect_frames_pass(a, *first);
    EXPECT_EQ(log.count("i2p_0: accepted I2P connection (iface:20)"), 1u);

    InterfaceHandle b = spawn_i2p_client(io.executor(), client(base64, 2));
    auto second = next_accepted();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->info.interface_id, 21u);
    EXPECT_NE(second->info.name, "i2p_0/unknown.b32.i2p");
    expect_frames_pass(b, *second);
}

// An endpoint serves at most max_connections streams at once: one past it is closed as soon as
// its peer is announced, and counted; a stream that ends frees its place.
TEST_F(I2pBridge, StreamsPastMaxConnectionsAreClosedAtOnce) {
    const fs::path key_path = fs::path(tmp.path()) / "k.i2p";
    start_endpoint(key_path, nullptr, 1);
    reachable_address();
    auto destination = public_destination_from_private_key(file_text(key_path));
    ASSERT_TRUE(destination);
    const std::string base64 = i2p_base64(*destination);

    std::optional<InterfaceHandle> a = spawn_i2p_client(io.executor(), client(base64, 1));
    auto first = next_accepted();
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->info.accepted);
    InterfaceHandle b = spawn_i2p_client(io.executor(), client(base64, 2));
    const std::string refused = "i2p_0: refused an I2P connection from ";
    ASSERT_TRUE(wait_until([&] { return log.count(refused) >= 1; }, kBound));
    for (const std::string& m : log.messages())
        if (m.starts_with(refused)) {
            EXPECT_TRUE(m.ends_with(".b32.i2p: 1 connections, at most 1; 1 refused so far")) << m;
            break;
        }
    EXPECT_EQ(accepted->len(), 0u);

    a.reset();
    auto second = next_accepted();
    ASSERT_TRUE(second);
    expect_frames_pass(b, *second);
}

// ---- the builder ----

class I2pBuild : public I2pBridge {
protected:
    // A context whose interface channel holds `capacity` handles.
    driver::InterfaceBuildContext context(std::size_t capacity) {
        auto [tx, rx] = channel::bounded<InterfaceHandle>(capacity);
        registered.emplace(std::move(rx));
        return driver::InterfaceBuildContext{
            .executor = io.executor(),
            .storage_path = fs::path(tmp.path()) / "store",
            .next_interface_id = next_id,
            .interface_channel = std::move(tx),
            .reconnected_notice = loop.senders.reconnected,
            .connected_notice = loop.senders.synthesize_tunnel,
            .ble_notice = loop.senders.peer_events,
            .interface_registry = std::make_shared<driver::InterfaceRegistry>(),
        };
    }
    static InterfaceConfig section(std::optional<bool> connectable,
                                   std::optional<std::vector<std::string>> peers) {
        InterfaceConfig c;
        c.name = "Garlic";
        c.type = "I2PInterface";
        c.connectable = connectable;
        c.peers = std::move(peers);
        return c;
    }
    driver::BuildResult build(const InterfaceConfig& c, const driver::InterfaceBuildContext& ctx) {
        driver::BackgroundTasks background;
        return driver::build_interface(3, c, ctx, background);
    }
    // A handle that only takes up a place.
    static InterfaceHandle placeholder() { return make_interface_handle({}).handle; }

    ScopedEnv sam{"I2P_SAM_ADDRESS", bridge.address()};
    std::optional<channel::Receiver<InterfaceHandle>> registered;
    driver::LoopChannels loop = driver::make_loop_channels();
};

TEST_F(I2pBuild, EndpointAndTwoPeers) {
    next_id->store(7);
    auto ctx = context(8);
    auto c = section(true, std::vector<std::string>{"x.i2p", "ab"});
    c.buffer_size = 5;
    auto built = build(c, ctx);
    ASSERT_TRUE(built);
    EXPECT_TRUE(built->empty());
    std::vector<std::pair<std::string, InterfaceId>> peers;
    while (auto h = registered->try_receive()) {
        peers.emplace_back(h->info.name, h->info.interface_id);
        EXPECT_EQ(h->info.accepts_inbound, std::optional<bool>(true));
        EXPECT_EQ(h->outbound.capacity(), 5u);
    }
    EXPECT_EQ(peers, (std::vector<std::pair<std::string, InterfaceId>>{{"i2p_3_to_x.i2p", 7},
                                                                       {"i2p_3_to_ab", 8}}));
    EXPECT_EQ(log.count("I2P connectable endpoint (interface 3)"), 1u);
    EXPECT_EQ(log.count("I2P client peer 3 -> x.i2p"), 1u);
    EXPECT_EQ(log.count("I2P client peer 3 -> ab"), 1u);
    // Everything dials the bridge I2P_SAM_ADDRESS names; the key goes to the storage directory.
    ASSERT_TRUE(
        wait_until([&] { return log.count("i2p_3: I2P endpoint reachable at ") == 1; }, kBound));
    EXPECT_TRUE(fs::is_regular_file(fs::path(tmp.path()) / "store" / "i2p" / "i2p_iface_3.i2p"));
    ASSERT_TRUE(wait_until([&] { return bridge.seen("NAMING LOOKUP NAME=x.i2p") >= 1; }, kBound));
    EXPECT_EQ(next_id->load(), 9u);
}

TEST_F(I2pBuild, PeersWithoutARegistrationSlotAreSkipped) {
    {
        auto ctx = context(1);
        ASSERT_EQ(ctx.interface_channel.try_send(placeholder()), channel::SendResult::Sent);
        auto built = build(section(std::nullopt, std::vector<std::string>{"x.i2p", "y.i2p"}), ctx);
        ASSERT_TRUE(built);
        EXPECT_EQ(log.count("NOT spawning I2P peer interface i2p_3_to_x.i2p: no registration slot "
                            "(no available capacity)"),
                  1u);
        EXPECT_EQ(log.count("NOT spawning I2P peer interface i2p_3_to_y.i2p: no registration slot "
                            "(no available capacity)"),
                  1u);
        EXPECT_EQ(next_id->load(), 10u);
    }
    auto ctx = context(4);
    registered.reset();
    ASSERT_TRUE(build(section(false, std::vector<std::string>{"z.i2p"}), ctx));
    EXPECT_EQ(log.count("NOT spawning I2P peer interface i2p_3_to_z.i2p: no registration slot "
                        "(channel closed)"),
              1u);
    EXPECT_EQ(bridge.seen("SESSION CREATE"), 0);
}

TEST_F(I2pBuild, NothingToDoAndCapacityZero) {
    auto ctx = context(4);
    ASSERT_TRUE(build(section(std::nullopt, std::nullopt), ctx));
    EXPECT_EQ(
        log.count("I2PInterface 3 has neither `connectable = yes` nor `peers`; nothing to do"), 1u);
    // A present but empty list counts as present.
    ASSERT_TRUE(build(section(false, std::vector<std::string>{}), ctx));
    EXPECT_EQ(log.count("I2PInterface 3 has neither"), 1u);

    auto c = section(true, std::vector<std::string>{"x.i2p"});
    c.buffer_size = 0;
    auto refused = build(c, ctx);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "interface 'Garlic': buffer_size must be at least 1");
    EXPECT_EQ(registered->len(), 0u);
    EXPECT_EQ(log.count("I2P connectable endpoint"), 0u);
}

}  // namespace
}  // namespace vorlane_std::interfaces
