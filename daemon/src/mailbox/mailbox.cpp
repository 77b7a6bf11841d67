/*
 * Runs the daemon's own mailbox around an Umbel router. create copies the node identity, registers
 * its delivery destination with the mailbox limits and reports readiness on the console. After
 * that, node events, driver events, ticks and propagated copies go to the router, and every router
 * result passes through drain_output. drain_output acts on router events, merges node output and
 * feeds node events back to the router up to a fixed depth. The announce timer is a small state
 * machine advanced on each tick, and its due time is folded into the tick's next deadline.
 */
#include "daemon/src/mailbox/mailbox.hpp"

#include <deque>
#include <limits>
#include <type_traits>

#include "core/src/log.hpp"
#include "core/src/node/node.hpp"

namespace pelmard {

namespace lg = vorlane_core::log;
namespace re = vorlane_umbel::router_event;
using vorlane_umbel::RouterOutput;
using vorlane_umbel::UmbelRouter;

namespace {

// Clamps to the largest value instead of wrapping, so a huge configured size or interval becomes a
// limit or deadline that is never reached. A zero factor short-cuts the division check.
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    if (a != 0 && b > kMax / a) return kMax;
    return a * b;
}

// Used for deadlines, so now_ms plus a huge interval stays at the maximum rather than wrapping
// into the past.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    return b > kMax - a ? kMax : a + b;
}

}  // namespace

Mailbox::Mailbox(UmbelRouter router, MailboxSettings settings, ConsoleSender console,
                 vorlane_core::DestinationHash delivery_hash)
    : router_(std::move(router)),
      settings_(std::move(settings)),
      console_(std::move(console)),
      delivery_hash_(delivery_hash) {}

std::expected<Mailbox, std::string> Mailbox::create(vorlane_core::NodeCore& core,
                                                    const vorlane_core::Identity& identity,
                                                    MailboxSettings settings,
                                                    ConsoleSender console) {
    // The router is built from a separate copy made from the private key bytes, so the caller
    // keeps its own identity. An identity without a private key cannot own a delivery destination
    // and fails here.
    auto key = identity.private_key_bytes();
    if (!key)
        return std::unexpected(fmt::format("the identity has no private key: {}",
                                           vorlane_core::crypto::debug_string(key.error())));
    auto copy = vorlane_core::Identity::from_private_key(key->view());
    if (!copy)
        return std::unexpected(fmt::format("could not copy the identity: {}",
                                           vorlane_core::crypto::debug_string(copy.error())));
    auto destination = UmbelRouter::delivery_destination(*copy);
    if (!destination)
        return std::unexpected(fmt::format("delivery destination: {}",
                                           vorlane_core::debug_string(destination.error())));
    vorlane_umbel::RouterSettings router_settings;
    // The setting is in kilobytes of 1000 bytes, so the default 1000 gives the router a limit of
    // 1,000,000 bytes.
    router_settings.delivery_transfer_limit =
        sat_mul(settings.delivery_transfer_max_accepted_size, 1000);
    router_settings.outgoing_message_limit = kMailboxOutgoingMessageLimit;
    router_settings.compress_outgoing_resources = true;
    auto router = UmbelRouter::create(core, std::move(*destination), router_settings);
    if (!router)
        return std::unexpected(fmt::format("register delivery destination: {}", router.error()));
    // These router limits are public fields, set after creation. Resetting the inbound stamp
    // requirement means inbound messages need no stamp; settings.stamp_cost is only announced.
    router->max_inbound_stamp_queue = kMailboxMaxInboundStampQueue;
    router->max_delivered_ids = kMailboxMaxIds;
    router->max_processed_transient_ids = kMailboxMaxIds;
    router->max_stamp_costs = kMailboxMaxIds;
    router->max_tickets = kMailboxMaxIds;
    router->inbound_stamp_requirement.reset();
    router->defer_resource_build = false;
    // The console send is best effort; its result is ignored, so a full or closed console does not
    // stop the mailbox from being created.
    const vorlane_core::DestinationHash hash = router->delivery_hash();
    (void)console.try_send(ConsoleEvent{ConsoleEvent::MailboxReady{hash}});
    return Mailbox(std::move(*router), std::move(settings), std::move(console), hash);
}

