// The UDP interface: parsing of forward lists, the socket set-up and the interface task.
#include "std/src/interfaces/udp.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <exception>
#include <utility>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/src/log.hpp"
#include "std/src/await_tuple.hpp"
#include "std/src/channel/async.hpp"
#include "std/src/interfaces/task_log.hpp"
#include "std/src/socket_hook.hpp"
#include "std/src/utf8.hpp"

namespace vorlane_std::interfaces {

namespace {

using asio::experimental::awaitable_operators::operator||;
using Clock = std::chrono::steady_clock;

// Text longer than this fails is_host_name, so parse_forward_item reports it as Invalid rather
// than returning a ForwardHost.
constexpr std::size_t kMaxHostLen = 253;

// Only ASCII letters, digits, '-', '.' and '_' pass, so any colon, bracket, space or non-ASCII
// byte stops text from being a host name.
bool host_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
}

// Only the length and the character set are checked, not the shape of the labels, so text such as
// "a..b" still counts as a name.
bool is_host_name(std::string_view text) {
    return !text.empty() && text.size() <= kMaxHostLen && std::ranges::all_of(text, host_char);
}

// A decimal port: one leading "+" allowed, nothing else but digits, at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    // "+" on its own becomes empty here and is rejected by the next check.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint16_t port = 0;
    // from_chars into a uint16_t fails with result_out_of_range above 65535, so "65536" gives
    // nullopt, while "0080" gives 80 and "0" gives port 0.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return port;
}

// "a.b.c.d:port" or "[v6]:port", the port plain decimal digits.
std::optional<UdpEndpoint> parse_socket_address(std::string_view text) {
    // The last colon splits host from port, because IPv6 text holds colons itself:
    // "[fe80::1]:4242" splits before "4242". A bare "fe80::1" splits into "fe80:" and "1", fails
    // the IPv4 parse, and is left for parse_forward_item to try as a bare address.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view host = text.substr(0, colon);
    const std::string_view port_text = text.substr(colon + 1);
    if (port_text.empty() || port_text.front() == '+') return std::nullopt;
    const auto port = parse_port(port_text);
    if (!port) return std::nullopt;
    std::error_code bad;
    // An IPv6 host is accepted only inside brackets; the brackets are removed before parsing, so
    // "[::1]" is parsed as "::1".
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        const auto v6 = asio::ip::make_address_v6(host.substr(1, host.size() - 2), bad);
        if (bad) return std::nullopt;
        return UdpEndpoint(v6, *port);
    }
    const auto v4 = asio::ip::make_address_v4(host, bad);
    if (bad) return std::nullopt;
    return UdpEndpoint(v4, *port);
}

// One trimmed item of a forward list.
std::expected<ForwardSpec, ForwardParseError> parse_forward_item(
    std::string_view piece, std::optional<std::uint16_t> default_port) {
    const auto needs_port = [] {
        return std::unexpected(ForwardParseError{ForwardParseError::Kind::NeedsPort, {}});
    };
    if (auto address = parse_socket_address(piece)) return *address;
    std::error_code bad;
    if (const auto bare = asio::ip::make_address(piece, bad); !bad) {
        if (!default_port) return needs_port();
        return UdpEndpoint(bare, *default_port);
    }
    // "name:port"; when either half is not what it must be, the item is tried as a bare name.
    if (const std::size_t colon = piece.rfind(':');
        colon != std::string_view::npos && colon + 1 < piece.size()) {
        const auto port = parse_port(piece.substr(colon + 1));
        const std::string_view host = piece.substr(0, colon);
        if (port && is_host_name(host)) return ForwardHost{std::string(host), *port};
    }
    if (is_host_name(piece)) {
        if (!default_port) return needs_port();
        return ForwardHost{std::string(piece), *default_port};
    }
    // The message quotes the trimmed item that failed; the first failing item ends
    // parse_forward_list.
    return std::unexpected(
        ForwardParseError{ForwardParseError::Kind::Invalid,
                          fmt::format("\"{}\": not an address or hostname", piece)});
}

// A lookup coroutine sends this back to send_loop; index is the position in targets_ that the
// answer belongs to.
struct ResolutionResult {
    std::size_t index = 0;
    std::expected<std::vector<UdpEndpoint>, PlatformIoError> outcome;
};

