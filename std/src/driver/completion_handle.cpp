/*
 * Builds the two kinds of wait handle. Each registration takes the completions lock once. If the
 * table is closed or already knows the outcome, the answer is decided then; otherwise a waiter is
 * left in the table, and the handle carries its id for later withdrawal. An answer decided at
 * registration goes out on the one-shot after the lock is released, and its handle has waiter id
 * 0, so dropping that handle never touches the table.
 */
#include "std/src/driver/completion_handle.hpp"

#include <utility>

namespace vorlane_std::driver {

namespace {

CompletionFailure failure(CompletionFailure::Kind kind, std::uint8_t reason = 0) {
    return CompletionFailure{kind, reason};
}

// The close reason of a link that `recent` remembers as closed.
std::optional<std::uint8_t> recently_closed(const Completions::State& s, const LinkId& link_id) {
    const auto o = s.recent_outcome(CompletionKey::link(link_id));
    if (const auto* closed = o ? std::get_if<outcome::LinkClosed>(&*o) : nullptr)
        return closed->reason;
    return std::nullopt;
}

// Registers under `key` unless `decide` answers at once (with the lock held); the answer is
// sent after the lock is released.
template <class Answer, class Decide>
CompletionHandle<Answer> register_wait(const std::shared_ptr<Completions>& completions,
                                       const CompletionKey& key, const LinkId& link_id,
                                       Decide decide) {
    // When the answer is decided at once, the sender stays here and is used below. Otherwise it
    // moves into the table, and this function keeps only the receiver.
    auto [tx, rx] = channel::oneshot<Answer>();
    std::optional<Answer> immediate;
    std::uint64_t waiter_id = 0;
    {
        auto s = completions->lock();
        if (s->closed)
            immediate.emplace(std::unexpected(failure(CompletionFailure::Kind::NodeStopped)));
        else
            immediate = decide(*s);
        // The check and the registration share one critical section with observe_event, so an
        // event cannot slip in between them and go unseen by this wait.
        if (!immediate) waiter_id = s->register_waiter(key, link_id, std::move(tx));
    }
    if (immediate) tx.send(std::move(*immediate));
    // waiter_id is still 0 when the answer was decided above; that tells the handle's destructor
    // there is nothing to cancel.
    return CompletionHandle<Answer>(std::move(rx), waiter_id, completions, key);
}

}  // namespace

LinkCompletion register_link_wait(const std::shared_ptr<Completions>& completions,
                                  const LinkId& link_id) {
    return register_wait<LinkAnswer>(
        completions, CompletionKey::link(link_id), link_id,
        [&](const Completions::State& s) -> std::optional<LinkAnswer> {
            // A link still in the live set succeeds at once. A link evicted past the cap, or never
            // seen, falls through to the recent-close check and then to registration.
            if (s.live_links.contains(link_id)) return LinkAnswer{};
            if (auto reason = recently_closed(s, link_id))
                return std::unexpected(failure(CompletionFailure::Kind::LinkClosed, *reason));
            return std::nullopt;
        });
}

ResponseCompletion register_response_wait(const std::shared_ptr<Completions>& completions,
                                          const vorlane_core::Hash16& request_id,
                                          const LinkId& link_id) {
    const auto key = CompletionKey::request(request_id);
    // The link is not checked against the live links: a wait over a link that is up, or not
    // yet known, is simply registered.
    return register_wait<ResponseAnswer>(
        completions, key, link_id,
        [&](const Completions::State& s) -> std::optional<ResponseAnswer> {
            // A response or timeout already recorded for this request id ends the wait at once.
            // For a response, this gives ResponseArrivedEarlier rather than the data, because
            // recent keeps no payload.
            if (const auto o = s.recent_outcome(key)) {
                if (std::holds_alternative<outcome::ResponseReceived>(*o))
                    return std::unexpected(
                        failure(CompletionFailure::Kind::ResponseArrivedEarlier));
                if (std::holds_alternative<outcome::RequestTimedOut>(*o))
                    return std::unexpected(failure(CompletionFailure::Kind::TimedOut));
            }
            // This comes after the request's own outcome, so a recorded response or timeout takes
            // precedence over a recorded close of the link it went over.
            if (auto reason = recently_closed(s, link_id))
                return std::unexpected(failure(CompletionFailure::Kind::LinkClosed, *reason));
            return std::nullopt;
        });
}

}  // namespace vorlane_std::driver
