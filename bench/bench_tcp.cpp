// TCP interfaces on loopback. Compare the items/s of
//   TcpConnectionFrames/N/C (frames handed to one run_tcp_connection's outbound channel, framed,
//   written, read by a second run_tcp_connection on the other end of a loopback connection and
//   taken from its inbound channel; each end runs on a runtime thread of its own, as the two
//   nodes of a link do, and one thread drives both channels, as the node's loop does,
//   handing over as many frames as fit and taking all that arrived under one lock each, and the
//   frames to send are copied before the timed section, as the bare loop frames its burst
//   once; C is the channels' capacity: 256, an interface's default buffer_size, and 1024, for
//   what a larger buffer_size gives: the driving thread hands over more only once frames come
//   back, so the capacity is the window of frames in flight) vs
//   BareFramedLoop/N (the same framed bytes written by a plain thread to a loopback socket, as
//   many whole frames per send as the pump puts in one write, and read and deframed by another
//   with the same decoder; no channels, no runtime) and
//   BareRawLoop/N (the same bytes through the same kind of socket pair, read and only counted:
//   what the loopback connection alone costs).
// Goal: at least half the framed bare loop's rate; the ratio to the raw loop shows what the
// framing and the decoder cost on top of the socket.
// TcpConnectionFramesOneByOne/N: the same path with a producer thread that copies and sends
// each frame on its own and a consumer thread that takes them one receive at a time.
// IdleTcpClientBytes: what 1000 connected, idle TCP clients cost: heap per client, next to
// the parts it is made of (the statistics record, the read buffer held in the task, the
// decoder's and the encoder's first buffers), and descriptors; run it alone
// (--benchmark_filter=IdleTcpClientBytes) for a fresh process.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "bench/bench_util.hpp"
#include "core/src/framing/hdlc.hpp"
#include "std/src/interfaces/stream_pump.hpp"
#include "std/src/interfaces/tcp.hpp"
#include "std/tests/tcp_test_util.hpp"

using namespace vorlane_std;
using namespace vorlane_std::test;
using interfaces::OutboundFrame;
using vorlane_core::Bytes;

namespace {

constexpr std::size_t kBatch = 4096;

// Two run_tcp_connection tasks, one on each end of a loopback connection, each on its own
// runtime thread: the sending node's encoding and writing and the receiving node's reading and
// decoding run side by side, as the bare loop's writer and reader do.
struct ConnectionPair {
    IoThread io_a;
    IoThread io_b;
    interfaces::InterfaceStats a_stats, b_stats;
    interfaces::InterfaceEnds a;
    interfaces::InterfaceEnds b;
    Peer spare;

    explicit ConnectionPair(std::size_t capacity = interfaces::kTcpDefaultChannelCapacity)
        : a(interfaces::make_tcp_handle(1, "a", capacity, true)),
          b(interfaces::make_tcp_handle(2, "b", capacity, true)) {
        PlainListener listener;
        OwnedFd one = connect_blocking(listener.endpoint());
        Peer other = listener.accept();
        interfaces::TcpStream sa(io_a.executor()), sb(io_b.executor());
        sa.assign(asio::ip::tcp::v4(), one.release());
        OwnedFd other_fd(::dup(other.get()));
        other.close();
        sb.assign(asio::ip::tcp::v4(), other_fd.release());
        interfaces::tune_tcp_socket(sa.native_handle());
        interfaces::tune_tcp_socket(sb.native_handle());
        spawn(std::move(sa), a, a_stats, "a", io_a);
        spawn(std::move(sb), b, b_stats, "b", io_b);
    }
    void spawn(interfaces::TcpStream s, interfaces::InterfaceEnds& ch,
               interfaces::InterfaceStats& st, const char* name, IoThread& on) {
        asio::co_spawn(
            on.executor(),
            [s = std::move(s), &ch, &st, name]() mutable -> asio::awaitable<void> {
                co_await interfaces::run_tcp_connection(s, std::nullopt, name, ch.inbound,
                                                        ch.outbound, st);
            },
            asio::detached);
    }
};

void BM_TcpConnectionFrames(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const Bytes frame = vorlane_core::bench::random_bytes(size, 7);
    ConnectionPair pair(static_cast<std::size_t>(state.range(1)));
    std::vector<OutboundFrame> frames;
    std::vector<Bytes> got;
    for (auto _ : state) {
        state.PauseTiming();
        frames.assign(kBatch, OutboundFrame{frame, 0, std::nullopt});
        state.ResumeTiming();
        std::size_t sent = 0;
        std::size_t received = 0;
        while (received < kBatch) {
            if (sent < kBatch) {
                const auto r = pair.a.handle.outbound.try_send_batch(
                    std::span<OutboundFrame>(frames).subspan(sent));
                if (r.result == channel::SendResult::Closed) std::abort();
                sent += r.sent;
            }
            // Blocks only while nothing has arrived: what is queued outbound is on its way.
            const std::size_t n = pair.b.handle.inbound.receive_batch(got, kBatch);
            if (n == 0) std::abort();
            benchmark::DoNotOptimize(got.data());
            received += n;
            got.clear();
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kBatch));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kBatch * size));
}
BENCHMARK(BM_TcpConnectionFrames)
    ->Args({500, interfaces::kTcpDefaultChannelCapacity})
    ->Args({16384, interfaces::kTcpDefaultChannelCapacity})
    ->Args({500, 1024})
    ->Args({16384, 1024})
    ->UseRealTime();

