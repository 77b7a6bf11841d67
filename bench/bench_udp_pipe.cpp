// The UDP and pipe interfaces. Compare the items/s of
//   UdpInterfaceDatagrams/500 (frames handed to one UDP interface's outbound channel, sent as
//   datagrams over loopback to a second UDP interface and taken from its inbound channel) vs
//   BareUdpLoop/500 (the same datagrams sent with sendto on one loopback socket and taken with
//   recv on another, by one plain thread; no channels, no runtime).
//   Goal: at least half the bare loop's rate.
//   PipeCatFrames/500 (frames through a pipe interface whose child is /bin/cat, back out of its
//   inbound channel) vs BarePipeCat/500 (the same framed bytes written to a cat child's
//   standard input in one write per window, read back and deframed with the same decoder).
//   Reported only.
// Both sides of every pair keep the same window of frames in flight: a window is sent, then
// taken back whole, so no datagram is lost to a full socket buffer.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>

#include "bench/bench_util.hpp"
#include "core/src/framing/hdlc.hpp"
#include "std/src/interfaces/pipe.hpp"
#include "std/src/interfaces/udp.hpp"
#include "std/tests/tcp_test_util.hpp"

extern char** environ;

using namespace vorlane_std;
using namespace vorlane_std::test;
using interfaces::OutboundFrame;
using vorlane_core::Bytes;

namespace {

constexpr std::size_t kWindow = 64;

interfaces::UdpEndpoint loopback(std::uint16_t port) {
    return {asio::ip::address_v4::loopback(), port};
}

// Two UDP sockets on loopback ports of their own; the first sends to the second.
struct UdpSocketPair {
    asio::ip::udp::socket a, b;
    interfaces::UdpEndpoint b_endpoint;
};

UdpSocketPair bind_pair(IoThread& io) {
    auto sa = interfaces::bind_udp_socket(io.executor(), loopback(0));
    auto sb = interfaces::bind_udp_socket(io.executor(), loopback(0));
    if (!sa || !sb) std::abort();
    const auto eb = sb->local_endpoint();
    return {std::move(*sa), std::move(*sb), eb};
}

void count_windows(benchmark::State& state, std::size_t size) {
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kWindow));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kWindow * size));
}

// One window handed to an interface's outbound channel and taken back from an inbound one.
bool round_trip_window(channel::Sender<OutboundFrame>& out, channel::Receiver<Bytes>& in,
                       const Bytes& frame) {
    for (std::size_t i = 0; i < kWindow; ++i)
        if (out.send(OutboundFrame{frame, 0, std::nullopt}) != channel::SendResult::Sent)
            std::abort();
    for (std::size_t i = 0; i < kWindow; ++i) {
        auto got = in.receive_for(std::chrono::seconds(10));
        if (!got) return false;
        benchmark::DoNotOptimize(got->data());
    }
    return true;
}

void BM_UdpInterfaceDatagrams(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const Bytes frame = vorlane_core::bench::random_bytes(size, 7);
    IoThread io;
    auto pair = bind_pair(io);
    auto a = interfaces::spawn_udp(1, "udp_a", std::move(pair.a), {pair.b_endpoint}, false,
                                   interfaces::system_resolver());
    auto b = interfaces::spawn_udp(2, "udp_b", std::move(pair.b), {}, true,
                                   interfaces::system_resolver());
    if (!a || !b) std::abort();
    for (auto _ : state) {
        if (!round_trip_window(a->outbound, b->inbound, frame)) {
            state.SkipWithError("a datagram was lost");
            return;
        }
    }
    count_windows(state, size);
}
BENCHMARK(BM_UdpInterfaceDatagrams)->Arg(500)->UseRealTime();

void BM_BareUdpLoop(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const Bytes frame = vorlane_core::bench::random_bytes(size, 7);
    IoThread io;
    auto pair = bind_pair(io);
    const auto eb = pair.b_endpoint;
    const int fa = pair.a.native_handle(), fb = pair.b.native_handle();
    std::array<std::uint8_t, interfaces::kUdpReceiveLen> buffer{};
    for (auto _ : state) {
        for (std::size_t i = 0; i < kWindow; ++i)
            if (::sendto(fa, frame.data(), frame.size(), 0, eb.data(),
                         static_cast<socklen_t>(eb.size())) != static_cast<ssize_t>(size))
                std::abort();
        for (std::size_t i = 0; i < kWindow; ++i) {
            const ssize_t n = ::recv(fb, buffer.data(), buffer.size(), 0);
            if (n <= 0) std::abort();
            // The one copy the interface makes too: the datagram into a buffer of its own.
            Bytes copy(buffer.begin(), buffer.begin() + n);
            benchmark::DoNotOptimize(copy.data());
        }
    }
    count_windows(state, size);
}
BENCHMARK(BM_BareUdpLoop)->Arg(500)->UseRealTime();

void BM_PipeCatFrames(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const Bytes frame = vorlane_core::bench::random_bytes(size, 7);
    IoThread io;
    interfaces::PipeSettings s;
    s.name = "pipe_0";
    s.command = "/bin/cat";
    s.channel_capacity = kWindow;
    auto h = interfaces::spawn_pipe(io.executor(), std::move(s));
    if (!h.ready->wait_for(std::chrono::seconds(10))) std::abort();
    for (auto _ : state)
        if (!round_trip_window(h.outbound, h.inbound, frame)) std::abort();
    count_windows(state, size);
}
BENCHMARK(BM_PipeCatFrames)->Arg(500)->UseRealTime();

void BM_BarePipeCat(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    Bytes framed;
    vorlane_core::framing::hdlc_encode_into(vorlane_core::bench::random_bytes(size, 7), framed);
    Bytes window;
    for (std::size_t i = 0; i < kWindow; ++i)
        window.insert(window.end(), framed.begin(), framed.end());
    int to_child[2], from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    char cat[] = "/bin/cat";
    char* argv[] = {cat, nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, cat, &actions, nullptr, argv, environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    vorlane_core::framing::HdlcDecoder decoder(interfaces::kPipeHwMtu);
    std::array<std::uint8_t, 2000> buffer{};
    for (auto _ : state) {
        std::size_t at = 0;
        while (at < window.size()) {
            const ssize_t n = ::write(to_child[1], window.data() + at, window.size() - at);
            if (n <= 0) std::abort();
            at += static_cast<std::size_t>(n);
        }
        std::size_t frames = 0;
        while (frames < kWindow) {
            const ssize_t n = ::read(from_child[0], buffer.data(), buffer.size());
            if (n <= 0) std::abort();
            for (auto& e :
                 decoder.push(vorlane_core::ByteView(buffer.data(), static_cast<std::size_t>(n))))
                if (e.kind == vorlane_core::framing::HdlcEvent::Kind::Frame) {
                    benchmark::DoNotOptimize(e.frame.data());
                    ++frames;
                }
        }
    }
    ::close(to_child[1]);
    ::close(from_child[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    count_windows(state, size);
}
BENCHMARK(BM_BarePipeCat)->Arg(500)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
