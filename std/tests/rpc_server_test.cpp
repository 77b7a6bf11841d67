// The RPC server on a test io_context over a seeded node core: real clients (Debian's python3
// with multiprocessing.connection, and our own), the connection cap, the request deadline,
// refused pickles, and the log lines.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "std/src/rpc/rpc.hpp"
#include "std/src/rpc/server.hpp"
#include "std/src/shared_instance/abstract_socket.hpp"
#include "std/tests/log_capture.hpp"
#include "std/tests/process_util.hpp"
#include "std/tests/rpc_node_fixture.hpp"
#include "std/tests/rpc_test_util.hpp"
#include "std/tests/shared_instance_test_util.hpp"

namespace vorlane_std::rpc {
namespace {

using namespace test;
using namespace std::chrono_literals;

bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

// A server over the seeded node core. The io_context runs on the test's thread (`run_until`)
// or on a thread of its own (`run_in_background`).
class RpcServerTest : public testing::Test {
protected:
    void start(RpcServerLimits limits = {}) {
        RpcContext ctx{std::shared_ptr(std::move(core)),
                       std::chrono::steady_clock::now(),
                       std::make_shared<driver::StatisticsRegistry>(),
                       std::make_shared<driver::InterfaceRegistry>(),
                       std::make_shared<SharedCounterList>(),
                       std::nullopt};
        node = ctx.node_core;
        auto s = RpcServer::bind_name(io.get_executor(), name, key, ctx, limits);
        ASSERT_TRUE(s.has_value()) << fmt::format("{}", s.error());
        server = *s;
    }
    void run_in_background() {
        thread = std::thread([this] { io.run(); });
    }
    // Runs handlers until `done` holds, for at most 20 s.
    template <class Pred>
    bool run_until(Pred done) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            io.run_one_for(10ms);
        }
        return true;
    }
    void TearDown() override {
        work.reset();
        io.stop();
        if (thread.joinable()) thread.join();
    }
    Fd connect() {
        auto fd = shared_instance::connect_abstract_unix_socket_blocking(name);
        if (!fd) return Fd();
        bound_blocking(fd->get(), 20);
        return Fd(fd->release());
    }

    LogCapture log{std::string(kRpcTarget), vorlane_core::log::Level::Debug};
    std::shared_ptr<vorlane_core::ManualTime> time = std::make_shared<vorlane_core::ManualTime>();
    std::unique_ptr<sync_ext::TrackedMutex<vorlane_core::NodeCore>> core =
        make_seeded_rpc_node(time);
    driver::SharedNodeCore node;
    asio::io_context io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{
        io.get_executor()};
    std::thread thread;
    std::string name = unique_abstract_name("rpc-server");
    RpcAuthKey key = test_key(11);
    std::shared_ptr<RpcServer> server;
};

constexpr const char* kPythonClient = R"PY(
import sys
from multiprocessing import AuthenticationError
from multiprocessing.connection import Client
name, key = sys.argv[1], bytes.fromhex(sys.argv[2])
a1, b2, who = b'\xa1' * 16, b'\xb2' * 16, b'\x77' * 16

def call(message):
    with Client('\0' + name, family='AF_UNIX', authkey=key) as conn:
        conn.send(message)
        return conn.recv()

def check(label, ok, got):
    print(label if ok else 'bad %s %r' % (label, got), flush=True)

s = call({'get': 'interface_stats'})
radio = s['interfaces'][0]
check('stats', len(s) == 36 and s['rss'] is None and
      [i['short_name'] for i in s['interfaces']] == ['Radio One', 'AutoInterface'] and
      radio['bitrate'] == 1200 and len(radio['hash']) == 32 and radio['peers'] is None, s)
p = call({'get': 'path_table', 'max_hops': 0})
check('paths', len(p) == 1 and p[0]['hash'] == b2 and p[0]['via'] == b2 and
      p[0]['interface'] == 'ErmoInterface[Radio One]' and type(p[0]['expires']) is float, p)
check('drop', call({'drop': 'path', 'destination_hash': a1}) is True, None)
check('drop again', call({'drop': 'path', 'destination_hash': a1}) is False, None)
check('blackhole', call({'blackhole_identity': who, 'until': None, 'reason': 'spam'}) is True, None)
check('blackhole again', call({'blackhole_identity': who}) is None, None)
try:
    Client('\0' + name, family='AF_UNIX', authkey=bytes(32))
    print('connected with a wrong key', flush=True)
except AuthenticationError:
    print('auth failed', flush=True)
)PY";

