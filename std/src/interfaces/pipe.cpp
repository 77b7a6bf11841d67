// The pipe interface: splitting the command, starting the child, and the supervisor that moves
// frames over the child's standard streams and restarts it.
#include "std/src/interfaces/pipe.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <exception>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/this_coro.hpp>

#include "core/src/log.hpp"
#include "std/src/channel/async.hpp"
#include "std/src/interfaces/stream_pump.hpp"
#include "std/src/interfaces/task_log.hpp"
#include "std/src/utf8.hpp"

namespace vorlane_std::interfaces {

namespace {

using asio::experimental::awaitable_operators::operator||;
using Descriptor = asio::posix::stream_descriptor;

// The target is looked up on the first call only; every later call returns the same cached
// reference.
const vorlane_core::log::Target& pipe_log() {
    static const vorlane_core::log::Target& t = vorlane_core::log::target(kPipeTarget);
    return t;
}

// The child's two pipes seen as one stream, for the frame pump: reads come from its standard
// output, writes go to its standard input.
class PipeStreams {
public:
    using executor_type = asio::any_io_executor;
    using wait_type = asio::posix::descriptor_base::wait_type;
    static constexpr wait_type wait_read = asio::posix::descriptor_base::wait_read;

    // Takes ownership of both descriptors, so closing or destroying the pair closes both of the
    // parent's pipe ends.
    PipeStreams(Descriptor from_child, Descriptor to_child)
        : from_child_(std::move(from_child)), to_child_(std::move(to_child)) {}

    executor_type get_executor() { return from_child_.get_executor(); }

    // Only the child's output is waited on, because readiness here means a frame may be arriving;
    // writes go straight to the input side.
    template <class Token>
    auto async_wait(wait_type w, Token&& token) {
        return from_child_.async_wait(w, std::forward<Token>(token));
    }
    template <class Buffers>
    std::size_t read_some(const Buffers& buffers, std::error_code& ec) {
        return from_child_.read_some(buffers, ec);
    }
    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return to_child_.async_write_some(buffers, std::forward<Token>(token));
    }
    // Switches the output side first; if that fails, the input side is left as it was and `ec`
    // reports the first failure.
    void non_blocking(bool on, std::error_code& ec) {
        from_child_.non_blocking(on, ec);
        if (!ec) to_child_.non_blocking(on, ec);
    }
    // Both sides are always closed, but `ec` ends up holding only the second close's result,
    // because the first one is overwritten.
    void close(std::error_code& ec) {
        from_child_.close(ec);
        to_child_.close(ec);
    }

private:
    Descriptor from_child_;
    Descriptor to_child_;
};

// The parent's ends of the child's pipes, moved into descriptors the pump can wait on.
template <class Pipe>
std::expected<Descriptor, PlatformIoError> take_pipe(std::optional<Pipe>& pipe,
                                                     const asio::any_io_executor& executor) {
    if (!pipe) return std::unexpected(PlatformIoError::other("child stream not piped"));
    // The duplicate is close-on-exec, so children started later do not inherit this pipe. errno is
    // read at once, because the closes below may overwrite it.
    const int fd = ::fcntl(pipe->native_handle(), F_DUPFD_CLOEXEC, 0);
    const int err = errno;
    std::error_code ignored;
    // The original is closed and the optional emptied whether or not the duplicate succeeded, so
    // the child handle keeps no copy; a second take on it reports "child stream not piped".
    pipe->close(ignored);
    pipe.reset();
    if (fd < 0) return std::unexpected(PlatformIoError::from_errno(err));
    Descriptor d(executor);
    std::error_code ec;
    d.assign(fd, ec);
    // No descriptor owns the duplicate yet, so it has to be closed here or it would leak.
    if (ec) {
        ::close(fd);
        return std::unexpected(PlatformIoError::from_error_code(ec));
    }
    return d;
}

// A write to a child that has gone raises SIGPIPE, which by default ends this whole process;
// ignored, the write fails with EPIPE and only that child's run ends. Children get the default
// back from the spawner.
void ignore_broken_pipe_signal() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction current {};
        // Only the default disposition is replaced; an installed handler or an existing ignore is
        // left alone. If the query fails, nothing changes, and call_once means this check runs
        // once per process.
        if (::sigaction(SIGPIPE, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) return;
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        (void)::sigaction(SIGPIPE, &ignore, nullptr);
    });
}

