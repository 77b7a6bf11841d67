// Two stack daemons connected over TCP on loopback, each a tessad serving a shared
// instance of its own: A listens with a TCPServerInterface, B dials it with a
// TCPClientInterface. A driver in this process joins each instance as a client. An announce
// crosses, a link carries a request and a 1 MB resource each way; then A is stopped with
// SIGTERM and started again, B reconnects and traffic resumes.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <variant>

#include <fmt/format.h>

#include "core/src/node/node.hpp"
#include "std/tests/node_link_util.hpp"
#include "std/tests/process_util.hpp"
#include "std/tests/tcp_test_util.hpp"

namespace vorlane_std::test {
namespace {

namespace fs = std::filesystem;
namespace ev = vorlane_core::node_event;
using driver::GaldenNode;
using driver::StdNodeCore;
using vorlane_core::Bytes;
using vorlane_core::LinkId;

// Three segments: the later two are built on the driver's blocking pool.
constexpr std::size_t kResourceSize = 2'200'000;
constexpr auto kBound = 60s;

// What one side's application saw.
struct Seen {
    std::mutex mu;
    std::vector<std::size_t> received;  // sizes of completed incoming resources
    std::optional<LinkId> inbound_link;
    std::size_t resource_bytes() {
        std::lock_guard lock(mu);
        std::size_t n = 0;
        for (auto r : received)
            n += r;
        return n;
    }
};

// Takes every resource, answers every request with its own data, remembers links made to it.
driver::ProcessorSlot application(std::shared_ptr<Seen> seen) {
    return std::make_unique<HookFns>(
        [seen](StdNodeCore& core, const driver::NodeEvent& event) -> vorlane_core::NodeOutput {
            if (const auto* a = std::get_if<ev::ResourceAdvertised>(&event)) {
                if (auto out = core.accept_resource(a->link_id)) return std::move(*out);
            } else if (const auto* c = std::get_if<ev::ResourceCompleted>(&event)) {
                if (!c->outgoing) {
                    std::lock_guard lock(seen->mu);
                    seen->received.push_back(c->data.size());
                }
            } else if (const auto* r = std::get_if<ev::RequestReceived>(&event)) {
                if (auto out = core.send_response(r->link_id, r->request_id, r->data))
                    return std::move(*out);
            } else if (const auto* l = std::get_if<ev::LinkEstablished>(&event)) {
                (void)core.set_resource_strategy(l->link_id,
                                                 vorlane_core::ResourceStrategy::AcceptAll);
                std::lock_guard lock(seen->mu);
                seen->inbound_link = l->link_id;
            }
            return {};
        });
}

class StackProcess {
public:
    StackProcess(const fs::path& dir, std::string config) : dir_(dir) {
        fs::create_directories(dir_);
        std::ofstream(dir_ / "config") << config;
    }
    void start(int round) {
        err_ = (dir_ / fmt::format("stderr{}", round)).string();
        child_.emplace(std::vector<std::string>{TESSAD, "--config", dir_.string()},
                       std::vector<std::pair<std::string, std::string>>{{"HOME", dir_.string()}},
                       err_);
    }
    std::string log() const { return child_ ? child_->stderr_text() : ""; }
    bool logged(std::string_view text, std::size_t times = 1) const {
        return count_of(log(), text) >= times;
    }
    std::optional<int> terminate() {
        ::kill(child_->pid(), SIGTERM);
        return child_->wait_exit(30s);
    }

private:
    fs::path dir_;
    std::string err_;
    std::optional<Child> child_;
};

// A client driver of `instance`, started once the instance is up.
GaldenNode join(const fs::path& storage, const std::string& instance, std::shared_ptr<Seen> seen) {
    return client_of(storage, instance, application(std::move(seen)));
}

bool start_when_up(GaldenNode& node) {
    return wait_until([&] { return node.start().has_value(); }, kBound);
}

TEST(TcpEndToEnd, TwoStacksOverTcpCarryLinksAndSurviveARestart) {
    TempDir tmp;
    const fs::path root = tmp.path();
    const std::uint16_t port = PlainListener().port();
    const std::string instance_a = shared_instance::test::random_instance("tcp-a");
    const std::string instance_b = shared_instance::test::random_instance("tcp-b");
    StackProcess a(root / "a",
                   fmt::format("[galden]\n  share_instance = Yes\n  instance_name = {}\n"
                               "  enable_transport = Yes\n[interfaces]\n  [[Uplink]]\n"
                               "    type = TCPServerInterface\n    listen_ip = 127.0.0.1\n"
                               "    listen_port = {}\n",
                               instance_a, port));
    StackProcess b(root / "b",
                   fmt::format("[galden]\n  share_instance = Yes\n  instance_name = {}\n"
                               "  enable_transport = Yes\n[interfaces]\n  [[Peer]]\n"
                               "    type = TCPClientInterface\n    target_host = 127.0.0.1\n"
                               "    target_port = {}\n    reconnect_interval_secs = 1\n",
                               instance_b, port));
    a.start(1);
    ASSERT_TRUE(wait_until([&] { return a.logged("Node started with 1 interface(s)"); }, kBound))
        << a.log();
    b.start(1);
    ASSERT_TRUE(
        wait_until([&] { return b.logged("tcp_client_0: connected to 127.0.0.1"); }, kBound))
        << b.log();

    auto seen_a = std::make_shared<Seen>();
    auto seen_b = std::make_shared<Seen>();
    GaldenNode da = join(root / "da", instance_a, seen_a);
    GaldenNode db = join(root / "db", instance_b, seen_b);
    ASSERT_TRUE(start_when_up(da));
    ASSERT_TRUE(start_when_up(db));

    const Served served = serve_echo(da, "tcptest", "sink");
    const auto announce_until_heard = [&] {
        return test::announce_until_heard(da, db, served.hash, 2s, kBound);
    };
    ASSERT_TRUE(announce_until_heard()) << a.log() << b.log();

    // A link from B's side, a request on it, and a resource each way.
    const auto link_and_traffic = [&](std::size_t round) {
        LinkId link{};
        establish_link(db, served, kBound, link);
        if (HasFatalFailure()) return;
        echo_request(db, link, Bytes{0xC4, 3, 'a', 'b', static_cast<std::uint8_t>('0' + round)},
                     kBound);
        if (HasFatalFailure()) return;

        if (round > 1) return;
        Bytes data(kResourceSize);
        for (std::size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
        auto up_res = locked(db, [&](StdNodeCore& core) {
            return core.send_resource(link, data, std::nullopt, false);
        });
        ASSERT_TRUE(up_res.has_value());
        ASSERT_TRUE(send(db, std::move(up_res->output)));
        ASSERT_TRUE(wait_until([&] { return seen_a->resource_bytes() == kResourceSize; }, kBound));

        const LinkId back = [&] {
            std::lock_guard lock(seen_a->mu);
            return *seen_a->inbound_link;
        }();
        auto down_res = locked(da, [&](StdNodeCore& core) {
            return core.send_resource(back, data, std::nullopt, false);
        });
        ASSERT_TRUE(down_res.has_value());
        ASSERT_TRUE(send(da, std::move(down_res->output)));
        ASSERT_TRUE(wait_until([&] { return seen_b->resource_bytes() == kResourceSize; }, kBound));
    };
    link_and_traffic(1);
    if (HasFatalFailure()) return;

    // A goes and comes back: B's client reconnects, DA rejoins A's instance, traffic resumes.
    EXPECT_EQ(a.terminate(), std::optional<int>(0)) << a.log();
    ASSERT_TRUE(wait_until(
        [&] { return b.logged("tcp_client_0: connection lost, will reconnect"); }, kBound));
    a.start(2);
    ASSERT_TRUE(wait_until(
        [&] {
            return b.logged(fmt::format("tcp_client_0: reconnected to 127.0.0.1:{} after", port));
        },
        kBound))
        << b.log();
    ASSERT_TRUE(announce_until_heard()) << a.log() << b.log();
    link_and_traffic(2);

    EXPECT_TRUE(db.stop().has_value());
    EXPECT_TRUE(da.stop().has_value());
    EXPECT_EQ(b.terminate(), std::optional<int>(0)) << b.log();
    EXPECT_EQ(a.terminate(), std::optional<int>(0)) << a.log();
}

}  // namespace
}  // namespace vorlane_std::test
