// Starting and stopping a node for real: its runtime and threads, the start-up wiring of a
// shared-instance server and its clients in one process, the refusals of start, the storage
// write of stop, the traffic counter's rates, and a node in a process of its own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/src/destination.hpp"
#include "core/src/random.hpp"
#include "std/src/driver/builder.hpp"
#include "std/src/driver/interface_build/interface_build.hpp"
#include "std/src/driver/log_targets.hpp"
#include "std/src/driver/traffic_counter.hpp"
#include "std/src/rpc/connection.hpp"
#include "std/src/rpc/handshake.hpp"
#include "std/src/rpc/value.hpp"
#include "std/src/shared_instance/abstract_socket.hpp"
#include "std/src/shared_instance/local_interface.hpp"
#include "std/src/storage/storage.hpp"
#include "std/src/storage/table_files.hpp"
#include "std/tests/log_capture.hpp"
#include "std/tests/process_util.hpp"
#include "std/tests/shared_instance_test_util.hpp"

using namespace vorlane_std;
using namespace vorlane_std::driver;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using vorlane_core::log::Level;
using vorlane_std::test::TempDir;
using vorlane_std::test::wait_until;

namespace {

using shared_instance::test::random_instance;

InterfaceConfig auto_interface(std::string name, bool enabled) {
    InterfaceConfig c;
    c.name = std::move(name);
    c.type = "AutoInterface";
    c.enabled = enabled;
    return c;
}

bool has_thread(std::string_view name) {
    const auto names = test::thread_names(::getpid());
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Nodes built in one temporary directory, each with storage of its own.
class NodeStartTest : public testing::Test {
protected:
    GaldenNodeBuilder builder(std::string_view storage_name) const {
        GaldenNodeBuilder b =
            GaldenNodeBuilder{}.storage_path(fs::path(tmp_.path()) / storage_name);
        b.config.emplace();
        return b;
    }
    static GaldenNode build(GaldenNodeBuilder b) {
        auto node = std::move(b).build();
        if (!node) throw std::runtime_error(to_string(node.error()));
        return std::move(*node);
    }
    GaldenNode server(std::string_view storage_name, const std::string& instance) const {
        GaldenNodeBuilder b = builder(storage_name);
        b.config->galden.shared_instance = true;
        b.config->galden.instance_name = instance;
        return build(std::move(b));
    }
    GaldenNode client(std::string_view storage_name, const std::string& instance) const {
        return build(builder(storage_name).connect_to_shared_instance(instance));
    }

    TempDir tmp_;
};

// A destination of the node's own, announced on every interface through the loop.
vorlane_core::DestinationHash announce_new_destination(GaldenNode& node, std::uint64_t seed) {
    vorlane_core::SeededRandom rng(seed);
    const auto identity = vorlane_core::Identity::from_rng(rng);
    const auto destination =
        *vorlane_core::Destination::create(identity, vorlane_core::Direction::In,
                                           vorlane_core::DestinationType::Single, "app", {"start"});
    vorlane_core::NodeOutput output;
    {
        auto core = sync_ext::lock_or_recover(*node.node_core);
        core->register_destination(destination);
        output = *core->announce(destination.hash, std::nullopt);
    }
    EXPECT_EQ(node.command_tx->send(std::move(output)), channel::SendResult::Sent);
    return destination.hash;
}

TEST_F(NodeStartTest, RunsItsThreadsRefusesASecondStartAndWritesTheStorageOnEveryStop) {
    LogCapture log(kDriverTarget);
    GaldenNode node = build(builder("plain"));
    ASSERT_TRUE(node.start().has_value());
    EXPECT_EQ(log.count("Node started with 0 interface(s), transport disabled"), 1u);
    EXPECT_TRUE(has_thread("galden-node"));
    EXPECT_TRUE(wait_until([] { return has_thread("galden-traffic-"); }, 10s));

    auto again = node.start();
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), DriverError::config("node already running"));
    // The running node is untouched: it still takes commands.
    EXPECT_TRUE(node.request_path(vorlane_core::DestinationHash{}).has_value());

    const vorlane_core::PacketHash hash{0x5A};
    sync_ext::lock_or_recover(*node.node_core)->transport.storage.add_packet_hash(hash);
    ASSERT_TRUE(node.stop().has_value());
    EXPECT_FALSE(has_thread("galden-node"));
    EXPECT_FALSE(
        sync_ext::lock_or_recover(*node.node_core)->transport.storage.packet_hashes_dirty());
    auto stored = FileStorage::load_packet_hashlist(node.storage_path / "packet_hashlist");
    ASSERT_TRUE(stored.has_value());
    EXPECT_NE(std::find(stored->begin(), stored->end(), hash), stored->end());
    EXPECT_EQ(node.request_path(vorlane_core::DestinationHash{}).error(),
              DriverError::not_running());