// One forward destination: a literal address, or a name with what is known of it.
struct ForwardTarget {
    // When literal is set, host, port and the timing fields stay unused and the target is never
    // resolved.
    std::optional<UdpEndpoint> literal;
    std::string host;
    std::uint16_t port = 0;
    // last_attempt gates retries by retry_interval, last_success gates refreshes by
    // refresh_interval, last_known is the address frames go to, and in_flight allows only one
    // lookup per target at a time.
    std::optional<Clock::time_point> last_attempt;
    std::optional<Clock::time_point> last_success;
    std::optional<UdpEndpoint> last_known;
    bool in_flight = false;
};

// Everything spawn_udp hands to the running task; UdpInterface takes it by move.
struct UdpTask {
    asio::ip::udp::socket socket;
    std::string name;
    // When false, received datagrams are read and discarded.
    bool listening = false;
    std::vector<ForwardSpec> forwards;
    ResolverSettings resolver;
    UdpTaskHooks hooks;
    channel::Sender<Bytes> inbound;
    channel::Receiver<OutboundFrame> outbound;
    std::shared_ptr<InterfaceStats> stats;
};

// The state the two halves of the task share only by reading: set up once at start.
class UdpInterface {
public:
    explicit UdpInterface(UdpTask t) : t_(std::move(t)) {}

    // The order matters: targets_ must exist before the result channel is sized from them, and
    // executor_ must be set before maybe_resolve spawns lookups on it.
    asio::awaitable<void> run() {
        std::error_code ec;
        const auto local = t_.socket.local_endpoint(ec);
        // If local_endpoint fails, the socket is taken as IPv4; the flag steers apply_resolution
        // toward answers of the same family.
        socket_v6_ = !ec && local.address().is_v6();
        for (const ForwardSpec& item : t_.forwards) {
            ForwardTarget target;
            if (const auto* literal = std::get_if<UdpEndpoint>(&item)) {
                target.literal = *literal;
            } else {
                const auto& named = std::get<ForwardHost>(item);
                target.host = named.host;
                target.port = named.port;
            }
            targets_.push_back(std::move(target));
        }
        auto [tx, rx] =
            channel::bounded<ResolutionResult>(std::max<std::size_t>(1, targets_.size()));
        results_tx_.emplace(std::move(tx));
        results_rx_.emplace(std::move(rx));
        executor_ = co_await asio::this_coro::executor;
        const auto now = clock().now();
        for (std::size_t i = 0; i < targets_.size(); ++i)
            if (!targets_[i].literal) maybe_resolve(i, now);
        // The || operator ends when either loop finishes and cancels the other, so a closed
        // inbound or outbound channel stops the whole task.
        co_await (receive_loop() || send_loop());
    }

private:
    // This dereferences the hook directly; spawn_udp fills a null clock before the task starts.
    ReconnectClock& clock() { return *t_.hooks.clock; }

    // ---- receiving ----