// The length of the run of white space `text` starts with (0 when it starts with none).
std::size_t leading_white_space(std::string_view text) {
    // Relies on the trimmed view pointing into `text`: the offset of its start is the run's
    // length. An empty result means `text` is all white space, so for an empty `text` the result
    // is 0.
    const std::string_view rest = trim_white_space(text);
    return rest.empty() ? text.size() : static_cast<std::size_t>(rest.data() - text.data());
}

// Built once and shared by the pumps of every pipe interface.
const StreamPumpSettings& pipe_pump() {
    static const StreamPumpSettings s{
        .kind = "Pipe",
        .log = &pipe_log(),
        .max_frame_len = kPipeHwMtu,
        .max_kept_encode_capacity = 2 * std::size_t{16384} + 2,
        .texts =
            {
                .eof = "{} interface {}: stdout EOF",
                .readability_error = "{} interface {}: stdout read error: {}",
                .read_error = "{} interface {}: stdout read error: {}",
                .outgoing_closed = "{} interface {}: outgoing channel closed",
                .write_error = "{} interface {}: stdin write error: {}",
                .frame_written = "{} interface {} TX {} bytes",
            },
        .count_frame_bytes = true,
    };
    return s;
}

// The state the supervisor coroutine owns for the interface's whole life: the interface's ends of
// the handle's two channels, plus the stats and ready latch shared with the handle.
struct Supervisor {
    PipeSettings settings;
    channel::Sender<Bytes> inbound;
    channel::Receiver<OutboundFrame> outbound;
    std::shared_ptr<InterfaceStats> stats;
    std::shared_ptr<ReadyLatch> ready;
};

// The driver has let go of either end of the handle: a child stopped for that is not respawned.
bool driver_let_go(const Supervisor& sv) {
    return sv.inbound.is_closed() || sv.outbound.is_closed();
}

// Whether the detach signal has fired or its sender has gone.
bool detach_requested(std::optional<channel::OneShotReceiver<bool>>& detach) {
    if (!detach) return false;
    // Short-circuiting means error() is read only when nothing was received. A value of either
    // bool counts as a request, and so does a closed sender; "empty, not yet sent" does not.
    auto r = detach->try_receive();
    return r || r.error() == channel::ReceiveError::Closed;
}

// One child's run: frames both ways until its output ends, a write fails or a channel ends.
// `outbound` stays with the supervisor for the next child.
asio::awaitable<void> pipe_io_loop(PipeStreams& streams, const std::string& name,
                                   InterfaceStats& stats,
                                   channel::Receiver<OutboundFrame>& outbound,
                                   channel::Sender<Bytes>& inbound) {
    co_await pump_stream_frames(streams, name, pipe_pump(), stats, outbound, inbound);
}

