// Two stack daemons joined over I2P through the fake SAM bridge, each a tessad serving a
// shared instance of its own: A is connectable, B dials A's b32 address. A driver in this
// process joins each instance as a client. Announces cross, a link carries a request each
// way; then the bridge is killed and started again on its port, both daemons rebuild their
// sessions (A under its stored key, so at the same address) and traffic resumes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <variant>

#include <fmt/format.h>

#include "core/src/node/node.hpp"
#include "std/tests/fake_sam_bridge.hpp"
#include "std/tests/process_util.hpp"
#include "std/tests/tcp_test_util.hpp"
#include "std/tests/two_drivers.hpp"

namespace vorlane_std::test {
namespace {

namespace fs = std::filesystem;
namespace ev = vorlane_core::node_event;
using driver::GaldenNode;
using driver::GaldenNodeBuilder;
using driver::StdNodeCore;
using vorlane_core::Bytes;
using vorlane_core::LinkId;

constexpr auto kBound = 60s;

// Answers every request with its own data.
driver::ProcessorSlot echo_application() {
    return std::make_unique<HookFns>(
        [](StdNodeCore& core, const driver::NodeEvent& event) -> vorlane_core::NodeOutput {
            if (const auto* r = std::get_if<ev::RequestReceived>(&event)) {
                if (auto out = core.send_response(r->link_id, r->request_id, r->data))
                    return std::move(*out);
            }
            return {};
        });
}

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

private:
    fs::path dir_;
    std::string sam_address_;
    std::optional<Child> child_;
};

GaldenNode join(const fs::path& storage, const std::string& instance) {
    GaldenNodeBuilder b = GaldenNodeBuilder{}.storage_path(storage);
    b.config.emplace();
    b.processor = echo_application();
    auto node = std::move(b).connect_to_shared_instance(instance).build();
    if (!node) throw std::runtime_error(to_string(node.error()));
    return std::move(*node);
}

template <class F>
decltype(auto) locked(GaldenNode& node, F&& f) {
    auto core = sync_ext::lock_or_recover(*node.node_core);
    return std::forward<F>(f)(*core);
}

bool send(GaldenNode& node, vorlane_core::NodeOutput out) {
    return node.command_tx && node.command_tx->send(std::move(out)) == channel::SendResult::Sent;
}

// A destination of `node` that answers "/echo".
struct Served {
    vorlane_core::Identity identity = vorlane_core::Identity::create();
    vorlane_core::DestinationHash hash{};
};

Served serve_echo(GaldenNode& node, const char* aspect) {
    Served s;
    auto destination = vorlane_core::Destination::create(s.identity, vorlane_core::Direction::In,
                                                         vorlane_core::DestinationType::Single,
                                                         "i2ptest", {aspect});
    if (!destination) throw std::runtime_error("destination");
    s.hash = destination->hash;
    locked(node, [&](StdNodeCore& core) {
        core.register_destination(std::move(*destination));
        core.register_request_handler(s.hash, "/echo",
                                      {vorlane_core::RequestPolicy::Kind::AllowAll, {}});
    });
    return s;
}

// Announces `s` from `from` until `to` has a path to it.
bool announce_until_heard(GaldenNode& from, GaldenNode& to, const Served& s) {
    return wait_until(
        [&] {
            auto out = locked(
                from, [&](StdNodeCore& core) { return core.announce(s.hash, std::nullopt); });
            if (out) send(from, std::move(*out));
            return wait_until([&] { return to.has_path(s.hash); }, 3s);
        },
        kBound);
}

// A link from `from` to `s`, and one request on it answered with its own body.
void request_over_link(GaldenNode& from, const Served& s, std::uint8_t tag) {
    auto opened = locked(from, [&](StdNodeCore& core) {
        return core.open_link(s.hash, s.identity.ed25519_public());
    });
    ASSERT_TRUE(opened.has_value());
    auto established = from.await_link_established(opened->link_id);
    ASSERT_TRUE(send(from, std::move(opened->output)));
    auto up = established.wait_for(kBound);
    ASSERT_TRUE(up && up->has_value()) << "link not established";
    const Bytes body{0xC4, 3, 'i', '2', tag};
    auto sent = locked(from, [&](StdNodeCore& core) {
        return core.send_request(opened->link_id, "/echo", vorlane_core::ByteView(body));
    });
    ASSERT_TRUE(sent.has_value());
    auto answer = from.wait_for_response(sent->request_id, opened->link_id);
    ASSERT_TRUE(send(from, std::move(sent->output)));
    auto answered = answer.wait_for(kBound);
    ASSERT_TRUE(answered && answered->has_value());
    EXPECT_EQ((*answered)->data, body);
}

TEST(I2pEndToEnd, TwoStacksThroughTheBridgeCarryLinksAndSurviveABridgeRestart) {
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

    EXPECT_TRUE(db.stop().has_value());
    EXPECT_TRUE(da.stop().has_value());
    EXPECT_EQ(b.terminate(), std::optional<int>(0)) << b.log();
    EXPECT_EQ(a.terminate(), std::optional<int>(0)) << a.log();
}

}  // namespace
}  // namespace vorlane_std::test
