// Two tessad processes over Bluetooth LE: each reads an INI configuration with one
// BLEInterface on its own adapter (hci0, hci1) of a BlueZ stand-in that bridges the two
// adapters on a private bus (as the BlueZ of Debian 12, 5.66, and as a later one), and serves
// a shared instance that a driver of this process joins. The nodes find each other's advertisement
// and the one with the lower adapter address dials (once each way round). Each client announces a
// destination with as much app data as an announce holds, so that a packet of the stack's largest
// size crosses each way, and the other client hears it unchanged; a link between the clients then
// carries a request and its echoed answer. Last the peripheral's process is killed: the central's
// side reports the link down and the peer lost.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <tuple>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "std/src/driver/builder.hpp"
#include "std/tests/bluez_bridge.hpp"
#include "std/tests/dbus_bus.hpp"
#include "std/tests/process_util.hpp"
#include "std/tests/shared_instance_test_util.hpp"
#include "std/tests/two_drivers.hpp"

namespace vorlane_std {
namespace {

namespace fs = std::filesystem;
namespace ev = vorlane_core::node_event;
using namespace vorlane_std::test;
using driver::GaldenNode;
using driver::GaldenNodeBuilder;
using driver::StdNodeCore;
using vorlane_core::Bytes;
using vorlane_core::ByteView;

constexpr auto kBound = std::chrono::milliseconds(20'000);
// The largest packet the stack sends, a byte below its 500-byte MTU: an announce (19 bytes of
// header, 148 of keys, hashes and signature) with the most app data it takes, 332 bytes.
constexpr std::size_t kPacketSize = 499;
constexpr std::size_t kAnnounceAppData = 332;

// The private bus and the bridging stand-in, served on a thread of their own.
class Air {
public:
    Air(const std::string& hci0, const std::string& hci1, BluezBridge::Mode mode) {
        std::vector<BluezBridge::AdapterDef> adapters = {{"hci0", hci0}, {"hci1", hci1}};
        BluezBridge::Options options;
        options.mode = mode;
        auto started = asio::co_spawn(
            io_,
            BluezBridge::start(io_.get_executor(), bus_.address(), std::move(adapters), options),
            asio::use_future);
        thread_ = std::thread([this] { io_.run(); });
        try {
            bridge_ = started.get();
        } catch (...) {
            stop();
            throw;
        }
    }
    ~Air() {
        stop();
        // With the loop stopped: what the bridge's connection posts as it goes is dropped with
        // the context.
        bridge_.reset();
    }
    const std::string& bus() const { return bus_.address(); }
    BluezBridge& bridge() { return *bridge_; }

private:
    void stop() {
        work_.reset();
        io_.stop();
        thread_.join();
    }

    PrivateBus bus_;
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
    std::thread thread_;
    std::unique_ptr<BluezBridge> bridge_;
};

// A tessad serving a shared instance with one BLEInterface on `adapter`, and a driver of this
// process joined to it that answers every request with its body.
class Stack {
public:
    Stack(const fs::path& dir, const std::string& adapter, const std::string& bus)
        : dir_(dir), instance_(shared_instance::test::random_instance("ble")) {
        fs::create_directories(dir_);
        std::ofstream(dir_ / "config") << fmt::format(
            "[galden]\n  share_instance = Yes\n  instance_name = {}\n  enable_transport = Yes\n"
            "[interfaces]\n  [[Bluetooth]]\n    type = BLEInterface\n    enabled = yes\n"
            "    device = {}\n    discovery_interval = 1\n",
            instance_, adapter);
        child_.emplace(std::vector<std::string>{TESSAD, "--config", dir_.string()},
                       std::vector<std::pair<std::string, std::string>>{
                           {"HOME", dir_.string()}, {"DBUS_SYSTEM_BUS_ADDRESS", bus}},
                       (dir_ / "stderr").string());
    }
    ~Stack() { stop(); }
    void kill() {
        if (!child_ || dead_) return;
        dead_ = true;
        ::kill(child_->pid(), SIGKILL);
        (void)child_->wait_exit(std::chrono::seconds(30));
    }
    void stop() {
        if (!child_ || dead_) return;
        dead_ = true;
        ::kill(child_->pid(), SIGTERM);
        (void)child_->wait_exit(std::chrono::seconds(30));
    }
    std::string log() const { return child_->stderr_text(); }
    // Joins the shared instance once the daemon serves it.
    GaldenNode& client() {
        const bool joined = wait_until(
            [&] {
                try {
                    if (!node_) node_.emplace(join());
                } catch (const std::exception&) {
                    return false;  // not up yet
                }
                return node_->start().has_value();
            },
            kBound);
        if (!joined) throw std::runtime_error("no shared instance to join:\n" + log());
        return *node_;
    }
    void leave() {
        if (node_) (void)node_->stop();
        node_.reset();
    }

private:
    GaldenNode join() {
        GaldenNodeBuilder b = GaldenNodeBuilder{}.storage_path(dir_ / "client");
        b.config.emplace();
        b.processor =
            std::make_unique<HookFns>([](StdNodeCore& core, const driver::NodeEvent& event) {
                if (const auto* r = std::get_if<ev::RequestReceived>(&event))
                    if (auto out = core.send_response(r->link_id, r->request_id, r->data))
                        return std::move(*out);
                return vorlane_core::NodeOutput{};
            });
        auto node = std::move(b).connect_to_shared_instance(instance_).build();
        if (!node) throw std::runtime_error(to_string(node.error()));
        return std::move(*node);
    }

    fs::path dir_;
    std::string instance_;
    std::optional<Child> child_;
    std::optional<GaldenNode> node_;
    bool dead_ = false;
};

template <class F>
decltype(auto) locked(GaldenNode& node, F&& f) {
    auto core = sync_ext::lock_or_recover(*node.node_core);
    return std::forward<F>(f)(*core);
}

bool send(GaldenNode& node, vorlane_core::NodeOutput out) {
    return node.command_tx && node.command_tx->send(std::move(out)) == channel::SendResult::Sent;
}

Bytes noise(std::size_t n) {
    Bytes out(n);
    std::random_device rd;
    for (auto& b : out)
        b = static_cast<std::uint8_t>(rd());
    return out;
}

struct Announced {
    vorlane_core::Identity identity;
    vorlane_core::DestinationHash hash;
};

// `from` announces a destination of its own with `app_data` until `to` knows a path to it and
// the app data it heard is the one sent.
Announced announce_across(GaldenNode& from, GaldenNode& to, const std::string& aspect,
                          const Bytes& app_data) {
    const vorlane_core::Identity identity = vorlane_core::Identity::create();
    auto destination = vorlane_core::Destination::create(identity, vorlane_core::Direction::In,
                                                         vorlane_core::DestinationType::Single,
                                                         "e2etest", {"ble", aspect});
    EXPECT_TRUE(destination.has_value());
    const auto hash = destination->hash;
    locked(from, [&](StdNodeCore& core) {
        core.register_destination(std::move(*destination));
        core.register_request_handler(hash, "/echo",
                                      {vorlane_core::RequestPolicy::Kind::AllowAll, {}});
    });
    auto heard = [&] {
        if (!to.has_path(hash)) return false;
        auto got = locked(to, [&](StdNodeCore& core) { return core.recall_app_data(hash); });
        return got == app_data;
    };
    EXPECT_TRUE(wait_until(
        [&] {
            auto out = locked(
                from, [&](StdNodeCore& core) { return core.announce(hash, ByteView(app_data)); });
            if (out) send(from, std::move(*out));
            return wait_until(heard, std::chrono::milliseconds(3000));
        },
        kBound));
    return Announced{identity, hash};
}

// `client` links to the destination and sends a request of `body`; the answer must be it.
void echo_over_link(GaldenNode& client, const Announced& server, const Bytes& body) {
    auto opened = locked(client, [&](StdNodeCore& core) {
        return core.open_link(server.hash, server.identity.ed25519_public());
    });
    ASSERT_TRUE(opened.has_value());
    auto established = client.await_link_established(opened->link_id);
    ASSERT_TRUE(send(client, std::move(opened->output)));
    auto up = established.wait_for(kBound);
    ASSERT_TRUE(up && up->has_value()) << "link not established";
    auto sent = locked(client, [&](StdNodeCore& core) {
        return core.send_request(opened->link_id, "/echo", ByteView(body));
    });
    ASSERT_TRUE(sent.has_value());
    auto answer = client.wait_for_response(sent->request_id, opened->link_id);
    ASSERT_TRUE(send(client, std::move(sent->output)));
    auto answered = answer.wait_for(kBound);
    ASSERT_TRUE(answered && answered->has_value());
    EXPECT_EQ((*answered)->data, body);
}

// Whether a whole announce of the stack's largest size carrying `app_data` is among `packets`.
bool crossed(const std::vector<Bytes>& packets, const Bytes& app_data) {
    return std::any_of(packets.begin(), packets.end(), [&](const Bytes& p) {
        return p.size() == kPacketSize &&
               std::equal(app_data.begin(), app_data.end(), p.end() - app_data.size());
    });
}

// The first line of `log` holding every one of `parts`; empty when none does.
std::string_view line_with(const std::string& log, const std::vector<std::string>& parts) {
    std::size_t at = 0;
    while (at < log.size()) {
        const std::size_t end = std::min(log.find('\n', at), log.size());
        const std::string_view line(log.data() + at, end - at);
        if (std::all_of(parts.begin(), parts.end(), [&](const std::string& p) {
                return line.find(p) != std::string_view::npos;
            }))
            return line;
        at = end + 1;
    }
    return {};
}
bool has_line(const std::string& log, const std::vector<std::string>& parts) {
    return !line_with(log, parts).empty();
}
// The value after `key` ("peer=") on the first line holding `parts`.
std::string field(const std::string& log, const std::vector<std::string>& parts,
                  std::string_view key) {
    const std::string_view line = line_with(log, parts);
    const std::size_t at = line.find(key);
    if (at == std::string_view::npos) return {};
    const std::string_view rest = line.substr(at + key.size());
    return std::string(rest.substr(0, rest.find(' ')));
}

// `central` is the adapter given the lower address, whose node dials.
void run_two_nodes(const std::string& central, BluezBridge::Mode mode) {
    const bool hci0_dials = central == "hci0";
    Air air(hci0_dials ? "10:00:00:00:00:01" : "20:00:00:00:00:02",
            hci0_dials ? "20:00:00:00:00:02" : "10:00:00:00:00:01", mode);
    TempDir tmp;
    Stack a(fs::path(tmp / "a"), "hci0", air.bus());
    Stack b(fs::path(tmp / "b"), "hci1", air.bus());
    ASSERT_TRUE(wait_until([&] { return air.bridge().connected("hci0", "hci1"); }, kBound))
        << a.log() << b.log();
    EXPECT_EQ(air.bridge().central("hci0", "hci1"), central);

    // Each client announces a destination with as much app data as an announce takes; the other
    // node's client hears it unchanged.
    GaldenNode& ca = a.client();
    GaldenNode& cb = b.client();
    const Bytes from_a = noise(kAnnounceAppData);
    const Bytes from_b = noise(kAnnounceAppData);
    const Announced on_a = announce_across(ca, cb, "a", from_a);
    announce_across(cb, ca, "b", from_b);
    // B's client links to A's destination: a request and its answer of a few hundred bytes.
    Bytes body{0xC5, 0x01, 0x7C};  // a byte string of 380 bytes, as the stack packs it
    const Bytes bytes = noise(380);
    body.insert(body.end(), bytes.begin(), bytes.end());
    echo_over_link(cb, on_a, body);
    // Each announce crossed the air whole, as one packet that the bridge reassembled.
    EXPECT_TRUE(crossed(air.bridge().packets("hci0", "hci1"), from_a)) << a.log() << b.log();
    EXPECT_TRUE(crossed(air.bridge().packets("hci1", "hci0"), from_b)) << a.log() << b.log();
    EXPECT_EQ(air.bridge().oversize(), 0u);
    a.leave();
    b.leave();

    Stack& dialler = hci0_dials ? a : b;
    Stack& served = hci0_dials ? b : a;
    served.kill();
    // The dialler loses the link it held as central, and with it the peer.
    std::string peer;
    ASSERT_TRUE(wait_until(
        [&] {
            const std::string log = dialler.log();
            peer = field(log, {"BLE_LINK_UP", "role=central"}, "peer=");
            return !peer.empty() &&
                   has_line(log, {"BLE_LINK_DOWN", "role=central", "peer=" + peer}) &&
                   has_line(log, {"BLE_PEER_LOST", "peer=" + peer});
        },
        kBound))
        << dialler.log();
    EXPECT_FALSE(air.bridge().connected("hci0", "hci1"));
    dialler.stop();
}

class BleEndToEnd : public ::testing::TestWithParam<std::tuple<std::string, BluezBridge::Mode>> {};

TEST_P(BleEndToEnd, TwoTessadProcesses) {
    SKIP_WITHOUT_DBUS_DAEMON();
    run_two_nodes(std::get<0>(GetParam()), std::get<1>(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Dialling, BleEndToEnd,
                         ::testing::Combine(::testing::Values("hci0", "hci1"),
                                            ::testing::Values(BluezBridge::Mode::Bluez566,
                                                              BluezBridge::Mode::Bluez569)),
                         [](const auto& param) {
                             return std::get<0>(param.param) +
                                    (std::get<1>(param.param) == BluezBridge::Mode::Bluez566
                                         ? "OnBluez5_66"
                                         : "OnBluez5_69");
                         });

}  // namespace
}  // namespace vorlane_std