void Mailbox::handle_event(vorlane_core::NodeCore& core, const vorlane_core::NodeEvent& event,
                           vorlane_core::NodeOutput& out) {
    // A router error is logged and drops this event only, and nothing is added to `out`.
    auto result = router_.handle_event(core, event);
    if (!result) {
        VORLANE_LOG(kMailboxTarget, Warn, "pelmard: mailbox handle_event: {}", result.error());
        return;
    }
    drain_output(core, std::move(*result), out);
}

void Mailbox::handle_driver_event(vorlane_core::NodeCore& core,
                                  const vorlane_std::driver::NodeEvent& event,
                                  vorlane_core::NodeOutput& out) {
    namespace ev = vorlane_core::node_event;
    // The mailbox's router runs no propagation client, so it looks only at packets to its own
    // destination and data on its own links: anything else carrying a payload is passed over
    // without the copy a conversion would make.
    const auto& links = router_.delivery_links;
    // The first visit only decides whether to skip, using references, so no payload is copied for
    // events the router would ignore. Only events that pass are converted in the second visit.
    const bool skip = std::visit(
        [&](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            // A packet counts only when addressed to the mailbox's delivery hash, and link data or
            // a finished resource only when its link is one of the router's delivery links.
            // Messages, requests and responses are always skipped, and so are driver kinds with no
            // core equivalent.
            if constexpr (std::is_same_v<E, ev::PacketReceived>)
                return e.destination_hash != delivery_hash_;
            else if constexpr (std::is_same_v<E, ev::LinkDataReceived> ||
                               std::is_same_v<E, ev::ResourceCompleted>)
                return !links.contains(e.link_id);
            else if constexpr (std::is_same_v<E, ev::MessageReceived> ||
                               std::is_same_v<E, ev::RequestReceived> ||
                               std::is_same_v<E, ev::ResponseReceived>)
                return true;
            else
                return !std::is_constructible_v<vorlane_core::NodeEvent, const E&>;
        },
        event);
    if (skip) return;
    vorlane_core::NodeEvent core_event = std::visit(
        [](const auto& e) -> vorlane_core::NodeEvent {
            using E = std::decay_t<decltype(e)>;
            // The fallback branch exists only so that every alternative compiles; a kind that
            // cannot be converted was returned from above.
            if constexpr (std::is_constructible_v<vorlane_core::NodeEvent, const E&>)
                return e;
            else
                return ev::InterfaceDown{};  // not reached: skipped above
        },
        event);
    handle_event(core, core_event, out);
}

void Mailbox::deliver_propagated(vorlane_core::NodeCore& core, vorlane_core::ByteView umbel_data,
                                 vorlane_core::NodeOutput& out) {
    // Failed propagated deliveries are logged at Debug only, and the copy is dropped.
    auto result = router_.receive_propagated(core, umbel_data);
    if (!result) {
        VORLANE_LOG(kMailboxTarget, Debug, "pelmard: own-mailbox delivery failed: {}",
                    result.error());
        return;
    }
    drain_output(core, std::move(*result), out);
}

void Mailbox::announce_timer(vorlane_core::NodeCore& core, std::uint64_t now_ms,
                             vorlane_core::NodeOutput& out) {
    // The interval is configured in seconds and turned into milliseconds once per call, e.g. 3600
    // becomes 3,600,000.
    const auto interval_ms = [this]() -> std::optional<std::uint64_t> {
        if (!settings_.announce_interval) return std::nullopt;
        return sat_mul(*settings_.announce_interval, 1000);
    }();
    // The first tick only arms the timer and never announces. With announce_at_start and now_ms
    // 5000, the first announce is due at 15000; without it, the first one waits a full interval;
    // with neither, the timer is disabled for good.
    if (std::holds_alternative<NotArmed>(announce_state_)) {
        if (settings_.announce_at_start)
            announce_state_ = Armed{sat_add(now_ms, kMailboxStartAnnounceDelayMs)};
        else if (interval_ms)
            announce_state_ = Armed{sat_add(now_ms, *interval_ms)};
        else
            announce_state_ = Disabled{};
        return;
    }
    auto* armed = std::get_if<Armed>(&announce_state_);
    // Disabled stays disabled, and an armed timer does nothing until its due time is reached.
    if (!armed || now_ms < armed->due_ms) return;
    vorlane_umbel::DeliveryAnnounce data;
    data.display_name = settings_.display_name;
    // A stamp cost of 0 leaves the field out of the announce instead of announcing zero.
    if (settings_.stamp_cost != 0) data.stamp_cost = settings_.stamp_cost;
    data.compression_supported = true;
    const vorlane_core::Bytes app_data = data.encode();
    auto sent = core.announce(delivery_hash_, vorlane_core::ByteView(app_data), std::nullopt);
    if (sent) {
        out.merge(std::move(*sent));
        (void)console_.try_send(ConsoleEvent{ConsoleEvent::DeliveryAnnounceSent{}});
    } else {
        VORLANE_LOG(kMailboxTarget, Warn, "pelmard: mailbox announce failed: {}",
                    vorlane_core::debug_string(sent.error()));
    }
    // The next due time counts from this tick whether or not the announce succeeded, so a failure
    // is retried only after a full interval, or never when there is no interval.
    if (interval_ms)
        announce_state_ = Armed{sat_add(now_ms, *interval_ms)};
    else
        announce_state_ = Disabled{};
}

