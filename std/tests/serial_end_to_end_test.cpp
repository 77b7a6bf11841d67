// Two drivers joined by configured serial line sections: SerialInterface sections on two
// pseudo-terminals whose master ends a relay joins (it plays both boards: HDLC frames cross,
// the board protocol's own frames stay), then KISSInterface and AX25KISSInterface sections
// joined the same way (KISS data frames cross, TNC parameters stay). An announce crosses, and
// a link carries a request of several hundred bytes and its answer, byte for byte. Last, the
// same over two tessad processes started from INI configurations, a driver of this process
// joining each one's shared instance.
#include <poll.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "core/src/framing/hdlc.hpp"
#include "core/src/framing/kiss.hpp"
#include "std/src/driver/builder.hpp"
#include "std/tests/ermo_modem.hpp"
#include "std/tests/node_link_util.hpp"
#include "std/tests/process_util.hpp"
#include "std/tests/shared_instance_test_util.hpp"

namespace vorlane_std {
namespace {

namespace fs = std::filesystem;
using namespace vorlane_std::test;
using driver::GaldenNode;
using vorlane_core::Bytes;
using vorlane_core::ByteView;

constexpr auto kBound = std::chrono::milliseconds(30'000);

// Joins two lines: every frame one side writes that is meant for the air reaches the other.
class Relay {
public:
    enum class Framing { Hdlc, Kiss };
    explicit Relay(Framing framing) : framing_(framing), thread_([this] { run(); }) {}
    ~Relay() {
        stop_ = true;
        thread_.join();
    }
    std::string path(int side) const { return side == 0 ? a_.path() : b_.path(); }
    std::size_t largest() const { return largest_; }

private:
    struct Side {
        testing::PtyModem* pty;
        vorlane_core::framing::HdlcDecoder hdlc{4096};
        vorlane_core::framing::KissDecoder kiss{4096};
    };

    void forward(Side& from, testing::PtyModem& to, ByteView bytes) {
        Bytes out;
        if (framing_ == Framing::Hdlc) {
            for (auto& e : from.hdlc.push(bytes)) {
                // The board protocol's frames are the boards' business, not the air's.
                if (e.kind != vorlane_core::framing::HdlcEvent::Kind::Frame || e.frame.size() < 2 ||
                    e.frame[0] == 0xA4)
                    continue;
                largest_ = std::max(largest_.load(), e.frame.size());
                vorlane_core::framing::hdlc_encode_into(e.frame, out);
                to.write(out);
            }
        } else {
            for (auto& f : from.kiss.push(bytes)) {
                if (f.command != 0x00) continue;  // TNC parameters
                largest_ = std::max(largest_.load(), f.data.size());
                vorlane_core::framing::kiss_encode_into(0x00, f.data, out);
                to.write(out);
            }
        }
    }

    void run() {
        Side sa{&a_}, sb{&b_};
        while (!stop_) {
            bool idle = true;
            for (auto [from, to] : {std::pair{&sa, &b_}, std::pair{&sb, &a_}}) {
                const Bytes got = from->pty->pending();
                if (got.empty()) continue;
                idle = false;
                forward(*from, *to, got);
            }
            if (idle) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    Framing framing_;
    testing::PtyModem a_;
    testing::PtyModem b_;
    std::atomic<std::size_t> largest_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

void announce_and_link(GaldenNode& da, GaldenNode& db) {
    // A body that makes each link packet some 480 bytes on the line.
    Bytes body{0xC5, 0x01, 0x86};
    for (int i = 0; i < 0x186; ++i)
        body.push_back(static_cast<std::uint8_t>(i * 7 + 0x7D));
    test::announce_and_link(da, db, "serial", body, kBound);
}

InterfaceConfig section(std::string type, std::string port) {
    InterfaceConfig c;
    c.name = "Radio";
    c.type = std::move(type);
    c.port = std::move(port);
    c.speed = 115200;
    return c;
}

void run_pair(Relay::Framing framing, const std::string& type) {
    TempDir tmp;
    Relay relay(framing);
    InterfaceConfig a = section(type, relay.path(0));
    InterfaceConfig b = section(type, relay.path(1));
    if (type == "AX25KISSInterface") {
        a.callsign = "n0aaa";
        a.ssid = 1;
        b.callsign = "n0bbb";
        b.ssid = 2;
    }
    GaldenNode da = node_with(fs::path(tmp / "a"), a);
    GaldenNode db = node_with(fs::path(tmp / "b"), b);
    ASSERT_TRUE(da.start().has_value());
    ASSERT_TRUE(db.start().has_value());
    announce_and_link(da, db);
    EXPECT_GE(relay.largest(), 450u);
    EXPECT_TRUE(db.stop().has_value());
    EXPECT_TRUE(da.stop().has_value());
}

// A tessad serving a shared instance with one serial line interface, and a driver of this
// process joined to it.
class Stack {
public:
    Stack(const fs::path& dir, const std::string& type, const std::string& port,
          const std::string& extra)
        : dir_(dir), instance_(shared_instance::test::random_instance("serial")) {
        fs::create_directories(dir_);
        std::ofstream(dir_ / "config") << fmt::format(
            "[galden]\n  share_instance = Yes\n  instance_name = {}\n  enable_transport = Yes\n"
            "[interfaces]\n  [[Radio]]\n    type = {}\n    enabled = yes\n    port = {}\n"
            "    speed = 115200\n{}",
            instance_, type, port, extra);
        child_.emplace(std::vector<std::string>{TESSAD, "--config", dir_.string()},
                       std::vector<std::pair<std::string, std::string>>{{"HOME", dir_.string()}},
                       (dir_ / "stderr").string());
    }
    ~Stack() {
        if (child_) {
            ::kill(child_->pid(), SIGTERM);
            (void)child_->wait_exit(std::chrono::seconds(30));
        }
    }
    std::string log() const { return child_->stderr_text(); }
    GaldenNode join() { return client_of(dir_ / "client", instance_, echo_processor()); }

private:
    fs::path dir_;
    std::string instance_;
    std::optional<Child> child_;
};

void run_processes(Relay::Framing framing, const std::string& type) {
    TempDir tmp;
    Relay relay(framing);
    const bool ax25 = type == "AX25KISSInterface";
    Stack a(fs::path(tmp / "a"), type, relay.path(0),
            ax25 ? "    callsign = n0aaa\n    ssid = 1\n" : "");
    Stack b(fs::path(tmp / "b"), type, relay.path(1),
            ax25 ? "    callsign = n0bbb\n    ssid = 2\n" : "");
    std::optional<GaldenNode> da, db;
    ASSERT_TRUE(wait_until(
        [&] {
            try {
                if (!da) da.emplace(a.join());
                if (!db) db.emplace(b.join());
            } catch (const std::exception&) {
                return false;  // the daemon's shared instance is not up yet
            }
            return true;
        },
        kBound));
    ASSERT_TRUE(wait_until([&] { return da->start().has_value(); }, kBound)) << a.log();
    ASSERT_TRUE(wait_until([&] { return db->start().has_value(); }, kBound)) << b.log();
    announce_and_link(*da, *db);
    EXPECT_GE(relay.largest(), 450u) << a.log() << b.log();
    EXPECT_TRUE(db->stop().has_value());
    EXPECT_TRUE(da->stop().has_value());
}

TEST(SerialEndToEnd, TwoTessadProcessesOverBoards) {
    run_processes(Relay::Framing::Hdlc, "SerialInterface");
}

TEST(SerialEndToEnd, TwoTessadProcessesOverAx25KissTncs) {
    run_processes(Relay::Framing::Kiss, "AX25KISSInterface");
}

TEST(SerialEndToEnd, TwoNodesOverBoards) {
    run_pair(Relay::Framing::Hdlc, "SerialInterface");
}

TEST(SerialEndToEnd, TwoNodesOverKissTncs) {
    run_pair(Relay::Framing::Kiss, "KISSInterface");
}

TEST(SerialEndToEnd, TwoNodesOverAx25KissTncs) {
    run_pair(Relay::Framing::Kiss, "AX25KISSInterface");
}

}  // namespace
}  // namespace vorlane_std