TEST_F(RpcServerTest, PythonClientAgainstOurServer) {
    SKIP_WITHOUT_PYTHON();
    start();
    run_in_background();
    PythonProcess py(kPythonClient, {name, vorlane_core::to_hex(key.view())});
    ASSERT_TRUE(py.started());
    for (const char* want :
         {"stats", "paths", "drop", "drop again", "blackhole", "blackhole again", "auth failed"})
        EXPECT_EQ(py.read_line(), want) << py.output();
    EXPECT_EQ(py.wait(), 0) << py.output();
    io.stop();
    thread.join();

    // The edits reached the node core.
    auto locked = sync_ext::lock_or_recover(*node);
    EXPECT_FALSE(locked->transport.path_entry(dh(0xA1)));
    EXPECT_EQ(locked->transport.blackholes.size(), 1u);
    EXPECT_EQ(locked->transport.blackholes.begin()->second.reason, "spam");
    const auto lines = log.lines();
    auto has = [&](std::string_view text) {
        return std::ranges::any_of(lines, [&](const std::string& l) { return l == text; });
    };
    EXPECT_TRUE(has("info vorlane_std::rpc: RPC server listening on socket " + name));
    EXPECT_TRUE(
        has("debug vorlane_std::rpc: RPC request: GetPathTable { max_hops: Some(0) } "
            "(Pickle)"));
    EXPECT_TRUE(has("debug vorlane_std::rpc: RPC connection error: authentication failed"));
    // The key appears in no line.
    const std::string hex = vorlane_core::to_hex(key.view());
    for (const auto& l : lines)
        EXPECT_EQ(l.find(hex), std::string::npos) << l;
}

// Our client over "{sha256}": one whole call, then a refused pickle, then a call again.
TEST_F(RpcServerTest, RefusedPickleRunsNothingAndTheNextClientIsServed) {
    start();
    auto call = [&](ByteView request) {
        std::expected<RpcValue, RpcError> result = std::unexpected(RpcError::early_eof());
        std::atomic<bool> done = false;
        std::thread client([&] {
            Fd fd = connect();
            FdStream stream(fd.get());
            result = RpcConnection::call(stream, key, request);
            done = true;
        });
        EXPECT_TRUE(run_until([&] { return done.load(); }));
        client.join();
        return result;
    };
    // msgpack {"get": "link_count"}
    const Bytes link_count = {0x81, 0xa3, 'g', 'e', 't', 0xaa, 'l', 'i',
                              'n',  'k',  '_', 'c', 'o', 'u',  'n', 't'};
    EXPECT_EQ(call(link_count), I(0));
    // GLOBAL os system, then REDUCE over ("true",).
    static constexpr char kEvil[] =
        "\x80\x02"
        "cos\nsystem\n"
        "X\x04\x00\x00\x00"
        "true\x85R.";
    const std::string_view evil(kEvil, sizeof kEvil - 1);
    auto refused = call(text_bytes(evil));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(fmt::format("{}", refused.error()), "I/O error: early eof");
    EXPECT_EQ(call(link_count), I(0));
    EXPECT_EQ(
        log.count("RPC connection error: pickle error: deserialize: unsupported opcode GLOBAL"), 1u)
        << fmt::format("{}", fmt::join(log.lines(), "\n"));
}

TEST_F(RpcServerTest, The33rdConnectionWaitsForASlot) {
    start();
    std::vector<Fd> held;
    for (int i = 0; i < 32; ++i) {
        held.push_back(connect());
        ASSERT_TRUE(held.back());
        // The server's challenge is the sign that the connection was accepted.
        ASSERT_TRUE(run_until([&] { return readable(held.back().get()); })) << i;
    }
    EXPECT_EQ(server->active_connections(), 32u);
    Fd waiting = connect();  // the backlog takes it
    ASSERT_TRUE(waiting);
    while (io.poll() > 0) {
    }
    EXPECT_FALSE(readable(waiting.get()));
    EXPECT_EQ(server->active_connections(), 32u);

    held.front().reset();  // one ends: its task sees the end of the stream
    ASSERT_TRUE(run_until([&] { return readable(waiting.get()); }));
    EXPECT_EQ(server->active_connections(), 32u);
}

TEST_F(RpcServerTest, ASilentClientIsClosedAtTheDeadline) {
    start({.max_connections = 32, .request_deadline = 200ms});
    Fd silent = connect();
    ASSERT_TRUE(run_until([&] { return readable(silent.get()); }));
    FdStream stream(silent.get());
    ASSERT_TRUE(RpcConnection::read_message(stream));  // the challenge, left unanswered
    ASSERT_TRUE(run_until([&] { return readable(silent.get()); }));
    std::uint8_t byte;
    EXPECT_EQ(::read(silent.get(), &byte, 1), 0);  // closed
    ASSERT_TRUE(run_until([&] { return server->active_connections() == 0; }));
    EXPECT_EQ(log.count("RPC connection error: I/O error: Connection timed out"), 1u)
        << fmt::format("{}", fmt::join(log.lines(), "\n"));
}