    asio::awaitable<void> receive_loop() {
        // The buffer holds kUdpReceiveLen bytes, but with MSG_TRUNC the value returned by recv can
        // be larger.
        std::array<std::uint8_t, kUdpReceiveLen> buffer{};
        // recv is called on the raw descriptor because asio's receive does not take MSG_TRUNC.
        const int fd = t_.socket.native_handle();
        for (;;) {
            // The loop waits for readability, then drains the socket with non-blocking receives
            // until it would block.
            auto [waited] =
                co_await t_.socket.async_wait(asio::socket_base::wait_read, kAwaitTuple);
            // An aborted wait comes from cancellation or a closed socket and ends the loop without
            // logging.
            if (waited == asio::error::operation_aborted) co_return;
            if (waited) {
                co_await receive_error(waited);
                continue;
            }
            for (;;) {
                std::error_code error;
                ssize_t n = -1;
                // When the hook returns an error, no recv happens and that error is handled as the
                // receive's result.
                if (t_.hooks.receive_fault)
                    if (auto fault = t_.hooks.receive_fault()) error = *fault;
                if (!error) {
                    // MSG_TRUNC has the kernel tell the datagram's whole length, so a datagram
                    // cut to the buffer is seen as the over-long one it is.
                    n = ::recv(fd, buffer.data(), buffer.size(), MSG_TRUNC | MSG_DONTWAIT);
                    if (n < 0) error = std::error_code(errno, std::system_category());
                }
                // Would-block means the socket is drained, so control goes back to the readiness
                // wait.
                if (error == std::errc::operation_would_block ||
                    error == std::errc::resource_unavailable_try_again)
                    break;
                if (error == std::errc::interrupted) continue;
                if (error) {
                    co_await receive_error(error);
                    // receive_error has already paused, so the loop returns to waiting rather than
                    // retrying at once.
                    break;
                }
                // A good read ends the error run, so the next failure starts again with no pause.
                consecutive_errors_ = 0;
                // A forward-only interface reads what reaches its port only to discard it.
                if (n == 0 || !t_.listening) continue;
                const auto len = static_cast<std::size_t>(n);
                // For example, a 1500-byte datagram gets 1064 bytes copied, but recv returns 1500,
                // so it is dropped here.
                if (len > kUdpReceiveLen) {
                    ++oversized_;
                    // reconnect_failure_warns decides which counts of the running total are
                    // logged.
                    if (reconnect_failure_warns(oversized_))
                        VORLANE_LOG(kUdpTarget, Warn,
                                    "UDP {} dropped a datagram of {} bytes, longer than {} (#{} "
                                    "so far)",
                                    t_.name, len, kUdpReceiveLen, oversized_);
                    continue;
                }
                // The bytes are counted before the hand-off, so they are counted even if the
                // channel turns out to be closed.
                t_.stats->rx_bytes.fetch_add(len, std::memory_order_relaxed);
                // While this waits for room in the inbound channel, no further datagrams are read.
                if (co_await channel::async_send(t_.inbound,
                                                 Bytes(buffer.begin(), buffer.begin() + n)) ==
                    channel::SendResult::Closed) {
                    VORLANE_LOG(kUdpTarget, Debug, "UDP {} incoming channel closed", t_.name);
                    co_return;
                }
            }
        }
    }

    // A run of failing receives is logged thinly and slows down, so a broken socket does not
    // spin the runtime.
    asio::awaitable<void> receive_error(std::error_code error) {
        // The first three errors in a row are logged, then only the 4th, 8th, 16th and so on.
        // Pauses start at the second error and grow 10 ms per error: the 2nd waits 20 ms, the 50th
        // 500 ms, the 100th and later 1 s.
        const std::uint64_t c = ++consecutive_errors_;
        if (c < 4 || (c & (c - 1)) == 0)
            VORLANE_LOG(kUdpTarget, Warn, "UDP {} recv error (#{} in a row, continuing): {}",
                        t_.name, c, PlatformIoError::from_error_code(error));
        if (c > 1)
            co_await clock().sleep(
                std::chrono::milliseconds(std::min<std::uint64_t>(10 * c, 1000)));
    }

    // ---- sending and resolving ----

    asio::awaitable<void> send_loop() {
        // Pending resolution results are applied first, so a frame goes to the newest known
        // addresses.
        for (;;) {
            while (auto result = results_rx_->try_receive())
                apply_resolution(std::move(*result));
            auto frame = t_.outbound.try_receive();
            // Only an empty channel leads to waiting; a Closed result falls through to the exit
            // below.
            if (!frame && frame.error() == channel::ReceiveError::Empty) {
                // The wait ends at whichever comes first, an outbound frame or a resolution
                // result; woken.index() shows which one.
                auto woken = co_await (channel::async_receive(t_.outbound) ||
                                       channel::async_receive(*results_rx_));
                if (woken.index() == 1) {
                    if (auto& r = std::get<1>(woken)) apply_resolution(std::move(*r));
                    continue;
                }
                auto& got = std::get<0>(woken);
                // A failed receive on the outbound channel is treated as closed.
                if (got)
                    frame = std::move(*got);
                else
                    frame = std::unexpected(channel::ReceiveError::Closed);
            }
            if (!frame) {
                VORLANE_LOG(kUdpTarget, Debug, "UDP {} outgoing channel closed", t_.name);
                co_return;
            }
            // Frames go out one at a time; a send waiting for write space holds back later frames
            // and resolution results.
            co_await send_frame(frame->data);
        }
    }

