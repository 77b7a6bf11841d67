// The driver's table of one-shot waiters: application tasks that wait for a link to be
// established or for the response to a request, without holding the node-core lock and
// without polling.
//
// The dispatch shows every node event to the table (observe_event), which answers the waiters
// the event concerns and records the outcome. Because an event can come before the waiter that
// wants it, the table also keeps two bounded memories that registration consults: the links
// seen established and not yet closed (at most 1024; the oldest is forgotten beyond that) and
// the last 256 outcomes. When the driver stops, close() answers every remaining waiter
// NodeStopped; a start reopens the table.
//
// One tracked mutex guards the state; it is a leaf (nothing else is taken while it is held)
// and answers are sent only after it is released, so no waiting task runs under it. A waiter
// is removed in the same critical section that decides its answer, so it is answered at most
// once.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "core/src/bytes.hpp"
#include "std/src/channel/oneshot.hpp"
#include "std/src/driver/events.hpp"
#include "std/src/sync_ext.hpp"

namespace vorlane_std::driver {

using vorlane_core::LinkId;

// What a waiter waits for and what an outcome is recorded under.
struct CompletionKey {
    enum class Tag : std::uint8_t { Link = 0, Resource = 1, Request = 2 };
    Tag tag = Tag::Link;
    // The link id or request id in the first 16 bytes (the rest zero), or the resource hash.
    std::array<std::uint8_t, 32> bytes{};

    static CompletionKey link(const LinkId& id);
    static CompletionKey resource(const vorlane_core::Hash32& hash);
    static CompletionKey request(const vorlane_core::Hash16& id);

    bool operator==(const CompletionKey&) const = default;
};

struct CompletionKeyHash {
    std::size_t operator()(const CompletionKey& k) const;
};

namespace outcome {
struct LinkClosed {
    std::uint8_t reason = 0;
    bool operator==(const LinkClosed&) const = default;
};
struct ResourceCompleted {
    LinkId link_id;
    std::uint32_t parts = 0;
    std::uint32_t total_parts = 0;
    bool operator==(const ResourceCompleted&) const = default;
};
struct ResourceFailed {
    std::uint8_t reason = 0;
    bool operator==(const ResourceFailed&) const = default;
};
struct ResponseReceived {
    bool operator==(const ResponseReceived&) const = default;
};
struct RequestTimedOut {
    bool operator==(const RequestTimedOut&) const = default;
};
}  // namespace outcome

using CompletionOutcome =
    std::variant<outcome::LinkClosed, outcome::ResourceCompleted, outcome::ResourceFailed,
                 outcome::ResponseReceived, outcome::RequestTimedOut>;

// Why a wait ended without what it waited for.
struct CompletionFailure {
    enum class Kind : std::uint8_t { LinkClosed, TimedOut, ResponseArrivedEarlier, NodeStopped };
    Kind kind = Kind::NodeStopped;
    // The close reason, for LinkClosed.
    std::uint8_t reason = 0;

    bool operator==(const CompletionFailure&) const = default;
};

// A response as its waiter receives it: its own copy of the data.
struct Response {
    vorlane_core::Bytes data;
    std::optional<vorlane_core::Bytes> metadata;
    bool operator==(const Response&) const = default;
};

// A link waiter's answer: a value when the link is established.
using LinkAnswer = std::expected<void, CompletionFailure>;
using ResponseAnswer = std::expected<Response, CompletionFailure>;

struct Waiter {
    std::variant<channel::OneShotSender<LinkAnswer>, channel::OneShotSender<ResponseAnswer>> answer;
    // Never 0: an answer given at registration has waiter id 0.
    std::uint64_t waiter_id = 0;
    // The link the wait depends on: the link itself, or the one the request went over.
    LinkId link_id;
};

class Completions {
public:
    static constexpr std::size_t kLiveLinkCap = 1024;
    static constexpr std::size_t kRecentCap = 256;

    // The table's state; the accessors read and register under lock().
    struct State {
        std::deque<LinkId> live_link_order;
        std::deque<std::pair<CompletionKey, CompletionOutcome>> recent;
        std::unordered_map<CompletionKey, std::vector<Waiter>, CompletionKeyHash> waiters;
        std::unordered_set<LinkId, vorlane_core::ByteArrayHash> live_links;
        std::unordered_map<LinkId, std::uint32_t, vorlane_core::ByteArrayHash> response_resources;
        std::uint64_t next_waiter_id = 1;
        bool closed = false;

        // Appends a waiter to the key's list; its id.
        std::uint64_t register_waiter(const CompletionKey& key, const LinkId& link_id,
                                      decltype(Waiter::answer) answer);
        // The newest outcome recorded for `key`.
        std::optional<CompletionOutcome> recent_outcome(const CompletionKey& key) const;
    };

    sync_ext::TrackedGuard<State> lock() { return sync_ext::lock_or_recover(state_); }

    // Answers and records what `event` concludes.
    void observe_event(const NodeEvent& event);
    // Withdraws a waiter whose handle was dropped unanswered; unknown keys and ids are no error.
    void cancel(const CompletionKey& key, std::uint64_t waiter_id);
    // The driver stopped: no new waiter is registered, every waiting one gets NodeStopped.
    void close();
    void reopen();
    // Remote management sent a response as a resource over `link_id`.
    void insert_id_unless_closed(const LinkId& link_id);

private:
    sync_ext::TrackedMutex<State> state_;
};

}  // namespace vorlane_std::driver
