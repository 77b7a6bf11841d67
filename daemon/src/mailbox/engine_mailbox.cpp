/*
 * Builds the factory the engine calls for its own mailbox: each call creates a Mailbox over the
 * given core and identity with the captured settings, and returns either its error text or the
 * mailbox wrapped in an EngineMailbox.
 */
#include "daemon/src/mailbox/engine_mailbox.hpp"

namespace pelmard {

MailboxFactory mailbox_factory(MailboxSettings settings) {
    return [settings = std::move(settings)](
               vorlane_core::NodeCore& core, const vorlane_core::Identity& identity,
               ConsoleSender console) -> std::expected<std::unique_ptr<OwnMailbox>, std::string> {
        auto mailbox = Mailbox::create(core, identity, settings, std::move(console));
        if (!mailbox) return std::unexpected(std::move(mailbox.error()));
        return std::make_unique<EngineMailbox>(std::move(*mailbox));
    };
}

}  // namespace pelmard