    asio::awaitable<void> send_frame(const Bytes& data) {
        // targets_ can be empty only on a listening interface, because spawn_udp rejects a
        // non-listening one with no forwards. Drops are logged on the same 1, 2, 3, then
        // powers-of-two pattern as receive errors.
        if (targets_.empty()) {
            const std::uint64_t d = ++no_forward_drops_;
            if (d < 4 || (d & (d - 1)) == 0)
                VORLANE_LOG(kUdpTarget, Warn,
                            "UDP {} has no forward address; dropping outgoing packet (#{} so far)",
                            t_.name, d);
            co_return;
        }
        // Each frame goes to every target in list order.
        for (std::size_t i = 0; i < targets_.size(); ++i) {
            UdpEndpoint to;
            if (targets_[i].literal) {
                to = *targets_[i].literal;
            } else {
                // This is where a name is refreshed while frames flow; the answer arrives later,
                // so this frame still uses the previous last_known.
                maybe_resolve(i, clock().now());
                const ForwardTarget& target = targets_[i];
                // A name that has never resolved drops the frame only for this target; the other
                // targets still get it.
                if (!target.last_known) {
                    VORLANE_LOG(kUdpTarget, Warn,
                                "UDP {} dropping packet for {}:{}: hostname not resolved yet",
                                t_.name, target.host, target.port);
                    continue;
                }
                to = *target.last_known;
            }
            // Counted before the send, so a failed send still counts.
            t_.stats->tx_bytes.fetch_add(data.size(), std::memory_order_relaxed);
            // A failed send is logged, and the remaining targets are still tried.
            if (auto sent = co_await send_to(data, to); !sent)
                VORLANE_LOG(kUdpTarget, Warn, "UDP {} send error to {}: {}", t_.name,
                            udp_endpoint_text(to), sent.error());
        }
    }

    // The socket is non-blocking, so a full send buffer shows up as would_block. The loop then
    // waits for writability and tries again.
    asio::awaitable<std::expected<void, PlatformIoError>> send_to(const Bytes& data,
                                                                  const UdpEndpoint& to) {
        for (;;) {
            std::error_code ec;
            t_.socket.send_to(asio::buffer(data), to, 0, ec);
            if (!ec) co_return std::expected<void, PlatformIoError>{};
            if (ec == asio::error::interrupted) continue;
            if (ec != asio::error::would_block && ec != asio::error::try_again)
                co_return std::unexpected(PlatformIoError::from_error_code(ec));
            auto [waited] =
                co_await t_.socket.async_wait(asio::socket_base::wait_write, kAwaitTuple);
            // A failed wait, including cancellation, gives up on this datagram.
            if (waited) co_return std::unexpected(PlatformIoError::from_error_code(waited));
        }
    }

    // Both intervals must have passed for a lookup to start. With the 5 s and 30 s defaults, a
    // name tried at t=0 that failed can be tried at t=5 s, while one that succeeded at t=0 waits
    // until t=30 s.
    void maybe_resolve(std::size_t index, Clock::time_point now) {
        ForwardTarget& target = targets_[index];
        if (target.in_flight) return;
        if (target.last_attempt && now - *target.last_attempt < t_.resolver.retry_interval) return;
        if (target.last_success && now - *target.last_success < t_.resolver.refresh_interval)
            return;
        // These are set before the spawn, so frames sent in the meantime neither start a second
        // lookup nor pass the retry gate.
        target.last_attempt = now;
        target.in_flight = true;
        // The lambda captures the resolver, host, port, sender and index by value, so the
        // coroutine refers to nothing inside UdpInterface.
        asio::co_spawn(
            executor_,
            [resolve = t_.resolver.resolve, host = target.host, port = target.port,
             tx = *results_tx_, index]() mutable -> asio::awaitable<void> {
                auto outcome = co_await resolve(std::move(host), port);
                // Built as a named variable: g++ 12 copies an aggregate made inside a co_await
                // expression byte for byte, leaving a short error text pointing into this
                // frame after it is gone.
                ResolutionResult result{index, std::move(outcome)};
                // A task that has ended finds its result channel closed; the result is dropped.
                (void)co_await channel::async_send(tx, std::move(result));
            },
            [](std::exception_ptr) {});
    }

