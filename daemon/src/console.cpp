/*
 * Turns engine events into console lines on a thread of their own. For a message addressed to the
 * daemon's own mailbox, it also writes the message file and runs the operator's hook.
 * run_console_thread drains the channel that console_channel creates and hands each event to
 * print_console_event. That function dispatches on the event's alternative, and the mailbox case
 * goes through deliver, mailbox_file_content, split_command_words and run_hook. ConsoleThread owns
 * the std::thread and shares a done flag with it, so its destructor and join_for can tell a
 * finished thread from a busy one.
 */
#include "daemon/src/console.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "std/src/storage/file_routines.hpp"
#include "std/src/utf8.hpp"
#include "umbel/src/msgpack.hpp"

// The spawned hook inherits the daemon's environment through this POSIX global.
extern char** environ;

namespace pelmard {

namespace fs = std::filesystem;
using vorlane_core::Bytes;
using vorlane_core::ByteView;
using vorlane_core::DestinationHash;
using vorlane_std::PlatformIoError;

std::pair<ConsoleSender, ConsoleReceiver> console_channel() {
    return vorlane_std::channel::bounded<ConsoleEvent>(SIZE_MAX);
}

namespace {

// The first 8 bytes of a hash, as status lines show peers and messages.
std::string hex16(ByteView hash) {
    return vorlane_core::to_hex(hash.first(8));
}
// Lets status lines pass a destination hash directly.
std::string hex16(const DestinationHash& hash) {
    return hex16(hash.view());
}

// One event's text goes out in one write, so that nothing printed meanwhile by another thread
// lands inside it.
void print(const ConsoleOutput& out, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), out.lines);
    // Flushing after each event pushes the line out at once, even when a test hands in a fully
    // buffered stream.
    std::fflush(out.lines);
}

// Gathers one lambda per event alternative into a single visitor. std::visit does not compile if
// an alternative of ConsoleEvent::Kind has no matching lambda, so a new event kind needs a printer
// here.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
// Deduction guide, so Overloaded{...} deduces its bases from the lambdas without naming closure
// types.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Runs the hook and waits for it; standard output and error go to /dev/null.
void run_hook(std::vector<std::string> words, const ConsoleOutput& out) {
    // argv points into the strings of `words`, which this function owns by value, so the pointers
    // stay valid through the spawn. The list ends with the null pointer the exec family requires.
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's stdout is opened on /dev/null and then copied onto stderr; the actions run in
    // this order, so both end up on /dev/null.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    // The program starts as if from a shell: no signal blocked (this thread may block some for
    // the runtime's signal handling), and SIGPIPE back to its default.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, pipe_only;
    sigemptyset(&none);
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &pipe_only);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    // posix_spawnp searches PATH when the first word has no slash. It returns an error number
    // instead of setting errno, hence from_errno(started).
    const int started = ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (started != 0) {
        print(out, fmt::format("pelmard: on_inbound hook failed to run: {}\n",
                               to_string(PlatformIoError::from_errno(started))));
        return;
    }
    int status = 0;
    // waitpid is retried when a signal interrupts it; any other failure is reported and the child
    // is left unwaited.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno == EINTR) continue;
        print(out, fmt::format("pelmard: on_inbound hook failed to run: {}\n",
                               to_string(PlatformIoError::from_errno(errno))));
        return;
    }
    // A nonzero exit or a death by signal is reported with wait_status_text, for example "exit
    // status: 1". The hook's own output is discarded.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        print(out,
              fmt::format("pelmard: on_inbound hook exited with {}\n", wait_status_text(status)));
}

void deliver(const vorlane_umbel::Message& message, const fs::path& messages_dir,
             const std::optional<std::string>& on_inbound, const ConsoleOutput& out) {
    // The file is named by the full message id in hex, so the same message always lands in the
    // same file.
    const std::string name = message.message_id.hex();
    const fs::path final_path = messages_dir / name;
    // The process id in the temporary name keeps two daemon processes sharing the directory from
    // writing one temporary file.
    const fs::path tmp_path = messages_dir / fmt::format("{}.tmp.{}", name, ::getpid());
    // Decrypted messages: for the owner's eyes only.
    auto written = vorlane_std::replace_file(final_path, tmp_path,
                                             mailbox_file_content(message.pack(), message.method),
                                             vorlane_std::kPrivateFileMode);
    if (!written) {
        ::unlink(tmp_path.c_str());
        print(out, fmt::format("pelmard: could not write message file {}: {}\n",
                               final_path.string(), to_string(written.error().error)));
        return;
    }
    // The source hash is only a claim until the sender's signature has been checked against
    // its known identity; the operator is told when it could not be.
    const bool unverified = message.verification == vorlane_umbel::VerificationState::Unverified;
    print(out, fmt::format("pelmard: mailbox received message from {}, written to {}{}\n",
                           hex16(message.source_hash), final_path.string(),
                           unverified ? " (signature not verified: sender unknown)" : ""));
    if (!on_inbound) return;
    // A command that splits into no words, such as one of only white space, runs nothing.
    // Otherwise the file path becomes the last argument: "notify --tag 'new mail'" runs notify
    // with --tag, new mail and the path.
    std::vector<std::string> words = split_command_words(*on_inbound);
    if (words.empty()) return;
    words.push_back(final_path.string());
    run_hook(std::move(words), out);
}

}  // namespace

