// Data packets from one driver through TCP into a second one and out to that one's
// shared-instance client, next to the second node core's own inbound entry on the same frames.
// Compare the items/s of
//   TcpPath (the benchmark's thread hands the frames to T1's loop as sends on its
//   TCPClientInterface; T2's TCPServerInterface connection reads them, T2's core forwards each
//   to its local client over the shared-instance socket, where the same thread reads and
//   deframes it) vs
//   BareHandleInbound (NodeCore::handle_inbound of a core built like T2's, with the TCP
//   connection and the local client registered and the client's announce taken in, under one
//   lock acquisition, on the same frames; each must come out as one frame for the client).
// Goal: at least a quarter of the bare rate.
// The client is a bare socket, not a driver: a driver would add its own work (the opening of
// the sealed half above all), which is no part of T2's.
// Half the frames are Plain broadcasts, half are sealed to the Single destination's identity
// key (300 bytes each), so both ways T2 hands a frame to its client are taken: to every local
// client, and by the path the client's announce left. Every frame is distinct and each run
// takes each frame once, so no duplicate filter sees one twice. The path keeps at most kWindow
// frames in flight, handed over kChunk at a time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include <poll.h>
#include <sys/socket.h>

#include "bench/driver_pair_frames.hpp"
#include "core/src/framing/hdlc.hpp"
#include "core/src/random.hpp"
#include "std/src/shared_instance/abstract_socket.hpp"
#include "std/tests/tcp_test_util.hpp"
#include "std/tests/two_drivers.hpp"

using namespace vorlane_core;
using namespace std::chrono_literals;
using vorlane_std::InterfaceConfig;
using vorlane_std::test::Side;
using vorlane_std::test::TwoDrivers;
using vorlane_std::test::TwoDriversOptions;