    void apply_resolution(ResolutionResult result) {
        // Results that are out of range or that name a literal target are ignored.
        if (result.index >= targets_.size() || targets_[result.index].literal) return;
        ForwardTarget& target = targets_[result.index];
        // in_flight is cleared on every outcome, so a failed lookup can be retried once
        // retry_interval has passed since last_attempt.
        target.in_flight = false;
        const std::string keeping = target.last_known
                                        ? fmt::format("; keeping last-known address {}",
                                                      udp_endpoint_text(*target.last_known))
                                        : std::string();
        // A failure leaves last_success and last_known unchanged, so frames keep going to the old
        // address and the next try is gated by retry_interval.
        if (!result.outcome) {
            VORLANE_LOG(kUdpTarget, Warn, "UDP {} cannot resolve forward {}:{}: {}{}", t_.name,
                        target.host, target.port, result.outcome.error(), keeping);
            return;
        }
        const auto& addresses = *result.outcome;
        if (addresses.empty()) {
            VORLANE_LOG(kUdpTarget, Warn, "UDP {} forward {}:{} resolved to no addresses{}",
                        t_.name, target.host, target.port, keeping);
            return;
        }
        auto picked = std::ranges::find_if(
            addresses, [this](const UdpEndpoint& a) { return a.address().is_v6() == socket_v6_; });
        if (picked == addresses.end()) picked = addresses.begin();
        target.last_success = clock().now();
        // A log line is written only when the chosen address changes.
        if (target.last_known != *picked)
            VORLANE_LOG(kUdpTarget, Info, "UDP {} forward {}:{} resolved to {}", t_.name,
                        target.host, target.port, udp_endpoint_text(*picked));
        target.last_known = *picked;
    }

    UdpTask t_;
    asio::any_io_executor executor_;
    bool socket_v6_ = false;
    std::vector<ForwardTarget> targets_;
    std::optional<channel::Sender<ResolutionResult>> results_tx_;
    std::optional<channel::Receiver<ResolutionResult>> results_rx_;
    // This is shared by both receive error paths and reset by any successful read.
    std::uint64_t consecutive_errors_ = 0;
    std::uint64_t no_forward_drops_ = 0;
    std::uint64_t oversized_ = 0;
};

// The interface lives in this coroutine's frame, so it lasts exactly as long as run().
asio::awaitable<void> udp_task(UdpTask task) {
    UdpInterface udp(std::move(task));
    co_await udp.run();
}

}  // namespace

