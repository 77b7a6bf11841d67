// The shared-instance RPC of a node that runs a TCP server, asked by Python's own client: the
// statistics list the listening server and its accepted connection under their names.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "std/src/driver/builder.hpp"
#include "std/src/rpc/handshake.hpp"
#include "std/src/shared_instance/abstract_socket.hpp"
#include "std/tests/process_util.hpp"
#include "std/tests/rpc_test_util.hpp"
#include "std/tests/tcp_test_util.hpp"
#include "std/tests/temp_dir.hpp"

namespace vorlane_std::rpc {
namespace {

using namespace std::chrono_literals;

// The script reaches the node's RPC on an abstract Unix socket (the leading NUL byte) named by
// argv[1], authenticates with the hex key in argv[2], asks once for interface_stats and prints one
// name|short_name|type|clients line per interface, then "end" so the reader knows the list is
// complete.
constexpr const char* kStatsScript = R"PY(
import sys
from multiprocessing.connection import Client
with Client('\0' + sys.argv[1], family='AF_UNIX', authkey=bytes.fromhex(sys.argv[2])) as conn:
    conn.send({'get': 'interface_stats'})
    stats = conn.recv()
for i in stats['interfaces']:
    print('%s|%s|%s|%s' % (i['name'], i['short_name'], i['type'], i.get('clients')), flush=True)
print('end', flush=True)
)PY";

TEST(TcpRpcStats, PythonClientSeesTheServerAndItsConnection) {
    SKIP_WITHOUT_PYTHON();
    vorlane_std::test::TempDir tmp;
    const std::string instance = shared_instance::test::random_instance("tcp-rpc");
    // The listener is a temporary, closed at the end of this statement, so the kernel-chosen port
    // is free again for the node's TCP server to bind.
    const std::uint16_t port = vorlane_std::test::PlainListener().port();
    driver::GaldenNodeBuilder b = driver::GaldenNodeBuilder{}.storage_path(tmp.path());
    b.config.emplace();
    b.config->galden.shared_instance = true;
    b.config->galden.instance_name = instance;
    InterfaceConfig server;
    server.name = "Uplink";
    server.type = "TCPServerInterface";
    server.listen_ip = "127.0.0.1";
    server.listen_port = port;
    b.extra_interfaces = {server};
    auto built = std::move(b).build();
    ASSERT_TRUE(built.has_value()) << to_string(built.error());
    driver::GaldenNode& node = *built;
    ASSERT_TRUE(node.start().has_value());

    // The peer gives the server one accepted connection, which the statistics must list beside the
    // listening server.
    vorlane_std::test::Peer peer(
        vorlane_std::test::connect_blocking({asio::ip::address_v4::loopback(), port}));
    ASSERT_TRUE(peer);
    // Polls for up to 10 s until the node holds at least three interfaces, so the accepted
    // connection is counted before the script asks for the statistics.
    ASSERT_TRUE(vorlane_std::test::wait_until(
        [&] { return sync_ext::lock_or_recover(*node.interfaces)->size() >= 3; }, 10s));

    // The key is derived from the node's transport identity, read under the core lock; the script
    // hands it to Client as its authkey, so a wrong key fails the handshake.
    auto key = [&] {
        auto core = sync_ext::lock_or_recover(*node.node_core);
        return derive_rpc_authkey(core->transport.identity);
    }();
    ASSERT_TRUE(key.has_value());
    test::PythonProcess py(kStatsScript, {shared_instance::rpc_socket_name(instance),
                                          vorlane_core::to_hex(key->view())});
    ASSERT_TRUE(py.started());
    std::vector<std::string> lines;
    // Reads until the "end" line or until read_line yields nothing (the script has exited), so
    // lines holds only the interface lines.
    for (auto line = py.read_line(); line && *line != "end"; line = py.read_line())
        lines.push_back(*line);
    // The server's clients field reads 1: the one peer connected above.
    const std::string server_line = fmt::format(
        "TCPServerInterface[Uplink/127.0.0.1:{}]|Uplink|"
        "TCPServerInterface|1",
        port);
    EXPECT_NE(std::find(lines.begin(), lines.end(), server_line), lines.end())
        << fmt::format("{}", fmt::join(lines, "\n"));
    // The connection's port is chosen by the peer's kernel, so it is matched by its name prefix
    // and the fixed fields after it; its type here is TCPClientInterface while its name says
    // TCPInterface.
    const auto connection = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.starts_with("TCPInterface[Client on Uplink/127.0.0.1:") &&
               l.find("|Client on Uplink|TCPClientInterface|") != std::string::npos;
    });
    EXPECT_NE(connection, lines.end()) << fmt::format("{}", fmt::join(lines, "\n"));
    EXPECT_TRUE(node.stop().has_value());
}

}  // namespace
}  // namespace vorlane_std::rpc