    // A second stop only writes the storage again; a new start builds everything anew.
    ASSERT_TRUE(node.stop().has_value());
    EXPECT_EQ(log.count("GaldenNode stopped"), 2u);
    ASSERT_TRUE(node.start().has_value());
    EXPECT_TRUE(node.stop().has_value());
}

// The storage that stop writes is written without the node-core lock: while the write is held
// (the known-destination file it reads first is a FIFO no one writes yet), the lock is free,
// and once the read returns the file is written and nothing is left dirty.
TEST_F(NodeStartTest, StopWritesTheStorageWithoutHoldingTheNodeCoreLock) {
    GaldenNode node = build(builder("held"));
    vorlane_core::SeededRandom rng(11);
    const vorlane_core::DestinationHash known(rng.bytes<16>());
    sync_ext::lock_or_recover(*node.node_core)
        ->transport.storage.insert_known_identity(known, vorlane_core::Identity::from_rng(rng));
    const fs::path fifo = node.storage_path / "known_destinations";
    fs::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        EXPECT_TRUE(node.stop().has_value());
        stopped = true;
    });
    // Opening the FIFO's writing end waits for the flush to open it for its read.
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::atomic<bool> locked{false};
    std::thread locker([&] {
        { auto g = sync_ext::lock_or_recover(*node.node_core); }
        locked = true;
    });
    const bool free_while_held = wait_until([&] { return locked.load(); }, 10s);
    EXPECT_FALSE(stopped.load());
    const vorlane_core::Bytes empty =
        encode_known_destinations(vorlane_core::KnownDestinationMap{});
    EXPECT_EQ(::write(fd, empty.data(), empty.size()), static_cast<ssize_t>(empty.size()));
    ::close(fd);
    stopper.join();
    locker.join();
    EXPECT_TRUE(free_while_held) << "the lock was held while the files were written";

    EXPECT_FALSE(
        sync_ext::lock_or_recover(*node.node_core)->transport.storage.known_destinations_dirty());
    const auto written = FileStorage::load_known_destinations(fifo);
    ASSERT_TRUE(written.has_value());
    EXPECT_TRUE(written->contains(known));
}

// The server and its clients in one process: a client finds no instance at once and succeeds
// once it is up, announces cross both ways, the name cannot be served twice, and a client
// whose instance went away and came back re-announces to it.
TEST_F(NodeStartTest, SharedInstanceServerAndClients) {
    LogCapture log({std::string(kDriverTarget), std::string(shared_instance::kLocalTarget)},
                   Level::Info);
    const std::string name = random_instance();

    // A client builds none of its configured interfaces, nor checks their ports, yet counts
    // and configures them.
    GaldenNodeBuilder joining = builder("client").connect_to_shared_instance(name);
    joining.extra_interfaces = {auto_interface("a", true), auto_interface("b", true)};
    GaldenNode joined = build(std::move(joining));
    const auto t0 = std::chrono::steady_clock::now();
    auto refused = joined.start();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), DriverErrorKind::Io);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_EQ(log.count("Shared instance client mode \u2014 skipping config interfaces"), 1u);
    EXPECT_FALSE(joined.runtime);
    EXPECT_TRUE(joined.stop().has_value()) << "stop after a failed start";

    GaldenNode served = server("server", name);
    ASSERT_TRUE(served.start().has_value());
    EXPECT_EQ(log.count(fmt::format("Local server listening on socket gns/{}", name)), 1u);
    {
        auto registry = sync_ext::lock_or_recover(*served.interfaces);
        ASSERT_EQ(registry->size(), 1u);
        EXPECT_EQ(registry->begin()->second.name, fmt::format("Shared Instance[gns/{}]", name));
    }

    GaldenNode second = server("second", name);
    auto taken = second.start();
    ASSERT_FALSE(taken.has_value());
    EXPECT_EQ(taken.error(), DriverError::shared_instance_name_in_use(name));

    ASSERT_TRUE(joined.start().has_value());
    EXPECT_EQ(log.count(fmt::format("Connected to shared instance '{}'", name)), 1u);
    EXPECT_EQ(log.count("Node started with 2 interface(s), transport disabled"), 1u);
    // Ids 0 and 1 are the configured interfaces'.
    EXPECT_EQ(sync_ext::lock_or_recover(*joined.node_core)->transport.shared_instance_interface,
              std::optional<vorlane_core::InterfaceId>(2));

    const auto from_client = announce_new_destination(joined, 1);
    EXPECT_TRUE(wait_until([&] { return served.has_path(from_client); }, 10s));
    const auto from_server = announce_new_destination(served, 2);
    EXPECT_TRUE(wait_until([&] { return joined.has_path(from_server); }, 10s));

    // The instance goes away and another node serves the name: the client reconnects and
    // its loop announces its destination there again.
    ASSERT_TRUE(served.stop().has_value());
    GaldenNode rebound = server("rebound", name);
    ASSERT_TRUE(rebound.start().has_value());
    EXPECT_TRUE(wait_until([&] { return rebound.has_path(from_client); }, 10s));
    EXPECT_EQ(log.count("Interface 2 reconnected, re-announcing destinations"), 1u);

    EXPECT_TRUE(joined.stop().has_value());
    EXPECT_TRUE(rebound.stop().has_value());
}