asio::awaitable<void> pipe_supervisor(Supervisor sv) {
    PipeSettings& s = sv.settings;
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    bool started_before = false;
    for (;;) {
        auto child = spawn_pipe_child(s.command, executor);
        std::optional<PipeStreams> streams;
        if (child) {
            auto to_child = take_pipe(child->stdin_pipe, executor);
            auto from_child = take_pipe(child->stdout_pipe, executor);
            if (to_child && from_child) {
                // The streams pair holds the output side first and the input side second, matching
                // PipeStreams' constructor order.
                streams.emplace(std::move(*from_child), std::move(*to_child));
            } else {
                (void)child->kill();
                (void)co_await child->wait();
                // When a pipe cannot be taken, the child is killed and reaped, and its error
                // replaces `child` so that the spawn-failure branch below logs it. When both pipes
                // failed, the stdin error is the one reported.
                child = std::unexpected(to_child ? from_child.error() : to_child.error());
            }
        }
        if (!child) {
            VORLANE_LOG(kPipeTarget, Warn, "Pipe interface {}: failed to spawn '{}': {}", s.name,
                        s.command, child.error());
        } else {
            VORLANE_LOG(kPipeTarget, Info, "Pipe interface {} online (command: {})", s.name,
                        s.command);
            // Set on every successful start. The first start flips the handle from not-ready;
            // later starts leave it ready.
            sv.ready->set_ready();
            // Offered without waiting: a full or closed channel drops the notice.
            if (started_before && s.reconnected_notice)
                (void)s.reconnected_notice->try_send(InterfaceId{s.interface_id});
            started_before = true;
            // Checked before the I/O starts, so a detach that already fired stops the supervisor
            // without running the child.
            bool detached = detach_requested(s.detach);
            if (!detached && s.detach) {
                // Races the child's I/O against the detach signal; the operator cancels whichever
                // side is still pending. Index 1 means the detach wait finished first. The
                // re-check catches a detach that fired while the I/O was ending.
                auto ended =
                    co_await (pipe_io_loop(*streams, s.name, *sv.stats, sv.outbound, sv.inbound) ||
                              channel::async_receive(*s.detach));
                detached = ended.index() == 1 || detach_requested(s.detach);
            } else if (!detached) {
                co_await pipe_io_loop(*streams, s.name, *sv.stats, sv.outbound, sv.inbound);
            }
            // Closing the parent's pipe ends comes before the kill; waiting afterwards reaps the
            // child so that no zombie is left behind.
            streams.reset();
            (void)child->kill();
            (void)co_await child->wait();
            if (detached) {
                VORLANE_LOG(kPipeTarget, Info,
                            "Pipe interface {}: detach requested, supervisor stopping", s.name);
                co_return;
            }
            // When the driver has dropped the handle, the stop is expected, so no warning is
            // logged.
            if (!driver_let_go(sv))
                VORLANE_LOG(kPipeTarget, Warn,
                            "Pipe interface {}: subprocess terminated, will respawn", s.name);
        }
        // Reached after both a finished run and a failed spawn; a closed inbound channel ends the
        // supervisor.
        if (sv.inbound.is_closed()) {
            VORLANE_LOG(kPipeTarget, Debug, "Pipe interface {}: event loop shut down", s.name);
            co_return;
        }
        // The backoff pause is raced against the detach signal in the same way as the I/O, so a
        // detach during the pause stops the supervisor without waiting out the delay.
        bool detached = detach_requested(s.detach);
        if (!detached && s.detach) {
            auto woke =
                co_await (s.clock->sleep(s.respawn_delay) || channel::async_receive(*s.detach));
            detached = woke.index() == 1 || detach_requested(s.detach);
        } else if (!detached) {
            co_await s.clock->sleep(s.respawn_delay);
        }
        if (detached) {
            VORLANE_LOG(kPipeTarget, Info,
                        "Pipe interface {}: detach requested during backoff, stopping", s.name);
            co_return;
        }
        // The delay is truncated to whole seconds for the log, so a 1500 ms delay prints as 1.
        VORLANE_LOG(kPipeTarget, Info, "Pipe interface {}: respawning after {}s", s.name,
                    std::chrono::duration_cast<std::chrono::seconds>(s.respawn_delay).count());
    }
}

}  // namespace

