// One RPC request per connection over the abstract Unix socket, next to the pickle work inside
// it, in the same run on the same bytes.
//
// A server thread answers every connection as the shared instance's connection task does:
// the asynchronous handshake (challenge, answer, both verdicts), one request read and decoded,
// an interface-statistics reply of two interfaces encoded as protocol 3 and written, close.
// The node lookup that would build that reply is not part of it: the reply is made once.
//
// - BM_RpcRequest: the client's connect, its handshake, the request (the protocol-2 pickle a
//   Python client sends) and the whole reply read; items/s is requests/s.
// - BM_RpcHandshakeOnly: connect and handshake, then close.
// - BM_RpcConnectOnly: connect and the server's challenge read, then close. The handshake's
//   share of a request is HandshakeOnly / Request with the connection set-up counted, and
//   (HandshakeOnly - ConnectOnly) / Request without it.
// - BM_PickleServerCodec: the server's share of the codec, the request decoded and the reply
//   encoded; the codec's share of a request is this over BM_RpcRequest.
// - BM_PickleRoundTrip: the same request and reply each written and read again.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>

#include "core/src/crypto/sha256.hpp"
#include "std/src/rpc/async_connection.hpp"
#include "std/src/rpc/connection.hpp"
#include "std/src/rpc/pickle.hpp"
#include "std/src/rpc/request.hpp"

using namespace vorlane_std::rpc;
using vorlane_core::Bytes;

namespace {

// {"get": "interface_stats"} as protocol 2 writes it.
Bytes request_bytes() {
    Bytes b = {0x80, 0x02, 0x7d, 0x71, 0x00, 0x58, 0x03, 0x00, 0x00, 0x00,
               'g',  'e',  't',  0x71, 0x01, 0x58, 0x0f, 0x00, 0x00, 0x00};
    for (char c : std::string_view("interface_stats"))
        b.push_back(static_cast<std::uint8_t>(c));
    for (std::uint8_t x : {0x71, 0x02, 0x73, 0x2e})
        b.push_back(x);
    return b;
}

RpcValue S(std::string s) {
    return RpcValue::str(std::move(s));
}

// An interface-statistics reply of the shape the node gives: two interfaces of 58 fields each
// and the 40 totals.
RpcValue stats_reply() {
    auto interface = [](const std::string& name, std::int64_t n) {
        RpcValue::Entries e;
        auto hash = vorlane_core::crypto::sha256(vorlane_core::as_bytes(name));
        e.emplace_back(S("name"), S(name));
        e.emplace_back(S("short_name"), S(name.substr(0, 12)));
        e.emplace_back(S("hash"), RpcValue::bytes(hash));
        e.emplace_back(S("type"), S("TCPServerInterface"));
        for (const char* k : {"rxb",
                              "txb",
                              "tx_queue_drops",
                              "tx_queue_dedup",
                              "tx_stale_drops",
                              "tx_unaccounted",
                              "mtu",
                              "txdrp",
                              "txdrb",
                              "txbuffered",
                              "arxb",
                              "atxb",
                              "arxc",
                              "atxc",
                              "prxb",
                              "ptxb",
                              "prxc",
                              "ptxc",
                              "gravity",
                              "protocol_violations",
                              "ifac_violations",
                              "packet_filter_hits",
                              "mode",
                              "bitrate",
                              "clients",
                              "announce_rate_target",
                              "announce_rate_penalty",
                              "announce_rate_grace",
                              "burst_activated",
                              "pr_burst_activated",
                              "held_announces",
                              "ifac_size"})
            e.emplace_back(S(k), RpcValue::integer(n * 1'000'003));
        for (const char* k :
             {"rxs", "txs", "arxs", "atxs", "prxs", "ptxs", "incoming_announce_frequency",
              "outgoing_announce_frequency", "incoming_pr_frequency", "outgoing_pr_frequency"})
            e.emplace_back(S(k), RpcValue::floating(static_cast<double>(n) / 3));
        for (const char* k : {"txstalled", "status", "burst_active", "pr_burst_active"})
            e.emplace_back(S(k), RpcValue::boolean(n % 2 == 0));
        for (const char* k :
             {"burst_count", "pr_burst_count", "announces_to_internal", "autoconnect_source",
              "peers", "announce_queue", "ifac_signature", "ifac_netname"})
            e.emplace_back(S(k), RpcValue::none());
        return RpcValue::dict(std::move(e));
    };
    RpcValue::Entries top;
    top.emplace_back(S("interfaces"),
                     RpcValue::list({interface("Shared Instance[default]", 1),
                                     interface("TCP Server Interface[0.0.0.0:4242]", 2)}));
    for (const char* k :
         {"rxb", "txb", "arxb", "atxb", "prxb", "ptxb", "rxpps", "txpps", "rxqt", "rxqd", "rxqa",
          "rxqp", "rxqil", "rxqtd", "rxqdd", "rxqad", "rxqpd", "rxqild"})
        top.emplace_back(S(k), RpcValue::integer(123'456'789));
    for (const char* k : {"rxs", "txs", "arxs", "atxs", "arxf", "atxf", "prxs", "ptxs", "prxf",
                          "ptxf", "tqpressure", "dqpressure", "aqpressure", "pqpressure",
                          "ilqpressure", "transport_uptime"})
        top.emplace_back(S(k), RpcValue::floating(1.25));
    for (const char* k : {"rss", "txq", "network_id"})
        top.emplace_back(S(k), RpcValue::none());
    top.emplace_back(S("transport_id"), RpcValue::bytes(Bytes(16, 0xA5)));
    top.emplace_back(S("probe_responder"), RpcValue::bytes(Bytes(16, 0x5A)));
    return RpcValue::dict(std::move(top));
}

const RpcAuthKey& bench_key() {
    static const RpcAuthKey key(Bytes(32, 0x42));
    return key;
}

sockaddr_un address(const std::string& name, socklen_t& len) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    return addr;
}

