// The I2P endpoint: a session under the node's stored destination, and every stream it accepts
// as an interface of its own.
#include <algorithm>
#include <functional>
#include <optional>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>

#include "core/src/line_throttle.hpp"
#include "core/src/log.hpp"
#include "std/src/channel/async.hpp"
#include "std/src/descriptor_limit.hpp"
#include "std/src/interfaces/i2p/i2p.hpp"
#include "std/src/interfaces/task_log.hpp"
#include "std/src/utf8.hpp"

namespace vorlane_std::interfaces {

namespace {

namespace log = vorlane_core::log;
using asio::experimental::awaitable_operators::operator||;
using vorlane_core::held_back_note;
using vorlane_core::LineThrottle;

// The b32 address of the destination a stream's first line announces, or "unknown".
std::string peer_address(std::string_view line) {
    auto decoded = i2p_base64_decode(trim_white_space(line));
    return decoded ? b32_address(*decoded) : std::string("unknown");
}

// The session connection, open for as long as the session lives (closing it ends the session
// at the bridge).
struct Session {
    SamStream conn;
};

// The endpoint's session note, and whether a failure to write it has been told (once per task:
// it is rewritten every few seconds).
struct NoteBook {
    std::filesystem::path path;
    std::function<WallClock::time_point()> wall_clock;
    const std::string& name;
    bool failure_told = false;

    void write() {
        auto written = write_i2p_session_note(path, wall_clock());
        if (!written && !failure_told) {
            failure_told = true;
            write_log(i2p_log(), log::Level::Warn, "{}: could not write I2P session note {}: {}",
                      name, path.string(), written.error());
        }
    }
};

// The span in which the bridge may hold a session of this endpoint under the stored key: from
// begin() on, the note is kept current (keep_note_current) and, when this goes after the
// session's connection has closed, it is given the end time.
class HeldSession {
public:
    explicit HeldSession(NoteBook& notes) : notes_(notes) {}
    HeldSession(const HeldSession&) = delete;
    HeldSession& operator=(const HeldSession&) = delete;
    ~HeldSession() {
        if (held_) notes_.write();
    }

