// Two stack daemons joined over I2P through the fake SAM bridge, each a tessad serving a
// shared instance of its own: A is connectable, B dials A's b32 address. A driver in this
// process joins each instance as a client. Announces cross, a link carries a request each
// way; then the bridge is killed and started again on its port, both daemons rebuild their
// sessions (A under its stored key, so at the same address) and traffic resumes; then A is
// killed and started at once, and traffic resumes again once the bridge has let go of A's
// destination.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <variant>

#include <fmt/format.h>

#include "core/src/node/node.hpp"
#include "std/tests/fake_sam_bridge.hpp"
#include "std/tests/node_link_util.hpp"
#include "std/tests/process_util.hpp"
#include "std/tests/tcp_test_util.hpp"

namespace vorlane_std::test {
namespace {

namespace fs = std::filesystem;
using driver::GaldenNode;
using vorlane_core::Bytes;

constexpr auto kBound = 60s;

class I2pStack {
public:
    I2pStack(const fs::path& dir, std::string config, std::string sam_address)
        : dir_(dir), sam_address_(std::move(sam_address)) {
        fs::create_directories(dir_);
        std::ofstream(dir_ / "config") << config;
    }
    void start() {
        child_.emplace(std::vector<std::string>{TESSAD, "--config", dir_.string()},
                       std::vector<std::pair<std::string, std::string>>{
                           {"HOME", dir_.string()}, {"I2P_SAM_ADDRESS", sam_address_}},
                       (dir_ / "stderr").string());
    }
    std::string log() const { return child_ ? child_->stderr_text() : ""; }
    std::size_t count(std::string_view text) const { return count_of(log(), text); }
    // The text after `prefix` on the first line holding it, up to the line's end.
    std::optional<std::string> after(std::string_view prefix) const {
        const std::string text = log();
        const auto at = text.find(prefix);
        if (at == std::string::npos) return std::nullopt;
        const auto from = at + prefix.size();
        return text.substr(from, text.find('\n', from) - from);
    }
    std::optional<int> terminate() {
        ::kill(child_->pid(), SIGTERM);
        return child_->wait_exit(30s);
    }
    void kill() {
        ::kill(child_->pid(), SIGKILL);
        child_->wait_exit(30s);
    }

private:
    fs::path dir_;
    std::string sam_address_;
    std::optional<Child> child_;
};

GaldenNode join(const fs::path& storage, const std::string& instance) {
    return client_of(storage, instance, echo_processor());
}

Served serve_echo(GaldenNode& node, const char* aspect) {
    return test::serve_echo(node, "i2ptest", aspect);
}

// Announces `s` from `from` until `to` has a path to it.
bool announce_until_heard(GaldenNode& from, GaldenNode& to, const Served& s) {
    return test::announce_until_heard(from, to, s.hash, 3s, kBound);
}

// A link from `from` to `s`, and one request on it answered with its own body.
void request_over_link(GaldenNode& from, const Served& s, std::uint8_t tag) {
    test::request_over_link(from, s, Bytes{0xC4, 3, 'i', '2', tag}, kBound);
}

TEST(I2pEndToEnd, TwoStacksThroughTheBridgeCarryLinksAndSurviveRestarts) {
    TempDir tmp;
    const fs::path root = tmp.path();
    std::optional<FakeSamBridge> bridge;
    bridge.emplace((root / "bridge1.err").string());
    ASSERT_TRUE(bridge->up()) << bridge->log();
    const std::uint16_t port = bridge->port();
    const std::string instance_a = shared_instance::test::random_instance("i2p-a");
    const std::string instance_b = shared_instance::test::random_instance("i2p-b");

    I2pStack a(root / "a",
               fmt::format("[galden]\n  share_instance = Yes\n  instance_name = {}\n"
                           "  enable_transport = Yes\n[interfaces]\n  [[Garlic In]]\n"
                           "    type = I2PInterface\n    enabled = yes\n    connectable = yes\n"
                           "    reconnect_interval = 1\n",
                           instance_a),
               bridge->address());
    a.start();
    const std::string reachable = "i2p_0: I2P endpoint reachable at ";
    ASSERT_TRUE(wait_until([&] { return a.count(reachable) == 1; }, kBound)) << a.log();
    const std::string address = a.after(reachable).value_or("");
    ASSERT_TRUE(address.ends_with(".b32.i2p")) << address;

    I2pStack b(root / "b",
               fmt::format("[galden]\n  share_instance = Yes\n  instance_name = {}\n"
                           "  enable_transport = Yes\n[interfaces]\n  [[Garlic Out]]\n"
                           "    type = I2PInterface\n    enabled = yes\n    peers = {}\n"
                           "    reconnect_interval = 1\n",
                           instance_b, address),
               bridge->address());
    b.start();
    const std::string established = fmt::format("i2p_0_to_{}: I2P stream established to", address);
    ASSERT_TRUE(wait_until([&] { return b.count(established) == 1; }, kBound)) << b.log();
    ASSERT_TRUE(wait_until([&] { return a.count("i2p_0: accepted I2P connection") == 1; }, kBound))
        << a.log();

    GaldenNode da = join(root / "da", instance_a);
    GaldenNode db = join(root / "db", instance_b);
    ASSERT_TRUE(wait_until([&] { return da.start().has_value(); }, kBound));
    ASSERT_TRUE(wait_until([&] { return db.start().has_value(); }, kBound));

    const Served at_a = serve_echo(da, "a");
    const Served at_b = serve_echo(db, "b");
    ASSERT_TRUE(announce_until_heard(da, db, at_a)) << a.log() << b.log();
    ASSERT_TRUE(announce_until_heard(db, da, at_b)) << a.log() << b.log();
    request_over_link(db, at_a, '1');
    request_over_link(da, at_b, '2');
    if (HasFatalFailure()) return;

    // The bridge goes and comes back on its port: A's session is rebuilt under the stored key,
    // B's tunnel is rebuilt, and a new link carries a request again.
    bridge->stop();
    ASSERT_TRUE(wait_until(
        [&] { return b.count(fmt::format("i2p_0_to_{}: I2P stream lost", address)) == 1; }, kBound))
        << b.log();
    bridge.reset();
    bridge.emplace((root / "bridge2.err").string(), port);
    ASSERT_TRUE(bridge->up()) << bridge->log();
    ASSERT_TRUE(wait_until([&] { return a.count(reachable + address) == 2; }, kBound)) << a.log();
    ASSERT_TRUE(wait_until([&] { return b.count(established) == 2; }, kBound)) << b.log();
    ASSERT_TRUE(wait_until([&] { return a.count("i2p_0: accepted I2P connection") == 2; }, kBound))
        << a.log();
    request_over_link(db, at_a, '3');
    EXPECT_TRUE(da.stop().has_value());

    // A is killed and started again at once, as after a crash. The bridge keeps the killed
    // session's destination for a few seconds and would hand it back, only to stop it when its
    // clean-up comes; A waits for the bridge to let go of it, so once that clean-up has run B's
    // tunnel is back and a link to a new client of A carries a request.
    a.kill();
    a.start();
    ASSERT_TRUE(wait_until([&] { return a.count(reachable + address) == 1; }, kBound)) << a.log();
    EXPECT_EQ(a.count("i2p_0: waiting "), 1u) << a.log();
    ASSERT_TRUE(wait_until([&] { return bridge->ctl("lingering") == "0"; }, kBound));
    GaldenNode da2 = join(root / "da2", instance_a);
    ASSERT_TRUE(wait_until([&] { return da2.start().has_value(); }, kBound));
    const Served at_a2 = serve_echo(da2, "a2");
    ASSERT_TRUE(announce_until_heard(da2, db, at_a2)) << a.log() << b.log();
    request_over_link(db, at_a2, '4');

    EXPECT_TRUE(db.stop().has_value());
    EXPECT_TRUE(da2.stop().has_value());
    EXPECT_EQ(b.terminate(), std::optional<int>(0)) << b.log();
    EXPECT_EQ(a.terminate(), std::optional<int>(0)) << a.log();
}

}  // namespace
}  // namespace vorlane_std::test
