// tessad and pelmard under remote peers that open connections at will: the descriptors the
// daemons run with, connections past the descriptor reserve that leave local clients and RPC
// served, and connection churn that cannot grow the log without bound.
#include "daemon/tests/process/daemon_process.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cstdlib>

#include "core/src/identity.hpp"
#include "std/src/interfaces/connection_gate.hpp"
#include "std/src/rpc/connection.hpp"
#include "std/src/rpc/handshake.hpp"
#include "std/src/shared_instance/abstract_socket.hpp"
#include "std/tests/rpc_test_util.hpp"
#include "std/tests/tcp_test_util.hpp"

namespace pelmard::test {
namespace {

using vorlane_std::rpc::RpcValue;
using vorlane_std::rpc::test::Fd;

// The soft descriptor limit of this process for as long as it lives, given back after.
class SoftDescriptorLimit {
public:
    explicit SoftDescriptorLimit(rlim_t soft) {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit changed = saved_;
        changed.rlim_cur = std::min(soft, saved_.rlim_max);
        ok_ = ::setrlimit(RLIMIT_NOFILE, &changed) == 0;
    }
    ~SoftDescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    bool ok() const { return ok_; }
    rlim_t hard() const { return saved_.rlim_max; }

private:
    rlimit saved_{};
    bool ok_ = false;
};

// "Max open files" of a running process: its soft limit.
std::string soft_limit_of(pid_t pid) {
    for (const std::string& line :
         vorlane_std::test::split_lines(read_file(fmt::format("/proc/{}/limits", pid))))
        if (line.starts_with("Max open files")) {
            std::istringstream fields(line.substr(14));
            std::string soft;
            fields >> soft;
            return soft;
        }
    return "?";
}

// The RPC key of the tessad whose configuration directory is `galden_dir`.
std::optional<vorlane_std::rpc::RpcAuthKey> rpc_key_of(const fs::path& galden_dir) {
    const std::string bytes = read_file((galden_dir / "storage" / "transport_identity").string());
    auto identity = vorlane_core::Identity::from_private_key(
        vorlane_core::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    if (!identity) return std::nullopt;
    auto key = vorlane_std::rpc::derive_rpc_authkey(*identity);
    if (!key) return std::nullopt;
    return *key;
}

// The clients of each listening interface (by type) that the RPC service of `instance` lists,
// asked as the node's own user; none when it does not answer within 10 s.
std::optional<std::map<std::string, std::int64_t>> clients_by_type(
    const std::string& instance, const vorlane_std::rpc::RpcAuthKey& key) {
    Fd fd = vorlane_std::rpc::test::connect_abstract(
        vorlane_std::shared_instance::rpc_socket_name(instance));
    if (!fd) return std::nullopt;
    vorlane_std::rpc::FdStream stream(fd.get());
    // msgpack {"get": "interface_stats"}
    const std::string_view ask = "\x81\xa3get\xafinterface_stats";
    auto reply = vorlane_std::rpc::RpcConnection::call(
        stream, key,
        vorlane_core::ByteView(reinterpret_cast<const std::uint8_t*>(ask.data()), ask.size()));
    if (!reply) return std::nullopt;
    std::map<std::string, std::int64_t> out;
    const RpcValue* interfaces = reply->find("interfaces");
    if (!interfaces || !interfaces->items()) return out;
    for (const RpcValue& entry : *interfaces->items()) {
        const RpcValue* type = entry.find("type");
        const RpcValue* clients = entry.find("clients");
        if (type && type->as_str() && clients && clients->as_int())
            out[*type->as_str()] = *clients->as_int();
    }
    return out;
}

// A TCP connection to `port` on loopback from the loopback address `source`.
Fd connect_from(const std::string& source, std::uint16_t port) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
        return Fd();
    return fd;
}

// Whether the far end has closed the connection.
bool closed_by_peer(const Fd& fd) {
    char b;
    return ::recv(fd.get(), &b, 1, MSG_DONTWAIT | MSG_PEEK) == 0;
}

std::string tcp_server_section(std::uint16_t port) {
    return fmt::format(
        "[interfaces]\n  [[Uplink]]\n    type = TCPServerInterface\n    listen_ip = 127.0.0.1\n"
        "    listen_port = {}\n",
        port);
}

// Both daemons run with the hard descriptor limit, whatever soft limit they were started under,
// and say so.
TEST(HostilePeers, DaemonsRaiseTheirDescriptorLimit) {
    World w;
    std::unique_ptr<Child> tessad, pelmard;
    rlim_t hard = 0;
    {
        SoftDescriptorLimit low(256);
        ASSERT_TRUE(low.ok());
        hard = low.hard();
        if (hard <= 256) GTEST_SKIP() << "the hard descriptor limit is " << hard;
        tessad = w.start_tessad();
        pelmard = w.start_pelmard();
    }
    ASSERT_TRUE(wait_ready(*pelmard)) << pelmard->stderr_text();
    const std::string line =
        fmt::format("running with a limit of {} open descriptors (raised from 256)", hard);
    EXPECT_NE(tessad->stderr_text().find(line), std::string::npos) << tessad->stderr_text();
    EXPECT_NE(pelmard->stderr_text().find(line), std::string::npos) << pelmard->stderr_text();
    EXPECT_EQ(soft_limit_of(tessad->pid()), std::to_string(hard));
    EXPECT_EQ(soft_limit_of(pelmard->pid()), std::to_string(hard));
    ::kill(pelmard->pid(), SIGINT);
    EXPECT_EQ(pelmard->wait_exit(60s), std::optional<int>(0));
    ::kill(tessad->pid(), SIGINT);
    EXPECT_EQ(tessad->wait_exit(30s), std::optional<int>(0));
}

// 1,100 connections from 40 addresses to a tessad held to 1,024 descriptors: it serves 640 of
// them, closes the rest at once, and a new local client and an RPC call are still served.
TEST(HostilePeers, TcpConnectionsLeaveLocalClientsAndRpcTheirDescriptors) {
    constexpr std::size_t kConnections = 1100;
    constexpr rlim_t kLimit = 1024;
    const std::uint64_t kServed = vorlane_std::interfaces::remote_connection_cap(kLimit);
    // This side holds its end of every connection.
    SoftDescriptorLimit room(4096);
    if (!room.ok() || room.hard() < 2048) GTEST_SKIP() << "too few descriptors for the peers";
    World w;
    const std::uint16_t port = vorlane_std::test::PlainListener().port();
    auto tessad = w.start_tessad(tcp_server_section(port), kLimit);
    EXPECT_NE(tessad->stderr_text().find("running with a limit of 1024 open descriptors"),
              std::string::npos);
    const auto key = rpc_key_of(w.galden_dir);
    ASSERT_TRUE(key.has_value());

    std::vector<Fd> remote;
    for (std::size_t i = 0; i < kConnections; ++i) {
        remote.push_back(connect_from(fmt::format("127.0.0.{}", 1 + i % 40), port));
        ASSERT_TRUE(remote.back()) << i;
    }
    // Taken in order: those past the reserve are the last, each closed as soon as it came.
    const auto closed = [&] { return std::count_if(remote.begin(), remote.end(), closed_by_peer); };
    ASSERT_TRUE(wait_until([&] { return closed() == std::ptrdiff_t(kConnections - kServed); }, 60s))
        << closed();

    auto local = vorlane_std::shared_instance::connect_abstract_unix_socket_blocking(
        vorlane_std::shared_instance::packet_socket_name(w.instance));
    ASSERT_TRUE(local.has_value());
    std::map<std::string, std::int64_t> clients;
    ASSERT_TRUE(wait_until(
        [&] {
            auto listed = clients_by_type(w.instance, *key);
            if (listed) clients = *listed;
            return listed && clients["LocalServerInterface"] == 1;
        },
        30s))
        << tessad->stderr_text();
    EXPECT_EQ(clients["TCPServerInterface"], std::int64_t(kServed));
    pollfd p{local->get(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "the local client is served, not closed";
    EXPECT_EQ(closed(), std::ptrdiff_t(kConnections - kServed));
    ::kill(tessad->pid(), SIGINT);
    EXPECT_EQ(tessad->wait_exit(60s), std::optional<int>(0));
}

// Connections that come and go log no more lines than the budgets of their sources allow: 20
// a minute for the server's lines, 20 for the node's about the interfaces, 20 for frames lost
// to a connection that went; and no event queue fills, since nothing reads it. Each cycle
// costs the sanitized node some 7 ms: 1,000 of them here, PELMARD_CHURN_CYCLES=6000 for more.
TEST(HostilePeers, ConnectionChurnLogsBoundedLines) {
    const char* asked = std::getenv("PELMARD_CHURN_CYCLES");
    const int kCycles = asked ? std::atoi(asked) : 1000;
    World w;
    const std::uint16_t port = vorlane_std::test::PlainListener().port();
    auto tessad = w.start_tessad(tcp_server_section(port));
    const auto key = rpc_key_of(w.galden_dir);
    ASSERT_TRUE(key.has_value());
    const std::size_t before = vorlane_std::test::split_lines(tessad->stderr_text()).size();
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < kCycles; ++i) {
        Fd fd = connect_from("127.0.0.1", port);
        ASSERT_TRUE(fd) << i;
    }
    // Every connection has gone from the node.
    ASSERT_TRUE(wait_until(
        [&] {
            auto listed = clients_by_type(w.instance, *key);
            return listed && (*listed)["TCPServerInterface"] == 0;
        },
        60s));
    const auto lines = vorlane_std::test::split_lines(tessad->stderr_text());
    const std::size_t written = lines.size() - before;
    const auto minutes =
        std::chrono::duration_cast<std::chrono::minutes>(std::chrono::steady_clock::now() - started)
            .count() +
        1;
    EXPECT_LE(written, std::size_t(60 * minutes)) << tessad->stderr_text();
    RecordProperty("log_lines", static_cast<int>(written));
    EXPECT_EQ(count_of(tessad->stderr_text(), "EVENT_CHANNEL_FULL"), 0u);
    ::kill(tessad->pid(), SIGINT);
    EXPECT_EQ(tessad->wait_exit(60s), std::optional<int>(0));
}

}  // namespace
}  // namespace pelmard::test
