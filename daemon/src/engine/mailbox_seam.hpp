// The daemon's own mailbox as the propagation engine sees it.
//
// The engine owns the mailbox from the first hook call until it is dropped, and is its only
// caller: every node event reaches it before the engine acts on the event, every engine tick
// runs its tick, and a propagated copy the engine stores for the mailbox's delivery
// destination is handed to it (then removed from the store, whatever the mailbox made of it).
// All calls run on the node thread with the node-core lock held; whatever the mailbox asks of
// the node goes into the output it is given.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "core/src/identity.hpp"
#include "core/src/node/node.hpp"
#include "daemon/src/console.hpp"
#include "std/src/driver/events.hpp"

namespace pelmard {

class OwnMailbox {
public:
    virtual ~OwnMailbox() = default;

    // The destination whose propagated copies the engine hands over.
    virtual vorlane_core::DestinationHash delivery_destination() const = 0;
    virtual void handle_event(vorlane_core::NodeCore& core,
                              const vorlane_std::driver::NodeEvent& event,
                              vorlane_core::NodeOutput& out) = 0;
    virtual void tick(vorlane_core::NodeCore& core, std::uint64_t now_ms,
                      vorlane_core::NodeOutput& out) = 0;
    // `umbel_data`: the stored message without its trailing 32-byte stamp.
    virtual void deliver_propagated(vorlane_core::NodeCore& core, vorlane_core::ByteView umbel_data,
                                    vorlane_core::NodeOutput& out) = 0;
};

// Builds the mailbox when the engine builds its running state (the node core is reachable only
// then): given the node core, the node identity and a sender of the console channel. An error
// text stops the engine's start with "mailbox: {}".
using MailboxFactory = std::function<std::expected<std::unique_ptr<OwnMailbox>, std::string>(
    vorlane_core::NodeCore& core, const vorlane_core::Identity& identity, ConsoleSender console)>;

}  // namespace pelmard
