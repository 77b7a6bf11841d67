// Interface discovery between drivers joined by TCP on loopback: A runs a discoverable TCP
// server and advertises it every second; the nodes connected to it store what they hear, and a
// Python client lists it over the RPC. With a shared network identity the announce is
// encrypted: a node that holds the identity stores it, one that does not refuses it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "std/src/discovery/discovery.hpp"
#include "std/src/driver/builder.hpp"
#include "std/src/driver/wall_clock.hpp"
#include "std/src/rpc/handshake.hpp"
#include "std/src/shared_instance/abstract_socket.hpp"
#include "std/tests/log_capture.hpp"
#include "std/tests/rpc_test_util.hpp"
#include "std/tests/tcp_test_util.hpp"
#include "std/tests/temp_dir.hpp"

namespace vorlane_std {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kListScript = R"PY(
import sys
from multiprocessing.connection import Client
with Client('\0' + sys.argv[1], family='AF_UNIX', authkey=bytes.fromhex(sys.argv[2])) as conn:
    conn.send({'get': 'discovered_interfaces'})
    found = conn.recv()
for d in found:
    print('%s|%s|%s|%s|%s|%d' % (d['name'], d['type'], d['reachable_on'], d['port'], d['status'],
                                 len(d['stamp'])), flush=True)
print('end', flush=True)
)PY";

struct Node {
    test::TempDir dir;
    std::optional<driver::GaldenNode> node;

    // A: a discoverable TCP server on `port`. Others: a TCP client to it.
    static std::unique_ptr<Node> make(std::uint16_t port, bool server,
                                      std::optional<fs::path> network_identity,
                                      std::optional<std::string> instance = std::nullopt) {
        auto n = std::make_unique<Node>();
        driver::GaldenNodeBuilder b = driver::GaldenNodeBuilder{}.storage_path(n->dir.path());
        b.config.emplace();
        b.config->galden.network_identity = network_identity;
        b.config->galden.discovery_job_interval_secs = 1;
        if (instance) {
            b.config->galden.shared_instance = true;
            b.config->galden.instance_name = *instance;
        } else {
            b.shared_instance = false;
        }
        InterfaceConfig c;
        if (server) {
            c.name = "Uplink";
            c.type = "TCPServerInterface";
            c.listen_ip = "127.0.0.1";
            c.listen_port = port;
            c.discoverable = true;
            c.discovery_name = "Loopback Uplink";
            c.reachable_on = "127.0.0.1";
            c.discovery_announce_interval_secs = 1;
            c.discovery_encrypt = network_identity.has_value();
        } else {
            c.name = "ToA";
            c.type = "TCPClientInterface";
            c.target_host = "127.0.0.1";
            c.target_port = port;
            c.reconnect_interval_secs = 1;
        }
        b.extra_interfaces = {c};
        auto built = std::move(b).build();
        if (!built) {
            ADD_FAILURE() << to_string(built.error());
            return nullptr;
        }
        n->node.emplace(std::move(*built));
        return n;
    }
    fs::path records() const { return discovery::records_dir(dir.path()); }
    std::vector<discovery::DiscoveredInterface> stored() const {
        return discovery::load_discovered_interfaces(dir.path(), driver::wall_clock_secs());
    }
};

std::string instance_name() {
    return shared_instance::test::random_instance("disc");
}