TEST_F(NodeStartTest, RefusedStarts) {
    const std::string too_long(104, 'n');  // "gns/" and 104 bytes: 108 with the leading zero
    GaldenNode long_name = server("long", too_long);
    auto refused = long_name.start();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), DriverErrorKind::Io);

    const std::string port_message =
        "AutoInterface: discovery_port 29716 is used by more than one AutoInterface section; "
        "each section needs a distinct discovery_port (its unicast port 29717 would otherwise "
        "be split between sections by SO_REUSEPORT)";
    struct Case {
        bool second_enabled;
        bool client_mode;
        DriverErrorKind kind;
        std::string text;
    };
    const Case cases[] = {
        {true, false, DriverErrorKind::Config, port_message},
        // The one enabled section is refused by its own builder.
        {false, false, DriverErrorKind::Config,
         "interface 'a': discovery_port 65535 leaves no port for unicast discovery"},
        // A client never looks at its configured interfaces: only the missing instance counts.
        {true, true, DriverErrorKind::Io, ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        GaldenNodeBuilder b = builder(fmt::format("auto{}", n++));
        b.extra_interfaces = {auto_interface("a", true), auto_interface("b", c.second_enabled)};
        if (!c.second_enabled) b.extra_interfaces[0].discovery_port = 65535;
        if (c.client_mode) b = std::move(b).connect_to_shared_instance(random_instance());
        GaldenNode node = build(std::move(b));
        auto started = node.start();
        ASSERT_FALSE(started.has_value());
        EXPECT_EQ(started.error().kind(), c.kind) << to_string(started.error());
        EXPECT_EQ(started.error().text(), c.text);
        EXPECT_FALSE(node.runner);
    }
}

TEST(TrafficCounter, RatesFollowTheCountersAndNeverGoNegative) {
    StatisticsRegistry registry;
    auto stats = std::make_shared<interfaces::InterfaceStats>();
    const auto t0 = sync_ext::lock_or_recover(stats->rates)->last_sample;
    sync_ext::lock_or_recover(registry)->emplace(3, stats);
    const auto rates = [&] {
        auto r = sync_ext::lock_or_recover(stats->rates);
        return std::pair(r->rx_bps, r->tx_bps);
    };

    stats->rx_bytes = 1000;
    stats->tx_bytes = 250;
    sample_traffic_rates(registry, t0 + 2s);
    EXPECT_EQ(rates(), std::pair(4000.0, 1000.0));
    // A clock that did not move changes nothing.
    stats->rx_bytes = 5000;
    sample_traffic_rates(registry, t0 + 2s);
    EXPECT_EQ(rates(), std::pair(4000.0, 1000.0));
    // Counters that went backwards (a replaced record) give 0, not a negative rate.
    stats->rx_bytes = 10;
    stats->tx_bytes = 450;
    sample_traffic_rates(registry, t0 + 3s);
    EXPECT_EQ(rates(), std::pair(0.0, 1600.0));
}

