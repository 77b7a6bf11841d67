/*
 * Implements the completions table. observe_event visits each node event under the lock: it takes
 * out the waiters the event concludes, records the outcome in the bounded recent list and updates
 * the live-link mirror, then sends the collected answers once the lock is released. cancel
 * withdraws one dropped handle's waiter. close answers every remaining waiter NodeStopped and sets
 * the closed flag that registration checks, and reopen clears that flag. response_resources
 * counts, per link, the outgoing response resources in flight: insert_id_unless_closed raises the
 * count, and a completed or failed outgoing resource, or the link's close, lowers or drops it.
 */
#include "std/src/driver/completions.hpp"

#include <algorithm>
#include <cstring>

#include "core/src/log.hpp"
#include "std/src/driver/log_targets.hpp"

namespace vorlane_std::driver {

namespace {

namespace ev = vorlane_core::node_event;

// Answers decided under the lock, sent after it is released.
struct PendingAnswers {
    // Each entry owns the removed waiter, and with it the sender, together with the single answer
    // chosen for that waiter's kind.
    std::vector<std::pair<Waiter, std::variant<LinkAnswer, ResponseAnswer>>> answers;

    // The same answer for each waiter of `list`, by the kind of each.
    void add_all(std::vector<Waiter>&& list, const LinkAnswer& link_answer,
                 const ResponseAnswer& response_answer) {
        // A list from take_link_waiters can mix link and response waiters from different keys, so
        // the answer kind is chosen per waiter.
        for (auto& w : list) {
            if (std::holds_alternative<channel::OneShotSender<LinkAnswer>>(w.answer))
                answers.emplace_back(std::move(w), link_answer);
            else
                answers.emplace_back(std::move(w), response_answer);
        }
    }

