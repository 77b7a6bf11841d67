// Two tessad processes, each started from a configuration whose ErmoInterface section names a
// pseudo-terminal; the far end of each is a fake modem, and a test "air" passes every data
// frame one modem is given to the other, after the RSSI and SNR reports a real modem sends
// first. A client of each instance announces and is heard through the radios by the other's
// client, a link carries a near-full packet both ways byte for byte, and the RPC statistics of
// one instance show its interface up with the figures of a channel-time report.
#include <gtest/gtest.h>

#include <signal.h>
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/src/ermo/commands.hpp"
#include "std/src/driver/builder.hpp"
#include "std/src/rpc/handshake.hpp"
#include "std/src/shared_instance/abstract_socket.hpp"
#include "std/tests/ermo_fake_modem.hpp"
#include "std/tests/node_link_util.hpp"
#include "std/tests/process_util.hpp"
#include "std/tests/rpc_test_util.hpp"
#include "std/tests/shared_instance_test_util.hpp"

namespace vorlane_std {
namespace {

namespace fs = std::filesystem;
using namespace vorlane_std::test;
using driver::GaldenNode;
using testing::FakeErmo;
using testing::kiss_frame;
using vorlane_core::Bytes;

constexpr auto kBound = std::chrono::milliseconds(30'000);

// Relays data frames between two modems until destroyed.
class Air {
public:
    Air(FakeErmo& a, FakeErmo& b) : a_(a), b_(b), thread_([this] { run(); }) {}
    ~Air() {
        stop_ = true;
        thread_.join();
    }
    std::size_t largest() const { return largest_.load(); }

private:
    void relay(FakeErmo& from, FakeErmo& to) {
        auto d = from.next_data(std::chrono::milliseconds(2));
        if (!d) return;
        largest_ = std::max(largest_.load(), d->packet.size());
        Bytes out = kiss_frame(vorlane_core::ermo::REPORT_RSSI, {110});
        const Bytes snr = kiss_frame(vorlane_core::ermo::REPORT_SNR, {36});
        const Bytes data = kiss_frame(vorlane_core::ermo::CMD_DATA, d->packet);
        out.insert(out.end(), snr.begin(), snr.end());
        out.insert(out.end(), data.begin(), data.end());
        to.write(out);
    }
    void run() {
        while (!stop_) {
            relay(a_, b_);
            relay(b_, a_);
        }
    }
    FakeErmo& a_;
    FakeErmo& b_;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> largest_{0};
    std::thread thread_;
};

// The stack daemon on `dir`, serving `instance` with one ErmoInterface on `port`.
struct Tessad {
    Tessad(const TempDir& home, const std::string& side, const std::string& instance,
           const std::string& port)
        : dir(home / side), err(home / (side + ".stderr")) {
        fs::create_directories(dir);
        std::ofstream(dir + "/config") << fmt::format(
            "[galden]\n  share_instance = Yes\n  instance_name = {}\n"
            "[interfaces]\n  [[Radio]]\n    type = ErmoInterface\n    enabled = yes\n"
            "    port = {}\n    frequency = 868100000\n    bandwidth = 125000\n"
            "    spreading_factor = 7\n    coding_rate = 5\n    tx_power = 14\n",
            instance, port);
        child.emplace(std::vector<std::string>{TESSAD, "--config", dir},
                      std::vector<std::pair<std::string, std::string>>{{"HOME", home.path()}}, err);
    }
    ~Tessad() {
        if (!child) return;
        ::kill(child->pid(), SIGTERM);
        EXPECT_EQ(child->wait_exit(std::chrono::seconds(30)), std::optional<int>(0))
            << child->stderr_text();
    }
    bool started() {
        return wait_until(
                   [&] {
                       const std::string text = child->stderr_text();
                       return text.find("Node started with 1 interface(s)") != std::string::npos ||
                              text.find("tessad: ") != std::string::npos;
                   },
                   kBound) &&
               child->stderr_text().find("tessad: ") == std::string::npos;
    }
    std::string dir;
    std::string err;
    std::optional<test::Child> child;
};

// A client of `instance` that answers every request with its body.
GaldenNode client_of(const fs::path& storage, const std::string& instance) {
    return test::client_of(storage, instance, echo_processor(), false);
}

// Prints the Ermo row of the instance's interface statistics.
constexpr const char* kStatsScript = R"PY(
import sys
from multiprocessing.connection import Client
with Client('\0' + sys.argv[1], family='AF_UNIX', authkey=bytes.fromhex(sys.argv[2])) as conn:
    conn.send({'get': 'interface_stats'})
    stats = conn.recv()
for i in stats['interfaces']:
    if i['type'] == 'ErmoInterface':
        print('%s|%s|%.2f|%.2f|%.2f|%.2f|%s' % (i['name'], i['status'], i['airtime_short'],
              i['airtime_long'], i['channel_load_short'], i['channel_load_long'],
              i['noise_floor']), flush=True)
print('end', flush=True)
)PY";

// Registers an echo destination on `node` and announces it until `other` has a path.
Served announce_until_heard(GaldenNode& node, GaldenNode& other) {
    Served s = serve_echo(node, "e2etest", "radio");
    EXPECT_TRUE(
        test::announce_until_heard(node, other, s.hash, std::chrono::milliseconds(4000), kBound));
    return s;
}

TEST(ErmoEndToEnd, TwoTessadNodesOverFakeModems) {
    TempDir home;
    FakeErmo ma, mb;
    Air air(ma, mb);
    const std::string ia = shared_instance::test::random_instance("ermo-a");
    const std::string ib = shared_instance::test::random_instance("ermo-b");
    Tessad ta(home, "a", ia, ma.path());
    Tessad tb(home, "b", ib, mb.path());
    ASSERT_TRUE(ta.started()) << ta.child->stderr_text();
    ASSERT_TRUE(tb.started()) << tb.child->stderr_text();
    GaldenNode ca = client_of(fs::path(home / "client_a"), ia);
    GaldenNode cb = client_of(fs::path(home / "client_b"), ib);
    ASSERT_TRUE(ca.start().has_value());
    ASSERT_TRUE(cb.start().has_value());

    const Served sa = announce_until_heard(ca, cb);
    const Served sb = announce_until_heard(cb, ca);
    ASSERT_TRUE(cb.has_path(sa.hash));
    ASSERT_TRUE(ca.has_path(sb.hash));

    // A request whose packet fills most of the 500-byte MTU, echoed back unchanged.
    // MessagePack bin 16 of 360 bytes.
    Bytes body = {0xC5, 0x01, 0x68};
    for (std::size_t i = 0; i < 360; ++i)
        body.push_back(static_cast<std::uint8_t>(i * 7 + 1));
    request_over_link(cb, sa, body, kBound);
    if (HasFatalFailure()) return;
    EXPECT_GE(air.largest(), 400u);
    EXPECT_TRUE(cb.stop().has_value());
    EXPECT_TRUE(ca.stop().has_value());

    // A channel-time report: 12.34 % / 5.67 % airtime, 25 % / 9 % load, noise floor -77.
    ma.write(kiss_frame(vorlane_core::ermo::REPORT_CHANNEL_STATS,
                        {0x04, 0xD2, 0x02, 0x37, 0x09, 0xC4, 0x03, 0x84, 0x60, 80, 0xFF}));
    if (const std::string why = rpc::test::python_missing(); !why.empty()) GTEST_SKIP() << why;
    const std::string identity = test::read_file(ta.dir + "/storage/transport_identity");
    auto id = vorlane_core::Identity::from_private_key(vorlane_core::ByteView(
        reinterpret_cast<const std::uint8_t*>(identity.data()), identity.size()));
    ASSERT_TRUE(id.has_value());
    auto key = rpc::derive_rpc_authkey(*id);
    ASSERT_TRUE(key.has_value());
    std::string row;
    EXPECT_TRUE(wait_until(
        [&] {
            rpc::test::PythonProcess py(kStatsScript, {shared_instance::rpc_socket_name(ia),
                                                       vorlane_core::to_hex(key->view())});
            for (auto line = py.read_line(); line && *line != "end"; line = py.read_line())
                row = *line;
            return row.find("|12.34|") != std::string::npos;
        },
        kBound));
    EXPECT_EQ(row, "ermo_0|True|12.34|5.67|25.00|9.00|-77");
}

}  // namespace
}  // namespace vorlane_std