    void begin() {
        held_ = true;
        notes_.write();
    }
    bool held() const { return held_; }

private:
    NoteBook& notes_;
    bool held_ = false;
};

// Rewrites the note every kI2pSessionNoteRefresh until cancelled (it runs beside the session's
// accept loop): after a crash its last time is at most that much older than the session's end.
// The cancellation state is taken into a variable before it is tested: g++ 12 at -O2 builds
// `if ((co_await asio::this_coro::cancellation_state).cancelled() ...)` into a coroutine that
// traps or never finishes.
asio::awaitable<void> keep_note_current(NoteBook& notes, ReconnectClock& clock) {
    bool running = true;
    while (running) {
        co_await clock.sleep(kI2pSessionNoteRefresh);
        const auto state = co_await asio::this_coro::cancellation_state;
        running = state.cancelled() == asio::cancellation_type::none;
        if (running) notes.write();
    }
}

// Waits until `release_at` when it is still ahead, saying so; false when the driver went away
// meanwhile.
asio::awaitable<bool> wait_for_release(I2pEndpointSettings& s,
                                       std::chrono::steady_clock::time_point release_at) {
    const auto now = s.clock->now();
    if (now >= release_at) co_return true;
    const std::chrono::nanoseconds wait = release_at - now;
    write_log(i2p_log(), log::Level::Info,
              "{}: waiting {} for the SAM bridge to release the destination of an earlier session",
              s.name, format_elapsed(wait));
    auto waited = co_await (s.clock->sleep(wait) || channel::async_closed(*s.interface_channel));
    co_return waited.index() == 0;
}

// The session under `key`, or a new destination when there is none.
asio::awaitable<std::expected<Session, SamError>> open_session(
    const I2pEndpointSettings& s, const std::string& session_id,
    const std::optional<std::string>& key, HeldSession& held) {
    auto conn = co_await sam_greeted(s.sam_address, s.socket_hook, s.reply_timeout);
    if (!conn) co_return std::unexpected(std::move(conn.error()));
    const std::string_view asked = key ? std::string_view(*key) : "TRANSIENT";
    auto created =
        co_await sam_command_ok(*conn, sam_session_create_line(session_id, asked), s.reply_timeout);
    if (!created) {
        // A refusal leaves nothing at the bridge; a reply that never came may have left a
        // session there.
        if (key && created.error().kind != SamError::Kind::Result) held.begin();
        co_return std::unexpected(std::move(created.error()));
    }
    if (key) held.begin();
    std::string private_key;
    if (key) {
        private_key = *key;
    } else {
        const std::string* generated = created->field("DESTINATION");
        if (!generated)
            co_return std::unexpected(
                SamError::protocol("SESSION STATUS missing generated DESTINATION"));
        private_key = *generated;
    }
    // Checked before it is kept: a blob without a destination must not become the stored key.
    auto destination = public_destination_from_private_key(private_key);
    if (!destination) co_return std::unexpected(std::move(destination.error()));
    // From now on the destination is the stored key's: its release is waited for too.
    if (!key && persist_i2p_key(s.key_path, private_key)) held.begin();
    write_log(i2p_log(), log::Level::Info, "{}: I2P endpoint reachable at {}.b32.i2p", s.name,
              b32_address(*destination));
    co_return Session{std::move(*conn)};
}

// What ended a session without an error: the driver went away.
struct DriverGone {};

// What outlives the endpoint's sessions: the streams they accepted, and the lines about them.
struct Admission {
    ConnectionGate gate;
    // Remote peers open streams, and are refused, at will: one budget for the endpoint's lines.
    LineThrottle lines;
};

// Accepts streams one after the other until an exchange fails or the driver is gone.
asio::awaitable<std::expected<DriverGone, SamError>> accept_streams(I2pEndpointSettings& s,
                                                                    const std::string& session_id,
                                                                    Admission& admission) {
    channel::Sender<InterfaceHandle>& handover = *s.interface_channel;
    const auto executor = co_await asio::this_coro::executor;
    for (;;) {
        auto conn = co_await sam_greeted(s.sam_address, s.socket_hook, s.reply_timeout);
        if (!conn) co_return std::unexpected(std::move(conn.error()));
        if (auto accepting =
                co_await sam_command_ok(*conn, sam_stream_accept_line(session_id), s.reply_timeout);
            !accepting)
            co_return std::unexpected(std::move(accepting.error()));
        // No limit on the wait for a peer; the driver's going away ends it.
        auto next = co_await (read_sam_line(*conn) || channel::async_closed(handover));
        if (next.index() == 1) co_return DriverGone{};
        auto line = std::move(std::get<0>(next));
        if (!line) co_return std::unexpected(std::move(line.error()));
        const std::string peer = peer_address(*line);
        auto ticket = admission.gate.admit(peer, descriptor_limit());
        if (!ticket) {
            // Closing the bridge connection closes the stream; the next accept opens another.
            if (const auto v = admission.lines.admit(LineThrottle::Clock::now()); v.write)
                write_log(i2p_log(), log::Level::Warn,
                          "{}: refused an I2P connection from {}.b32.i2p: {}; {} refused so far{}",
                          s.name, peer, ticket.error(), admission.gate.refused(),
                          held_back_note(v.held_back));
            continue;
        }
        const InterfaceId id = s.next_interface_id->fetch_add(1);
        std::string name = fmt::format("{}/{}.b32.i2p", s.name, peer);
        if (const auto v = admission.lines.admit(LineThrottle::Clock::now()); v.write)
            write_log(i2p_log(), log::Level::Info, "{}: accepted I2P connection (iface:{}){}",
                      s.name, id, held_back_note(v.held_back));
        // The connection's next byte is the peer's first.
        InterfaceHandle handle = spawn_i2p_accepted(
            executor, id, std::move(name), std::move(*conn), s.channel_capacity, s.ifac,
            s.accepts_inbound, s.idle_timeout, s.stream_clock, std::move(*ticket));
        if (co_await channel::async_send(handover, std::move(handle)) ==
            channel::SendResult::Closed)
            co_return DriverGone{};
    }
}

// The bridge's answer to a session under a destination it still holds.
bool is_duplicated_dest(const SamError& e) {
    return e.kind == SamError::Kind::Result && e.message == "DUPLICATED_DEST";
}

// The pause before asking again while the bridge still holds the destination.
constexpr std::chrono::seconds kDuplicateDestPause{2};

asio::awaitable<void> i2p_endpoint_task(I2pEndpointSettings s) {
    Admission admission{ConnectionGate(s.max_connections, s.max_per_source, s.remote_connections),
                        LineThrottle()};
    NoteBook notes{i2p_session_note_path(s.key_path), s.wall_clock, s.name};
    // No session under the stored key before this: the bridge may still hold its destination
    // for a session that ended, here or in an earlier process, less than kI2pReleaseTime ago.
    auto release_at =
        s.clock->now() + i2p_release_wait(read_i2p_session_note(notes.path), notes.wall_clock());
    // Since when the bridge has refused the stored key as a destination it still holds.
    std::optional<std::chrono::steady_clock::time_point> duplicate_since;
    for (;;) {
        const std::string session_id = new_sam_session_id();
        std::expected<DriverGone, SamError> ended = DriverGone{};
        bool held = false;
        {
            HeldSession session_span(notes);
            // A key file that cannot be read fails the session: asking for a new destination
            // would have its key replace the old one.
            auto loaded = load_i2p_key(s.key_path);
            bool go = loaded.has_value();
            if (!loaded) ended = std::unexpected(std::move(loaded.error()));
            // A new destination has nothing to wait for.
            if (go && *loaded) go = co_await wait_for_release(s, release_at);
            if (go) {
                auto session = co_await open_session(s, session_id, *loaded, session_span);
                if (!session) {
                    ended = std::unexpected(std::move(session.error()));
                } else if (session_span.held()) {
                    auto r = co_await (accept_streams(s, session_id, admission) ||
                                       keep_note_current(notes, *s.stream_clock));
                    if (r.index() == 0) ended = std::move(std::get<0>(r));
                } else {
                    ended = co_await accept_streams(s, session_id, admission);
                }
                // Leaving the scope closes the session connection, which ends the session;
                // then the note gets the end time.
            }
            held = session_span.held();
        }
        if (held) release_at = s.clock->now() + kI2pReleaseTime;
        if (!ended && is_duplicated_dest(ended.error())) {
            const auto now = s.clock->now();
            if (!duplicate_since) duplicate_since = now;
            // Not a fault of the key: the bridge lets go of it within its own time.
            if (now - *duplicate_since < kI2pReleaseTime) {
                write_log(i2p_log(), log::Level::Info,
                          "{}: the SAM bridge still holds the destination of an earlier session; "
                          "asking again in {}",
                          s.name, format_elapsed(kDuplicateDestPause));
                if (s.interface_channel->is_closed()) co_return;
                co_await s.clock->sleep(kDuplicateDestPause);
                continue;
            }
        } else {
            duplicate_since.reset();
        }
        if (ended)
            write_log(i2p_log(), log::Level::Debug, "{}: I2P server session ended, restarting",
                      s.name);
        else if (is_duplicated_dest(ended.error()))
            write_log(i2p_log(), log::Level::Warn,
                      "{}: I2P server session error: {} (the SAM bridge still holds the "
                      "destination: is another program using the key file?)",
                      s.name, ended.error());
        else
            write_log(i2p_log(), log::Level::Warn,
                      "{}: I2P server session error: {} (check that i2pd is running with SAM "
                      "enabled)",
                      s.name, ended.error());
        if (s.interface_channel->is_closed()) co_return;
        co_await s.clock->sleep(s.reconnect_interval);
    }
}

asio::awaitable<void> i2p_accepted_task(SamStream stream, std::string name,
                                        std::shared_ptr<InterfaceStats> stats,
                                        channel::Receiver<OutboundFrame> outbound,
                                        channel::Sender<Bytes> inbound,
                                        std::chrono::nanoseconds idle_timeout,
                                        std::shared_ptr<ReconnectClock> clock,
                                        ConnectionTicket ticket) {
    co_await run_i2p_stream(stream, name, inbound, outbound, *stats, idle_timeout, *clock);
    // The stream is closed: its places go back to the endpoint's gate.
    ticket.reset();
    // The driver's next send to this stream now reports Closed; what was queued goes.
    outbound.close();
    while (outbound.try_receive()) {
    }
}

}  // namespace

void spawn_i2p_endpoint(const asio::any_io_executor& executor, I2pEndpointSettings settings) {
    if (!settings.clock) settings.clock = steady_reconnect_clock();
    if (!settings.stream_clock) settings.stream_clock = steady_reconnect_clock();
    if (!settings.wall_clock) settings.wall_clock = [] { return WallClock::now(); };
    if (!settings.next_interface_id)
        settings.next_interface_id = std::make_shared<std::atomic<std::uint64_t>>(0);
    if (!settings.interface_channel) return;
    asio::co_spawn(executor, i2p_endpoint_task(std::move(settings)),
                   task_failure_logger(i2p_log(), "I2P endpoint"));
}

InterfaceHandle spawn_i2p_accepted(const asio::any_io_executor& executor, InterfaceId id,
                                   std::string name, SamStream stream, std::size_t capacity,
                                   std::optional<vorlane_core::IfacSettings> ifac,
                                   bool accepts_inbound, std::chrono::nanoseconds idle_timeout,
                                   std::shared_ptr<ReconnectClock> clock, ConnectionTicket ticket) {
    if (!clock) clock = steady_reconnect_clock();
    auto [handle, in_tx, out_rx] = make_interface_handle({.name = name,
                                                          .interface_id = id,
                                                          .kind = InterfaceKind::I2p,
                                                          .hw_mtu = kI2pHwMtu,
                                                          .capacity = capacity,
                                                          .ready = true,
                                                          .online = true});
    handle.info.ifac = std::move(ifac);
    handle.info.accepts_inbound = accepts_inbound;
    handle.info.accepted = true;
    asio::co_spawn(
        executor,
        i2p_accepted_task(std::move(stream), std::move(name), handle.stats, std::move(out_rx),
                          std::move(in_tx), idle_timeout, std::move(clock), std::move(ticket)),
        task_failure_logger(i2p_log(), "I2P stream"));
    return std::move(handle);
}

}  // namespace vorlane_std::interfaces
