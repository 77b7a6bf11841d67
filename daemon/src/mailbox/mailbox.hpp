// Mailbox: the daemon's own Umbel delivery destination. A thin owner around an Umbel router
// bound to the node identity: the router decodes, checks and de-duplicates what arrives (single
// packets, packets and resources over a direct link, propagated copies stored by this very
// node); the mailbox turns its output into log lines, PN_MAILBOX event-log lines, console events
// (the console thread writes each message to a file and runs `on_inbound`) and node output, and
// announces the destination on its own timer.
//
// It has no thread or timer of its own: the engine calls it from its hooks, on the node thread
// with the node core at hand.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/src/identity.hpp"
#include "core/src/node/events.hpp"
#include "core/src/node/output.hpp"
#include "daemon/src/console.hpp"
#include "std/src/driver/events.hpp"
#include "umbel/src/router/router.hpp"

namespace vorlane_core {
class NodeCore;
}

namespace pelmard {

inline constexpr std::string_view kMailboxTarget = "pelmard::mailbox";
// The first delivery announce with `announce_at_start` goes out this long after the first tick.
inline constexpr std::uint64_t kMailboxStartAnnounceDelayMs = 10'000;
// Node events that the router's own node calls cause are shown to the router again only for
// this many outputs of one drain (the first included); later ones are only passed on.
inline constexpr std::uint64_t kMailboxFeedbackDepth = 8;
inline constexpr std::uint64_t kMailboxMaxIds = 4096;
inline constexpr std::uint64_t kMailboxMaxInboundStampQueue = 256;
inline constexpr std::uint64_t kMailboxOutgoingMessageLimit = 1'000'000;

struct MailboxSettings {
    // Seconds between repeated delivery announces; none: no repeats.
    std::optional<std::uint64_t> announce_interval;
    std::optional<vorlane_core::Bytes> display_name;
    // Sources whose messages are dropped.
    std::vector<vorlane_core::DestinationHash> ignored;
    // Kilobytes (1000 bytes).
    std::uint64_t delivery_transfer_max_accepted_size = 1000;
    bool announce_at_start = false;
    // Announced only; the mailbox asks no stamp of inbound messages.
    std::uint8_t stamp_cost = 0;
};

class Mailbox {
public:
    struct NotArmed {};
    struct Armed {
        std::uint64_t due_ms = 0;
    };
    struct Disabled {};
    using AnnounceState = std::variant<NotArmed, Armed, Disabled>;

    // Registers the delivery destination of a copy of `identity` with the node and sends
    // MailboxReady. The error texts: "the identity has no private key: {}", "could not copy the
    // identity: {}", "delivery destination: {}", "register delivery destination: {}".
    static std::expected<Mailbox, std::string> create(vorlane_core::NodeCore& core,
                                                      const vorlane_core::Identity& identity,
                                                      MailboxSettings settings,
                                                      ConsoleSender console);

    // Every node event, before the engine's own handling of it.
    void handle_event(vorlane_core::NodeCore& core, const vorlane_core::NodeEvent& event,
                      vorlane_core::NodeOutput& out);
    // The same for an event as the driver hands it to the engine. The driver's own kinds mean
    // nothing to the router, and bulk data for other destinations and links is not copied.
    void handle_driver_event(vorlane_core::NodeCore& core,
                             const vorlane_std::driver::NodeEvent& event,
                             vorlane_core::NodeOutput& out);
    // Every tick: the announce timer, then the router's tick.
    void tick(vorlane_core::NodeCore& core, std::uint64_t now_ms, vorlane_core::NodeOutput& out);
    // A propagated copy the engine stored for this mailbox (`umbel_data` without its stamp).
    void deliver_propagated(vorlane_core::NodeCore& core, vorlane_core::ByteView umbel_data,
                            vorlane_core::NodeOutput& out);
    // The common tail: router events acted on, node output merged, node events fed back to the
    // router up to the feedback depth and passed on in order.
    void drain_output(vorlane_core::NodeCore& core, vorlane_umbel::RouterOutput output,
                      vorlane_core::NodeOutput& out);

    const vorlane_core::DestinationHash& delivery_hash() const { return delivery_hash_; }
    const AnnounceState& announce_state() const { return announce_state_; }
    const vorlane_umbel::UmbelRouter& router() const { return router_; }
    vorlane_umbel::UmbelRouter& router() { return router_; }

private:
    Mailbox(vorlane_umbel::UmbelRouter router, MailboxSettings settings, ConsoleSender console,
            vorlane_core::DestinationHash delivery_hash);

    void announce_timer(vorlane_core::NodeCore& core, std::uint64_t now_ms,
                        vorlane_core::NodeOutput& out);
    void on_router_event(vorlane_umbel::RouterEvent& event);

    vorlane_umbel::UmbelRouter router_;
    MailboxSettings settings_;
    AnnounceState announce_state_ = NotArmed{};
    ConsoleSender console_;
    vorlane_core::DestinationHash delivery_hash_;
    // The router's persistence flag never clears once set, and every later output carries the
    // request again: the line is logged once, when the flag changes.
    bool persistence_logged_ = false;
};

}  // namespace pelmard
