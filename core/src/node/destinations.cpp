// Destinations registered with the node.
#include "core/src/log.hpp"
#include "core/src/node/node.hpp"

namespace vorlane_core {

namespace {

bool same_identity(const std::optional<Identity>& a, const std::optional<Identity>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || a->hash() == b->hash();
}

}  // namespace

void NodeCore::register_destination(Destination destination) {
    const DestinationHash hash = destination.hash;
    if (destination.direction == Direction::In) transport.local_destinations.insert(hash);
    if (auto it = destinations.find(hash);
        it != destinations.end() && (it->second.name_hash != destination.name_hash ||
                                     !same_identity(it->second.identity, destination.identity)))
        VORLANE_LOG(kNodeLogTarget, Warn,
                    "register_destination replaces a different destination under <{}> "
                    "(explicit-hash collision or misuse; last registration wins)",
                    hash);
    destinations.insert_or_assign(hash, std::move(destination));
}

}  // namespace vorlane_core