// The handshake has a deadline of its own, well before the request's.
TEST_F(RpcServerTest, ASilentClientIsClosedAtTheHandshakeDeadline) {
    start({.handshake_deadline = 200ms, .request_deadline = 60s});
    Fd silent = connect();
    const auto connected = std::chrono::steady_clock::now();
    ASSERT_TRUE(run_until([&] { return server->active_connections() == 1; }));
    ASSERT_TRUE(run_until([&] { return server->active_connections() == 0; }));
    EXPECT_LT(std::chrono::steady_clock::now() - connected, 20s);
    EXPECT_EQ(log.count("RPC connection error: I/O error: Connection timed out"), 1u);
}

// A request from the node's own user, made over `call_as_owner` while another user holds
// `silent` connections without a word, is answered long before any of theirs times out; of
// those, the server holds at most `held` open and closes the rest at once.
class RpcServerForeignUserTest : public RpcServerTest {
protected:
    void owner_is_served_beside(RpcServerLimits limits, int silent, std::size_t held) {
        limits.handshake_deadline = limits.request_deadline = 60s;
        start(limits);
        run_in_background();
        vorlane_std::test::TempDir dir;
        const std::string socket = name;
        // The other user: nobody, connecting from a process of its own.
        vorlane_std::test::Child other(
            vorlane_std::test::Child::Fork{},
            [&] { return shared_instance::test::hold_connections_as_another_user(socket, silent); },
            dir / "stderr");
        const auto said = other.read_line(30s);
        ASSERT_TRUE(said.has_value());
        if (*said == "no uid") GTEST_SKIP() << "cannot become a second user (nobody) here";
        ASSERT_EQ(*said, "ready");

        Fd fd = connect();
        ASSERT_TRUE(fd);
        FdStream stream(fd.get());
        // msgpack {"get": "link_count"}
        const Bytes link_count = {0x81, 0xa3, 'g', 'e', 't', 0xaa, 'l', 'i',
                                  'n',  'k',  '_', 'c', 'o', 'u',  'n', 't'};
        const auto asked = std::chrono::steady_clock::now();
        EXPECT_EQ(RpcConnection::call(stream, key, link_count), I(0));
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 20s);
        EXPECT_TRUE(vorlane_std::test::wait_until(
            [&] { return server->active_connections() == held; }, 20s))
            << server->active_connections();
        EXPECT_EQ(other.exit(20s), 0);
    }
};

// One user may hold few connections in their handshake...
TEST_F(RpcServerForeignUserTest, ItsPendingHandshakesAreCapped) {
    owner_is_served_beside({.max_connections = 32, .owner_reserved = 8, .handshakes_per_uid = 4},
                           96, 4);
}

// ...and all other users together never take the slots kept for the node's own user.
TEST_F(RpcServerForeignUserTest, TheOwnersSlotsAreKept) {
    owner_is_served_beside({.max_connections = 6, .owner_reserved = 2, .handshakes_per_uid = 32},
                           40, 4);
}

// A child process the node starts meanwhile must not inherit an authenticated connection.
// Two clients queue before the server runs: the second must not wait for a third to arrive.
TEST_F(RpcServerTest, AcceptedConnectionsAreClosedOnExec) {
    start();
    Fd first = connect();
    Fd second = connect();
    // The challenge is the sign that a connection was accepted.
    ASSERT_TRUE(run_until([&] { return readable(first.get()) && readable(second.get()); }));
    EXPECT_EQ(shared_instance::test::accepted_close_on_exec(name), (std::vector<bool>{true, true}));
}

TEST_F(RpcServerTest, BindRefusesLongNamesAndNamesInUse) {
    name = std::string(107, 'n');
    start();
    auto again = RpcServer::bind_name(io.get_executor(), name, key, RpcContext{}, {});
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), PlatformIoError::from_errno(EADDRINUSE));
    auto too_long =
        RpcServer::bind_name(io.get_executor(), std::string(108, 'n'), key, RpcContext{}, {});
    ASSERT_FALSE(too_long.has_value());
    EXPECT_EQ(fmt::format("{}", too_long.error()),
              "abstract socket name must be shorter than SUN_LEN");
    // A name with a zero byte inside is a name of its own, not cut short.
    auto with_nul = RpcServer::bind_name(io.get_executor(), name.substr(0, 50) + '\0' + "x", key,
                                         RpcContext{}, {});
    EXPECT_TRUE(with_nul.has_value());
    EXPECT_EQ(shared_instance::rpc_socket_name("default"), "gns/default/rpc");
}

}  // namespace
}  // namespace vorlane_std::rpc