void BM_TcpConnectionFramesOneByOne(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const Bytes frame = vorlane_core::bench::random_bytes(size, 7);
    ConnectionPair pair;
    for (auto _ : state) {
        std::thread producer([&] {
            for (std::size_t i = 0; i < kBatch; ++i)
                pair.a.handle.outbound.send(OutboundFrame{frame, 0, std::nullopt});
        });
        for (std::size_t i = 0; i < kBatch; ++i)
            if (!pair.b.handle.inbound.receive()) std::abort();
        producer.join();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kBatch));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kBatch * size));
}
BENCHMARK(BM_TcpConnectionFramesOneByOne)->Arg(500)->Arg(16384)->UseRealTime();

// A plain thread writes kBatch copies of `framed` to a loopback socket, as many whole frames
// per send as the pump puts in one write, while this thread reads them; `on_read` is given
// each read's bytes and returns how many frames they completed.
template <class OnRead>
void bare_loop(benchmark::State& state, const Bytes& framed, OnRead on_read) {
    PlainListener listener;
    OwnedFd writer_fd = connect_blocking(listener.endpoint());
    Peer reader = listener.accept();
    const int rfd = reader.get();
    // Blocking reads on the reader's end.
    ::fcntl(rfd, F_SETFL, ::fcntl(rfd, F_GETFL) & ~O_NONBLOCK);
    // As many whole frames per send as fit in the bound the pump keeps (at least one).
    const std::size_t per_send =
        std::max<std::size_t>(1, (2 * interfaces::kTcpHwMtu + 2) / framed.size());
    Bytes burst;
    for (std::size_t i = 0; i < per_send; ++i)
        burst.insert(burst.end(), framed.begin(), framed.end());
    std::array<std::uint8_t, interfaces::kStreamReadLen> buffer{};
    for (auto _ : state) {
        std::thread writer([&] {
            for (std::size_t sent = 0; sent < kBatch; sent += per_send) {
                const std::size_t frames = std::min(per_send, kBatch - sent);
                const std::size_t len = frames * framed.size();
                std::size_t at = 0;
                while (at < len) {
                    const ssize_t n =
                        ::send(writer_fd.get(), burst.data() + at, len - at, MSG_NOSIGNAL);
                    if (n <= 0) std::abort();
                    at += static_cast<std::size_t>(n);
                }
            }
        });
        std::size_t frames = 0;
        while (frames < kBatch) {
            const ssize_t n = ::recv(rfd, buffer.data(), buffer.size(), 0);
            if (n <= 0) std::abort();
            frames += on_read(vorlane_core::ByteView(buffer.data(), static_cast<std::size_t>(n)));
        }
        writer.join();
    }
    const auto size = static_cast<std::size_t>(state.range(0));
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kBatch));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kBatch * size));
}

Bytes framed_frame(std::size_t size) {
    Bytes framed;
    vorlane_core::framing::hdlc_encode_into(vorlane_core::bench::random_bytes(size, 7), framed);
    return framed;
}

