// The one task that runs an AutoInterface section: it derives the group address, waits for a
// usable IPv6 link-local host interface (checking every 10 s), then serves the discovery and
// data sockets of every chosen interface, announces itself every 1.6 s and runs its job
// (expiry, reverse peering, carrier check) every 4 s, until the driver's interface channel
// closes or the node stops it.
//
// The sockets are waited on through one readiness set; among the sources that are ready, the
// one served first is drawn at random, and within a socket kind the interfaces take turns, one
// datagram each, so no busy source holds back the others.
#pragma once

#include <functional>
#include <memory>

#include <asio/any_io_executor.hpp>

#include "core/src/random.hpp"
#include "std/src/channel/watch.hpp"
#include "std/src/interfaces/auto_interface/auto_interface.hpp"
#include "std/src/interfaces/reconnect.hpp"

namespace vorlane_std::interfaces::auto_interface {

// What tests put in place of the host, the time and the randomness.
struct AutoInterfaceHooks {
    // Null: the steady clock and real timers.
    std::shared_ptr<ReconnectClock> clock;
    // Each part unset: the system's (its interface listing, its index table).
    HostInterfaces host;
    // Null: the secure random source (instance tag, choice among ready sources).
    vorlane_core::RandomSource* random = nullptr;
};

struct AutoInterfaceRun {
    // The number of peers, published after every change; closed when the task ends.
    channel::WatchReceiver<std::size_t> peer_count;
    // Ends the task at its next wait; safe from any thread, more than once. Dropping every
    // copy of it ends the task too.
    std::function<void()> stop;
};

AutoInterfaceRun spawn_auto_interface(const asio::any_io_executor& executor,
                                      std::shared_ptr<std::atomic<std::uint64_t>> next_interface_id,
                                      channel::Sender<InterfaceHandle> interface_channel,
                                      AutoInterfaceSettings settings,
                                      AutoInterfaceHooks hooks = {});

}  // namespace vorlane_std::interfaces::auto_interface