// The server, on a thread of its own for the whole program.
class Server {
public:
    Server()
        : name_("pelmard-bench/rpc/" + std::to_string(::getpid())),
          acceptor_(ctx_, asio::local::stream_protocol::endpoint(std::string(1, '\0') + name_)),
          reply_(stats_reply()) {
        asio::co_spawn(ctx_, accept_loop(), asio::detached);
        thread_ = std::thread([this] { ctx_.run(); });
    }
    ~Server() {
        ctx_.stop();
        thread_.join();
    }
    const std::string& name() const { return name_; }
    const RpcValue& reply() const { return reply_; }

private:
    asio::awaitable<void> accept_loop() {
        for (;;) {
            RpcSocket socket = co_await acceptor_.async_accept(asio::use_awaitable);
            asio::co_spawn(ctx_, connection(std::move(socket)), asio::detached);
        }
    }
    asio::awaitable<void> connection(RpcSocket socket) {
        if (!co_await async_server_handshake(socket, bench_key())) co_return;
        auto body = co_await async_read_message(socket);
        if (!body) co_return;
        auto request = RpcRequest::decode(*body);
        if (!request) co_return;
        auto reply = encode_reply(reply_, request->second);
        if (!reply) co_return;
        co_await async_write_message(socket, *reply);
    }

    std::string name_;
    asio::io_context ctx_;
    asio::local::stream_protocol::acceptor acceptor_;
    RpcValue reply_;
    std::thread thread_;
};

Server& server() {
    static Server s;
    return s;
}

int connect_to(const std::string& name) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socklen_t len = 0;
    auto addr = address(name, len);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

// One connection an iteration: connect, `exchange` on the connected stream (false: it failed),
// close.
template <class Exchange>
void per_connection(benchmark::State& state, const char* failure, Exchange exchange) {
    const std::string& name = server().name();
    for (auto _ : state) {
        const int fd = connect_to(name);
        FdStream stream(fd);
        const bool ok = fd >= 0 && exchange(stream);
        if (fd >= 0) ::close(fd);
        if (!ok) {
            state.SkipWithError(failure);
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_RpcRequest(benchmark::State& state) {
    const Bytes request = request_bytes();
    std::size_t reply_size = 0;
    per_connection(state, "request failed", [&](FdStream& stream) {
        if (!RpcConnection::client_handshake(stream, bench_key()) ||
            !RpcConnection::write_message(stream, request))
            return false;
        auto reply = RpcConnection::read_message_with_ceiling(stream, RPC_WRITE_CEILING);
        if (reply) reply_size = reply->size();
        return reply.has_value();
    });
    state.counters["reply_bytes"] = static_cast<double>(reply_size);
}
BENCHMARK(BM_RpcRequest)->UseRealTime();

void BM_RpcHandshakeOnly(benchmark::State& state) {
    per_connection(state, "handshake failed", [](FdStream& stream) {
        return RpcConnection::client_handshake(stream, bench_key()).has_value();
    });
}
BENCHMARK(BM_RpcHandshakeOnly)->UseRealTime();

// Connect, accept and the server's first frame (its challenge), then close: the part of a
// request that is the socket's, not the handshake's computing or its three further frames.
void BM_RpcConnectOnly(benchmark::State& state) {
    per_connection(state, "no challenge", [](FdStream& stream) {
        return RpcConnection::read_message(stream).has_value();
    });
}
BENCHMARK(BM_RpcConnectOnly)->UseRealTime();

void BM_PickleServerCodec(benchmark::State& state) {
    const Bytes request = request_bytes();
    const RpcValue reply = stats_reply();
    for (auto _ : state) {
        auto decoded = RpcRequest::decode(request);
        auto bytes = encode_reply(reply, decoded->second);
        benchmark::DoNotOptimize(bytes);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PickleServerCodec);

void BM_PickleRoundTrip(benchmark::State& state) {
    const RpcValue request = *read_pickle(request_bytes());
    const RpcValue reply = stats_reply();
    for (auto _ : state) {
        auto req = write_pickle(request);
        auto req_back = read_pickle(*req);
        auto rep = write_pickle(reply);
        auto rep_back = read_pickle(*rep);
        benchmark::DoNotOptimize(req_back);
        benchmark::DoNotOptimize(rep_back);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PickleRoundTrip);

}  // namespace

BENCHMARK_MAIN();
