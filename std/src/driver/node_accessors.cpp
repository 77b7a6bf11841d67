/*
 * Answers the application's lookups by taking the node-core lock for a single transport query
 * each. The link and response waits never touch the core: they are registered in the shared
 * completions table.
 */
#include "core/src/node/node.hpp"
#include "std/src/driver/node.hpp"

namespace vorlane_std::driver {

bool GaldenNode::has_path(const vorlane_core::DestinationHash& destination) const {
    return sync_ext::lock_or_recover(*node_core)->transport.has_path(destination);
}

std::optional<vorlane_core::Identity> GaldenNode::recall_identity(
    const vorlane_core::DestinationHash& destination) const {
    auto core = sync_ext::lock_or_recover(*node_core);
    // The identity is copied out before the guard goes out of scope, so nothing returned points
    // into storage once the lock is dropped.
    if (const auto* identity = core->transport.storage.get_known_identity(destination))
        return *identity;
    return std::nullopt;
}

vorlane_core::IdentityHash GaldenNode::transport_identity_hash() const {
    return sync_ext::lock_or_recover(*node_core)->transport.identity.hash();
}

LinkCompletion GaldenNode::await_link_established(const LinkId& link_id) const {
    return register_link_wait(completions, link_id);
}

ResponseCompletion GaldenNode::wait_for_response(const vorlane_core::Hash16& request_id,
                                                 const LinkId& link_id) const {
    return register_response_wait(completions, request_id, link_id);
}

}  // namespace vorlane_std::driver
