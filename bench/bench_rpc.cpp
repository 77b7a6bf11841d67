// One RPC request per connection over the abstract Unix socket, next to the pickle work inside
// it, in the same run on the same bytes.
//
// The shared instance's RPC server answers every connection on a thread of its own: the
// handshake (challenge, answer, both verdicts), one request read and decoded, the interface
// statistics of a node with two interfaces built under the node-core lock, encoded as
// protocol 3 and written, close.
//
// - BM_RpcRequest: the client's connect, its handshake, the request (the protocol-2 pickle a
//   Python client sends) and the whole reply read; items/s is requests/s.
// - BM_RpcHandshakeOnly: connect and handshake, then close.
// - BM_RpcConnectOnly: connect and the server's challenge read, then close. The handshake's
//   share of a request is HandshakeOnly / Request with the connection set-up counted, and
//   (HandshakeOnly - ConnectOnly) / Request without it.
// - BM_PickleServerCodec: the server's share of the codec, the request decoded and the same
//   reply encoded; the codec's share of a request is this over BM_RpcRequest.
// - BM_PickleRoundTrip: the bare pickle encode and decode of the same request and reply.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <asio/io_context.hpp>

#include "std/src/rpc/connection.hpp"
#include "std/src/rpc/pickle.hpp"
#include "std/src/rpc/request.hpp"
#include "std/src/rpc/server.hpp"
#include "std/src/shared_instance/abstract_socket.hpp"
#include "std/tests/rpc_node_fixture.hpp"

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

const RpcAuthKey& bench_key() {
    static const RpcAuthKey key(Bytes(32, 0x42));
    return key;
}

// The shared instance's RPC server over a node core with two interfaces and three paths, on
// a thread of its own for the whole program.
class Server {
public:
    Server() : name_("pelmard-bench/rpc/" + std::to_string(::getpid())) {
        auto time = std::make_shared<vorlane_core::ManualTime>();
        RpcContext ctx{std::shared_ptr(test::make_seeded_rpc_node(time)),
                       std::chrono::steady_clock::now(),
                       std::make_shared<vorlane_std::driver::StatisticsRegistry>(),
                       std::make_shared<vorlane_std::driver::InterfaceRegistry>(),
                       std::make_shared<SharedCounterList>(),
                       std::nullopt};
        {
            RpcRequest request;
            auto core = vorlane_std::sync_ext::lock_or_recover(*ctx.node_core);
            reply_ = RpcHandlers::reply_value(DispatchContext{request, *core, ctx.start_instant,
                                                              *ctx.statistics, *ctx.interfaces, 0,
                                                              ctx.storage_dir, RpcFormat::Pickle});
        }
        server_ = *RpcServer::bind_name(io_.get_executor(), name_, bench_key(), std::move(ctx));
        thread_ = std::thread([this] { io_.run(); });
    }
    ~Server() {
        io_.stop();
        thread_.join();
    }
    const std::string& name() const { return name_; }
    // The GetInterfaceStats reply the server gives.
    const RpcValue& reply() const { return reply_; }

private:
    std::string name_;
    asio::io_context io_;
    std::shared_ptr<RpcServer> server_;
    RpcValue reply_;
    std::thread thread_;
};

Server& server() {
    static Server s;
    return s;
}

int connect_to(const std::string& name) {
    auto fd = vorlane_std::shared_instance::connect_abstract_unix_socket_blocking(name);
    return fd ? fd->release() : -1;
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
    const RpcValue& reply = server().reply();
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
    const RpcValue& reply = server().reply();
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
