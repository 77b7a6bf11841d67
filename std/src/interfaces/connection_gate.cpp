/*
 * Admits remote connections for one server gate. admit checks three limits in order under the
 * state's mutex: the server's open count, the source's count, then the node-wide atomic count. A
 * refusal only raises the refused counter. An admitted connection takes one place in each of the
 * three counts and gets a ticket whose release lambda holds the shared state, so the places are
 * given back even after the gate is gone. The node-wide place is claimed by compare-exchange,
 * because other gates change that count without this mutex.
 */
#include "std/src/interfaces/connection_gate.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

#include <fmt/format.h>

namespace vorlane_std::interfaces {

// Shared by every copy of the gate and by every ticket it issued. The mutex guards open, refused
// and by_source; node_wide is atomic and is shared with other gates.
struct ConnectionGate::State {
    State(std::uint64_t max, std::uint64_t per, RemoteConnectionCount all)
        : max_connections(max), per_source(per), node_wide(std::move(all)) {}

    const std::uint64_t max_connections;
    const std::uint64_t per_source;
    const RemoteConnectionCount node_wide;
    std::mutex mutex;
    std::uint64_t open = 0;
    std::uint64_t refused = 0;
    // A source's entry is erased when its count falls back to zero, so the map holds only sources
    // with connections open.
    std::map<std::string, std::uint64_t, std::less<>> by_source;
};

std::uint64_t remote_connection_cap(std::uint64_t descriptor_limit) {
    // Worked: a limit of 1024 gives 1024 - min(384, 512) = 640, and a limit of 500 gives 500 -
    // min(384, 250) = 250, so a low limit leaves half to the rest of the node; a limit of 0 gives
    // 0.
    return descriptor_limit - std::min(kRemoteDescriptorReserve, descriptor_limit / 2);
}

ConnectionGate::ConnectionGate(std::uint64_t max_connections, std::uint64_t per_source,
                               RemoteConnectionCount node_wide)
    : state_(std::make_shared<State>(
          max_connections, per_source,
          node_wide ? std::move(node_wide) : std::make_shared<std::atomic<std::uint64_t>>(0))) {}

std::expected<ConnectionTicket, std::string> ConnectionGate::admit(const std::string& source,
                                                                   std::uint64_t descriptor_limit) {
    State& s = *state_;
    std::lock_guard guard(s.mutex);
    const auto refuse = [&](std::string why) {
        ++s.refused;
        return std::unexpected(std::move(why));
    };
    // All checks run before any count is touched, so a refusal changes nothing but refused.
    if (s.open >= s.max_connections)
        return refuse(fmt::format("{} connections, at most {}", s.open, s.max_connections));
    const auto from_source = s.by_source.find(source);
    const std::uint64_t held = from_source == s.by_source.end() ? 0 : from_source->second;
    if (held >= s.per_source)
        return refuse(
            fmt::format("{} connections from {}, at most {}", held, source, s.per_source));
    // Other servers' gates take their places in the node-wide count concurrently.
    const std::uint64_t cap = remote_connection_cap(descriptor_limit);
    std::uint64_t all = s.node_wide->load();
    // On failure compare_exchange_weak reloads all, so the cap check runs again on the fresh
    // value; a spurious failure just loops.
    do {
        if (all >= cap)
            return refuse(fmt::format(
                "{} remote connections in all, at most {} under a descriptor limit of {}", all, cap,
                descriptor_limit));
    } while (!s.node_wide->compare_exchange_weak(all, all + 1));
    // The local counts rise only after the node-wide place is won, and under the same lock as the
    // checks.
    ++s.open;
    ++s.by_source[source];
    // The lambda captures the state and the source by value. It takes the mutex and gives back all
    // three places.
    return ConnectionTicket([state = state_, source] {
        std::lock_guard release_lock(state->mutex);
        --state->open;
        if (auto it = state->by_source.find(source);
            it != state->by_source.end() && --it->second == 0)
            state->by_source.erase(it);
        state->node_wide->fetch_sub(1);
    });
}

std::uint64_t ConnectionGate::open() const {
    std::lock_guard guard(state_->mutex);
    return state_->open;
}

std::uint64_t ConnectionGate::refused() const {
    std::lock_guard guard(state_->mutex);
    return state_->refused;
}

}  // namespace vorlane_std::interfaces