void print_console_event(const ConsoleEvent& event, const fs::path& messages_dir,
                         const std::optional<std::string>& on_inbound, const ConsoleOutput& out) {
    using E = ConsoleEvent;
    // Each alternative makes a single print call, so its lines arrive together. Only
    // MailboxMessage does more, through deliver.
    std::visit(
        Overloaded{
            [&](const E::PropagationReady& e) {
                print(out, fmt::format("pelmard: propagation node ready, destination {}\n"
                                       "pelmard: clients set this hash as their propagation "
                                       "node\n",
                                       e.destination.hex()));
            },
            [&](const E::Broken& e) { print(out, fmt::format("pelmard: broken: {}\n", e.text)); },
            [&](const E::NodeAnnounceSent&) { print(out, "pelmard: node announce sent\n"); },
            [&](const E::Stored& e) {
                // With duplicate set, the upload named a message already held, and the other
                // wording is printed.
                const std::string id = hex16(ByteView(e.message_id));
                print(out, e.duplicate ? fmt::format("pelmard: duplicate upload {} re-proven\n", id)
                                       : fmt::format("pelmard: stored message {}\n", id));
            },
            [&](const E::RejectedUpload& e) {
                print(out, fmt::format("pelmard: rejected upload: {}\n", e.reason));
            },
            [&](const E::ServedGet& e) {
                print(out,
                      fmt::format("pelmard: served /get {} ({} message(s))\n", e.mode, e.count));
            },
            [&](const E::Evicted& e) {
                print(out, fmt::format("pelmard: evicted {} message(s)\n", e.count));
            },
            [&](const E::PeerChange& e) {
                print(out,
                      fmt::format("pelmard: peer {} {} ({})\n", e.action, hex16(e.peer), e.reason));
            },
            [&](const E::Offer& e) {
                print(out, fmt::format("pelmard: offer {} peer {} offered {} wanted {}\n", e.label,
                                       hex16(e.peer), e.offered, e.wanted));
            },
            [&](const E::Sync& e) {
                print(out, fmt::format("pelmard: sync {} peer {} transferred {} ({} B): {}\n",
                                       e.label, hex16(e.peer), e.transferred, e.bytes, e.outcome));
            },
            [&](const E::PeeringKeyMined& e) {
                print(out, fmt::format("pelmard: peering key mined for {} (value {})\n",
                                       hex16(e.peer), e.value));
            },
            [&](const E::MailboxReady& e) {
                print(out, fmt::format("pelmard: mailbox ready, delivery {}\n", e.delivery.hex()));
            },
            [&](const E::DeliveryAnnounceSent&) {
                print(out, "pelmard: delivery announce sent\n");
            },
            [&](const E::MailboxMessage& e) { deliver(e.message, messages_dir, on_inbound, out); },
            [&](const E::ControlAnswered& e) {
                print(out,
                      fmt::format("pelmard: control request {} answered (ok={})\n", e.path, e.ok));
            },
        },
        event.kind);
}

void run_console_thread(ConsoleReceiver events, fs::path messages_dir,
                        std::optional<std::string> on_inbound, ConsoleOutput out) {
    // receive yields an empty optional only once every sender is gone and the queue is drained;
    // that ends the loop and so the thread.
    while (auto event = events.receive())
        print_console_event(*event, messages_dir, on_inbound, out);
}

// Kept behind a unique_ptr, so a moved-from handle holds null, which the destructor and join_for
// treat as nothing to wait for.
struct ConsoleThread::State {
    struct Done {
        std::mutex mutex;
        std::condition_variable cv;
        // Set under the mutex and signalled through cv once run_console_thread has returned.
        bool done = false;
    };
    std::thread thread;
    // Shared with the thread, which may outlive the handle.
    std::shared_ptr<Done> done = std::make_shared<Done>();
};

std::expected<ConsoleThread, PlatformIoError> ConsoleThread::start(
    ConsoleReceiver events, fs::path messages_dir, std::optional<std::string> on_inbound,
    ConsoleOutput out) {
    auto state = std::make_unique<State>();
    try {
        // std::thread's constructor throws std::system_error when the system cannot start a
        // thread. That becomes the returned error, and the unused State is dropped.
        state->thread =
            std::thread([events = std::move(events), dir = std::move(messages_dir),
                         command = std::move(on_inbound), out, done = state->done]() mutable {
                run_console_thread(std::move(events), std::move(dir), std::move(command), out);
                std::lock_guard lock(done->mutex);
                done->done = true;
                done->cv.notify_all();
            });
    } catch (const std::system_error& e) {
        return std::unexpected(PlatformIoError::from_error_code(e.code()));
    }
    return ConsoleThread(std::move(state));
}