namespace {

using bench::pair_frames;
using bench::pair_receiver;

constexpr std::size_t kBatch = bench::kPairBatch;
constexpr std::int64_t kBatches = bench::kPairBatches;
constexpr std::size_t kWindow = 1024;
constexpr std::size_t kChunk = 128;
constexpr auto kBatchBound = 60s;

// T2 is side A: it serves a shared instance and listens for TCP on `port`. Side B is never
// started: its core, under the client's identity, only makes the client's announce.
TwoDriversOptions t2_and_client(std::uint16_t port) {
    TwoDriversOptions options;
    options.b_identity = pair_receiver().identity;
    options.configure_a = [port](vorlane_std::driver::GaldenNodeBuilder& b) {
        InterfaceConfig server;
        server.name = "Uplink";
        server.type = "TCPServerInterface";
        server.listen_ip = "127.0.0.1";
        server.listen_port = port;
        b.extra_interfaces = {server};
    };
    return options;
}

// T1: a node of its own with one TCPClientInterface to T2.
vorlane_std::driver::GaldenNode build_t1(const std::filesystem::path& dir, std::uint16_t port) {
    vorlane_std::driver::GaldenNodeBuilder b =
        vorlane_std::driver::GaldenNodeBuilder{}.storage_path(dir);
    b.config.emplace();
    b.event_channels = false;
    InterfaceConfig client;
    client.name = "Uplink";
    client.type = "TCPClientInterface";
    client.target_host = "127.0.0.1";
    client.target_port = port;
    b.extra_interfaces = {client};
    auto node = std::move(b).build();
    if (!node) {
        fmt::print(stderr, "{}\n", to_string(node.error()));
        std::abort();
    }
    return std::move(*node);
}

// The id under which `node`'s core knows the interface whose name starts with `prefix`.
std::optional<InterfaceId> interface_named(vorlane_std::driver::GaldenNode& node,
                                           std::string_view prefix) {
    auto core = vorlane_std::sync_ext::lock_or_recover(*node.node_core);
    for (const auto& [id, name] : core->transport.interface_names)
        if (name.starts_with(prefix)) return id;
    return std::nullopt;
}

// The client's announce of its Single destination, as its core makes it.
Bytes client_announce(TwoDrivers& pair) {
    const bench::PairReceiver& r = pair_receiver();
    auto announce = pair.with_core(Side::B, [&](auto& core) {
        r.register_with(core);
        return core.announce(r.single.hash, std::nullopt);
    });
    if (!announce || announce->actions.size() != 1) std::abort();
    return std::visit([](const auto& a) { return a.data; }, announce->actions[0]);
}

// T1 started and connected to T2: the id of its TCP interface, once T2's core knows the
// connection, so that no frame waits on the accept.
InterfaceId start_t1(vorlane_std::driver::GaldenNode& t1, TwoDrivers& pair) {
    if (!t1.start()) std::abort();
    std::optional<InterfaceId> tcp;
    if (!vorlane_std::test::wait_until(
            [&] {
                tcp = interface_named(t1, "tcp_client");
                return tcp && interface_named(pair.a(), "tcp_server/");
            },
            10s))
        std::abort();
    return *tcp;
}

// A data packet for one of the client's destinations (header of one address: flags, hops, then
// the destination), not something else T2 tells its client (its own announce comes back).
bool is_ours(const Bytes& frame) {
    if (frame.size() < 18 || (frame[0] & 0x43) != 0) return false;
    const auto at = [&](const DestinationHash& h) {
        return std::equal(h.bytes.begin(), h.bytes.end(), frame.begin() + 2);
    };
    return at(pair_receiver().plain.hash) || at(pair_receiver().single.hash);
}

void BM_TcpPath(benchmark::State& state) {
    const std::vector<Bytes>& all = pair_frames();
    const std::uint16_t port = vorlane_std::test::PlainListener().port();
    TwoDrivers pair(t2_and_client(port));
    const Bytes announce = client_announce(pair);
    if (!pair.start_a()) std::abort();
    auto fd = vorlane_std::shared_instance::connect_abstract_unix_socket_blocking(
        vorlane_std::shared_instance::packet_socket_name(pair.instance()));
    if (!fd) std::abort();
    vorlane_std::test::Peer client(std::move(*fd));
    if (!pair.wait_attached()) std::abort();
    // T2 forwards the Single frames by the path the client's announce leaves.
    if (!client.write_frame(announce)) std::abort();
    if (!vorlane_std::test::wait_until(
            [&] { return pair.a().has_path(pair_receiver().single.hash); }, 10s))
        std::abort();

    vorlane_std::driver::GaldenNode t1 =
        build_t1(std::filesystem::path(pair.storage().path()) / "t1", port);
    const InterfaceId tcp = start_t1(t1, pair);

    // The stream runs on without a pause between batches: an iteration ends when the client
    // has read its batch.
    framing::HdlcDecoder decoder(64 * 1024);
    std::vector<framing::HdlcEvent> events;
    std::array<std::uint8_t, 64 * 1024> buffer;
    std::size_t sent = 0;
    std::uint64_t delivered = 0;
    std::uint64_t target = 0;
    for (auto _ : state) {
        target += kBatch;
        while (delivered < target) {
            while (sent < all.size() && sent - delivered + kChunk <= kWindow) {
                NodeOutput out;
                for (std::size_t i = 0; i < kChunk; ++i)
                    out.actions.emplace_back(
                        transmit::SendOnInterface{tcp, all[sent + i], std::nullopt});
                if (t1.command_tx->send(std::move(out)) != vorlane_std::channel::SendResult::Sent)
                    std::abort();
                sent += kChunk;
            }
            pollfd p{client.get(), POLLIN, 0};
            const ssize_t n = ::poll(&p, 1, static_cast<int>(kBatchBound / 1ms)) == 1
                                  ? ::recv(client.get(), buffer.data(), buffer.size(), 0)
                                  : -1;
            if (n <= 0) {
                if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
                break;
            }
            events.clear();
            decoder.push_into(ByteView(buffer.data(), static_cast<std::size_t>(n)), events);
            for (const auto& e : events)
                if (e.kind == framing::HdlcEvent::Kind::Frame && is_ours(e.frame)) ++delivered;
        }
        if (delivered < target) {
            state.SkipWithError("frames lost on the path");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(target));
    if (!t1.stop()) std::abort();
    if (!pair.a().stop()) std::abort();
}
BENCHMARK(BM_TcpPath)->Iterations(kBatches)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BareHandleInbound(benchmark::State& state) {
    const std::vector<Bytes>& all = pair_frames();
    TwoDrivers built(t2_and_client(vorlane_std::test::PlainListener().port()));
    constexpr InterfaceId kTcp = 7;
    constexpr InterfaceId kLocalClient = 8;
    const bench::PairReceiver& r = pair_receiver();
    const Bytes announce_frame = client_announce(built);

    auto core = vorlane_std::sync_ext::lock_or_recover(*built.a().node_core);
    core->transport.register_interface(kTcp, "tcp_server/127.0.0.1:1");
    core->transport.register_interface(kLocalClient, "Local client");
    core->transport.local_client_interfaces.insert(kLocalClient);
    (void)core->handle_inbound(kLocalClient, announce_frame);
    if (!core->transport.storage.get_path(r.single.hash)) std::abort();

    std::size_t next = 0;
    std::uint64_t forwarded = 0;
    for (auto _ : state) {
        for (std::size_t i = 0; i < kBatch; ++i) {
            NodeOutput out = core->handle_inbound(kTcp, all[next++]);
            for (const auto& a : out.actions)
                if (const auto* s = std::get_if<transmit::SendOnInterface>(&a))
                    if (s->interface == kLocalClient) ++forwarded;
        }
    }
    if (forwarded != next) std::abort();
    state.SetItemsProcessed(static_cast<std::int64_t>(next));
}
BENCHMARK(BM_BareHandleInbound)->Iterations(kBatches)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
