// The console thread: the one place the daemon's status lines are printed and its own
// mailbox's messages are written to disk. The engine runs inside the node's event loop and
// must never wait on the terminal, the disk or a program, so it sends a `ConsoleEvent` over an
// unbounded channel and goes on; this thread prints each event's line on standard error and,
// for a message delivered to the daemon's own mailbox, writes it to a file in `messages` and
// runs the configured `on_inbound` program with the file's path.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/src/bytes.hpp"
#include "std/src/channel/queue.hpp"
#include "std/src/platform_io_error.hpp"
#include "umbel/src/message.hpp"

namespace pelmard {

struct ConsoleEvent {
    // Texts marked fixed are constants the sender chooses ("list", "ok", …).
    struct PropagationReady {
        vorlane_core::DestinationHash destination;
    };
    struct Broken {
        std::string text;
    };
    struct NodeAnnounceSent {};
    struct Stored {
        vorlane_core::Hash32 message_id{};
        bool duplicate = false;
    };
    struct RejectedUpload {
        std::string reason;
    };
    struct ServedGet {
        std::uint64_t count = 0;
        std::string_view mode;  // fixed
    };
    struct Evicted {
        std::uint64_t count = 0;
    };
    struct PeerChange {
        vorlane_core::DestinationHash peer;
        std::string_view action;  // fixed
        std::string_view reason;  // fixed
    };
    struct Offer {
        vorlane_core::DestinationHash peer;
        std::string_view label;  // fixed
        std::uint64_t offered = 0;
        std::uint64_t wanted = 0;
    };
    struct Sync {
        vorlane_core::DestinationHash peer;
        std::string_view label;  // fixed
        std::uint64_t transferred = 0;
        std::uint64_t bytes = 0;
        std::string_view outcome;  // fixed
    };
    struct PeeringKeyMined {
        std::uint16_t value = 0;
        vorlane_core::DestinationHash peer;
    };
    struct MailboxReady {
        vorlane_core::DestinationHash delivery;
    };
    struct DeliveryAnnounceSent {};
    struct MailboxMessage {
        vorlane_umbel::Message message;
    };
    struct ControlAnswered {
        std::string_view path;  // fixed
        bool ok = false;
    };

    // The alternative's index is the event's tag.
    using Kind = std::variant<PropagationReady, Broken, NodeAnnounceSent, Stored, RejectedUpload,
                              ServedGet, Evicted, PeerChange, Offer, Sync, PeeringKeyMined,
                              MailboxReady, DeliveryAnnounceSent, MailboxMessage, ControlAnswered>;
    Kind kind;

    std::uint8_t tag() const { return static_cast<std::uint8_t>(kind.index()); }
};

using ConsoleSender = vorlane_std::channel::Sender<ConsoleEvent>;
using ConsoleReceiver = vorlane_std::channel::Receiver<ConsoleEvent>;

// The console channel: many senders, the console thread the one receiver. Its capacity is
// beyond reach, so a send never waits; a send after the thread has gone reports Closed, which
// senders ignore.
std::pair<ConsoleSender, ConsoleReceiver> console_channel();

// Where the console writes its lines: standard error, or what a test gives.
struct ConsoleOutput {
    std::FILE* lines = stderr;
};

// Prints the event's line(s) and, for a mailbox message, writes its file and runs
// `on_inbound`. Reports its own failures on the console and returns nothing.
void print_console_event(const ConsoleEvent& event, const std::filesystem::path& messages_dir,
                         const std::optional<std::string>& on_inbound,
                         const ConsoleOutput& out = {});

// The thread's body: every event in the order sent, each handled whole before the next, until
// every sender is gone and the queue is empty.
void run_console_thread(ConsoleReceiver events, std::filesystem::path messages_dir,
                        std::optional<std::string> on_inbound, ConsoleOutput out = {});

// The running console thread. Letting the handle go leaves the thread to finish on its own or
// to end with the process.
class ConsoleThread {
public:
    // Starts a plain thread running run_console_thread; the system's refusal as the error.
    static std::expected<ConsoleThread, vorlane_std::PlatformIoError> start(
        ConsoleReceiver events, std::filesystem::path messages_dir,
        std::optional<std::string> on_inbound, ConsoleOutput out = {});

    ConsoleThread(ConsoleThread&&) noexcept;
    ConsoleThread& operator=(ConsoleThread&&) noexcept;
    ~ConsoleThread();

    // Waits at most `bound` for the thread to end (every sender gone, everything queued
    // handled): true when it has.
    bool join_for(std::chrono::milliseconds bound);

private:
    struct State;
    explicit ConsoleThread(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// The words of an `on_inbound` command: split at Unicode white space outside quotes; a single
// or double quote opens a run that the same quote closes, whose characters (white space and
// the other quote included) belong to the word, while the quotes themselves are dropped; no
// escape character. A quoted run makes a word even when empty; a quote left open runs to the
// end.
std::vector<std::string> split_command_words(std::string_view command);

// A wait status as the operator reads it: "exit status: 3", "signal: 9 (SIGKILL)".
std::string wait_status_text(int wait_status);

// The content of an own-mailbox file: a MessagePack map of "state" 0, "umbel_bytes" (the
// packed message), "transport_encrypted" and "transport_encryption" (false and "Unencrypted"
// for paper messages, else true and "Curve25519") and "method".
vorlane_core::Bytes mailbox_file_content(vorlane_core::ByteView packed,
                                         vorlane_umbel::DeliveryMethod method);

}  // namespace pelmard
