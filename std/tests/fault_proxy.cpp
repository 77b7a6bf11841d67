/*
 * Relays HDLC-framed packets between clients on one abstract socket name and a fresh upstream
 * connection per client, injecting seeded faults along the way. start opens the listener and runs
 * one io_context on a thread of its own. accept_loop pairs each client with an upstream socket and
 * spawns two carry coroutines, one per direction, plus an optional reset_after timer; all of them
 * share a Pair whose close ends both sockets. stop posts close_all to that thread, drops the work
 * guard and joins, so every socket and the map of pairs are touched from the proxy thread only,
 * while the counters are atomics read from any thread.
 */
#include "std/tests/fault_proxy.hpp"

#include <pthread.h>

#include <atomic>
#include <map>
#include <optional>
#include <random>
#include <thread>
#include <utility>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "core/src/framing/hdlc.hpp"
#include "std/src/shared_instance/async_socket.hpp"

namespace vorlane_std::test {

using asio::experimental::awaitable_operators::operator||;
using shared_instance::LocalAcceptor;
using shared_instance::LocalStream;
using vorlane_core::Bytes;
using vorlane_core::framing::HdlcDecoder;
using vorlane_core::framing::HdlcEvent;

namespace {

// Completion token that hands back the error code inside a tuple instead of throwing, so each
// await below checks ec itself.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
// The largest frame the shared instance accepts; anything longer it would discard as well.
constexpr std::size_t kMaxFrame = 262'144;

// Both sockets of one proxied connection. Closing either end closes the pair: the proxy
// never keeps half a connection.
struct Pair {
    Pair(LocalStream c, LocalStream u)
        : client(std::move(c)), upstream(std::move(u)), reset_timer(client.get_executor()) {}

    // Idempotent through the closed flag, and close errors are ignored; cancelling reset_timer
    // wakes reset_after with an error, so a reset is not counted for a pair that was already
    // closed.
    void close() {
        if (closed) return;
        closed = true;
        std::error_code ec;
        client.close(ec);
        upstream.close(ec);
        reset_timer.cancel();
    }

    LocalStream client;
    LocalStream upstream;
    asio::steady_timer reset_timer;
    bool closed = false;
};

// One generator per direction and connection, so the faults one direction sees do not
// depend on how the other direction's packets interleave with it.
std::mt19937_64 generator(std::uint64_t seed, std::uint64_t connection, std::uint64_t stream) {
    // Splits the 64-bit seed and connection number into 32-bit halves; stream is only 0, 1 or 2,
    // so its truncation loses nothing.
    std::seed_seq seq{static_cast<std::uint32_t>(seed), static_cast<std::uint32_t>(seed >> 32),
                      static_cast<std::uint32_t>(connection),
                      static_cast<std::uint32_t>(connection >> 32),
                      static_cast<std::uint32_t>(stream)};
    return std::mt19937_64(seq);
}

}  // namespace

struct FaultProxy::Impl {
    explicit Impl(FaultProxyConfig c) : config(std::move(c)) {}

    asio::awaitable<void> accept_loop();
    asio::awaitable<void> carry(std::shared_ptr<Pair> pair, LocalStream& from, LocalStream& to,
                                std::mt19937_64 rng);
    asio::awaitable<void> reset_after(std::shared_ptr<Pair> pair, std::mt19937_64 rng);
    void close_all();

    FaultProxyConfig config;
    asio::io_context io;
    std::optional<LocalAcceptor> acceptor;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::thread thread;
    std::atomic<bool> stopped{false};

    // Touched on the proxy's thread only.
    bool closing = false;
    std::uint64_t next_connection = 0;
    // Weak pointers, so the map never keeps a pair alive; the coroutines holding shared_ptr copies
    // own it.
    std::map<std::uint64_t, std::weak_ptr<Pair>> pairs;