std::vector<std::string> split_pipe_command(std::string_view command) {
    enum class Quote : std::uint8_t { None, Single, Double };
    std::vector<std::string> words;
    std::string word;
    // Marks a word as begun even when it has no characters yet, so that '' or "" yields an empty
    // word instead of nothing.
    bool started = false;
    Quote quote = Quote::None;
    // The whole character at `at` (a UTF-8 sequence, or one byte of malformed text).
    const auto char_len = [&command](std::size_t at) {
        // A length of 0 from utf8_sequence_length means malformed text; the single byte is then
        // taken on its own, so the scan always advances.
        const std::size_t n = utf8_sequence_length(command.substr(at));
        return n == 0 ? std::size_t{1} : n;
    };
    std::size_t i = 0;
    while (i < command.size()) {
        const char c = command[i];
        switch (quote) {
            case Quote::None:
                // White space splits words only outside quotes; inside quotes it is kept. The
                // whole run is skipped at once, so "a   b" gives ["a","b"].
                if (const std::size_t space = leading_white_space(command.substr(i)); space > 0) {
                    if (started) words.push_back(std::exchange(word, {}));
                    started = false;
                    i += space;
                    continue;
                }
                started = true;
                if (c == '\'') {
                    quote = Quote::Single;
                } else if (c == '"') {
                    quote = Quote::Double;
                } else if (c == '\\') {
                    // The escaped character is taken whole, even when it is multibyte. i moves
                    // past it here, and the ++i below moves past the backslash. A trailing
                    // backslash adds nothing but still starts a word, so `a\` gives "a".
                    if (i + 1 < command.size()) {
                        const std::size_t n = char_len(i + 1);
                        word.append(command.substr(i + 1, n));
                        i += n;
                    }
                } else {
                    word.push_back(c);
                }
                ++i;
                break;
            case Quote::Single:
                if (c == '\'')
                    quote = Quote::None;
                else
                    word.push_back(c);
                ++i;
                break;
            case Quote::Double:
                // Example: "x\"y\n" becomes x"y\n. The escaped quote loses its backslash, while
                // the \n keeps both of its characters.
                if (c == '"') {
                    quote = Quote::None;
                } else if (c == '\\' && i + 1 < command.size() &&
                           (command[i + 1] == '"' || command[i + 1] == '\\')) {
                    word.push_back(command[i + 1]);
                    ++i;
                } else {
                    // Any other escape keeps its backslash; the character after it is read as
                    // usual.
                    word.push_back(c);
                }
                ++i;
                break;
        }
    }
    // An open quote is simply closed here, so `'abc` gives "abc". Example: echo "a b" 'c\d' gives
    // ["echo","a b","c\d"].
    if (started) words.push_back(std::move(word));
    return words;
}

std::expected<process::SupervisedChild, PlatformIoError> spawn_pipe_child(
    std::string_view command, const asio::any_io_executor& executor) {
    // Words are split here and the program is run directly, so no shell expansion takes place.
    std::vector<std::string> words = split_pipe_command(command);
    if (words.empty())
        return std::unexpected(PlatformIoError::invalid_input("empty command for PipeInterface"));
    process::Command c;
    c.program = std::move(words.front());
    // Every word after the first is moved into the argument list unchanged.
    c.args.assign(std::make_move_iterator(words.begin() + 1), std::make_move_iterator(words.end()));
    c.stdin_mode = process::Stdio::Piped;
    c.stdout_mode = process::Stdio::Piped;
    c.stderr_mode = process::Stdio::Inherit;
    // Dropping the SupervisedChild kills the process, so a supervisor that ends early leaves no
    // child running.
    c.kill_on_drop = true;
    return process::spawn_supervised(std::move(c), executor);
}

InterfaceHandle spawn_pipe(const asio::any_io_executor& executor, PipeSettings settings) {
    // Done before any child exists, so that the first failed write already fails with EPIPE
    // instead of ending the process.
    ignore_broken_pipe_signal();
    // Tests pass their own clock; otherwise the supervisor pauses on real steady time.
    if (!settings.clock) settings.clock = steady_reconnect_clock();
    // The handle is online from the start but stays not-ready until the supervisor's first
    // successful spawn sets the latch.
    auto [handle, in_tx, out_rx] = make_interface_handle({.name = settings.name,
                                                          .interface_id = settings.interface_id,
                                                          .kind = InterfaceKind::Pipe,
                                                          .hw_mtu = kPipeHwMtu,
                                                          .capacity = settings.channel_capacity,
                                                          .ready = false,
                                                          .online = true});
    // The stats and ready latch are shared pointers held by both the handle and the supervisor, so
    // updates made in the coroutine show through the handle.
    Supervisor sv{std::move(settings), std::move(in_tx), std::move(out_rx), handle.stats,
                  handle.ready};
    // Exceptions escaping the supervisor are passed to the failure logger and not rethrown on the
    // executor.
    asio::co_spawn(executor, pipe_supervisor(std::move(sv)),
                   task_failure_logger(pipe_log(), "Pipe supervisor"));
    return std::move(handle);
}

}  // namespace vorlane_std::interfaces