// tessad serving the default instance, joined by two clients in this process: a packet
// crosses each way through it; SIGTERM stops it cleanly; a second run reuses the configuration
// and the identity the first one wrote.
TEST(Tessad, ServesClientsStopsOnSigtermAndKeepsItsFiles) {
    TempDir home;
    const fs::path dir = fs::path(home.path()) / "galden";
    const fs::path config = dir / "config";
    const fs::path identity = dir / "storage" / "transport_identity";
    std::string err;
    const auto server_log = [&] { return test::read_file(err); };
    const auto run = [&](int round, const std::function<void()>& while_running) {
        err = home / fmt::format("stderr{}", round);
        test::Child child({TESSAD, "--config", dir.string()}, {{"HOME", home.path()}}, err);
        const bool started = wait_until(
            [&] {
                return child.stderr_text().find("Node started with 0 interface(s)") !=
                           std::string::npos ||
                       child.stderr_text().find("tessad: ") != std::string::npos;
            },
            30s);
        ASSERT_TRUE(started) << child.stderr_text();
        if (child.stderr_text().find("is already served by another") != std::string::npos)
            GTEST_SKIP() << "another process on this host serves the default instance";
        ASSERT_EQ(child.stderr_text().find("tessad: "), std::string::npos) << child.stderr_text();
        while_running();
        ::kill(child.pid(), SIGTERM);
        EXPECT_EQ(child.wait_exit(30s), std::optional<int>(0)) << child.stderr_text();
        EXPECT_NE(child.stderr_text().find("GaldenNode stopped"), std::string::npos);
        const auto wrote = child.read_line(5s);
        if (round == 1)
            EXPECT_EQ(wrote, fmt::format("Wrote a default configuration to {}", config.string()));
        else
            EXPECT_EQ(wrote, std::nullopt);
    };

    TempDir storage;
    run(1, [&] {
        const auto join = [&](std::string_view name) {
            GaldenNodeBuilder b = GaldenNodeBuilder{}.storage_path(fs::path(storage.path()) / name);
            b.config.emplace();
            auto node = std::move(b).connect_to_shared_instance("default").build();
            if (!node) throw std::runtime_error(to_string(node.error()));
            return std::move(*node);
        };
        GaldenNode a = join("a");
        GaldenNode b = join("b");
        ASSERT_TRUE(a.start().has_value());
        ASSERT_TRUE(b.start().has_value());
        // Announces reach the clients the instance has attached.
        ASSERT_TRUE(
            wait_until([&] { return test::count_of(server_log(), "New connection: ") == 2; }, 30s));
        const auto from_a = announce_new_destination(a, 3);
        EXPECT_TRUE(wait_until([&] { return b.has_path(from_a); }, 10s));
        const auto from_b = announce_new_destination(b, 4);
        EXPECT_TRUE(wait_until([&] { return a.has_path(from_b); }, 10s));
        EXPECT_TRUE(a.stop().has_value());
        EXPECT_TRUE(b.stop().has_value());
    });
    if (testing::Test::IsSkipped() || testing::Test::HasFatalFailure()) return;
    EXPECT_NE(test::read_file(config.string()).find("share_instance = Yes"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(identity.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string config_bytes = test::read_file(config.string());
    const std::string identity_bytes = test::read_file(identity.string());

    run(2, [] {});
    EXPECT_EQ(test::read_file(config.string()), config_bytes);
    EXPECT_EQ(test::read_file(identity.string()), identity_bytes);
}

TEST(Tessad, HelpVersionAndAFailedStart) {
    TempDir home;
    for (const char* option : {"--version", "--help"}) {
        test::Child child({TESSAD, option}, {}, home / "out");
        const auto line = child.read_line(30s);
        ASSERT_TRUE(line.has_value());
        EXPECT_TRUE(
            line->starts_with(option == std::string_view("--help") ? "Serves a Galden" : "tessad "))
            << *line;
        EXPECT_EQ(child.wait_exit(30s), std::optional<int>(0));
    }
    // A configuration whose interface cannot be built: the start fails and says why.
    const fs::path dir = fs::path(home.path()) / "bad";
    fs::create_directories(dir);
    {
        std::ofstream out(dir / "config");
        out << "[galden]\n[interfaces]\n  [[Tcp]]\n    type = TCPClientInterface\n"
               "    target_host = 127.0.0.1\n";
    }
    test::Child child({TESSAD, "--config", dir.string()}, {{"HOME", home.path()}},
                      home / "bad.err");
    EXPECT_EQ(child.wait_exit(30s), std::optional<int>(1));
    EXPECT_NE(child.stderr_text().find(
                  "tessad: configuration error: TCPClientInterface requires target_port"),
              std::string::npos)
        << child.stderr_text();
}

// tessad's own behaviour: a bad option, the default configuration owner-only, an interface
// kind not built yet, the RPC service, and storage written at SIGTERM.
TEST(Tessad, OptionsDefaultConfigInterfacesRpcAndStop) {
    TempDir home;
    {
        test::Child child({TESSAD, "--no-such-option"}, {}, home / "bad.err");
        EXPECT_EQ(child.wait_exit(30s), std::optional<int>(2));
        EXPECT_FALSE(child.stderr_text().empty());
    }
    // A kind the builder has no row builder for yet stops the start and is named.
    const auto unbuilt =
        std::ranges::find_if(builder_table(), [](const auto& row) { return !row.builder; });
    if (unbuilt != builder_table().end()) {
        const fs::path dir = fs::path(home.path()) / "unbuilt";
        fs::create_directories(dir);
        std::ofstream(dir / "config") << fmt::format(
            "[galden]\n  share_instance = Yes\n  instance_name = {}\n[interfaces]\n  [[Radio]]\n"
            "    type = {}\n",
            random_instance(), unbuilt->type);
        test::Child child({TESSAD, "--config", dir.string()}, {{"HOME", home.path()}},
                          home / "unbuilt.err");
        EXPECT_EQ(child.wait_exit(30s), std::optional<int>(1));
        EXPECT_NE(child.stderr_text().find(
                      fmt::format("interface type {} is not available yet", unbuilt->type)),
                  std::string::npos)
            << child.stderr_text();
    }

    // The default configuration, made under an open process mask, then rewritten to serve an
    // instance no other test uses.
    const fs::path dir = fs::path(home.path()) / "fresh" / "galden";
    {
        const mode_t old_mask = ::umask(0);
        test::Child child({TESSAD, "--config", dir.string(), "--no-such-option"}, {},
                          home / "mask.err");
        EXPECT_EQ(child.wait_exit(30s), std::optional<int>(2));
        EXPECT_FALSE(fs::exists(dir));  // nothing runs after a bad option
        test::Child first({TESSAD, "--config", dir.string()}, {{"HOME", home.path()}},
                          home / "first.err");
        ::umask(old_mask);
        EXPECT_EQ(first.read_line(30s),
                  fmt::format("Wrote a default configuration to {}", (dir / "config").string()));
        ::kill(first.pid(), SIGTERM);
        // It serves the default instance, unless another process on this host already does.
        const auto status = first.wait_exit(30s);
        if (status != std::optional<int>(0)) {
            EXPECT_NE(first.stderr_text().find("is already served by another"), std::string::npos)
                << first.stderr_text();
        }
    }
    struct stat st {};
    ASSERT_EQ(::stat((dir / "config").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    const std::string instance = random_instance();
    std::ofstream(dir / "config") << fmt::format(
        "[galden]\n  share_instance = Yes\n  instance_name = {}\n", instance);
    fs::remove_all(dir / "storage");
    test::Child child({TESSAD, "--config", dir.string(), "-v"}, {{"HOME", home.path()}},
                      home / "rpc.err");
    ASSERT_TRUE(wait_until(
        [&] { return child.stderr_text().find("Node started") != std::string::npos; }, 30s))
        << child.stderr_text();
    const std::string key_bytes =
        test::read_file((dir / "storage" / "transport_identity").string());
    auto identity = vorlane_core::Identity::from_private_key(vorlane_core::ByteView(
        reinterpret_cast<const std::uint8_t*>(key_bytes.data()), key_bytes.size()));
    ASSERT_TRUE(identity.has_value());
    auto key = rpc::derive_rpc_authkey(*identity);
    ASSERT_TRUE(key.has_value());
    auto fd = shared_instance::connect_abstract_unix_socket_blocking(
        shared_instance::rpc_socket_name(instance));
    ASSERT_TRUE(fd.has_value());
    auto request =
        rpc::RpcValue::dict({{rpc::RpcValue::str("get"), rpc::RpcValue::str("first_hop_timeout")},
                             {rpc::RpcValue::str("destination_hash"),
                              rpc::RpcValue::bytes(vorlane_core::Bytes(16, 0x42))}})
            .to_msgpack_bytes();
    ASSERT_TRUE(request.has_value());
    rpc::FdStream stream(fd->get());
    auto reply = rpc::RpcConnection::call(stream, *key, *request);
    ASSERT_TRUE(reply.has_value());
    EXPECT_NE(reply->as_float(), nullptr);

    ::kill(child.pid(), SIGTERM);
    EXPECT_EQ(child.wait_exit(30s), std::optional<int>(0)) << child.stderr_text();
    EXPECT_NE(child.stderr_text().find("GaldenNode stopped"), std::string::npos);
    // Its storage was written on the way out.
    EXPECT_FALSE(fs::is_empty(dir / "storage"));
    EXPECT_TRUE(fs::exists(dir / "storage" / "transport_identity"));
}

}  // namespace
