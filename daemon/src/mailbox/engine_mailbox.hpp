// The own mailbox as the propagation engine holds it: the engine's seam over a `Mailbox`, and
// the factory the daemon's settings give the engine.
#pragma once

#include "daemon/src/engine/mailbox_seam.hpp"
#include "daemon/src/mailbox/mailbox.hpp"

namespace pelmard {

class EngineMailbox final : public OwnMailbox {
public:
    explicit EngineMailbox(Mailbox mailbox) : mailbox_(std::move(mailbox)) {}

    vorlane_core::DestinationHash delivery_destination() const override {
        return mailbox_.delivery_hash();
    }
    void handle_event(vorlane_core::NodeCore& core, const vorlane_std::driver::NodeEvent& event,
                      vorlane_core::NodeOutput& out) override {
        mailbox_.handle_driver_event(core, event, out);
    }
    void tick(vorlane_core::NodeCore& core, std::uint64_t now_ms,
              vorlane_core::NodeOutput& out) override {
        mailbox_.tick(core, now_ms, out);
    }
    void deliver_propagated(vorlane_core::NodeCore& core, vorlane_core::ByteView umbel_data,
                            vorlane_core::NodeOutput& out) override {
        mailbox_.deliver_propagated(core, umbel_data, out);
    }

    Mailbox& mailbox() { return mailbox_; }

private:
    Mailbox mailbox_;
};

// Builds the daemon's own mailbox from `settings` when the engine builds its running state.
MailboxFactory mailbox_factory(MailboxSettings settings);

}  // namespace pelmard