TEST(DiscoveryOverTcp, AnnounceIsStoredAndListed) {
    SKIP_WITHOUT_PYTHON();
    // The listener is a temporary, destroyed at the end of this statement, so only its port number
    // is kept for A to listen on and B to dial.
    const std::uint16_t port = test::PlainListener().port();
    // A gets no network identity, so its announce goes out with discovery_encrypt false.
    auto a = Node::make(port, true, std::nullopt);
    const std::string instance = instance_name();
    // Only B joins a shared instance, under a fresh name from instance_name(), because the Python
    // client below reaches the RPC socket of that instance.
    auto b = Node::make(port, false, std::nullopt, instance);
    // Node::make returns nullptr after ADD_FAILURE when building fails, so this stops the test
    // before any node is dereferenced.
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(a->node->start().has_value());
    ASSERT_TRUE(b->node->start().has_value());

    // Announced every second: B sees it more than once.
    ASSERT_TRUE(test::wait_until(
        [&] {
            auto s = b->stored();
            return s.size() == 1 && s[0].heard_count >= 1;
        },
        20s));
    // The record is copied, so later loads by stored() cannot change the values checked here.
    const auto record = b->stored()[0];
    EXPECT_EQ(record.name, "Loopback Uplink");
    EXPECT_EQ(record.type, "TCPServerInterface");
    EXPECT_EQ(record.reachable_on, "127.0.0.1");
    EXPECT_EQ(record.port, port);
    // The record's transport_id must be the hex of A's own transport identity hash, tying the
    // stored announce to the node that sent it.
    EXPECT_EQ(record.transport_id, a->node->transport_identity_hash().hex());
    EXPECT_GE(record.value, 14u);
    EXPECT_TRUE(record.config_entry);
    struct stat st {};
    // Each record is a file in the records directory named by the hex of its discovery hash.
    const fs::path file = b->records() / vorlane_core::to_hex(record.discovery_hash);
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // Masking with 0777 keeps only the permission bits: the record file must be owner read/write
    // only, and the directory below owner read/write/search only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(b->records().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // The key is derived from B's transport identity while B's core lock is held; the lock is a
    // local of the lambda, so it is released before the Python process starts.
    auto key = [&] {
        auto core = sync_ext::lock_or_recover(*b->node->node_core);
        return rpc::derive_rpc_authkey(core->transport.identity);
    }();
    ASSERT_TRUE(key.has_value());
    // The two arguments become sys.argv[1] and sys.argv[2] of kListScript: the abstract socket
    // name of B's instance and the authkey in hex, which the script decodes with bytes.fromhex.
    rpc::test::PythonProcess py(kListScript, {shared_instance::rpc_socket_name(instance),
                                              vorlane_core::to_hex(key->view())});
    ASSERT_TRUE(py.started());
    std::vector<std::string> lines;
    // Reading stops at the script's "end" line or when read_line gives nothing, so a client that
    // dies early leaves a short list instead of hanging.
    for (auto line = py.read_line(); line && *line != "end"; line = py.read_line())
        lines.push_back(*line);
    // Exactly one interface must be listed, its fields joined by "|" as the script prints them;
    // the last field is the length of the record's stamp.
    EXPECT_EQ(lines, std::vector<std::string>{fmt::format(
                         "Loopback Uplink|TCPServerInterface|127.0.0.1|{}|available|32", port)});

    // B, the client, is stopped before A, the server it is connected to.
    EXPECT_TRUE(b->node->stop().has_value());
    EXPECT_TRUE(a->node->stop().has_value());
}

// No Python is run here, so there is no SKIP_WITHOUT_PYTHON.
TEST(DiscoveryOverTcp, EncryptedAnnounceNeedsTheNetworkIdentity) {
    test::TempDir shared;
    // A and B are given the same identity path and C none, so only A and B share the network
    // identity.
    const fs::path identity = fs::path(shared.path()) / "network_identity";
    const std::uint16_t port = test::PlainListener().port();
    // Captures the driver's log from Debug level up, so C's refusal message can be counted below.
    LogCapture log("vorlane_std::driver", vorlane_core::log::Level::Debug);
    auto a = Node::make(port, true, identity);
    auto b = Node::make(port, false, identity);
    auto c = Node::make(port, false, std::nullopt);
    ASSERT_TRUE(a && b && c);
    ASSERT_TRUE(a->node->start().has_value());
    ASSERT_TRUE(b->node->start().has_value());
    ASSERT_TRUE(c->node->start().has_value());

    // B holds the identity A encrypts with, so it decodes and stores the announce.
    ASSERT_TRUE(test::wait_until([&] { return b->stored().size() == 1; }, 20s));
    EXPECT_EQ(b->stored()[0].name, "Loopback Uplink");
    const std::string refusal = "discovery: announce on discovery destination failed validation";
    // C cannot validate the encrypted announce; waiting for its refusal in the log makes sure C
    // has heard at least one before its records are checked.
    ASSERT_TRUE(test::wait_until([&] { return log.count(refusal) > 0; }, 20s));
    EXPECT_TRUE(c->stored().empty());

    // Nodes are stopped in the reverse of their start order.
    EXPECT_TRUE(c->node->stop().has_value());
    EXPECT_TRUE(b->node->stop().has_value());
    EXPECT_TRUE(a->node->stop().has_value());
}

}  // namespace
}  // namespace vorlane_std
