// Auto-connect between three node processes on loopback: A runs a discoverable TCP server; B
// reaches it over a bootstrap-only TCP client, hears A's announce, connects to A on its own and
// lets the bootstrap-only interface go. With A gone for more than 12 s, B gives the discovered
// connection up and brings the bootstrap-only interface back; when A returns, both come up and
// the bootstrap-only interface goes again. C, which does not allow private addresses, refuses
// A's loopback address once and connects nothing.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "std/tests/process_util.hpp"
#include "std/tests/tcp_test_util.hpp"
#include "std/tests/temp_dir.hpp"

namespace vorlane_std::test {
namespace {

namespace fs = std::filesystem;

constexpr auto kBound = 60s;

class NodeProcess {
public:
    NodeProcess(const fs::path& dir, std::string config) : dir_(dir) {
        fs::create_directories(dir_);
        std::ofstream(dir_ / "config") << config;
    }
    void start(int round) {
        child_.emplace(std::vector<std::string>{TESSAD, "--config", dir_.string()},
                       std::vector<std::pair<std::string, std::string>>{{"HOME", dir_.string()}},
                       (dir_ / fmt::format("stderr{}", round)).string());
    }
    std::string log() const { return child_ ? child_->stderr_text() : ""; }
    std::size_t count(std::string_view text) const { return count_of(log(), text); }
    bool logged(std::string_view text, std::size_t times = 1) const { return count(text) >= times; }
    bool wait_for(std::string_view text, std::size_t times = 1) const {
        return wait_until([&] { return logged(text, times); }, kBound);
    }
    std::optional<int> terminate() {
        ::kill(child_->pid(), SIGTERM);
        return child_->wait_exit(30s);
    }

private:
    fs::path dir_;
    std::optional<Child> child_;
};

// Each stack daemon serves a shared instance of its own, named apart from any other test's.
std::string instance_name(std::string_view node) {
    return fmt::format("autoconnect-{}-{}", ::getpid(), node);
}

// A node that reaches the server at `port` only through a bootstrap-only client.
std::string bootstrap_node(std::uint16_t port, bool allow_private) {
    return fmt::format(
        "[galden]\n  instance_name = {}\n  autoconnect_discovered_interfaces = 1\n"
        "  autoconnect_private_addresses = {}\n[interfaces]\n  [[Boot]]\n"
        "    type = TCPClientInterface\n    target_host = 127.0.0.1\n    target_port = {}\n"
        "    bootstrap_only = Yes\n    reconnect_interval_secs = 1\n",
        instance_name(allow_private ? "b" : "c"), allow_private ? "Yes" : "No", port);
}

TEST(AutoconnectEndToEnd, DiscoveredServerReplacesTheBootstrapInterfaceAndBack) {
    TempDir tmp;
    const fs::path root = tmp.path();
    const std::uint16_t port = PlainListener().port();
    NodeProcess a(
        root / "a",
        fmt::format("[galden]\ninstance_name = \"{}\"\nenable_transport = true\n"
                    "discovery_job_interval_secs = 1\n"
                    "[interfaces.Uplink]\nname = \"Uplink\"\ntype = \"TCPServerInterface\"\n"
                    "listen_ip = \"127.0.0.1\"\nlisten_port = {}\ndiscoverable = true\n"
                    "reachable_on = \"127.0.0.1\"\ndiscovery_name = \"Uplink\"\n"
                    "discovery_announce_interval_secs = 2\n",
                    instance_name("a"), port));
    NodeProcess b(root / "b", bootstrap_node(port, true));
    NodeProcess c(root / "c", bootstrap_node(port, false));
    a.start(1);
    ASSERT_TRUE(a.wait_for("discovery: self-advertising 1 interface(s)")) << a.log();
    b.start(1);
    c.start(1);

    const std::string connecting = fmt::format(
        "discovery: auto-connecting TCPServerInterface \"Uplink\" at 127.0.0.1:{}", port);
    const std::string connected =
        fmt::format("autoconnect/Uplink: connected to 127.0.0.1:{}", port);
    const std::string bootstrap_down = "discovery: tearing down bootstrap-only interface 0";
    ASSERT_TRUE(b.wait_for(connecting)) << b.log();
    ASSERT_TRUE(b.wait_for(connected)) << b.log();
    ASSERT_TRUE(b.wait_for(bootstrap_down)) << b.log();

    // A goes: after 12 s offline the discovered connection is given up and the bootstrap-only
    // interface comes back.
    EXPECT_EQ(a.terminate(), std::optional<int>(0)) << a.log();
    ASSERT_TRUE(b.wait_for("discovery: tearing down auto-connected interface")) << b.log();
    ASSERT_TRUE(
        b.wait_for("discovery: no auto-discovered interface is connected, re-establishing "
                   "bootstrap-only interface 'Boot'"))
        << b.log();

    // A returns: the discovered interface, attached again, connects (the bootstrap-only one
    // goes only once it is up) and the bootstrap-only interface goes once more.
    a.start(2);
    ASSERT_TRUE(b.wait_for(bootstrap_down, 2)) << b.log();
    EXPECT_GE(b.count(connecting), 2u);

    // C refused A's loopback address once, however many passes it made, and kept its own
    // bootstrap-only interface. C runs apart from B: its line is waited for, then counted.
    const std::string refused = fmt::format(
        "discovery: NOT auto-connecting TCPServerInterface \"Uplink\" at 127.0.0.1:{}: a loopback "
        "address (set autoconnect_private_addresses = yes to allow it)",
        port);
    ASSERT_TRUE(c.wait_for(refused)) << c.log();
    EXPECT_EQ(c.count(refused), 1u) << c.log();
    EXPECT_EQ(c.count("discovery: auto-connecting"), 0u);
    EXPECT_EQ(c.count("discovery: tearing down"), 0u);

    EXPECT_EQ(c.terminate(), std::optional<int>(0)) << c.log();
    EXPECT_EQ(b.terminate(), std::optional<int>(0)) << b.log();
    EXPECT_EQ(a.terminate(), std::optional<int>(0)) << a.log();
}

}  // namespace
}  // namespace vorlane_std::test