    std::atomic<std::uint64_t> connections{0}, passed{0}, dropped{0}, duplicated{0}, reordered{0},
        too_long{0}, resets{0};
};

asio::awaitable<void> FaultProxy::Impl::accept_loop() {
    const auto executor = co_await asio::this_coro::executor;
    for (;;) {
        auto [ec, client] = co_await acceptor->async_accept(kTuple);
        // close_all sets closing and closes the acceptor, which makes a pending accept complete
        // with an error; checking this before ec ends the loop instead of retrying forever.
        if (closing || !acceptor->is_open()) co_return;
        if (ec) continue;
        auto upstream =
            shared_instance::connect_abstract_unix_socket(executor, config.upstream_name);
        // Nobody upstream: the client sees its connection end, as it would without the proxy.
        if (!upstream) continue;
        // Only connections that reached upstream are numbered, so connection 0 draws from
        // generators (seed, 0, 0), (seed, 0, 1) and (seed, 0, 2) however many accepts failed
        // before it.
        const std::uint64_t n = next_connection++;
        auto pair = std::make_shared<Pair>(std::move(client), std::move(*upstream));
        pairs[n] = pair;
        connections.fetch_add(1);
        // Only the client-to-upstream carry erases the map entry; the other direction ends soon
        // after, since each carry closes the pair on exit.
        asio::co_spawn(executor,
                       carry(pair, pair->client, pair->upstream, generator(config.seed, n, 0)),
                       [this, n](std::exception_ptr) { pairs.erase(n); });
        asio::co_spawn(executor,
                       carry(pair, pair->upstream, pair->client, generator(config.seed, n, 1)),
                       asio::detached);
        if (config.reset_max.count() > 0)
            asio::co_spawn(executor, reset_after(pair, generator(config.seed, n, 2)),
                           asio::detached);
    }
}

asio::awaitable<void> FaultProxy::Impl::carry(std::shared_ptr<Pair> pair, LocalStream& from,
                                              LocalStream& to, std::mt19937_64 rng) {
    HdlcDecoder decoder(kMaxFrame);
    std::array<std::uint8_t, 4096> buffer;
    // Everything one read gives goes out in one write: a socket that is not read meanwhile
    // holds far fewer small writes than bytes.
    Bytes out, encoded;
    std::uniform_real_distribution<double> chance(0.0, 1.0);
    // Arms only while a packet is held, bounding its wait by reorder_hold.
    asio::steady_timer hold_timer(co_await asio::this_coro::executor);
    // A packet held back to go after the next one, and how many copies it is to go as.
    std::optional<std::pair<Bytes, int>> held;

    auto append = [&](const Bytes& frame, int copies) {
        vorlane_core::framing::hdlc_encode_into(frame, encoded);
        for (int i = 0; i < copies; ++i)
            out.insert(out.end(), encoded.begin(), encoded.end());
    };

    for (;;) {
        std::error_code ec;
        std::size_t n = 0;
        out.clear();
        // The read races the hold timer; the || operator cancels whichever loses.
        if (held) {
            hold_timer.expires_after(config.reorder_hold);
            auto r = co_await (from.async_read_some(asio::buffer(buffer), kTuple) ||
                               hold_timer.async_wait(kTuple));
            // ec stays clear and n stays zero here, so the held packet alone is written below.
            if (r.index() == 1) {
                // Nothing came within the bound: the held packet goes on its own.
                append(held->first, held->second);
                held.reset();
            } else {
                std::tie(ec, n) = std::get<0>(r);
            }
        } else {
            std::tie(ec, n) = co_await from.async_read_some(asio::buffer(buffer), kTuple);
        }
        // End of stream or any read error ends this direction, as does the pair having been closed
        // by the other direction or by a reset.
        if (ec || pair->closed) break;

        for (auto& event : decoder.push(vorlane_core::ByteView(buffer.data(), n))) {
            // Oversized frames are counted and skipped before any chance is drawn, so they leave
            // the random sequence untouched.
            if (event.kind == HdlcEvent::Kind::FrameTooLong) {
                too_long.fetch_add(1);
                continue;
            }
            // Every packet draws all three chances, so one fault's outcome never shifts the
            // sequence the others see.
            const bool drop = chance(rng) < config.drop;
            const bool twice = chance(rng) < config.duplicate;
            const bool hold = chance(rng) < config.reorder;
            if (drop) {
                dropped.fetch_add(1);
                continue;
            }
            passed.fetch_add(1);
            if (twice) duplicated.fetch_add(1);
            const int copies = twice ? 2 : 1;
            // A held packet goes out right after the newer one, which is the swap; the newer
            // packet is never held itself, even when hold was drawn for it.
            if (held) {
                append(event.frame, copies);
                append(held->first, held->second);
                held.reset();
                reordered.fetch_add(1);
            } else if (hold) {
                held.emplace(std::move(event.frame), copies);
            } else {
                append(event.frame, copies);
            }
        }
        // Every packet in this read was dropped or held, so nothing is written.
        if (out.empty()) continue;
        auto [write_error, written] = co_await asio::async_write(to, asio::buffer(out), kTuple);
        if (write_error) break;
    }
    // Whichever direction ends first closes both sockets, which makes the other carry's pending
    // read fail.
    pair->close();
}

asio::awaitable<void> FaultProxy::Impl::reset_after(std::shared_ptr<Pair> pair,
                                                    std::mt19937_64 rng) {
    // Inclusive bounds: with reset_min 400 and reset_max 600 a connection lives 400 to 600 ms.
    std::uniform_int_distribution<std::int64_t> delay(config.reset_min.count(),
                                                      config.reset_max.count());
    pair->reset_timer.expires_after(std::chrono::milliseconds(delay(rng)));
    auto [ec] = co_await pair->reset_timer.async_wait(kTuple);
    // An error here is the cancellation from Pair::close, meaning the connection ended some other
    // way.
    if (ec || pair->closed) co_return;
    resets.fetch_add(1);
    pair->close();
}

// Posted by stop, so it runs on the proxy thread alongside the coroutines that touch pairs.
void FaultProxy::Impl::close_all() {
    closing = true;
    std::error_code ec;
    acceptor->close(ec);
    for (auto& [n, weak] : pairs)
        if (auto pair = weak.lock()) pair->close();
}

std::expected<std::unique_ptr<FaultProxy>, PlatformIoError> FaultProxy::start(
    FaultProxyConfig config) {
    auto impl = std::make_shared<Impl>(std::move(config));
    auto acceptor = shared_instance::listen_abstract_acceptor(impl->io.get_executor(),
                                                              impl->config.listen_name);
    // On failure impl is destroyed before any thread is started or coroutine spawned.
    if (!acceptor) return std::unexpected(acceptor.error());
    impl->acceptor.emplace(std::move(*acceptor));
    asio::co_spawn(impl->io, impl->accept_loop(), asio::detached);
    // The thread gets a raw pointer; stop joins it before the FaultProxy's shared_ptr can release
    // Impl.
    impl->thread = std::thread([raw = impl.get()] {
        pthread_setname_np(pthread_self(), "fault-proxy");
        raw->io.run();
    });
    return std::unique_ptr<FaultProxy>(new FaultProxy(std::move(impl)));
}

FaultProxy::FaultProxy(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

FaultProxy::~FaultProxy() {
    stop();
}

void FaultProxy::stop() {
    // exchange lets only the first call proceed, so the destructor calling stop after an explicit
    // stop does nothing.
    if (impl_->stopped.exchange(true)) return;
    asio::post(impl_->io, [impl = impl_.get()] { impl->close_all(); });
    // With the sockets closed every task ends, and the context runs out of work.
    impl_->work.reset();
    impl_->thread.join();
}

// Each counter is loaded separately, so a snapshot taken while traffic flows may mix slightly
// different moments.
FaultProxyCounters FaultProxy::counters() const {
    const Impl& i = *impl_;
    return FaultProxyCounters{.connections = i.connections.load(),
                              .passed = i.passed.load(),
                              .dropped = i.dropped.load(),
                              .duplicated = i.duplicated.load(),
                              .reordered = i.reordered.load(),
                              .too_long = i.too_long.load(),
                              .resets = i.resets.load()};
}

}  // namespace vorlane_std::test