ConsoleThread::ConsoleThread(std::unique_ptr<State> state) : state_(std::move(state)) {}
ConsoleThread::ConsoleThread(ConsoleThread&&) noexcept = default;

ConsoleThread& ConsoleThread::operator=(ConsoleThread&& other) noexcept {
    if (this != &other) {
        // The old state moves into a local whose destructor joins or detaches its thread when this
        // block ends. Assigning over a State whose thread is still joinable would destroy a
        // joinable std::thread, which terminates the program.
        ConsoleThread gone(std::move(*this));
        state_ = std::move(other.state_);
    }
    return *this;
}

ConsoleThread::~ConsoleThread() {
    if (!state_ || !state_->thread.joinable()) return;
    // The flag is read under the lock. When it is set, the thread has only its last steps left, so
    // join returns promptly. Otherwise the thread is detached, and it keeps the shared Done alive
    // itself.
    bool done = false;
    {
        std::lock_guard lock(state_->done->mutex);
        done = state_->done->done;
    }
    if (done)
        state_->thread.join();
    else
        state_->thread.detach();
}

bool ConsoleThread::join_for(std::chrono::milliseconds bound) {
    if (!state_ || !state_->thread.joinable()) return true;
    {
        std::unique_lock lock(state_->done->mutex);
        // The predicate copes with spurious wakeups and with a flag set before the wait began. On
        // timeout the thread stays joinable, so join_for can be called again.
        if (!state_->done->cv.wait_for(lock, bound, [&] { return state_->done->done; }))
            return false;
    }
    state_->thread.join();
    return true;
}

// For example, `prog 'a b' ""` gives prog, "a b" and an empty word, and `a"b c"d` gives the single
// word ab cd.
std::vector<std::string> split_command_words(std::string_view command) {
    std::vector<std::string> words;
    std::string word;
    // Whether the word has had a quoted run, which makes it a word even when empty.
    bool quoted = false;
    // The character that opened the current quoted run, or 0 outside one.
    char quote = 0;
    for (std::size_t i = 0; i < command.size();) {
        const char c = command[i];
        if (quote != 0) {
            if (c == quote)
                quote = 0;
            else
                word += c;
            ++i;
        } else if (c == '\'' || c == '"') {
            quote = c;
            quoted = true;
            ++i;
        } else if (const std::size_t space = vorlane_std::white_space_length(command.substr(i));
                   space > 0) {
            if (quoted || !word.empty()) words.push_back(std::move(word));
            word.clear();
            quoted = false;
            i += space;
        } else {
            word += c;
            ++i;
        }
    }
    // A word still open at the end is kept, including one inside an unclosed quote.
    if (quoted || !word.empty()) words.push_back(std::move(word));
    return words;
}

std::string wait_status_text(int wait_status) {
    if (WIFEXITED(wait_status)) return fmt::format("exit status: {}", WEXITSTATUS(wait_status));
    // Statuses neither exited nor signalled, such as stopped, are shown as the raw number.
    if (!WIFSIGNALED(wait_status)) return fmt::format("unrecognised wait status: {}", wait_status);
    const int signal = WTERMSIG(wait_status);
    std::string text = fmt::format("signal: {}", signal);
    // sigabbrev_np is a GNU extension that returns null for a number it has no name for; only the
    // number is shown then.
    if (const char* abbrev = ::sigabbrev_np(signal)) text += fmt::format(" (SIG{})", abbrev);
    if (WCOREDUMP(wait_status)) text += " (core dumped)";
    return text;
}

Bytes mailbox_file_content(ByteView packed, vorlane_umbel::DeliveryMethod method) {
    namespace mp = vorlane_umbel::msgpack;
    const bool paper = method == vorlane_umbel::DeliveryMethod::Paper;
    Bytes out;
    // The 96 spare bytes cover the rest: the keys, a bin header of at most 5 bytes and the other
    // values add up to at most 88.
    out.reserve(packed.size() + 96);
    // Five pairs, one per key written below; adding or removing a key must change this count.
    mp::write_map_len(out, 5);
    mp::write_str(out, "state");
    mp::write_uint(out, 0);
    mp::write_str(out, "umbel_bytes");
    mp::write_bin(out, packed);
    mp::write_str(out, "transport_encrypted");
    mp::write_bool(out, !paper);
    mp::write_str(out, "transport_encryption");
    mp::write_str(out, paper ? "Unencrypted" : "Curve25519");
    mp::write_str(out, "method");
    // The delivery method's numeric value, written as an unsigned integer.
    mp::write_uint(out, static_cast<std::uint8_t>(method));
    return out;
}

}  // namespace pelmard