std::string udp_endpoint_text(const UdpEndpoint& endpoint) {
    if (endpoint.address().is_v6()) {
        asio::ip::address_v6 v6 = endpoint.address().to_v6();
        // The scope id is cleared so the text shows "[fe80::1]:4242" without a zone suffix.
        v6.scope_id(0);
        return fmt::format("[{}]:{}", v6.to_string(), endpoint.port());
    }
    return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

std::string forward_item_text(const ForwardSpec& item) {
    if (const auto* literal = std::get_if<UdpEndpoint>(&item)) return udp_endpoint_text(*literal);
    const auto& named = std::get<ForwardHost>(item);
    // A name is shown without brackets, as "relay.example:4242".
    return fmt::format("{}:{}", named.host, named.port);
}

// The text is split on every comma and each piece is trimmed. An empty piece, from empty text or a
// trailing comma, fails every form and gives Invalid.
std::expected<std::vector<ForwardSpec>, ForwardParseError> parse_forward_list(
    std::string_view text, std::optional<std::uint16_t> default_port) {
    std::vector<ForwardSpec> out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        const std::size_t len =
            comma == std::string_view::npos ? text.size() - start : comma - start;
        auto item = parse_forward_item(trim_white_space(text.substr(start, len)), default_port);
        if (!item) return std::unexpected(std::move(item.error()));
        out.push_back(std::move(*item));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return out;
}

UdpEndpoint forward_only_bind_address(const std::vector<ForwardSpec>& forwards) {
    // Only literal IPv6 forwards choose the IPv6 wildcard; names are not looked at, because they
    // are not resolved yet.
    const bool v6 = std::ranges::any_of(forwards, [](const ForwardSpec& f) {
        const auto* literal = std::get_if<UdpEndpoint>(&f);
        return literal && literal->address().is_v6();
    });
    if (v6) return UdpEndpoint(asio::ip::address_v6::any(), 0);
    return UdpEndpoint(asio::ip::address_v4::any(), 0);
}

// Answers are kept in the lookup's order, and apply_resolution picks from them in that order.
ResolverSettings system_resolver() {
    ResolverSettings s;
    s.resolve = [](std::string host, std::uint16_t port)
        -> asio::awaitable<std::expected<std::vector<UdpEndpoint>, PlatformIoError>> {
        auto found = co_await socket_hook::lookup_host(fmt::format("{}:{}", host, port));
        if (!found) co_return std::unexpected(std::move(found.error()));
        std::vector<UdpEndpoint> out;
        out.reserve(found->size());
        for (const auto& a : *found)
            out.emplace_back(a.address(), a.port());
        co_return out;
    };
    return s;
}

std::expected<asio::ip::udp::socket, PlatformIoError> bind_udp_socket(
    const asio::any_io_executor& executor, const UdpEndpoint& local) {
    // Close-on-exec: a supervised child must not hold the interface's port.
    const int fd = ::socket(local.protocol().family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(PlatformIoError::from_errno(errno));
    // errno is saved before close, because close may overwrite it.
    if (::bind(fd, local.data(), static_cast<socklen_t>(local.size())) != 0) {
        const int err = errno;
        ::close(fd);
        return std::unexpected(PlatformIoError::from_errno(err));
    }
    asio::ip::udp::socket socket(executor);
    std::error_code ec;
    // If assign fails, the socket does not own the descriptor, so it is closed here to avoid a
    // leak.
    socket.assign(local.protocol(), fd, ec);
    if (ec) {
        ::close(fd);
        return std::unexpected(PlatformIoError::from_error_code(ec));
    }
    return socket;
}

std::expected<InterfaceHandle, PlatformIoError> spawn_udp_listening(
    const asio::any_io_executor& executor, InterfaceId interface_id, std::string name,
    const UdpEndpoint& listen, std::vector<ForwardSpec> forwards) {
    auto socket = bind_udp_socket(executor, listen);
    if (!socket) return std::unexpected(std::move(socket.error()));
    return spawn_udp(interface_id, std::move(name), std::move(*socket), std::move(forwards), true,
                     system_resolver());
}

std::expected<InterfaceHandle, PlatformIoError> spawn_udp_forward_only(
    const asio::any_io_executor& executor, InterfaceId interface_id, std::string name,
    std::vector<ForwardSpec> forwards) {
    auto socket = bind_udp_socket(executor, forward_only_bind_address(forwards));
    if (!socket) return std::unexpected(std::move(socket.error()));
    return spawn_udp(interface_id, std::move(name), std::move(*socket), std::move(forwards), false,
                     system_resolver());
}

std::expected<InterfaceHandle, PlatformIoError> spawn_udp(InterfaceId interface_id,
                                                          std::string name,
                                                          asio::ip::udp::socket socket,
                                                          std::vector<ForwardSpec> forwards,
                                                          bool listening, ResolverSettings resolver,
                                                          UdpTaskHooks hooks) {
    // A non-listening interface with no forwards could do nothing, so it is rejected before any
    // task starts.
    if (!listening && forwards.empty())
        return std::unexpected(PlatformIoError::invalid_input(
            "UDP interface that does not receive needs at least one forward address"));
    std::error_code ec;
    // Non-blocking mode is required: the receive drain and send_to both rely on would_block
    // instead of blocking the runtime's thread.
    socket.non_blocking(true, ec);
    // Broadcast is enabled so that forward addresses that are broadcast addresses can be sent to.
    if (!ec) socket.set_option(asio::socket_base::broadcast(true), ec);
    if (ec) return std::unexpected(PlatformIoError::from_error_code(ec));
    // An empty resolver or a null clock is replaced with the system one, so the task can use both
    // without checking.
    if (!resolver.resolve) resolver.resolve = system_resolver().resolve;
    if (!hooks.clock) hooks.clock = steady_reconnect_clock();

    auto [handle, in_tx, out_rx] = make_interface_handle({.name = name,
                                                          .interface_id = interface_id,
                                                          .kind = InterfaceKind::Udp,
                                                          .capacity = kUdpChannelCapacity,
                                                          .ready = true,
                                                          .online = true});
    // The executor is taken before the socket is moved into the task.
    const auto executor = socket.get_executor();
    UdpTask task{std::move(socket),   std::move(name),     listening,
                 std::move(forwards), std::move(resolver), std::move(hooks),
                 std::move(in_tx),    std::move(out_rx),   handle.stats};
    // An exception that escapes the task is logged by task_failure_logger; the handle is returned
    // at once, without waiting for the task to start.
    asio::co_spawn(executor, udp_task(std::move(task)),
                   task_failure_logger(vorlane_core::log::target(kUdpTarget), "UDP task"));
    return std::move(handle);
}

}  // namespace vorlane_std::interfaces