    void send() {
        for (auto& [waiter, answer] : answers) {
            // A waiter whose handle is gone drops the answer silently.
            if (auto* link = std::get_if<channel::OneShotSender<LinkAnswer>>(&waiter.answer)) {
                // A sender kind and an answer alternative that do not match would send nothing;
                // add_all always pairs them by the waiter's kind.
                if (auto* a = std::get_if<LinkAnswer>(&answer)) link->send(std::move(*a));
            } else if (auto* response =
                           std::get_if<channel::OneShotSender<ResponseAnswer>>(&waiter.answer)) {
                if (auto* a = std::get_if<ResponseAnswer>(&answer)) response->send(std::move(*a));
            }
        }
    }
};

void record(Completions::State& s, const CompletionKey& key, CompletionOutcome outcome) {
    // Oldest out first. At kRecentCap 256, the 257th record drops the first one, so recent_outcome
    // stops seeing that outcome and a later registration for it waits instead of being answered at
    // once.
    if (s.recent.size() >= Completions::kRecentCap) s.recent.pop_front();
    s.recent.emplace_back(key, std::move(outcome));
}

std::vector<Waiter> take_waiters(Completions::State& s, const CompletionKey& key) {
    auto it = s.waiters.find(key);
    if (it == s.waiters.end()) return {};
    // The whole list moves out and the key is erased, so a later registration under the same key
    // starts a fresh list.
    std::vector<Waiter> list = std::move(it->second);
    s.waiters.erase(it);
    return list;
}

// Every waiter of any key whose wait depends on `link_id`.
std::vector<Waiter> take_link_waiters(Completions::State& s, const LinkId& link_id,
                                      bool resource_keys_only) {
    std::vector<Waiter> taken;
    for (auto it = s.waiters.begin(); it != s.waiters.end();) {
        auto& list = it->second;
        // When resource_keys_only is set, only resource-keyed lists are scanned; observe_event
        // passes false, so it scans every key.
        if (!resource_keys_only || it->first.tag == CompletionKey::Tag::Resource) {
            for (std::size_t i = 0; i < list.size();) {
                if (list[i].link_id != link_id) {
                    ++i;
                    continue;
                }
                taken.push_back(std::move(list[i]));
                // Swap-remove: the last waiter fills slot i and i is not advanced, so the moved
                // waiter is checked too. Order within the list is not kept.
                if (i + 1 != list.size()) list[i] = std::move(list.back());
                list.pop_back();
            }
        }
        // A key left with no waiter is erased, so the map holds only keys that still have waiters.
        it = list.empty() ? s.waiters.erase(it) : std::next(it);
    }
    return taken;
}

void lower_response_resources(Completions::State& s, const LinkId& link_id) {
    auto it = s.response_resources.find(link_id);
    if (it == s.response_resources.end()) return;
    // A count of 1 or less removes the entry instead of reaching zero, so an absent link means
    // none in flight. Lowering an absent link does nothing.
    if (it->second <= 1)
        s.response_resources.erase(it);
    else
        --it->second;
}

CompletionFailure link_closed(std::uint8_t reason) {
    return {CompletionFailure::Kind::LinkClosed, reason};
}

}  // namespace

CompletionKey CompletionKey::link(const LinkId& id) {
    // Only the first 16 bytes are filled and the rest stay zero. The tag, which operator==
    // compares, keeps a link key apart from a request key with the same 16 bytes.
    CompletionKey k{Tag::Link, {}};
    std::memcpy(k.bytes.data(), id.data(), 16);
    return k;
}

CompletionKey CompletionKey::resource(const vorlane_core::Hash32& hash) {
    return CompletionKey{Tag::Resource, hash};
}

CompletionKey CompletionKey::request(const vorlane_core::Hash16& id) {
    CompletionKey k{Tag::Request, {}};
    std::memcpy(k.bytes.data(), id.data(), 16);
    return k;
}

// The tag is folded in after the byte mix, so keys with equal bytes but different tags tend to
// land in different buckets.
std::size_t CompletionKeyHash::operator()(const CompletionKey& k) const {
    return static_cast<std::size_t>(vorlane_core::detail::mix64(
        vorlane_core::detail::salted_mix(k.bytes.data(), k.bytes.size()) ^
        static_cast<std::uint64_t>(k.tag)));
}

std::uint64_t Completions::State::register_waiter(const CompletionKey& key, const LinkId& link_id,
                                                  decltype(Waiter::answer) answer) {
    // Ids start at 1 and only rise, which keeps 0 free to mean answered at registration.
    const std::uint64_t id = next_waiter_id++;
    waiters[key].push_back(Waiter{std::move(answer), id, link_id});
    return id;
}

std::optional<CompletionOutcome> Completions::State::recent_outcome(
    const CompletionKey& key) const {
    // Scans newest to oldest, so a key recorded twice yields its latest outcome. The cost is
    // linear in the at most 256 entries.
    for (auto it = recent.rbegin(); it != recent.rend(); ++it)
        if (it->first == key) return it->second;
    return std::nullopt;
}

void Completions::observe_event(const NodeEvent& event) {
    PendingAnswers pending;
    std::optional<LinkId> evicted;
    {
        auto s = lock();
        const auto on_established = [&](const ev::LinkEstablished& e) {
            pending.add_all(take_waiters(*s, CompletionKey::link(e.link_id)), LinkAnswer{},
                            std::unexpected(CompletionFailure{}));
            // The order deque gets the id only on first insertion, so a repeated LinkEstablished
            // does not duplicate it.
            if (s->live_links.insert(e.link_id).second) s->live_link_order.push_back(e.link_id);
            // Past 1024 live links the oldest established one is forgotten. A wait registered for
            // it afterwards resolves only on LinkClosed or close(), which the warning below
            // reports.
            if (s->live_links.size() > kLiveLinkCap && !s->live_link_order.empty()) {
                evicted = s->live_link_order.front();
                s->live_link_order.pop_front();
                s->live_links.erase(*evicted);
            }
        };
        const auto on_closed = [&](const ev::LinkClosed& e) {
            // Only a link still in the set is searched for in the order deque, since an evicted
            // link is already gone from both. The search is linear in up to 1024 ids.
            if (s->live_links.erase(e.link_id) > 0) {
                auto at =
                    std::find(s->live_link_order.begin(), s->live_link_order.end(), e.link_id);
                if (at != s->live_link_order.end()) s->live_link_order.erase(at);
            }
            // The close is recorded even for a link never seen established, so a later
            // registration for that link, or for a response over it, fails at once with this
            // reason.
            record(*s, CompletionKey::link(e.link_id), outcome::LinkClosed{e.reason});
            s->response_resources.erase(e.link_id);
            // Every waiter that depends on this link, whether keyed by the link or by a request
            // sent over it, gets LinkClosed with the same reason.
            pending.add_all(take_link_waiters(*s, e.link_id, false),
                            std::unexpected(link_closed(e.reason)),
                            std::unexpected(link_closed(e.reason)));
        };
        const auto on_response = [&](const ev::ResponseReceived& e) {
            const auto key = CompletionKey::request(e.request_id);
            // Recorded before the waiters are taken, so a registration under the lock after this
            // sees ResponseReceived and gets ResponseArrivedEarlier.
            record(*s, key, outcome::ResponseReceived{});
            // Each waiter gets its own copy of the data.
            pending.add_all(take_waiters(*s, key), std::unexpected(CompletionFailure{}),
                            Response{e.data, e.metadata});
        };
        const auto on_timeout = [&](const ev::RequestTimedOut& e) {
            const auto key = CompletionKey::request(e.request_id);
            record(*s, key, outcome::RequestTimedOut{});
            const CompletionFailure timed_out{CompletionFailure::Kind::TimedOut, 0};
            pending.add_all(take_waiters(*s, key), std::unexpected(timed_out),
                            std::unexpected(timed_out));
        };
        const auto on_resource_completed = [&](const ev::ResourceCompleted& e) {
            // Only the last part of a resource this node sent concludes it.
            if (!e.outgoing || e.segment_index != e.segment_count) return;
            lower_response_resources(*s, e.link_id);
            // The recorded outcome has parts equal to total parts. No waiter is answered for a
            // resource here; only the outcome and the in-flight count change.
            record(*s, CompletionKey::resource(e.resource_hash),
                   outcome::ResourceCompleted{e.link_id, e.segment_count, e.segment_count});
        };
        const auto on_resource_failed = [&](const ev::ResourceFailed& e) {
            // Any failure of an outgoing resource concludes it, whatever segment it reached.
            if (!e.outgoing) return;
            lower_response_resources(*s, e.link_id);
            record(*s, CompletionKey::resource(e.resource_hash), outcome::ResourceFailed{e.reason});
        };
        std::visit(
            [&](const auto& e) {
                using E = std::decay_t<decltype(e)>;
                if constexpr (std::is_same_v<E, ev::LinkEstablished>)
                    on_established(e);
                else if constexpr (std::is_same_v<E, ev::LinkClosed>)
                    on_closed(e);
                else if constexpr (std::is_same_v<E, ev::ResponseReceived>)
                    on_response(e);
                else if constexpr (std::is_same_v<E, ev::RequestTimedOut>)
                    on_timeout(e);
                else if constexpr (std::is_same_v<E, ev::ResourceCompleted>)
                    on_resource_completed(e);
                else if constexpr (std::is_same_v<E, ev::ResourceFailed>)
                    on_resource_failed(e);
            },
            event);
    }
    // Logged after the lock is released, keeping the leaf lock free of logging work.
    if (evicted)
        VORLANE_LOG(kCompletionsTarget, Warn,
                    "completion mirror evicted live link {} at cap {} — an "
                    "await_link_established for it now resolves only at LinkClosed or node stop",
                    *evicted, kLiveLinkCap);
    // Answers go out only now, so no waiting task resumes while the table lock is held.
    pending.send();
}

void Completions::cancel(const CompletionKey& key, std::uint64_t waiter_id) {
    // Declared before the guard: the withdrawn answer channels close after the unlock.
    std::vector<Waiter> withdrawn;
    auto s = lock();
    auto it = s->waiters.find(key);
    if (it == s->waiters.end()) return;
    auto& list = it->second;
    std::size_t kept = 0;
    // Compacts in place and keeps order: kept counts the survivors, and each one moves down to
    // slot kept-1. For example, ids 4, 7, 9 with 7 cancelled leave 4, 9, with 7 moved into
    // withdrawn.
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (list[i].waiter_id == waiter_id)
            withdrawn.push_back(std::move(list[i]));
        else if (kept++ != i)
            list[kept - 1] = std::move(list[i]);
    }
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(kept), list.end());
    // An emptied key is erased, as take_link_waiters does, so the map never holds an empty list.
    if (list.empty()) s->waiters.erase(it);
}

void Completions::close() {
    PendingAnswers pending;
    {
        auto s = lock();
        s->closed = true;
        // Counts in flight are dropped, and insert_id_unless_closed raises none while the flag
        // stays set.
        s->response_resources.clear();
        const CompletionFailure stopped{CompletionFailure::Kind::NodeStopped, 0};
        // Every list moves into pending, and the map is then cleared, so a later cancel from a
        // dropped handle finds nothing and returns.
        for (auto& [key, list] : s->waiters)
            pending.add_all(std::move(list), std::unexpected(stopped), std::unexpected(stopped));
        s->waiters.clear();
    }
    pending.send();
}

void Completions::reopen() {
    // Only the flag changes. The recent outcomes and the live-link mirror stay as close() left
    // them, so registrations after a restart still consult them.
    lock()->closed = false;
}

void Completions::insert_id_unless_closed(const LinkId& link_id) {
    auto s = lock();
    // While closed, no count is raised, which matches close() having cleared them all.
    if (!s->closed) ++s->response_resources[link_id];
}

}  // namespace vorlane_std::driver