void BM_BareFramedLoop(benchmark::State& state) {
    vorlane_core::framing::HdlcDecoder decoder(interfaces::kTcpHwMtu);
    std::vector<vorlane_core::framing::HdlcEvent> events;
    bare_loop(state, framed_frame(static_cast<std::size_t>(state.range(0))),
              [&](vorlane_core::ByteView bytes) {
                  events.clear();
                  decoder.push_into(bytes, events);
                  std::size_t frames = 0;
                  for (auto& e : events)
                      if (e.kind == vorlane_core::framing::HdlcEvent::Kind::Frame) {
                          benchmark::DoNotOptimize(e.frame.data());
                          ++frames;
                      }
                  return frames;
              });
}
BENCHMARK(BM_BareFramedLoop)->Arg(500)->Arg(16384)->UseRealTime();

// The same bytes through the same sockets, only counted: a frame is done once its share of
// the bytes has arrived.
void BM_BareRawLoop(benchmark::State& state) {
    const Bytes framed = framed_frame(static_cast<std::size_t>(state.range(0)));
    std::size_t bytes = 0;
    bare_loop(state, framed, [&](vorlane_core::ByteView read) {
        benchmark::DoNotOptimize(read.data());
        const std::size_t before = bytes / framed.size();
        bytes += read.size();
        const std::size_t after = bytes / framed.size();
        if (after >= kBatch) bytes = 0;
        return after - before;
    });
}
BENCHMARK(BM_BareRawLoop)->Arg(500)->Arg(16384)->UseRealTime();

int open_descriptors() {
    int n = 0;
    for (int fd = 0; fd < 65536; ++fd)
        if (::fcntl(fd, F_GETFD) != -1) ++n;
    return n;
}

void BM_IdleTcpClientBytes(benchmark::State& state) {
    const auto clients = static_cast<std::size_t>(state.range(0));
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    for (auto _ : state) {
        state.PauseTiming();
        IoThread io;
        PlainListener listener(false, 4096);
        std::vector<interfaces::InterfaceHandle> handles;
        std::vector<Peer> peers;
        handles.reserve(clients);
        peers.reserve(clients);
        // One client first, so that what every client shares (the runtime's own state, the
        // logging targets) is not counted.
        const auto settings = [&](std::size_t i) {
            interfaces::TcpClientSettings s;
            s.name = fmt::format("tcp_client_{}", i);
            s.interface_id = i;
            s.target_addr = listener.endpoint();
            return s;
        };
        handles.push_back(interfaces::spawn_tcp_client(io.executor(), settings(0)));
        peers.push_back(listener.accept());
        handles.back().ready->wait_for(std::chrono::seconds(10));
        const std::uint64_t before = vorlane_core::bench::heap_in_use();
        const int fds_before = open_descriptors();
        for (std::size_t i = 1; i <= clients; ++i) {
            handles.push_back(interfaces::spawn_tcp_client(io.executor(), settings(i)));
            peers.push_back(listener.accept());
        }
        for (auto& h : handles)
            if (!h.ready->wait_for(std::chrono::seconds(30))) std::abort();
        // Every task has passed its connect: two turns of the runtime let each pump reach its
        // first wait.
        for (int turn = 0; turn < 2; ++turn) {
            std::promise<void> drained;
            asio::post(io.executor(), [&] { drained.set_value(); });
            drained.get_future().wait();
        }
        const std::uint64_t after = vorlane_core::bench::heap_in_use();
        const int fds_after = open_descriptors();
        const double n = static_cast<double>(clients);
        state.counters["heap_bytes_per_client"] = static_cast<double>(after - before) / n;
        // Both ends are in this process: one descriptor is the client's own.
        state.counters["fds_per_client"] = static_cast<double>(fds_after - fds_before) / n / 2;
        state.counters["sizeof_stats"] = sizeof(interfaces::InterfaceStats);
        state.counters["read_buffer"] = interfaces::kStreamReadLen;
        state.counters["decoder_initial"] = vorlane_core::framing::kHdlcInitialCapacity;
        state.counters["encode_initial"] = interfaces::kStreamInitialEncodeCapacity;
        handles.clear();
        peers.clear();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_IdleTcpClientBytes)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