void Mailbox::tick(vorlane_core::NodeCore& core, std::uint64_t now_ms,
                   vorlane_core::NodeOutput& out) {
    // The timer runs first so that the deadline folded in below is the one it has just set.
    announce_timer(core, now_ms, out);
    auto result = router_.tick(core);
    if (result)
        drain_output(core, std::move(*result), out);
    else
        VORLANE_LOG(kMailboxTarget, Warn, "pelmard: mailbox tick: {}", result.error());
    // The tick's next deadline becomes the earlier of any deadline already in `out` and the
    // announce due time, so the engine wakes the mailbox in time to announce.
    if (const auto* armed = std::get_if<Armed>(&announce_state_)) {
        if (!out.next_deadline_ms || armed->due_ms < *out.next_deadline_ms)
            out.next_deadline_ms = armed->due_ms;
    }
}

void Mailbox::on_router_event(vorlane_umbel::RouterEvent& event) {
    // Messages from an ignored source are dropped before any event-log line or console event.
    // Others are moved into the console event, which leaves the router event's message moved-from.
    if (auto* received = std::get_if<re::MessageReceived>(&event)) {
        vorlane_umbel::Message& m = received->message;
        for (const auto& ignored : settings_.ignored) {
            if (ignored == m.source_hash) {
                VORLANE_LOG(kMailboxTarget, Debug,
                            "pelmard: mailbox dropped message from ignored source {}",
                            m.source_hash.hex());
                return;
            }
        }
        VORLANE_EVENT(kMailboxTarget, "PN_MAILBOX", lg::kv("src", m.source_hash.hex()),
                      lg::kv("bytes", static_cast<std::uint64_t>(m.content.size())));
        (void)console_.try_send(ConsoleEvent{ConsoleEvent::MailboxMessage{std::move(m)}});
        return;
    }
    // Only the first persistence request is logged; later ones return here. Every other router
    // event is logged at Debug.
    if (std::holds_alternative<re::PersistenceRequested>(event)) {
        if (persistence_logged_) return;
        persistence_logged_ = true;
    }
    VORLANE_LOG(kMailboxTarget, Debug, "pelmard: mailbox router event: {}", event);
}

void Mailbox::drain_output(vorlane_core::NodeCore& core, RouterOutput output,
                           vorlane_core::NodeOutput& out) {
    // Outputs are handled breadth-first. Feeding a node event back to the router can yield a
    // further output, which is queued behind the current ones.
    std::deque<RouterOutput> queue;
    queue.push_back(std::move(output));
    std::uint64_t taken = 0;
    while (!queue.empty()) {
        RouterOutput next = std::move(queue.front());
        queue.pop_front();
        // `taken` counts the outputs handled so far in this drain, including the first.
        ++taken;
        for (auto& event : next.events)
            on_router_event(event);
        // The node events are taken out before the merge so that merge adds none of them; each is
        // appended afterwards, one by one, in its original order. clear() makes the moved-from
        // vector surely empty.
        std::vector<vorlane_core::NodeEvent> events = std::move(next.node.events);
        next.node.events.clear();
        out.merge(std::move(next.node));
        for (auto& event : events) {
            // Only events from the first eight outputs go back to the router. Events from the
            // ninth output onward are only passed on, which bounds a feedback loop between the
            // router and its own node calls.
            if (taken <= kMailboxFeedbackDepth) {
                auto more = router_.handle_event(core, event);
                if (more)
                    queue.push_back(std::move(*more));
                else
                    VORLANE_LOG(kMailboxTarget, Warn, "pelmard: mailbox handle_event: {}",
                                more.error());
            }
            // Every event reaches `out`, whether it was fed back or not.
            out.events.push_back(std::move(event));
        }
    }
}

}  // namespace pelmard
