// Self-advertising: which of this node's interfaces are described in discovery announces, the
// announce data made once at start for each (its stamp is the costly part), how often each
// goes out, and which one goes out when the loop's self-advertise timer fires.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/src/bytes.hpp"
#include "core/src/discovery.hpp"
#include "core/src/identity.hpp"
#include "core/src/node/node.hpp"
#include "core/src/random.hpp"
#include "std/src/ini_config/config.hpp"
#include "std/src/sync_ext.hpp"

namespace vorlane_std::discovery {

using vorlane_core::discovery::AdvertisedInterface;

// What the configuration says this interface announces about itself; none when it is not
// discoverable or lacks what its type needs (a type that cannot be advertised is warned about).
std::optional<AdvertisedInterface> advertised_interface_from_config(const InterfaceConfig& config);

// Seconds between two announces of an interface: `discovery_announce_interval_secs` as given,
// else `announce_interval` minutes but at least 300 s, else 21600 s.
std::uint64_t advertise_interval_secs(const InterfaceConfig& config);

struct AdvertiserEntry {
    vorlane_core::Bytes app_data;
    // The interface's `discovery_name` when set, else its section name.
    std::string name;
    std::uint64_t interval_secs = 0;
    // The loop's monotonic clock in ms; none: never sent.
    std::optional<std::uint64_t> last_sent_ms;
};

struct DiscoveryAdvertiser {
    std::vector<AdvertiserEntry> entries;
    // At least 1.
    std::uint64_t job_interval_secs = 1;
    vorlane_core::DestinationHash destination_hash;
};

// The entry the self-advertise timer announces at `now_ms`: among the first due entry and the
// due entries after it, the one that has waited longest (never sent counting longest; the later
// one on a tie). None when nothing is due.
std::optional<std::size_t> choose_self_advertise(std::span<const AdvertiserEntry> entries,
                                                 std::uint64_t now_ms);

// Builds the advertiser at start: the discovery destination (on the network identity when there
// is one, else on the transport identity) registered with the node core, and for each enabled,
// discoverable interface its announce data. The node-core lock is taken for the identity copy
// and the registration only, never while stamps are searched. None when nothing is advertised.
std::optional<DiscoveryAdvertiser> build_discovery_advertiser(
    std::span<const InterfaceConfig> interfaces,
    sync_ext::TrackedMutex<vorlane_core::NodeCore>& core,
    const std::optional<vorlane_core::Identity>& network_identity, std::uint64_t job_interval_secs,
    vorlane_core::RandomSource& random);

}  // namespace vorlane_std::discovery
